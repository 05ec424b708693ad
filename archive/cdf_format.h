// What a CDF archive's directory is, byte by byte: the layout of a record,
// how its numbers are stored, where the directory ends, when two names are
// the same name, which names may become files, and how a name shows as text.
// Every program that reads, writes, checks or shows archives takes these
// rules from here.
#ifndef CDF_FORMAT_H
#define CDF_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Layout of the archive, in bytes: where each part begins (...Offset, from
// the start of the archive or of a record) and how long it is (...Size).
// The 8 bytes before the directory are never read; new archives get zeros.
inline constexpr std::uint32_t kCdfDirectoryOffset = 8; // record 0
inline constexpr std::uint32_t kCdfRecordSize = 34;
inline constexpr std::uint32_t kCdfHeadSize = 21; // name, offset and size
inline constexpr std::uint32_t kCdfNameOffset = 0;
inline constexpr std::uint32_t kCdfNameSize = 13;
inline constexpr std::uint32_t kCdfOffsetOffset = 13; // the data's position
inline constexpr std::uint32_t kCdfOffsetSize = 4;
inline constexpr std::uint32_t kCdfSizeOffset = 17; // the data's length
inline constexpr std::uint32_t kCdfSizeSize = 4;
inline constexpr std::uint32_t kCdfTailOffset = 21;
inline constexpr std::uint32_t kCdfTailSize = 13;

// Positions are 32-bit: no record reaches past this position, and an
// archive that is written holds at most kCdfPositionLimit - 1 bytes.
inline constexpr std::uint64_t kCdfPositionLimit = 0x100000000ULL;

// One directory record. `name` holds the 13 bytes of the name field and one
// more byte that is always zero, so a field without a zero byte of its own is
// the 13 bytes everywhere it is used: listed, compared or taken as a file
// name. Nothing ever reads past the field.
struct CdfEntry {
    char name[kCdfNameSize + 1];
    std::uint32_t offset;
    std::uint32_t size;
    unsigned char tail[kCdfTailSize];
};

// ---- numbers and records ---------------------------------------------------

// The 32-bit little-endian number at `p`.
inline std::uint32_t CdfGetLe32(const unsigned char *p) {
    return static_cast<std::uint32_t>(p[0]) |
           static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

// Stores `value` at `p` as 4 little-endian bytes.
void CdfPutLe32(unsigned char *p, std::uint32_t value);

// Name, offset and size of `entry` from the first kCdfHeadSize bytes of a
// record; the tail is left as it was.
inline void CdfDecodeHead(const unsigned char *record, CdfEntry &entry) {
    std::memcpy(entry.name, record + kCdfNameOffset, kCdfNameSize);
    entry.name[kCdfNameSize] = '\0';
    entry.offset = CdfGetLe32(record + kCdfOffsetOffset);
    entry.size = CdfGetLe32(record + kCdfSizeOffset);
}

// All of `entry` from the kCdfRecordSize bytes of a record.
inline void CdfDecodeRecord(const unsigned char *record, CdfEntry &entry) {
    CdfDecodeHead(record, entry);
    std::memcpy(entry.tail, record + kCdfTailOffset, kCdfTailSize);
}

// The kCdfRecordSize bytes of a record holding `entry`: all 13 bytes of its
// name field as they are (zero bytes included), offset, size and tail.
void CdfEncodeRecord(const CdfEntry &entry, unsigned char *record);

// Where record `index` begins; the end of a directory of `index` records.
inline std::uint64_t CdfRecordPosition(std::uint64_t index) {
    return kCdfDirectoryOffset + kCdfRecordSize * index;
}

// ---- new archives -------------------------------------------------------------
// A new archive, as `cdf create` and the test builder write it: 8 zero bytes,
// one record per entry in the order given, then the entries' data back to
// back in the same order, so that the directory ends where the first data
// byte is and the scan reads back exactly these entries.

// Sets the offset of each of the `count` entries to where its data lies in
// such an archive, from the entries' sizes, and returns the archive's
// length. A length past kCdfPositionLimit - 1 cannot be written (the offsets
// are then of no use); the caller refuses it.
std::uint64_t CdfPlaceData(CdfEntry *entries, std::size_t count);

// CdfPlaceData for a directory placed a part at a time: the `count`
// entries' data from `at` on, back to back; returns the end of the last.
// CdfPlaceData(e, n) is CdfPlaceDataFrom(e, n, CdfRecordPosition(n)).
std::uint64_t CdfPlaceDataFrom(CdfEntry *entries, std::size_t count, std::uint64_t at);

// The first CdfRecordPosition(count) bytes of the archive: the zero
// preamble and the `count` records as the entries give them, offsets
// included, into `out`.
void CdfEncodeDirectory(const CdfEntry *entries, std::size_t count,
                        unsigned char *out);

// ---- the end of the directory -----------------------------------------------

// True for the bytes a directory record's name may begin with: ASCII letters
// and digits.
inline bool CdfIsNameStart(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}

// Whether a file of `file_size` bytes, whose directory scan found `count`
// entries, has the shape of a CDF archive: the 8 bytes before the
// directory (never read), and at least one entry where more bytes follow.
// A shorter file, or one of more bytes with no entry, is some other file
// or a damaged archive: nothing that writes archives replaces it.
inline bool CdfIsArchiveShape(std::uint32_t count, std::uint64_t file_size) {
    return file_size == kCdfDirectoryOffset || (file_size > kCdfDirectoryOffset && count > 0);
}

// The smallest data offset that the scan keeps before the first record.
inline constexpr std::uint32_t kCdfNoOffsetYet = 0xFFFFFFFF;

// Whether a whole record at `position` belongs to the directory, given the
// first byte of its name field and the smallest data offset of the records
// before it (kCdfNoOffsetYet before the first). A record cut short by the
// end of the file ends the directory as well.
enum CdfRecordVerdict {
    kCdfRecordInDirectory,
    kCdfRecordNotNamed,    // the name does not begin with a letter or digit
    kCdfRecordAtData,      // it begins at or past the smallest data offset
    kCdfRecordPastLimit,   // it would end past the 32-bit position limit
};
inline CdfRecordVerdict CdfJudgeRecord(unsigned char first_byte,
                                       std::uint64_t position,
                                       std::uint64_t smallest_offset) {
    if (!CdfIsNameStart(first_byte)) {
        return kCdfRecordNotNamed;
    }
    if (position >= smallest_offset) {
        return kCdfRecordAtData;
    }
    if (position + kCdfRecordSize > kCdfPositionLimit) {
        return kCdfRecordPastLimit;
    }
    return kCdfRecordInDirectory;
}

// ---- names ------------------------------------------------------------------

// ASCII case folding: the bytes a-z become A-Z, every other byte stays.
inline unsigned char CdfFoldByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 0x20) : c;
}

// CdfFoldByte applied to each of the 8 bytes of `word` at once, for lookups
// that compare a name field as two words. Per byte, without a carry from one byte to the next: the high bit of
// each byte of `from_a` is set for bytes from 'a' up (of their low 7 bits),
// that of `past_z` for bytes past 'z'; bytes with the high bit of their own
// set are never letters.
inline std::uint64_t CdfFoldWord(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t low7 = word & ~kHigh;
    std::uint64_t from_a = low7 + kOnes * (0x80 - 'a');
    std::uint64_t past_z = low7 + kOnes * (0x7F - 'z');
    std::uint64_t lower = from_a & ~past_z & ~word & kHigh;
    return word ^ (lower >> 2);
}

// The zero-terminated `name` folded by CdfFoldByte, as a key for maps of
// names.
std::string CdfFoldedName(const char *name);

// A hash of the folded name (FNV-1a): names equal by NamesEqualNoCase hash
// alike.
std::uint64_t CdfFoldedNameHash(const char *name);

// True when the two zero-terminated strings are equal once the bytes a-z are
// taken as A-Z; every other byte compares as it is.
bool NamesEqualNoCase(const char *a, const char *b);

// Why a name cannot be used as the name of a file in the working directory.
enum class CdfNameProblem {
    kNone,
    kEmpty,
    kFullStops, // made of full stops alone
    kSlash,
    kBackslash,
    kColon,
    kReserved, // a name the platform keeps for itself (Windows only: a
               // device name, or a trailing full stop or space)
};
CdfNameProblem CdfNameProblemOf(const char *name);

// Why a name may not be stored as the name of a new entry, as everything
// that writes archives refuses it: empty, longer than 12 bytes (the field
// keeps its 13th byte for the zero), not beginning with an ASCII letter or
// digit (the directory would end before it), or no plain file name (it
// could not be extracted; CdfNameProblemOf tells why).
enum class CdfNewNameProblem { kNone, kEmpty, kTooLong, kStart, kNotPlain };
CdfNewNameProblem CdfNewNameProblemOf(const char *name);

// True when `name` may be used as the name of a file in the working
// directory: not empty, not made of full stops alone, and free of ':', '\'
// and '/'. On Windows it must also not name a device or end in a full stop
// or a space.
bool IsPlainFileName(const char *name);

// Why Windows would make no file of exactly this name, judged alike on
// every platform, for the warnings about names that do not travel: a device
// name (CON, nul.txt, COM1), a trailing full stop or space (which Windows
// drops), or a byte that Windows allows in no file name (the controls
// 0x01-0x1F and < > : " / \ | ? *). The first of these that holds.
enum class CdfWindowsNameProblem {
    kNone,
    kDevice,
    kTrailingFullStop,
    kTrailingSpace,
    kForbiddenCharacter,
};
CdfWindowsNameProblem CdfWindowsNameProblemOf(const char *name);

// ---- names as text ----------------------------------------------------------

// How CdfDecodeUtf8 reads: strict UTF-8, or loosely, as the decoders of
// some file systems read names (exfat-fuse takes "\xC1\x81" and
// "\xE0\x81\x81" for "A"): any lead byte up to 0xF7 with its continuation
// bytes, overlong forms, surrogates and values above U+10FFFF included. Only
// a test of which names one file may have reads loosely, so as to find every
// name that such a file system may take for another.
enum class CdfUtf8Reading { kStrict, kLoose };

// The character of the UTF-8 sequence that begins at `s`, of the `n` bytes
// (at least 1) from there, with the sequence's length in bytes in `length`.
// Where no valid sequence begins at `s` (strictly: an overlong form, a
// surrogate, a character above U+10FFFF; either way a sequence cut short or
// a byte that begins none), the first byte alone: its own value, length 1.
// The one decoder of the library and its programs.
char32_t CdfDecodeUtf8(const unsigned char *s, std::size_t n, std::size_t &length,
                       CdfUtf8Reading reading = CdfUtf8Reading::kStrict);

// True when the `n` bytes at `s` are strict UTF-8 (CdfDecodeUtf8 finds a
// valid sequence at each character): no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool CdfIsValidUtf8(const char *s, std::size_t n);

// The character that byte `c` stands for in Windows-1252. The five bytes that
// the code page leaves undefined stand for the C1 control of the same number,
// as Windows itself reads them.
char16_t CdfWindows1252Char(unsigned char c);

// The name as UTF-8 text: the bytes themselves when they are valid UTF-8,
// otherwise every byte read as Windows-1252.
std::string CdfNameAsText(const char *name);

// CdfNameAsText of the `n` bytes at `name`, put zero-terminated at `out`,
// which has room for 3 * n + 1 bytes; returns the text's length.
std::size_t CdfPutNameAsText(const char *name, std::size_t n, char *out);

// The name with every byte read as Windows-1252, as UTF-8 text: what the
// format's Windows programs show, whatever the bytes are.
std::string CdfNameAsWindows1252Text(const char *name);

// ---- showing names ------------------------------------------------------------

// True for the characters that drive a terminal instead of showing: C0
// (U+0000-U+001F), DEL and C1 (U+0080-U+009F). For a byte, the same test on
// its value: a name shown raw on a terminal has each such byte masked.
bool CdfIsControl(std::uint32_t c);

// True for the invisible characters that reorder or break the text around
// them: the bidirectional marks (the Arabic letter mark among them),
// embeddings, overrides and isolates, and the line and paragraph
// separators.
bool CdfIsLayoutControl(std::uint32_t c);

// The character a terminal shows in place of a control byte.
inline constexpr char kCdfMaskByte = '?';

#endif

// The rules of the archive's directory and its names, in one place.
#include "cdf_format.h"

#include <cstring>

namespace {

// Windows-1252 bytes 0x80-0x9F as characters; every other byte is the
// character of its own number.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Puts the character `c` (below U+10000) as UTF-8 at `out`; returns the
// bytes put, 1 to 3.
std::size_t PutUtf8(char *out, char32_t c) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    // The three-byte form takes 4, 6 and 6 bits: U+20AC gives 0xE2, 0x82, 0xAC. Surrogates are not
    // checked for; the characters passed here come from CdfWindows1252Char, which yields none.
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
}

void AppendUtf8(std::string &out, char32_t c) {
    // Three bytes are enough because CdfWindows1252Char returns a 16-bit character. No zero is
    // stored, so the count from PutUtf8 is what bounds the append.
    char bytes[3];
    out.append(bytes, PutUtf8(bytes, c));
}

// Names that Windows maps onto a device in every folder, whatever their
// extension: the part before the first full stop, less trailing spaces, in
// any case. COM and LPT take a digit from 0 to 9 or a superscript 1, 2 or 3
// (0xB9, 0xB2, 0xB3 in Windows-1252).
bool IsDeviceName(const char *name) {
    static const char *const kDevices[] = {"CON", "PRN",    "AUX",
                                           "NUL", "CONIN$", "CONOUT$"};
    // These five letters are the initials of the table above and of COM and LPT. A device name
    // with another initial would have to be let through here too, or it would never be compared.
    unsigned char first = CdfFoldByte(static_cast<unsigned char>(name[0]));
    if (first != 'A' && first != 'C' && first != 'L' && first != 'N' && first != 'P') {
        return false; // most names, at once: a check asks of every entry
    }
    // Without a full stop strcspn gives the whole length. "nul .txt" has a stem of 4 bytes, which
    // the loop trims to 3, so it compares as "NUL".
    std::size_t stem = std::strcspn(name, ".");
    while (stem > 0 && name[stem - 1] == ' ') {
        --stem;
    }
    // The longest device name, CONOUT$, has 7 characters. A stem of 8 or more can match none, and
    // refusing it keeps at least one zero byte in `upper` for strcmp.
    char upper[8] = {};
    if (stem >= sizeof upper) {
        return false;
    }
    for (std::size_t i = 0; i < stem; ++i) {
        upper[i] = static_cast<char>(CdfFoldByte(static_cast<unsigned char>(name[i])));
    }
    for (const char *device : kDevices) {
        if (std::strcmp(upper, device) == 0) {
            return true;
        }
    }
    // The length must be exactly 4, so "COM1.txt" is a device but "COM" and "COM10" are not.
    if (stem != 4 || (std::memcmp(upper, "COM", 3) != 0 &&
                      std::memcmp(upper, "LPT", 3) != 0)) {
        return false;
    }
    unsigned char digit = static_cast<unsigned char>(upper[3]);
    return (digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 ||
           digit == 0xB3;
}

// The bytes that Windows allows in no file name: the controls 0x01-0x1F
// and < > : " / \ | ? *. A table, as a check looks at every name of an
// archive byte by byte.
struct ForbiddenOnWindows {
    bool bytes[256] = {};
    constexpr ForbiddenOnWindows() {
        for (int c = 0x01; c < 0x20; ++c) {
            bytes[c] = true;
        }
        for (const char *p = "<>:\"/\\|?*"; *p != '\0'; ++p) {
            bytes[static_cast<unsigned char>(*p)] = true;
        }
    }
};
constexpr ForbiddenOnWindows kForbiddenOnWindows;

// True when the platform would not give a file of exactly this plain name:
// Windows drops a trailing full stop or space from a file name, and maps
// device names onto devices. Every such name is a name of its own elsewhere.
bool IsReservedName([[maybe_unused]] const char *name) {
#if defined(_WIN32)
    // The forbidden characters '/', '\' and ':' have their own results in CdfNameProblemOf, tested
    // before this call. The others, such as '?', do not make a name reserved.
    CdfWindowsNameProblem problem = CdfWindowsNameProblemOf(name);
    return problem != CdfWindowsNameProblem::kNone &&
           problem != CdfWindowsNameProblem::kForbiddenCharacter;
#else
    return false;
#endif
}

} // namespace

// Shifting the value instead of copying its memory gives the same bytes on every host: 0x01020304
// is stored as 04 03 02 01.
void CdfPutLe32(unsigned char *p, std::uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

void CdfEncodeRecord(const CdfEntry &entry, unsigned char *record) {
    // A fixed-length copy, since a 13-byte name has no zero within the field. The four parts cover
    // all 34 bytes of the record, so the buffer need not be cleared first.
    std::memcpy(record + kCdfNameOffset, entry.name, kCdfNameSize);
    CdfPutLe32(record + kCdfOffsetOffset, entry.offset);
    CdfPutLe32(record + kCdfSizeOffset, entry.size);
    std::memcpy(record + kCdfTailOffset, entry.tail, kCdfTailSize);
}

std::uint64_t CdfPlaceData(CdfEntry *entries, std::size_t count) {
    // The data begin where the directory ends. Two entries of 10 and 5 bytes have a directory of 8
    // + 2 * 34 = 76 bytes, so their offsets are 76 and 86 and the length returned is 91.
    return CdfPlaceDataFrom(entries, count, CdfRecordPosition(count));
}

std::uint64_t CdfPlaceDataFrom(CdfEntry *entries, std::size_t count, std::uint64_t at) {
    for (std::size_t i = 0; i < count; ++i) {
        // The stored offset is cut to 32 bits while `at` goes on in 64, so the returned end still
        // shows when the limit was passed. An empty entry gets the same offset as the one after
        // it.
        entries[i].offset = static_cast<std::uint32_t>(at);
        at += entries[i].size;
    }
    return at;
}

void CdfEncodeDirectory(const CdfEntry *entries, std::size_t count,
                        unsigned char *out) {
    // Only the preamble needs clearing, as CdfEncodeRecord fills each record completely.
    std::memset(out, 0, kCdfDirectoryOffset);
    for (std::size_t i = 0; i < count; ++i) {
        CdfEncodeRecord(entries[i], out + CdfRecordPosition(i));
    }
}

std::string CdfFoldedName(const char *name) {
    std::string folded(name);
    for (char &c : folded) {
        c = static_cast<char>(CdfFoldByte(static_cast<unsigned char>(c)));
    }
    return folded;
}

std::uint64_t CdfFoldedNameHash(const char *name) {
    std::uint64_t hash = 0xCBF29CE484222325ULL; // FNV-1a
    for (const char *p = name; *p != '\0'; ++p) {
        // The byte is folded before it is mixed in, by the same rule as NamesEqualNoCase; the two
        // must change together. The product wraps modulo 2^64. Different names may share a hash,
        // so a match still needs a comparison.
        hash = (hash ^ CdfFoldByte(static_cast<unsigned char>(*p))) * 0x100000001B3ULL;
    }
    return hash;
}

bool NamesEqualNoCase(const char *a, const char *b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        // Only the end of `a` needs a test of its own: if `b` ends first, its zero differs from
        // the folded byte of `a` and the loop stops there, so neither string is read past its end.
        if (x == '\0') {
            return y == '\0';
        }
        if (x != y && CdfFoldByte(x) != CdfFoldByte(y)) {
            return false;
        }
    }
}

CdfNameProblem CdfNameProblemOf(const char *name) {
    if (name[0] == '\0') {
        return CdfNameProblem::kEmpty;
    }
    // strspn gives the index of the first byte that is no full stop; for ".." that is the
    // terminator. A name like ".a" passes.
    if (name[std::strspn(name, ".")] == '\0') {
        return CdfNameProblem::kFullStops;
    }
    if (std::strchr(name, '/') != nullptr) {
        return CdfNameProblem::kSlash;
    }
    if (std::strchr(name, '\\') != nullptr) {
        return CdfNameProblem::kBackslash;
    }
    if (std::strchr(name, ':') != nullptr) {
        return CdfNameProblem::kColon;
    }
    return IsReservedName(name) ? CdfNameProblem::kReserved : CdfNameProblem::kNone;
}

CdfNewNameProblem CdfNewNameProblemOf(const char *name) {
    std::size_t length = std::strlen(name);
    if (length == 0) {
        return CdfNewNameProblem::kEmpty;
    }
    if (length > kCdfNameSize - 1) {
        return CdfNewNameProblem::kTooLong;
    }
    // Past this test the name begins with a letter or digit, so kNotPlain can only stem from a
    // slash, a backslash, a colon or a reserved name.
    if (!CdfIsNameStart(static_cast<unsigned char>(name[0]))) {
        return CdfNewNameProblem::kStart;
    }
    return IsPlainFileName(name) ? CdfNewNameProblem::kNone : CdfNewNameProblem::kNotPlain;
}

bool IsPlainFileName(const char *name) {
    return CdfNameProblemOf(name) == CdfNameProblem::kNone;
}

CdfWindowsNameProblem CdfWindowsNameProblemOf(const char *name) {
    std::size_t n = 0;
    bool forbidden = false;
    for (; name[n] != '\0'; ++n) {
        // The result is only noted, because the device and trailing checks below take precedence:
        // "a?." is reported for its full stop, not for the question mark.
        forbidden |= kForbiddenOnWindows.bytes[static_cast<unsigned char>(name[n])];
    }
    // An empty name has no last byte, and name[n - 1] below would lie before the string.
    if (n == 0) {
        return CdfWindowsNameProblem::kNone;
    }
    if (IsDeviceName(name)) {
        return CdfWindowsNameProblem::kDevice;
    }
    if (name[n - 1] == '.') {
        return CdfWindowsNameProblem::kTrailingFullStop;
    }
    if (name[n - 1] == ' ') {
        return CdfWindowsNameProblem::kTrailingSpace;
    }
    return forbidden ? CdfWindowsNameProblem::kForbiddenCharacter : CdfWindowsNameProblem::kNone;
}

char32_t CdfDecodeUtf8(const unsigned char *s, std::size_t n, std::size_t &length,
                       CdfUtf8Reading reading) {
    unsigned char c = s[0];
    // Every early return relies on this 1: the caller then steps over a single byte and tries
    // again at the next.
    length = 1;
    std::size_t extra;
    char32_t min;
    char32_t cp;
    if (c < 0x80) {
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        // `extra` counts the continuation bytes, `min` is the smallest character that needs this
        // length, and `cp` starts with the payload bits of the lead byte.
        extra = 1, min = 0x80, cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, min = 0x800, cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, min = 0x10000, cp = c & 0x07u;
    } else {
        return c;
    }
    // The sequence takes extra + 1 bytes, so this keeps the loop below from reading past the `n`
    // bytes given.
    if (n <= extra) {
        return c;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        if ((s[k] & 0xC0) != 0x80) {
            return c;
        }
        cp = cp << 6 | (s[k] & 0x3Fu);
    }
    // For C1 81, `cp` is 1 << 6 | 1 = 0x41, below the minimum 0x80: a strict reading returns 0xC1
    // with length 1, a loose one 0x41 with length 2.
    if (reading == CdfUtf8Reading::kStrict &&
        (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
        return c;
    }
    length = extra + 1;
    return cp;
}

bool CdfIsValidUtf8(const char *text, std::size_t n) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i; // ASCII, the bulk of names
            continue;
        }
        std::size_t length;
        CdfDecodeUtf8(s + i, n - i, length);
        // Length 1 means failure only because ASCII bytes were skipped above.
        if (length == 1) {
            return false; // a byte from 0x80 up that begins no valid sequence
        }
        i += length;
    }
    return true;
}

char16_t CdfWindows1252Char(unsigned char c) {
    return c >= 0x80 && c <= 0x9F ? kWindows1252High[c - 0x80] : char16_t{c};
}

std::string CdfNameAsWindows1252Text(const char *name) {
    std::string text;
    for (const char *p = name; *p != '\0'; ++p) {
        AppendUtf8(text, CdfWindows1252Char(static_cast<unsigned char>(*p)));
    }
    return text;
}

std::string CdfNameAsText(const char *name) {
    std::size_t n = std::strlen(name);
    // The choice is made for the whole name: one invalid byte makes every byte be read as
    // Windows-1252, even those that form valid sequences.
    if (CdfIsValidUtf8(name, n)) {
        return std::string(name, n);
    }
    return CdfNameAsWindows1252Text(name);
}

std::size_t CdfPutNameAsText(const char *name, std::size_t n, char *out) {
    if (CdfIsValidUtf8(name, n)) {
        std::memcpy(out, name, n);
        out[n] = '\0';
        return n;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // One byte becomes at most 3, which is where the 3 * n + 1 bytes of room come from.
        length += PutUtf8(out + length, CdfWindows1252Char(static_cast<unsigned char>(name[i])));
    }
    out[length] = '\0';
    return length;
}

bool CdfIsControl(std::uint32_t c) {
    // A byte and its character can differ here: byte 0x80 is a control, but U+20AC, which it
    // stands for in Windows-1252, is not.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool CdfIsLayoutControl(std::uint32_t c) {
    // All these values lie above 0xFF, so the test needs decoded characters; a single byte never
    // matches.
    return c == 0x061C || (c >= 0x200E && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

#include "cdf_archive.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

// Records read per block by the scan and the lookups: one read call moves
// many records into this buffer instead of one stream call per record. The
// C library reads most of such a block straight into it, bypassing the
// stream's own small buffer; 68 KiB blocks keep a lookup through a directory
// of 100,000 records down to some 100 system calls.
constexpr std::size_t kRecordsPerBlock = 2048;
// Bytes moved per call when entry data is copied through a buffer.
constexpr std::size_t kCopyChunk = 64 * 1024;
// Pipe size for copies in the kernel: the largest that any user may ask for.
constexpr int kPipeSize = 1024 * 1024;
// Buffer size of an archive stream opened by OpenArchive.
constexpr std::size_t kStreamBuffer = 64 * 1024;
// Positions are 32-bit: a record must end at or below 2^32 - 1.
constexpr std::uint64_t kPositionLimit = 0x100000000ULL;

std::uint32_t Le32(const unsigned char *p) {
    return static_cast<std::uint32_t>(p[0]) |
           static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}

unsigned char FoldCase(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 0x20) : c;
}

// A name to look for, folded once, so that each record costs two word
// compares instead of a walk through NamesEqualNoCase. The name's bytes up
// to and including its terminating zero are compared (all 13 when the name
// fills the field); the bytes behind a stored name's zero byte are not.
struct NameKey {
    std::uint64_t word[2];
    std::uint64_t mask[2];
};

std::uint64_t Load64(const unsigned char *p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Every byte from 0x61 to 0x7A (a to z) of the word less 0x20; all other
// bytes as they are. Per byte, without a carry from one byte to the next.
std::uint64_t FoldWord(std::uint64_t v) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t low7 = v & ~kHigh;
    std::uint64_t from_a = low7 + kOnes * (0x80 - 'a'); // high bit: >= 'a'
    std::uint64_t past_z = low7 + kOnes * (0x7F - 'z'); // high bit: > 'z'
    std::uint64_t lower = from_a & ~past_z & ~v & kHigh;
    return v ^ (lower >> 2);
}

// False when `name` is longer than any stored name can be.
bool MakeNameKey(const char *name, NameKey &key) {
    std::size_t length = std::strlen(name);
    if (length > kCdfNameField) {
        return false;
    }
    unsigned char bytes[16] = {};
    unsigned char mask[16] = {};
    std::memcpy(bytes, name, length);
    std::memset(mask, 0xFF, std::min<std::size_t>(length + 1, kCdfNameField));
    for (int i = 0; i < 2; ++i) {
        key.word[i] = FoldWord(Load64(bytes + 8 * i));
        key.mask[i] = Load64(mask + 8 * i);
    }
    return true;
}

// NamesEqualNoCase(key's name, the name field of `record`), for a record
// with at least 16 readable bytes.
bool NameFieldMatches(const NameKey &key, const unsigned char *record) {
    return ((FoldWord(Load64(record)) ^ key.word[0]) & key.mask[0]) == 0 &&
           ((FoldWord(Load64(record + 8)) ^ key.word[1]) & key.mask[1]) == 0;
}

// Name, offset and size from the first 21 bytes of a record.
void DecodeHead(const unsigned char *record, CdfEntry &entry) {
    std::memcpy(entry.name, record, kCdfNameField);
    entry.name[kCdfNameField] = '\0';
    entry.offset = Le32(record + kCdfOffsetField);
    entry.size = Le32(record + kCdfSizeField);
}

// Moves the stream to an absolute position. A stream that is already there
// keeps its buffer, so record-by-record reads in order cost no system call.
// A failed seek can leave a stream that reports one position and reads from
// another (glibc's memory streams do, after a seek past their end); such a
// stream is rewound, so that the position it reports can be trusted again.
bool SeekTo(std::FILE *stream, std::uint64_t position) {
#if defined(_WIN32)
    if (_ftelli64(stream) == static_cast<__int64>(position)) {
        return true;
    }
    if (_fseeki64(stream, static_cast<__int64>(position), SEEK_SET) == 0) {
        return true;
    }
#else
    if (ftello(stream) == static_cast<off_t>(position)) {
        return true;
    }
    if (fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0) {
        return true;
    }
#endif
    std::rewind(stream);
    return false;
}

// Length of the archive when it is a regular file; false when it is not
// (a pipe or a device), whose length cannot be known in advance.
bool RegularFileLength(std::FILE *stream, std::uint64_t &length) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_fstat64(_fileno(stream), &info) != 0 ||
        (info.st_mode & _S_IFMT) != _S_IFREG) {
        return false;
    }
#else
    struct stat info;
    if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
#endif
    length = static_cast<std::uint64_t>(info.st_size);
    return true;
}

#if defined(_WIN32)

// Names that Windows maps onto a device in every folder, whatever their
// extension: the part before the first full stop, less trailing spaces, in
// any case. COM and LPT take a digit from 1 to 9 or a superscript 1, 2 or 3
// (0xB9, 0xB2, 0xB3 in the ANSI code page).
bool IsDeviceName(const char *name) {
    static const char *const kDevices[] = {"CON", "PRN",    "AUX",
                                           "NUL", "CONIN$", "CONOUT$"};
    std::size_t stem = std::strcspn(name, ".");
    while (stem > 0 && name[stem - 1] == ' ') {
        --stem;
    }
    char upper[8] = {};
    if (stem >= sizeof upper) {
        return false;
    }
    for (std::size_t i = 0; i < stem; ++i) {
        upper[i] = static_cast<char>(FoldCase(static_cast<unsigned char>(name[i])));
    }
    for (const char *device : kDevices) {
        if (std::strcmp(upper, device) == 0) {
            return true;
        }
    }
    if (stem != 4 || (std::memcmp(upper, "COM", 3) != 0 &&
                      std::memcmp(upper, "LPT", 3) != 0)) {
        return false;
    }
    unsigned char digit = static_cast<unsigned char>(upper[3]);
    return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 ||
           digit == 0xB3;
}

using OutputFile = std::FILE *;

bool CreateOutput(const char *name, OutputFile &out) {
    out = std::fopen(name, "wb");
    return out != nullptr;
}

bool WriteOutput(OutputFile out, const unsigned char *data, std::size_t n) {
    return std::fwrite(data, 1, n, out) == n;
}

bool CloseOutput(OutputFile out) { return std::fclose(out) == 0; }

bool CopyInKernel(std::FILE *, std::uint32_t, std::uint32_t, OutputFile,
                  bool &handled) {
    handled = false;
    return false;
}

#else

using OutputFile = int;

// Creates or empties the output file. A symbolic link under the entry's name
// is not followed, so an extraction never writes outside the working
// directory; anything but a regular file (a FIFO, a device) is refused
// untouched.
bool CreateOutput(const char *name, OutputFile &out) {
    out = open(name,
               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK |
                   O_CLOEXEC,
               0666);
    if (out < 0) {
        return false;
    }
    struct stat info;
    if (fstat(out, &info) != 0 || !S_ISREG(info.st_mode) ||
        fcntl(out, F_SETFL, 0) != 0) {
        close(out);
        return false;
    }
    return true;
}

bool WriteOutput(OutputFile out, const unsigned char *data, std::size_t n) {
    while (n > 0) {
        ssize_t written = write(out, data, n);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

bool CloseOutput(OutputFile out) { return close(out) == 0; }

// Copies in the kernel, without the data passing through this process: the
// archive's pages are spliced into a pipe and from there written to the
// output. copy_file_range would do the same through a pipe of 64 KiB; for
// data that does not start on a page boundary each of its rounds then ends
// inside a page of the output, and a large entry copies at little more than
// half the speed (about 0.6 s for 1 GiB against 0.35 s). A 1 MiB pipe cuts
// the rounds sixteenfold and copies any entry as fast as aligned data.
// `handled` is false when the kernel cannot move these files' data at all,
// so the caller copies through a buffer instead.
bool CopyInKernel(std::FILE *archive, std::uint32_t offset, std::uint32_t size,
                  OutputFile out, bool &handled) {
    handled = true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        handled = false;
        return false;
    }
    int capacity = fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);
    if (capacity <= 0) {
        capacity = fcntl(ends[1], F_GETPIPE_SZ); // the default size stays
    }
    std::size_t round =
        capacity > 0 ? static_cast<std::size_t>(capacity) : kCopyChunk;
    loff_t from = static_cast<loff_t>(offset);
    std::uint64_t remaining = size;
    bool written = false; // the output is still empty while this is false
    bool ok = true;
    // A file system that cannot splice at all, before anything was written.
    auto unsupported = [&written] {
        return !written && (errno == EINVAL || errno == ENOSYS);
    };
    while (ok && remaining > 0) {
        ssize_t filled = splice(fileno(archive), &from, ends[1], nullptr,
                                std::min<std::uint64_t>(remaining, round), 0);
        if (filled < 0 && errno == EINTR) {
            continue;
        }
        if (filled <= 0) {
            handled = !(filled < 0 && unsupported());
            ok = false; // a read failure, or the archive ended early
            break;
        }
        remaining -= static_cast<std::uint64_t>(filled);
        // Drain the pipe into the output before the next round.
        while (ok && filled > 0) {
            ssize_t drained = splice(ends[0], nullptr, out, nullptr,
                                     static_cast<std::size_t>(filled), 0);
            if (drained < 0 && errno == EINTR) {
                continue;
            }
            if (drained <= 0) {
                handled = !(drained < 0 && unsupported());
                ok = false; // a write failure: a full disk, a size limit
                break;
            }
            written = true;
            filled -= drained;
        }
    }
    close(ends[0]);
    close(ends[1]);
    return ok;
}

#endif

// Copies `size` bytes from the stream's current position through a buffer.
bool CopyThroughBuffer(std::FILE *archive, std::uint32_t size, OutputFile out) {
    unsigned char buffer[kCopyChunk];
    std::uint32_t remaining = size;
    while (remaining > 0) {
        std::size_t want = std::min<std::size_t>(remaining, sizeof buffer);
        std::size_t got = std::fread(buffer, 1, want, archive);
        if (got != want || !WriteOutput(out, buffer, got)) {
            return false;
        }
        remaining -= static_cast<std::uint32_t>(got);
    }
    return true;
}

} // namespace

std::FILE *OpenArchive(const char *path) {
    std::FILE *archive = std::fopen(path, "rb");
    if (archive == nullptr) {
        return nullptr;
    }
#if defined(_WIN32)
    struct _stat64 info;
    bool directory = _fstat64(_fileno(archive), &info) == 0 &&
                     (info.st_mode & _S_IFMT) == _S_IFDIR;
#else
    struct stat info;
    bool directory =
        fstat(fileno(archive), &info) == 0 && S_ISDIR(info.st_mode);
#endif
    if (directory) {
        std::fclose(archive);
        return nullptr;
    }
    // A listing reads the records one by one; a larger buffer means fewer
    // system calls. (glibc ignores the size when it allocates the buffer
    // itself and uses the file system's block size instead.)
    std::setvbuf(archive, nullptr, _IOFBF, kStreamBuffer);
    return archive;
}

std::uint32_t ScanDirectory(std::FILE *archive, CdfVisitor visitor,
                            void *context) {
    std::uint32_t count = 0;
    if (!SeekTo(archive, kCdfDirectoryStart)) {
        return count;
    }
    std::uint64_t pos = kCdfDirectoryStart; // position of the next record
    std::uint32_t min = 0xFFFFFFFF;         // smallest data offset so far
    unsigned char block[kRecordsPerBlock * kCdfRecordSize];
    for (;;) {
        std::size_t got = std::fread(block, 1, sizeof block, archive);
        // Only whole records count: a record cut short by the end of the
        // file ends the directory.
        for (std::size_t at = 0; at + kCdfRecordSize <= got;
             at += kCdfRecordSize) {
            const unsigned char *record = block + at;
            if (!IsAsciiAlnum(record[0]) || pos >= min ||
                pos + kCdfRecordSize > kPositionLimit) {
                return count;
            }
            CdfEntry entry;
            DecodeHead(record, entry);
            std::memcpy(entry.tail, record + kCdfTailField, kCdfTailSize);
            if (visitor != nullptr) {
                visitor(entry, context);
            }
            ++count;
            pos += kCdfRecordSize;
            min = std::min(min, entry.offset);
        }
        if (got < sizeof block) {
            return count;
        }
    }
}

void ReadEntry(std::FILE *archive, std::uint32_t index, CdfEntry &entry) {
    std::uint64_t pos =
        kCdfDirectoryStart + std::uint64_t{kCdfRecordSize} * index;
    // The whole record is read, though only its head is used, so that the
    // stream stops at the next record: a listing's reads in index order then
    // need no seek and come from the stream's buffer.
    unsigned char record[kCdfRecordSize];
    if (pos + kCdfRecordSize > kPositionLimit || !SeekTo(archive, pos) ||
        std::fread(record, 1, sizeof record, archive) < kCdfHeadSize) {
        entry.name[0] = '\0';
        entry.offset = 0;
        entry.size = 0;
        return;
    }
    DecodeHead(record, entry);
}

bool FindEntry(std::FILE *archive, std::uint32_t count, const char *name,
               CdfEntry &entry) {
    if (count == 0 || !SeekTo(archive, kCdfDirectoryStart)) {
        return false;
    }
    NameKey key;
    if (!MakeNameKey(name, key)) {
        return false; // no 13-byte field holds a longer name
    }
    // The records are read in order after one seek, a block at a time; each
    // call reads them afresh from the archive.
    unsigned char block[kRecordsPerBlock * kCdfRecordSize];
    std::uint32_t index = 0;
    while (index < count) {
        std::size_t records =
            std::min<std::size_t>(count - index, kRecordsPerBlock);
        std::size_t got =
            std::fread(block, 1, records * kCdfRecordSize, archive);
        for (std::size_t at = 0; at + kCdfHeadSize <= got;
             at += kCdfRecordSize) {
            if (NameFieldMatches(key, block + at)) {
                DecodeHead(block + at, entry);
                return true;
            }
        }
        if (got < records * kCdfRecordSize) {
            return false;
        }
        index += static_cast<std::uint32_t>(records);
    }
    return false;
}

bool NamesEqualNoCase(const char *a, const char *b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x == '\0') {
            return y == '\0';
        }
        if (x != y && FoldCase(x) != FoldCase(y)) {
            return false;
        }
    }
}

bool IsPlainFileName(const char *name) {
    if (name[0] == '\0' || name[std::strspn(name, ".")] == '\0' ||
        std::strpbrk(name, ":\\/") != nullptr) {
        return false;
    }
#if defined(_WIN32)
    // Windows drops a trailing full stop or space from a file name, and maps
    // device names onto devices; neither would give a file of this name.
    char last = name[std::strlen(name) - 1];
    if (last == '.' || last == ' ' || IsDeviceName(name)) {
        return false;
    }
#endif
    return true;
}

bool ExtractEntry(std::FILE *archive, const CdfEntry &entry) {
    if (!IsPlainFileName(entry.name)) {
        return false;
    }
    // Data that does not lie wholly in the archive is refused before any
    // file is touched.
    std::uint64_t length = 0;
    bool known = RegularFileLength(archive, length);
    if (known && std::uint64_t{entry.offset} + entry.size > length) {
        return false;
    }
    if (!SeekTo(archive, entry.offset)) {
        return false;
    }
    OutputFile out;
    if (!CreateOutput(entry.name, out)) {
        return false;
    }
    bool handled = false;
    bool copied = known && CopyInKernel(archive, entry.offset, entry.size,
                                        out, handled);
    if (!handled) {
        copied = CopyThroughBuffer(archive, entry.size, out);
    }
    bool closed = CloseOutput(out);
    if (!copied || !closed) {
        // A partial file would pass for the entry: take it away.
        std::remove(entry.name);
        return false;
    }
    return true;
}

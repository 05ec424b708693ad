// The archive format: the directory scan, records, lookups and names, and
// extraction as far as it concerns the archive. Making the output file is
// the platform's part, behind platform_io.h.
#include "cdf_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <sys/stat.h>

#include "archive_source.h"
#include "platform_io.h"

namespace {

using cdf_platform_io::OutputFile;

// Records read per block by the scan and the lookups: one read call moves
// many records into this buffer instead of one stream call per record. The
// C library reads most of such a block straight into it, bypassing the
// stream's own small buffer; 68 KiB blocks keep a lookup through a directory
// of 100,000 records down to some 100 system calls.
constexpr std::size_t kRecordsPerBlock = 2048;
// Bytes moved per call when entry data is copied through a buffer.
constexpr std::size_t kCopyChunk = 64 * 1024;
// Buffer size of an archive stream opened by OpenArchive.
constexpr std::size_t kStreamBuffer = 64 * 1024;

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

// False when `name` is longer than any stored name can be.
bool MakeNameKey(const char *name, NameKey &key) {
    std::size_t length = std::strlen(name);
    if (length > kCdfNameSize) {
        return false;
    }
    unsigned char bytes[16] = {};
    unsigned char mask[16] = {};
    std::memcpy(bytes, name, length);
    std::memset(mask, 0xFF, std::min<std::size_t>(length + 1, kCdfNameSize));
    for (int i = 0; i < 2; ++i) {
        key.word[i] = CdfFoldWord(Load64(bytes + 8 * i));
        key.mask[i] = Load64(mask + 8 * i);
    }
    return true;
}

// NamesEqualNoCase(key's name, the name field of `record`), for a record
// with at least 16 readable bytes.
bool NameFieldMatches(const NameKey &key, const unsigned char *record) {
    return ((CdfFoldWord(Load64(record)) ^ key.word[0]) & key.mask[0]) == 0 &&
           ((CdfFoldWord(Load64(record + 8)) ^ key.word[1]) & key.mask[1]) == 0;
}

// Copies `size` bytes of the data at `offset` into `out`, through a buffer:
// read through the stream from where it stands (`source` not by position:
// the caller moved it), else by position or from memory.
cdf_platform_io::CopyResult CopyThroughBuffer(const cdf_source::Source &source,
                                              std::uint32_t offset, std::uint32_t size,
                                              OutputFile *out, cdf_platform_io::CopyStep step,
                                              void *context) {
    unsigned char buffer[kCopyChunk];
    std::uint32_t remaining = size;
    bool through_stream = source.stream != nullptr && !source.by_position;
    while (remaining > 0) {
        std::size_t want = std::min<std::size_t>(remaining, sizeof buffer);
        std::uint64_t at = std::uint64_t{offset} + (size - remaining);
        std::size_t got = through_stream
                              ? std::fread(buffer, 1, want, source.stream)
                              : static_cast<std::size_t>(std::max<long long>(
                                    cdf_source::Read(source, buffer, want, at), 0));
        if (got != want || !cdf_platform_io::WriteOutput(out, buffer, got)) {
            return cdf_platform_io::kCopyFailed;
        }
        remaining -= static_cast<std::uint32_t>(got);
        if (step != nullptr && !step(size - remaining, context)) {
            return cdf_platform_io::kCopyStopped;
        }
    }
    return cdf_platform_io::kCopyDone;
}

// The CdfCopyProgress of the C++ calls as a step that never stops.
struct ProgressStep {
    CdfCopyProgress progress;
    void *context;
};

bool TellProgress(std::uint64_t copied, void *context) {
    auto *step = static_cast<ProgressStep *>(context);
    step->progress(copied, step->context);
    return true;
}

cdf_source::Source StreamSource(std::FILE *archive) {
    cdf_source::Source source;
    source.stream = archive;
    return source;
}

} // namespace

std::FILE *OpenArchive(const char *path) {
    std::FILE *archive = cdf_platform_io::OpenArchiveStream(path);
    if (archive != nullptr) {
        // A listing reads the records one by one; a larger buffer means
        // fewer system calls. (glibc ignores the size when it allocates the
        // buffer itself and uses the file system's block size instead.)
        std::setvbuf(archive, nullptr, _IOFBF, kStreamBuffer);
    }
    return archive;
}

cdf_status_t OpenArchiveFile(const char *path, std::FILE *&stream) {
    stream = nullptr;
    struct stat before;
    if (stat(path, &before) == 0 && !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) {
        errno = 0;
        return CDF_ERR_NOT_REGULAR;
    }
    errno = 0;
    stream = OpenArchive(path);
    if (stream == nullptr) {
        int error = errno;
        struct stat now;
        if (stat(path, &now) == 0 && S_ISDIR(now.st_mode)) {
            errno = EISDIR;
            return CDF_ERR_NOT_A_FILE;
        }
        errno = error;
        return CDF_ERR_OPEN;
    }
    struct stat opened;
    if (fstat(fileno(stream), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        std::fclose(stream);
        stream = nullptr;
        errno = 0;
        return CDF_ERR_NOT_REGULAR;
    }
    return CDF_OK;
}

namespace cdf_source {

long long Read(const Source &source, void *data, std::size_t n, std::uint64_t position) {
    if (source.stream == nullptr) {
        if (position >= source.memory_size) {
            return 0;
        }
        std::size_t got =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, source.memory_size - position));
        std::memcpy(data, source.memory + position, got);
        return static_cast<long long>(got);
    }
    if (source.by_position) {
        return cdf_platform_io::ReadAt(source.stream, data, n, position);
    }
    // A stream that cannot be put at the position ends there (a memory
    // stream sought past its end).
    if (!cdf_platform_io::SeekTo(source.stream, position)) {
        return 0;
    }
    errno = 0;
    std::size_t got = std::fread(data, 1, n, source.stream);
    if (got < n && std::ferror(source.stream) != 0) {
        int error = errno != 0 ? errno : EIO;
        std::clearerr(source.stream);
        errno = error;
        return -1;
    }
    return static_cast<long long>(got);
}

bool KnownLength(const Source &source, std::uint64_t &length) {
    if (source.stream == nullptr) {
        length = source.memory_size;
        return true;
    }
    return cdf_platform_io::RegularFileLength(source.stream, length);
}

bool Scan(const Source &source, CdfVisitor visitor, void *context, std::uint32_t &count) {
    count = 0;
    std::uint64_t pos = kCdfDirectoryOffset; // position of the next record
    std::uint32_t min = kCdfNoOffsetYet;    // smallest data offset so far
    unsigned char block[kRecordsPerBlock * kCdfRecordSize];
    for (;;) {
        long long read = Read(source, block, sizeof block, pos);
        if (read < 0) {
            return false; // a failed read is no end of the directory
        }
        auto got = static_cast<std::size_t>(read);
        // Only whole records count: a record cut short by the end of the
        // file ends the directory.
        for (std::size_t at = 0; at + kCdfRecordSize <= got;
             at += kCdfRecordSize) {
            const unsigned char *record = block + at;
            if (CdfJudgeRecord(record[0], pos, min) != kCdfRecordInDirectory) {
                return true;
            }
            CdfEntry entry;
            CdfDecodeRecord(record, entry);
            if (visitor != nullptr) {
                visitor(entry, context);
            }
            ++count;
            pos += kCdfRecordSize;
            min = std::min(min, entry.offset);
        }
        if (got < sizeof block) {
            return true;
        }
    }
}

Found Find(const Source &source, std::uint32_t count, const char *name, CdfEntry &entry,
           std::uint32_t &found) {
    NameKey key;
    if (count == 0 || !MakeNameKey(name, key)) {
        return Found::kNo; // no 13-byte field holds a longer name
    }
    // The records are read in order, a block at a time; each call reads
    // them afresh from the archive.
    unsigned char block[kRecordsPerBlock * kCdfRecordSize];
    std::uint32_t index = 0;
    while (index < count) {
        std::size_t records =
            std::min<std::size_t>(count - index, kRecordsPerBlock);
        long long read =
            Read(source, block, records * kCdfRecordSize, CdfRecordPosition(index));
        if (read < 0) {
            return Found::kReadFailed;
        }
        auto got = static_cast<std::size_t>(read);
        for (std::size_t at = 0; at + kCdfHeadSize <= got;
             at += kCdfRecordSize) {
            if (NameFieldMatches(key, block + at)) {
                CdfDecodeHead(block + at, entry);
                found = index + static_cast<std::uint32_t>(at / kCdfRecordSize);
                return Found::kYes;
            }
        }
        if (got < records * kCdfRecordSize) {
            return Found::kNo;
        }
        index += static_cast<std::uint32_t>(records);
    }
    return Found::kNo;
}

namespace {

using cdf_platform_io::kSmallEntrySize;
// The block read at once for small entries whose data follow each other,
// and the largest entry taken from it.
constexpr std::size_t kWindow = 128 * 1024;
constexpr std::uint32_t kWindowedEntry = kWindow / 4;

// The data of the small entry at `offset`, `size` bytes, from the stream
// `archive` by position: taken from the block that `file` read last, or
// into `buffer`. `bytes` points at what was read; the count read (short
// where the file ends sooner) or -1 with errno set.
long long ReadSmall(std::FILE *archive, CdfArchiveFile &file, std::uint64_t offset,
                    std::uint32_t size, unsigned char *buffer, const unsigned char *&bytes) {
    std::uint64_t end = offset + size;
    if (file.window != nullptr && offset >= file.window_offset &&
        end <= file.window_offset + file.window_size) {
        bytes = file.window.get() + (offset - file.window_offset);
        file.next_offset = end;
        return size;
    }
    bool follows = offset == file.next_offset && size <= kWindowedEntry;
    file.next_offset = end;
    if (follows) {
        if (file.window == nullptr) {
            file.window.reset(new (std::nothrow) unsigned char[kWindow]);
        }
        if (file.window != nullptr) {
            file.window_size = 0;
            long long got = cdf_platform_io::ReadAt(archive, file.window.get(), kWindow, offset);
            if (got < 0) {
                return -1;
            }
            file.window_offset = offset;
            file.window_size = static_cast<std::size_t>(got);
            bytes = file.window.get();
            return std::min<long long>(got, size);
        }
    }
    bytes = buffer;
    return cdf_platform_io::ReadAt(archive, buffer, size, offset);
}

// Whether the data of `entry` lie wholly in the archive file, by its length
// as `file` knows it, or as looked at again when the entry reaches past
// that (the file may have grown) or `again` (it may have shrunk).
bool DataInside(std::FILE *archive, CdfArchiveFile &file, const CdfEntry &entry, bool again) {
    std::uint64_t end = std::uint64_t{entry.offset} + entry.size;
    if (again || !file.looked || end > file.length) {
        cdf_platform_io::LookAtArchive(archive, file);
        file.window_size = 0; // what was read ahead may be gone
    }
    return end <= file.length;
}

// Extract for an entry below kSmallEntrySize of the archive file `archive`.
CdfExtractResult ExtractSmall(std::FILE *archive, CdfArchiveFile &file, const char *folder,
                              const CdfEntry &entry, CdfExtractMode mode) {
    unsigned char buffer[kSmallEntrySize];
    const unsigned char *bytes = buffer;
    long long got =
        entry.size == 0 ? 0 : ReadSmall(archive, file, entry.offset, entry.size, buffer, bytes);
    if (got < static_cast<long long>(entry.size)) {
        int reason = got < 0 ? errno : 0;
        file.window_size = 0;
        if (got >= 0 && !DataInside(archive, file, entry, true)) {
            return kCdfDataOutside;
        }
        errno = reason;
        return kCdfWriteFailed;
    }
    CdfExtractResult result = kCdfExtracted;
    OutputFile *out = cdf_platform_io::CreateOutput(archive, &file, folder, entry.name,
                                                    entry.size, mode, result);
    if (out == nullptr) {
        return result;
    }
    if (!cdf_platform_io::WriteOutput(out, bytes, entry.size)) {
        int reason = errno;
        cdf_platform_io::AbandonOutput(out);
        errno = reason;
        return kCdfWriteFailed;
    }
    return cdf_platform_io::CommitOutput(out);
}

} // namespace

CdfExtractResult Extract(const Source &source, const char *folder, const CdfEntry &entry,
                         CdfExtractMode mode, cdf_platform_io::CopyStep step, void *context,
                         bool &stopped, CdfArchiveFile *kept) {
    stopped = false;
    errno = 0; // a copy that fails on an archive ending early leaves it so
    if (!IsPlainFileName(entry.name)) {
        return kCdfBadName;
    }
    CdfArchiveFile once;
    CdfArchiveFile &file = kept != nullptr ? *kept : once;
    // Data that does not lie wholly in the archive is refused before any
    // file is touched.
    bool known = source.stream == nullptr;
    if (known) {
        if (std::uint64_t{entry.offset} + entry.size > source.memory_size) {
            return kCdfDataOutside;
        }
    } else {
        // A large entry's copy would find the file cut short only once its
        // output is made, so its length is looked at for each.
        bool inside = DataInside(source.stream, file, entry, entry.size >= kSmallEntrySize);
        known = file.regular;
        if (known && !inside) {
            return kCdfDataOutside;
        }
    }
    // A small entry of a file is read first, and so found cut short (the
    // archive shrank) before its file is made.
    if (known && source.stream != nullptr && entry.size < kSmallEntrySize) {
        return ExtractSmall(source.stream, file, folder, entry, mode);
    }
    CdfExtractResult result = kCdfExtracted;
    // A stream of unknown length (a device) is read from where it is put.
    bool through_stream = source.stream != nullptr && !source.by_position;
    if (!known && through_stream && !cdf_platform_io::SeekTo(source.stream, entry.offset)) {
        return kCdfDataOutside;
    }
    OutputFile *out = cdf_platform_io::CreateOutput(source.stream, &file, folder, entry.name,
                                                    entry.size, mode, result);
    if (out == nullptr) {
        return result;
    }
    cdf_platform_io::CopyResult copied =
        known && source.stream != nullptr
            ? cdf_platform_io::CopyDirect(source.stream, entry.offset, entry.size, out, step,
                                          context)
            : cdf_platform_io::kCopyUnsupported;
    if (copied == cdf_platform_io::kCopyUnsupported) {
        copied = !known || !through_stream || cdf_platform_io::SeekTo(source.stream, entry.offset)
                     ? CopyThroughBuffer(source, entry.offset, entry.size, out, step, context)
                     : cdf_platform_io::kCopyFailed;
    }
    if (copied != cdf_platform_io::kCopyDone) {
        int reason = errno;
        cdf_platform_io::AbandonOutput(out);
        errno = reason;
        stopped = copied == cdf_platform_io::kCopyStopped;
        return kCdfWriteFailed;
    }
    return cdf_platform_io::CommitOutput(out);
}

} // namespace cdf_source

bool CdfArchiveLength(std::FILE *archive, std::uint64_t &length) {
    return cdf_platform_io::RegularFileLength(archive, length);
}

std::uint32_t ScanDirectory(std::FILE *archive, CdfVisitor visitor,
                            void *context) {
    std::uint32_t count = 0;
    cdf_source::Scan(StreamSource(archive), visitor, context, count);
    return count;
}

void ReadEntry(std::FILE *archive, std::uint32_t index, CdfEntry &entry) {
    std::uint64_t pos = CdfRecordPosition(index);
    // The whole record is read, though only its head is used, so that the
    // stream stops at the next record: a listing's reads in index order then
    // need no seek and come from the stream's buffer.
    unsigned char record[kCdfRecordSize];
    if (pos + kCdfRecordSize > kCdfPositionLimit || !cdf_platform_io::SeekTo(archive, pos) ||
        std::fread(record, 1, sizeof record, archive) < kCdfHeadSize) {
        entry.name[0] = '\0';
        entry.offset = 0;
        entry.size = 0;
        return;
    }
    CdfDecodeHead(record, entry);
}

std::uint32_t ReadEntries(std::FILE *archive, std::uint32_t first,
                          std::uint32_t count, CdfEntry *entries) {
    std::uint64_t pos = CdfRecordPosition(first);
    if (pos >= kCdfPositionLimit || !cdf_platform_io::SeekTo(archive, pos)) {
        return 0;
    }
    // At most one block per read; the records behind the position limit
    // are never entries.
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        {count, kRecordsPerBlock, (kCdfPositionLimit - pos) / kCdfRecordSize}));
    unsigned char block[kRecordsPerBlock * kCdfRecordSize];
    std::size_t got = std::fread(block, 1, count * kCdfRecordSize, archive);
    auto whole = static_cast<std::uint32_t>(got / kCdfRecordSize);
    for (std::uint32_t i = 0; i < whole; ++i) {
        CdfDecodeHead(block + i * kCdfRecordSize, entries[i]);
    }
    return whole;
}

bool FindEntry(std::FILE *archive, std::uint32_t count, const char *name,
               CdfEntry &entry) {
    std::uint32_t index = 0;
    return cdf_source::Find(StreamSource(archive), count, name, entry, index) ==
           cdf_source::Found::kYes;
}

CdfExtractResult ExtractEntryWithResult(std::FILE *archive,
                                        const CdfEntry &entry,
                                        CdfExtractMode mode) {
    bool stopped = false;
    return cdf_source::Extract(StreamSource(archive), "", entry, mode, nullptr, nullptr,
                               stopped);
}

CdfExtractResult ExtractEntryWithProgress(std::FILE *archive,
                                          const CdfEntry &entry,
                                          CdfExtractMode mode,
                                          CdfCopyProgress progress,
                                          void *context) {
    ProgressStep step{progress, context};
    bool stopped = false;
    return cdf_source::Extract(StreamSource(archive), "", entry, mode,
                               progress != nullptr ? TellProgress : nullptr, &step, stopped);
}

CdfExtractResult ExtractEntryWithProgress(std::FILE *archive,
                                          const CdfEntry &entry,
                                          CdfExtractMode mode,
                                          CdfCopyProgress progress,
                                          void *context,
                                          CdfArchiveFile &file) {
    ProgressStep step{progress, context};
    bool stopped = false;
    return cdf_source::Extract(StreamSource(archive), "", entry, mode,
                               progress != nullptr ? TellProgress : nullptr, &step, stopped,
                               &file);
}

bool ExtractEntry(std::FILE *archive, const CdfEntry &entry) {
    return ExtractEntryWithResult(archive, entry, kCdfReplaceExisting) ==
           kCdfExtracted;
}

// The archive format: the directory scan, records, lookups and names, and
// extraction as far as it concerns the archive. Making the output file is
// the platform's part, behind platform_io.h.
#include "cdf_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// Copies `size` bytes from the stream's current position through a buffer.
bool CopyThroughBuffer(std::FILE *archive, std::uint32_t size,
                       OutputFile *out, CdfCopyProgress progress, void *context) {
    unsigned char buffer[kCopyChunk];
    std::uint32_t remaining = size;
    while (remaining > 0) {
        std::size_t want = std::min<std::size_t>(remaining, sizeof buffer);
        std::size_t got = std::fread(buffer, 1, want, archive);
        if (got != want || !cdf_platform_io::WriteOutput(out, buffer, got)) {
            return false;
        }
        remaining -= static_cast<std::uint32_t>(got);
        if (progress != nullptr) {
            progress(size - remaining, context);
        }
    }
    return true;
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

std::uint32_t ScanDirectory(std::FILE *archive, CdfVisitor visitor,
                            void *context) {
    std::uint32_t count = 0;
    if (!cdf_platform_io::SeekTo(archive, kCdfDirectoryOffset)) {
        return count;
    }
    std::uint64_t pos = kCdfDirectoryOffset; // position of the next record
    std::uint32_t min = kCdfNoOffsetYet;    // smallest data offset so far
    unsigned char block[kRecordsPerBlock * kCdfRecordSize];
    for (;;) {
        std::size_t got = std::fread(block, 1, sizeof block, archive);
        // Only whole records count: a record cut short by the end of the
        // file ends the directory.
        for (std::size_t at = 0; at + kCdfRecordSize <= got;
             at += kCdfRecordSize) {
            const unsigned char *record = block + at;
            if (CdfJudgeRecord(record[0], pos, min) != kCdfRecordInDirectory) {
                return count;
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
            return count;
        }
    }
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
    if (count == 0 || !cdf_platform_io::SeekTo(archive, kCdfDirectoryOffset)) {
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
                CdfDecodeHead(block + at, entry);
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

CdfExtractResult ExtractEntryWithResult(std::FILE *archive,
                                        const CdfEntry &entry,
                                        CdfExtractMode mode) {
    return ExtractEntryWithProgress(archive, entry, mode, nullptr, nullptr);
}

CdfExtractResult ExtractEntryWithProgress(std::FILE *archive,
                                          const CdfEntry &entry,
                                          CdfExtractMode mode,
                                          CdfCopyProgress progress,
                                          void *context) {
    errno = 0; // a copy that fails on an archive ending early leaves it so
    if (!IsPlainFileName(entry.name)) {
        return kCdfBadName;
    }
    // Data that does not lie wholly in the archive is refused before any
    // file is touched.
    std::uint64_t length = 0;
    bool known = cdf_platform_io::RegularFileLength(archive, length);
    if (known && std::uint64_t{entry.offset} + entry.size > length) {
        return kCdfDataOutside;
    }
    // A stream of unknown length (a device) is read from where it is put.
    if (!known && !cdf_platform_io::SeekTo(archive, entry.offset)) {
        return kCdfDataOutside;
    }
    CdfExtractResult result = kCdfExtracted;
    OutputFile *out =
        cdf_platform_io::CreateOutput(archive, entry.name, entry.size, mode, result);
    if (out == nullptr) {
        return result;
    }
    cdf_platform_io::CopyResult copied =
        known ? cdf_platform_io::CopyDirect(archive, entry.offset, entry.size, out,
                                            progress, context)
              : cdf_platform_io::kCopyUnsupported;
    if (copied == cdf_platform_io::kCopyUnsupported) {
        copied = (!known || cdf_platform_io::SeekTo(archive, entry.offset)) &&
                         CopyThroughBuffer(archive, entry.size, out, progress, context)
                     ? cdf_platform_io::kCopyDone
                     : cdf_platform_io::kCopyFailed;
    }
    if (copied != cdf_platform_io::kCopyDone) {
        int reason = errno;
        cdf_platform_io::AbandonOutput(out);
        errno = reason;
        return kCdfWriteFailed;
    }
    return cdf_platform_io::CommitOutput(out);
}

bool ExtractEntry(std::FILE *archive, const CdfEntry &entry) {
    return ExtractEntryWithResult(archive, entry, kCdfReplaceExisting) ==
           kCdfExtracted;
}

// Where the reader takes an archive's bytes from, for the C++ calls of
// cdf_archive.h and the C interface of cdfarchive.h alike: one scan, one
// lookup and one extraction over any of them.
#ifndef CDF_ARCHIVE_SOURCE_H
#define CDF_ARCHIVE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cdf_archive.h"
#include "platform_io.h"

namespace cdf_source {

// An archive file or an archive in memory. A stream read `by_position` is
// read only by positioned reads (platform_io.h's ReadAt), never through its
// buffer, so threads may share it; otherwise it is moved and read as the
// C++ calls always did, by one thread.
struct Source {
    std::FILE *stream = nullptr; // null for memory
    bool by_position = false;
    const unsigned char *memory = nullptr;
    std::uint64_t memory_size = 0;
};

// Reads up to `n` bytes at `position`: the count read, short only at the
// end of the archive, or -1 with errno set when a read failed.
long long Read(const Source &source, void *data, std::size_t n, std::uint64_t position);

// The length of the archive when it is known in advance (a file or memory,
// not a device); false otherwise.
bool KnownLength(const Source &source, std::uint64_t &length);

// The directory scan of ScanDirectory (cdf_archive.h): `count` entries,
// each handed to `visitor` (when not null). False, with errno set, when a
// read failed: `count` then holds the entries before it.
bool Scan(const Source &source, CdfVisitor visitor, void *context, std::uint32_t &count);

// What became of a Find.
enum class Found { kYes, kNo, kReadFailed };

// The lookup of FindEntry (cdf_archive.h) among the first `count` records;
// `index` is the record found.
Found Find(const Source &source, std::uint32_t count, const char *name, CdfEntry &entry,
           std::uint32_t &index);

// The extraction of ExtractEntryWithResult (cdf_archive.h) into `folder`
// ("" for the working directory). `step` (when not null) is told the bytes
// copied and may stop the copy: `stopped` is then true, the result
// kCdfWriteFailed, and nothing is left.
// `file` (when not null) keeps what is known of the archive stream from one
// entry to the next (CdfArchiveFile).
CdfExtractResult Extract(const Source &source, const char *folder, const CdfEntry &entry,
                         CdfExtractMode mode, cdf_platform_io::CopyStep step, void *context,
                         bool &stopped, CdfArchiveFile *file = nullptr);

} // namespace cdf_source

#endif

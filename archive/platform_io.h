// The part of the reader that depends on the operating system: opening,
// positioning and sizing the archive stream, and putting an entry's bytes
// into a file of the working directory. One source per platform implements
// it (platform_io_posix.cpp, platform_io_windows.cpp); the format itself, in
// cdf_archive.cpp, knows nothing of how files are made.
//
// The output files are made by the library's safe-file machinery
// (safe_files.h), which the writer shares; this header is the reader's
// alone.
#ifndef CDF_PLATFORM_IO_H
#define CDF_PLATFORM_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cdf_archive.h"

namespace cdf_platform_io {

// Opens `path` for binary reading, or returns null when it cannot be opened
// or names something other than a file: errno then holds the system's
// reason, or EISDIR for a folder and ESPIPE for what cannot be sought.
std::FILE *OpenArchiveStream(const char *path);

// The stream for an open descriptor of the archive (a duplicate of `fd`,
// which the caller keeps), refused as OpenArchiveStream refuses.
std::FILE *OpenArchiveDescriptor(int fd);

// Reads up to `n` bytes of the archive at `position` without moving or
// using the stream's position or buffer, so that threads may read one
// stream at once; resumes after interruptions. The count read (short only
// at the end of the file), or -1 with errno set.
long long ReadAt(std::FILE *archive, void *data, std::size_t n, std::uint64_t position);

// Moves the stream to an absolute position; false when it cannot.
bool SeekTo(std::FILE *stream, std::uint64_t position);

// Length of the archive when it is a regular file; false when it is not
// (a device), whose length cannot be known in advance.
bool RegularFileLength(std::FILE *stream, std::uint64_t &length);

// Looks at the open archive `stream` once: fills whether it is a regular
// file, its length and its identity, and marks `file` looked at. False when
// the system could not tell (the fields then say nothing is known).
bool LookAtArchive(std::FILE *stream, CdfArchiveFile &file);

// An output file being filled; what it holds is the platform's own.
struct OutputFile;

// Entries below this size are read whole before their file is made and
// written to it in one call (their copy takes microseconds); larger ones
// are copied into their file by CopyDirect once it is made.
constexpr std::uint32_t kSmallEntrySize = 64 * 1024;

// Told how many bytes are in the output so far while a copy runs; false
// stops the copy.
using CopyStep = bool (*)(std::uint64_t copied, void *context);

// Starts the output file for an entry named `name` of `size` bytes in
// `folder` ("" for the working directory), to be filled through WriteOutput
// or CopyDirect and then ended with CommitOutput or AbandonOutput. `archive`
// (null for an archive in memory) is the file that the name must not stand
// for, and `file` what was found of it (LookAtArchive; may be asked
// further). Null, with the reason in `result`, when the file may not or
// cannot be made.
OutputFile *CreateOutput(std::FILE *archive, CdfArchiveFile *file, const char *folder,
                         const char *name, std::uint32_t size, CdfExtractMode mode,
                         CdfExtractResult &result);

// Writes `n` bytes at the end of the output file.
bool WriteOutput(OutputFile *out, const unsigned char *data, std::size_t n);

// What became of a CopyDirect.
enum CopyResult {
    kCopyDone,        // the output holds the bytes
    kCopyFailed,      // reading or writing failed; the output is spoilt
    kCopyUnsupported, // nothing was written: copy through the stream instead
    kCopyStopped,     // `step` stopped it; the output is spoilt
};

// Copies `size` bytes of the archive file from `offset` into the output file
// by position, without moving or reading through the archive stream, in the
// kernel where it can (meant for entries of kSmallEntrySize and more).
// `step`, when not null, is told the bytes copied after each round of the
// copy.
CopyResult CopyDirect(std::FILE *archive, std::uint32_t offset,
                      std::uint32_t size, OutputFile *out,
                      CopyStep step, void *context);

// Ends the complete output file, gives it the entry's name and frees `out`.
// kCdfExtracted when the name now holds the whole entry; otherwise nothing
// made for this file is left and the name holds what it held before.
CdfExtractResult CommitOutput(OutputFile *out);

// Ends an output file that is not to be used and frees `out`: nothing made
// for it is left, and the name is not touched.
void AbandonOutput(OutputFile *out);

#ifndef _WIN32
// For tests of the fallback where the file system has no unnamed files:
// every output file then gets a hidden temporary name.
void UseNamedTemporariesOnly(bool on);
#endif

} // namespace cdf_platform_io

#endif

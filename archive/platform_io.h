// The part of the reader that depends on the operating system: opening,
// positioning and sizing the archive stream, and putting an entry's bytes
// into a file of the working directory. One source per platform implements
// it (platform_io_posix.cpp, platform_io_windows.cpp); the format itself, in
// cdf_archive.cpp, knows nothing of how files are made.
//
// On POSIX systems the same source also offers what `cdf create` needs to
// write its archive the way extraction writes a file: the write-all loop
// and the hidden temporary file that a stop signal removes.
#ifndef CDF_PLATFORM_IO_H
#define CDF_PLATFORM_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cdf_archive.h"

namespace cdf_platform_io {

// Opens `path` for binary reading, or returns null when it cannot be opened
// or names something other than a file.
std::FILE *OpenArchiveStream(const char *path);

// Moves the stream to an absolute position; false when it cannot.
bool SeekTo(std::FILE *stream, std::uint64_t position);

// Length of the archive when it is a regular file; false when it is not
// (a device), whose length cannot be known in advance.
bool RegularFileLength(std::FILE *stream, std::uint64_t &length);

// An output file being filled; what it holds is the platform's own.
struct OutputFile;

// Starts the output file for an entry named `name`, to be filled through
// WriteOutput or CopyDirect and then ended with CommitOutput or
// AbandonOutput. Null, with the reason in `result`, when the file may not or
// cannot be made.
OutputFile *CreateOutput(std::FILE *archive, const char *name,
                         CdfExtractMode mode, CdfExtractResult &result);

// Writes `n` bytes at the end of the output file.
bool WriteOutput(OutputFile *out, const unsigned char *data, std::size_t n);

// What became of a CopyDirect.
enum CopyResult {
    kCopyDone,        // the output holds the bytes
    kCopyFailed,      // reading or writing failed; the output is spoilt
    kCopyUnsupported, // nothing was written: copy through the stream instead
};

// Copies `size` bytes of the archive file from `offset` into the output file
// by position, without moving or reading through the archive stream: in the
// kernel where that pays, else with positioned reads. `progress`, when not
// null, is told the bytes copied after each round of a large copy.
CopyResult CopyDirect(std::FILE *archive, std::uint32_t offset,
                      std::uint32_t size, OutputFile *out,
                      CdfCopyProgress progress, void *context);

// Ends the complete output file, gives it the entry's name and frees `out`.
// kCdfExtracted when the name now holds the whole entry; otherwise nothing
// made for this file is left and the name holds what it held before.
CdfExtractResult CommitOutput(OutputFile *out);

// Ends an output file that is not to be used and frees `out`: nothing made
// for it is left, and the name is not touched.
void AbandonOutput(OutputFile *out);

#ifndef _WIN32

// Writes all `n` bytes to `fd`, resuming after interruptions; false when a
// write fails or writes nothing.
bool WriteAll(int fd, const void *data, std::size_t n);

// Room for the path of a hidden temporary file, its folder included.
inline constexpr std::size_t kTemporaryPathSize = 4096 + 64;

// A new file under a hidden name of its own beside another file: while it
// exists, SIGINT, SIGTERM and SIGHUP remove it before they end the process
// (where the program has not set its own action for them). These signals
// are held back from before the file is made until its removal is
// registered, so no moment is left in which they could strand it. One such
// file at a time per process.
struct HiddenTemporary {
    int fd = -1;
    char path[kTemporaryPathSize] = {};
};

// Makes `temp`, empty and open for writing, as "FOLDER/.NAME.cdf-SUFFIX"
// ("" for `folder`: the working directory). False, with errno set, when it
// cannot be made.
bool CreateHiddenTemporary(const char *folder, const char *name,
                           HiddenTemporary &temp);

// Ends the guard of `temp`, once it was renamed or is to be removed; with
// `remove` the file is removed first. Does not close the descriptor.
void ReleaseHiddenTemporary(HiddenTemporary &temp, bool remove);

// For tests of the fallback where the file system has no unnamed files:
// every output file then gets a hidden temporary name.
void UseNamedTemporariesOnly(bool on);

#endif

} // namespace cdf_platform_io

#endif

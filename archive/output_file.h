// The part of the reader that depends on the operating system: opening and
// positioning the archive stream, and putting an entry's bytes into a file of
// the working directory. One source per platform implements it
// (output_file_posix.cpp, output_file_windows.cpp); the format itself, in
// cdf_archive.cpp, knows nothing of how files are made.
#ifndef CDF_OUTPUT_FILE_H
#define CDF_OUTPUT_FILE_H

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
// WriteOutput or CopyDirect and then ended with FinishOutput. Null, with
// the reason in `result`, when the file may not or cannot be made.
OutputFile *CreateOutput(std::FILE *archive, const char *name,
                         CdfExtractMode mode, CdfExtractResult &result);

// Writes `n` bytes at the end of the output file.
bool WriteOutput(OutputFile *out, const unsigned char *data, std::size_t n);

// Copies `size` bytes of the archive file from `offset` into the output file
// by position, without moving or reading through the archive stream: in the
// kernel where that pays, else with positioned reads. `handled` is false when
// the platform cannot do that for these files, before anything was written:
// the caller then copies through the stream instead.
bool CopyDirect(std::FILE *archive, std::uint32_t offset, std::uint32_t size,
                OutputFile *out, bool &handled);

// Ends the output file and frees `out`. With `complete` the file takes the
// entry's name; otherwise, or when that fails, nothing made by this call is
// left. kCdfExtracted when the name now holds the whole entry.
CdfExtractResult FinishOutput(OutputFile *out, bool complete);

// For tests of the fallback where the file system has no unnamed files:
// every output file then gets a hidden temporary name. POSIX only.
void UseNamedTemporariesOnly(bool on);

} // namespace cdf_platform_io

#endif

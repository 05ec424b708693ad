// Entry data to standard output, for `cdf extract -O`: by the kernel from
// the archive's file to descriptor 1, with no pass through the program.
#ifndef CDF_STDOUT_COPY_H
#define CDF_STDOUT_COPY_H

#include <cstdint>
#include <functional>

namespace cdfcli {

enum class StdoutCopy {
    kCopied,
    kArchiveEnded, // the archive holds fewer bytes than the entry's size
    kFailed,       // reading the archive failed; see `error`
    kWriteFailed,  // writing to standard output failed; see `error`
    kReaderGone,   // standard output is a pipe that nobody reads any more
};

// Copies `size` bytes from position `offset` of the file `archive` to
// standard output, without moving the archive's file position. `copied` is
// called with the bytes written so far, every few MiB.
StdoutCopy CopyToStandardOutput(int archive, std::uint64_t offset,
                                std::uint64_t size,
                                const std::function<void(std::uint64_t)> &copied,
                                int &error);

} // namespace cdfcli

#endif

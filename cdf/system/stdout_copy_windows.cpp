// Entry data to standard output on Windows, through a buffer: the archive
// read by position (system/system.h), so its stream does not move.
#include "system/stdout_copy.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "system/system.h"

namespace cdfcli {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// Bytes between two reports to the progress display.
constexpr std::uint64_t kReport = 8 << 20;

} // namespace

StdoutCopy CopyToStandardOutput(int archive, std::uint64_t offset,
                                std::uint64_t size,
                                const std::function<void(std::uint64_t)> &copied,
                                int &error) {
    std::vector<char> buffer(kBufferSize);
    std::uint64_t position = offset;
    const std::uint64_t end = offset + size;
    std::uint64_t reported = 0;
    while (position < end) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, end - position));
        long long got = cdf_system::ReadFrom(archive, buffer.data(), want, &position);
        if (got < 0) {
            error = errno;
            return StdoutCopy::kFailed;
        }
        if (got == 0) {
            return StdoutCopy::kArchiveEnded;
        }
        if (!cdf_system::WriteAll(cdf_system::kStandardOutput, buffer.data(),
                                    static_cast<std::size_t>(got))) {
            error = errno;
            return errno == EPIPE ? StdoutCopy::kReaderGone : StdoutCopy::kWriteFailed;
        }
        position += static_cast<std::uint64_t>(got);
        if (position - offset - reported >= kReport || position == end) {
            reported = position - offset;
            copied(reported);
        }
    }
    return StdoutCopy::kCopied;
}

} // namespace cdfcli

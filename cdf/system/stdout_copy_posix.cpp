#include "system/stdout_copy.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace cdfcli {

namespace {

// Bytes handed to the kernel per call: small enough for the progress
// display to move a few times a second, large enough that the calls cost
// nothing against the copy.
constexpr std::uint64_t kChunk = 8 << 20;
constexpr std::size_t kBufferSize = 1 << 20;

// Waits until a non-blocking standard output takes bytes again.
void WaitForOutput() {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    poll(&out, 1, -1);
}

StdoutCopy ReadFailure(int &error) {
    error = errno;
    return StdoutCopy::kFailed;
}

StdoutCopy WriteFailure(int &error) {
    error = errno;
    return errno == EPIPE ? StdoutCopy::kReaderGone : StdoutCopy::kWriteFailed;
}

// The copy through a buffer, where the kernel cannot send the file to this
// output (an output opened for appending, for one).
StdoutCopy CopyThroughBuffer(int archive, std::uint64_t &position,
                             std::uint64_t end, std::vector<char> &buffer,
                             int &error) {
    buffer.resize(kBufferSize);
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, end - position));
    ssize_t got = pread(archive, buffer.data(), want, static_cast<off_t>(position));
    if (got < 0) {
        return errno == EINTR ? StdoutCopy::kCopied : ReadFailure(error);
    }
    if (got == 0) {
        return StdoutCopy::kArchiveEnded;
    }
    const char *data = buffer.data();
    std::size_t left = static_cast<std::size_t>(got);
    while (left > 0) {
        ssize_t written = write(STDOUT_FILENO, data, left);
        if (written < 0 && errno == EAGAIN) {
            WaitForOutput();
        } else if (written < 0 && errno != EINTR) {
            return WriteFailure(error);
        } else if (written > 0) {
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    position += static_cast<std::uint64_t>(got);
    return StdoutCopy::kCopied;
}

} // namespace

StdoutCopy CopyToStandardOutput(int archive, std::uint64_t offset,
                                std::uint64_t size,
                                const std::function<void(std::uint64_t)> &copied,
                                int &error) {
    std::uint64_t position = offset;
    const std::uint64_t end = offset + size;
    bool kernel = true;
    std::vector<char> buffer;
    std::uint64_t reported = 0;
    while (position < end) {
        if (kernel) {
            off_t from = static_cast<off_t>(position);
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - position));
            ssize_t sent = sendfile(STDOUT_FILENO, archive, &from, want);
            if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) {
                kernel = false;
                continue;
            }
            if (sent < 0 && errno == EAGAIN) {
                WaitForOutput();
                continue;
            }
            if (sent < 0 && errno == EPIPE) {
                return WriteFailure(error);
            }
            if (sent < 0 && errno != EINTR) {
                // Which end failed is not told: the copy through the
                // buffer tells reading from writing.
                kernel = false;
                continue;
            }
            if (sent == 0) {
                return StdoutCopy::kArchiveEnded;
            }
            position += static_cast<std::uint64_t>(std::max<ssize_t>(sent, 0));
        } else {
            StdoutCopy step = CopyThroughBuffer(archive, position, end, buffer, error);
            if (step != StdoutCopy::kCopied) {
                return step;
            }
        }
        if (position - offset - reported >= kChunk || position == end) {
            reported = position - offset;
            copied(reported);
        }
    }
    return StdoutCopy::kCopied;
}

} // namespace cdfcli

// Archive streams and output files on POSIX systems.
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace cdf_platform_io {

namespace {

// Bytes moved per round when the pipe's size cannot be raised.
constexpr std::size_t kDefaultRound = 64 * 1024;
// Pipe size for copies in the kernel: the largest that any user may ask for.
constexpr int kPipeSize = 1024 * 1024;

} // namespace

struct OutputFile {
    int fd;
    const char *name;
};

std::FILE *OpenArchiveStream(const char *path) {
    std::FILE *archive = std::fopen(path, "rb");
    if (archive == nullptr) {
        return nullptr;
    }
    // glibc opens a directory for reading; it is no archive.
    struct stat info;
    if (fstat(fileno(archive), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(archive);
        return nullptr;
    }
    return archive;
}

// A stream that is already at the position keeps its buffer, so reads of
// records in order cost no system call. A failed seek can leave a stream
// that reports one position and reads from another (glibc's memory streams
// do, after a seek past their end); such a stream is rewound, so that the
// position it reports can be trusted again.
bool SeekTo(std::FILE *stream, std::uint64_t position) {
    if (ftello(stream) == static_cast<off_t>(position)) {
        return true;
    }
    if (fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0) {
        return true;
    }
    std::rewind(stream);
    return false;
}

bool RegularFileLength(std::FILE *stream, std::uint64_t &length) {
    struct stat info;
    if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    length = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool IsReservedName(const char *) { return false; }

// Creates or empties the output file. A symbolic link under the entry's name
// is not followed, so an extraction never writes outside the working
// directory; anything but a regular file (a FIFO, a device) is refused
// untouched.
OutputFile *CreateOutput(std::FILE *, const char *name, CdfExtractMode,
                         CdfExtractResult &result) {
    int fd = open(name,
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK |
                      O_CLOEXEC,
                  0666);
    if (fd < 0) {
        result = kCdfCreateFailed;
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        result = kCdfNotRegular;
        return nullptr;
    }
    OutputFile *out = new (std::nothrow) OutputFile{fd, name};
    if (out == nullptr) {
        close(fd);
        result = kCdfCreateFailed;
    }
    return out;
}

bool WriteOutput(OutputFile *out, const unsigned char *data, std::size_t n) {
    while (n > 0) {
        ssize_t written = write(out->fd, data, n);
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

// Copies in the kernel, without the data passing through this process: the
// archive's pages are spliced into a pipe and from there written to the
// output. copy_file_range would do the same through a pipe of 64 KiB; for
// data that does not start on a page boundary each of its rounds then ends
// inside a page of the output, and a large entry copies at little more than
// half the speed (about 0.6 s for 1 GiB against 0.35 s). A 1 MiB pipe cuts
// the rounds sixteenfold and copies any entry as fast as aligned data.
bool CopyInKernel(std::FILE *archive, std::uint32_t offset, std::uint32_t size,
                  OutputFile *out, bool &handled) {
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
        capacity > 0 ? static_cast<std::size_t>(capacity) : kDefaultRound;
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
            ssize_t drained = splice(ends[0], nullptr, out->fd, nullptr,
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

CdfExtractResult FinishOutput(OutputFile *out, bool complete) {
    bool closed = close(out->fd) == 0;
    const char *name = out->name;
    delete out;
    if (!complete || !closed) {
        // A partial file would pass for the entry: take it away.
        std::remove(name);
        return kCdfWriteFailed;
    }
    return kCdfExtracted;
}

} // namespace cdf_platform_io

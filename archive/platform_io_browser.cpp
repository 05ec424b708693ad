// Archive streams in a browser build (WebAssembly through emscripten). The
// archive is a file of the module's own file system, usually a File the
// user chose, mounted read-only (WORKERFS) and read by position without
// being loaded. A page writes no files: it hands bytes to the user as
// downloads, so every output file is refused here, and the C interface
// answers CDF_ERR_UNSUPPORTED before it gets this far.
#include "platform_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace cdf_platform_io {

struct OutputFile {};

namespace {

// The stream of the descriptor `fd`, which it takes: a regular file only
// (the browser's file systems have no devices, pipes or sockets to read an
// archive from); EISDIR for a folder, ESPIPE for anything else.
std::FILE *StreamOf(int fd) {
    struct stat info;
    int error = 0;
    if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? EISDIR : ESPIPE;
    }
    if (error != 0) {
        close(fd);
        errno = error;
        return nullptr;
    }
    std::FILE *archive = fdopen(fd, "rb");
    if (archive == nullptr) {
        error = errno;
        close(fd);
        errno = error;
    }
    return archive;
}

} // namespace

std::FILE *OpenArchiveStream(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? StreamOf(fd) : nullptr;
}

std::FILE *OpenArchiveDescriptor(int fd) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy >= 0 ? StreamOf(copy) : nullptr;
}

long long ReadAt(std::FILE *archive, void *data, std::size_t n, std::uint64_t position) {
    auto *bytes = static_cast<unsigned char *>(data);
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fileno(archive), bytes + done, n - done,
                            static_cast<off_t>(position + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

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

OutputFile *CreateOutput(std::FILE *, const char *, const char *, std::uint32_t,
                         CdfExtractMode, CdfExtractResult &result) {
    errno = ENOTSUP;
    result = kCdfCreateFailed;
    return nullptr;
}

bool WriteOutput(OutputFile *, const unsigned char *, std::size_t) { return false; }

CopyResult CopyDirect(std::FILE *, std::uint32_t, std::uint32_t, OutputFile *, CopyStep,
                      void *) {
    return kCopyFailed;
}

CdfExtractResult CommitOutput(OutputFile *) { return kCdfCreateFailed; }

void AbandonOutput(OutputFile *) {}

} // namespace cdf_platform_io

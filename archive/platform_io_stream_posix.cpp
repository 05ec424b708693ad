// Archive streams on POSIX systems: opening an archive by path or
// descriptor, positioning and sizing it, and reading it by position. The
// part of the platform that every build has, a browser's too (output files
// are platform_io_posix.cpp's).
#include "platform_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace cdf_platform_io {

namespace {

// The stream of the descriptor `fd`, which it takes: only what can be
// sought is an archive, a regular file or a block device. A pipe, FIFO,
// socket or terminal is refused (ESPIPE), as is a directory (EISDIR).
std::FILE *StreamOf(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    if (!(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
        close(fd);
        errno = S_ISDIR(info.st_mode) ? EISDIR : ESPIPE;
        return nullptr;
    }
    std::FILE *archive = fdopen(fd, "rb");
    if (archive == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return archive;
}

} // namespace

std::FILE *OpenArchiveStream(const char *path) {
    // Without blocking: opening a FIFO would wait for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    return StreamOf(fd);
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

bool LookAtArchive(std::FILE *stream, CdfArchiveFile &file) {
    struct stat info;
    file.looked = true;
    file.identified = fstat(fileno(stream), &info) == 0;
    file.regular = file.identified && S_ISREG(info.st_mode);
    file.length = file.regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    file.device = file.identified ? static_cast<std::uint64_t>(info.st_dev) : 0;
    file.inode = file.identified ? static_cast<std::uint64_t>(info.st_ino) : 0;
    return file.identified;
}

bool RegularFileLength(std::FILE *stream, std::uint64_t &length) {
    struct stat info;
    if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    length = static_cast<std::uint64_t>(info.st_size);
    return true;
}

} // namespace cdf_platform_io

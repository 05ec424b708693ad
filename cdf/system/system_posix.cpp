// cdf's system calls on POSIX systems (system/system.h).
#include "system/system.h"
#include "cdf_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text_out.h"

namespace cdf_system {

void PrepareProcess() {
    textout::ReopenClosedStandardStreams();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // cdf ends when its extraction ends, which removes the folders.
    cdf_platform_io::UsePrivateFolders(true);
#if defined(__GLIBC__)
    // Large blocks (a change's list of members, the check's sorts) go back
    // to the system when freed. By default glibc raises this bound to the
    // largest block freed so far, and the next ones then stay in the heap
    // after their use: a change of 1,000,000 entries held 9 MB more at its
    // peak than it used.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

namespace {

// An unnamed file in TMPDIR (or /tmp) open for reading and writing, that
// no name leads to (safe_files.h's scratch file). -1 with errno set.
int UnnamedTemporaryFile() {
    const char *folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] == '\0') {
        folder = "/tmp";
    }
    return cdf_platform_io::CreateScratchFile(folder, "stdin");
}

} // namespace

bool ChangeDirectory(const std::string &path) { return chdir(path.c_str()) == 0; }

std::FILE *StandardInputAsArchive(bool &spooled) {
    spooled = false;
    struct stat info;
    if (fstat(STDIN_FILENO, &info) != 0) {
        return nullptr;
    }
    int fd = -1;
    if (S_ISREG(info.st_mode)) {
        fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    } else {
        fd = UnnamedTemporaryFile();
        static char buffer[1 << 16];
        for (;;) {
            if (fd < 0) {
                return nullptr;
            }
            long long got = ReadFrom(STDIN_FILENO, buffer, sizeof buffer, nullptr);
            if (got < 0 || (got > 0 && !WriteAll(fd, buffer, static_cast<std::size_t>(got)))) {
                int error = errno;
                close(fd);
                errno = error;
                return nullptr;
            }
            if (got == 0) {
                break;
            }
        }
        spooled = true;
    }
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IOFBF, 64 * 1024);
    return stream;
}

bool ListFolder(const Folder &folder, const std::string &path,
                std::vector<std::string> &names, int &error) {
    int fd = openat(folder.fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = fd < 0 ? nullptr : fdopendir(fd);
    if (listing == nullptr) {
        error = errno;
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    errno = 0;
    while (const dirent *item = readdir(listing)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
            names.emplace_back(item->d_name);
        }
    }
    error = errno;
    closedir(listing);
    return error == 0;
}

std::string BaseName(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PathInFolder(const std::string &path, const std::string &name) {
    return (path.back() == '/' ? path : path + "/") + name;
}

bool ReadListLine(std::FILE *in, char separator, std::string &line) {
    static char *buffer = nullptr;
    static std::size_t capacity = 0;
    ssize_t length = getdelim(&buffer, &capacity, separator, in);
    if (length < 0) {
        return false;
    }
    if (length > 0 && buffer[length - 1] == separator) {
        --length;
    }
    line.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

bool StoredNameOfFile(const std::string &name, std::string &stored) {
    stored = name;
    return true;
}

std::string StoredNameOfTyped(const std::string &typed) { return typed; }

} // namespace cdf_system

// The library's input files on POSIX systems (new_files.h): which file a
// file is, and reading it by position. A build without output files (a
// browser's) reads its sources through these alone.
#include "new_files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cdf_files {

// CloseFolder tells an unopened Folder by this value, so the default and AT_FDCWD must agree.
static_assert(AT_FDCWD == -100, "Folder's default is the working directory");

namespace {

// Call it straight after the stat call, before anything else can change errno. On failure `info`
// is left unread, since it was never filled, and only `error` is set.
FileFacts FactsFrom(int result, const struct stat &info) {
    FileFacts facts;
    if (result != 0) {
        facts.error = errno;
        return facts;
    }
    facts.kind = S_ISREG(info.st_mode)   ? FileKind::kRegular
                 : S_ISDIR(info.st_mode) ? FileKind::kDirectory
                                         : FileKind::kOther;
    facts.size = static_cast<std::uint64_t>(info.st_size);
    facts.id = FileId{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
    facts.mode = static_cast<std::uint32_t>(info.st_mode);
    facts.owner = static_cast<std::uint32_t>(info.st_uid);
    facts.group = static_cast<std::uint32_t>(info.st_gid);
    return facts;
}

} // namespace

bool OpenFolder(const std::string &path, Folder &folder) {
    folder.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) {
        // Puts back the working directory in place of -1, so that later openat and fstatat calls
        // still resolve and CloseFolder has nothing to close.
        folder.fd = AT_FDCWD;
        return false;
    }
    return true;
}

void CloseFolder(Folder &folder) {
    if (folder.fd != AT_FDCWD) {
        close(folder.fd);
        folder.fd = AT_FDCWD;
    }
}

FileFacts FactsAt(const Folder &folder, const std::string &path) {
    struct stat info;
    int result = fstatat(folder.fd, path.c_str(), &info, 0);
    return FactsFrom(result, info);
}

int OpenInput(const Folder &folder, const std::string &path) {
    return openat(folder.fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// Describes the file already open, whatever its path names by now: CopyChecked compares this id
// and size with those noted earlier.
FileFacts FactsOf(int fd) {
    struct stat info;
    int result = fstat(fd, &info);
    return FactsFrom(result, info);
}

void CloseFile(int fd) { close(fd); }

bool NameIsFree(const std::string &path) {
    struct stat info;
    // Other errors, such as a folder that may not be searched (EACCES), count as not free.
    return stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// With `offset`, the descriptor's own position stays put and the caller advances `*offset`;
// without, read moves it. May return fewer than `n` bytes, and 0 at the end.
long long ReadFrom(int fd, void *data, std::size_t n, const std::uint64_t *offset) {
    for (;;) {
        ssize_t got = offset != nullptr ? pread(fd, data, n, static_cast<off_t>(*offset))
                                        : read(fd, data, n);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

} // namespace cdf_files

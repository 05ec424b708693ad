// cdf's system calls on POSIX systems (cdf_platform.h).
#include "cdf_platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text_out.h"

namespace cdf_platform {

// CloseFolder and OpenFolder use AT_FDCWD as the mark of a Folder without a descriptor of its own;
// the *at calls then resolve relative paths from the working directory.
static_assert(AT_FDCWD == -100, "Folder's default is the working directory");

namespace {

// Must be called straight after the stat call, before anything else can change errno. On failure
// `info` was never filled, so it is not read.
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
    // Holds the file type bits as well as the permissions; TakeModeOf masks them off.
    facts.mode = static_cast<std::uint32_t>(info.st_mode);
    facts.owner = static_cast<std::uint32_t>(info.st_uid);
    facts.group = static_cast<std::uint32_t>(info.st_gid);
    return facts;
}

// Puts the finished temporary file under `target`: replacing an existing
// file only when asked to, and never one made since the check.
bool Install(const char *temporary, const char *target, bool replace) {
    if (replace) {
        return rename(temporary, target) == 0;
    }
    // The check for an existing name and the renaming are one step in the kernel, so a file made a
    // moment ago gives EEXIST instead of being lost.
    if (renameat2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Only these two errors mean that the flag or the call is not supported. Others, EEXIST among
    // them, are final, and errno is left for the caller.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without RENAME_NOREPLACE: a hard link refuses an
    // existing name as well.
    if (link(temporary, target) != 0) {
        return false;
    }
    // After the link the file has two names, and removing the temporary one does not touch the
    // data.
    unlink(temporary);
    return true;
}

} // namespace

void PrepareProcess() {
    textout::ReopenClosedStandardStreams();
    // With both signals ignored, a write to a closed pipe fails with EPIPE and one past the file
    // size limit with EFBIG, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool OpenFolder(const std::string &path, Folder &folder) {
    folder.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) {
        // Puts the mark back in place of -1, so that CloseFolder has nothing to close; errno still
        // tells why open failed.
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

// With flags of 0 a symbolic link is followed, so the facts are those of its target.
FileFacts FactsAt(const Folder &folder, const std::string &path) {
    struct stat info;
    int result = fstatat(folder.fd, path.c_str(), &info, 0);
    return FactsFrom(result, info);
}

// Appends to `names` without clearing it, in the order the system gives. When reading fails
// midway, the names found so far stay in it.
bool ListFolder(const Folder &folder, const std::string &path,
                std::vector<std::string> &names, int &error) {
    int fd = openat(folder.fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success the DIR owns the descriptor and closedir closes it; on failure it is still ours
    // to close.
    DIR *listing = fd < 0 ? nullptr : fdopendir(fd);
    if (listing == nullptr) {
        error = errno;
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // starts at 0.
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

// "a/b.txt" gives "b.txt", "b.txt" stays as it is, and "a/" gives an empty name.
std::string BaseName(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` must not be empty, since back() needs a character. "a" and "b" give "a/b", "/" and "b"
// give "/b".
std::string PathInFolder(const std::string &path, const std::string &name) {
    return (path.back() == '/' ? path : path + "/") + name;
}

int OpenInput(const Folder &folder, const std::string &path) {
    return openat(folder.fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

FileFacts FactsOf(int fd) {
    struct stat info;
    int result = fstat(fd, &info);
    return FactsFrom(result, info);
}

void CloseFile(int fd) { close(fd); }

// With an offset the descriptor's own position is neither used nor moved; without one the read
// starts there and advances it. The result may be less than `n`, is 0 at the end of the file, and
// is -1 with errno set on failure.
long long ReadFrom(int fd, void *data, std::size_t n, const std::uint64_t *offset) {
    for (;;) {
        ssize_t got = offset != nullptr ? pread(fd, data, n, static_cast<off_t>(*offset))
                                        : read(fd, data, n);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

bool WriteAll(int fd, const void *data, std::size_t n) {
    return cdf_platform_io::WriteAll(fd, data, n);
}

// True does not mean that all was copied: `size` counts down to what is still to be copied, and
// more than 0 is left where the kernel cannot copy between these files. A null `at` uses and moves
// the position of `in`; otherwise the kernel advances *at.
bool CopyInKernel(int in, std::uint64_t *at, int out, std::uint64_t &size) {
    while (size > 0) {
        loff_t *offset = reinterpret_cast<loff_t *>(at);
        // At most 1 GiB a call: 3,000,000,000 bytes are asked for as 1,073,741,824 twice and then
        // 852,516,352, if no call moves less.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 30));
        ssize_t moved = copy_file_range(in, offset, out, nullptr, chunk, 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP)) {
            return true;
        }
        // A result of 0 means that the input ended before `size` bytes were copied, which is a
        // failure too, though errno is not set by it.
        if (moved <= 0) {
            return false;
        }
        size -= static_cast<std::uint64_t>(moved);
    }
    return true;
}

bool ReadListLine(std::FILE *in, char separator, std::string &line) {
    // getdelim grows this buffer and each call reuses it, so two threads must not read lists at
    // once.
    static char *buffer = nullptr;
    static std::size_t capacity = 0;
    ssize_t length = getdelim(&buffer, &capacity, separator, in);
    if (length < 0) {
        return false;
    }
    // The last line may lack its separator and is then kept whole. An empty line gives true and an
    // empty `line`.
    if (length > 0 && buffer[length - 1] == separator) {
        --length;
    }
    line.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

std::string ReplacedFile(const std::string &path) {
    struct stat info;
    // lstat looks at the link itself. A path that is no link, or that does not exist, is returned
    // unchanged.
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path;
    }
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}

bool StoredNameOfFile(const std::string &name, std::string &stored) {
    stored = name;
    return true;
}

std::string StoredNameOfTyped(const std::string &typed) { return typed; }

// The temporary file lies in the target's folder because neither rename nor link crosses file
// systems.
bool CreateBeside(const std::string &target, NewFile &file) {
    std::filesystem::path path(target);
    if (!cdf_platform_io::CreateHiddenTemporary(path.parent_path().c_str(),
                                                path.filename().c_str(), file.temp)) {
        return false;
    }
    file.fd = file.temp.fd;
    return true;
}

// The new file takes the old one's permission bits, and its owner and
// group where this process may give them (root may; others may keep a
// group they belong to).
void TakeModeOf(NewFile &file, const FileFacts &old, bool owner) {
    // Where the owner cannot be changed, the group is tried alone: -1 leaves the owner as it is.
    if (owner && fchown(file.fd, old.owner, old.group) != 0) {
        (void)!fchown(file.fd, static_cast<uid_t>(-1), old.group);
    }
    // Drops the file type bits: 0100644 becomes 0644.
    mode_t kept = static_cast<mode_t>(old.mode) & 07777;
    // The set-user-ID and set-group-ID bits are kept in neither case; the sticky bit stays only
    // with `owner`. So 01755 stays 01755 or becomes 0755.
    if (owner) {
        kept &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    } else {
        kept &= 0777;
    }
    (void)!fchmod(file.fd, kept);
}

// The order is sync, close, name: the target's name changes only once the earlier steps have
// succeeded. The descriptor is closed whatever happens, and errno tells of the first failure.
bool NameNewFile(NewFile &file, const std::string &target, bool replace, bool sync) {
    bool ok = !sync || fsync(file.fd) == 0;
    int error = errno;
    if (close(file.fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
    // Marks the descriptor as closed, so that AbandonNewFile would not close it again.
    file.fd = -1;
    if (ok && !Install(file.temp.path, target.c_str(), replace)) {
        error = errno;
        ok = false;
    }
    cdf_platform_io::ReleaseHiddenTemporary(file.temp, !ok);
    // The cleanup may have changed errno, so the saved value is put back for the caller's message.
    errno = error;
    return ok;
}

void AbandonNewFile(NewFile &file) {
    if (file.fd >= 0) {
        close(file.fd);
        file.fd = -1;
    }
    cdf_platform_io::ReleaseHiddenTemporary(file.temp, true);
}

} // namespace cdf_platform

// New files that take their name only when complete, on POSIX systems:
// made, written and put under their names, for extraction
// (platform_io_posix.cpp) and for new archives (new_files_posix.cpp).
//
// A file is written unnamed (O_TMPFILE) where the file system offers that,
// else under a hidden name of its own (hidden_names.cpp) beside the name it
// is to take, which the stop signals remove (stop_signals_posix.cpp) and,
// after SIGKILL, the next run in the folder (leftovers_posix.cpp). A
// replacement's hidden name may lie in the thread's private folder instead
// (private_folders_posix.cpp).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "safe_files_internal.h"

namespace cdf_platform_io {

namespace {

// Whether the file system may refuse to change a file's mode for good: FAT
// through FUSE has no modes to change (ENOSYS), others refuse (EPERM).
bool ModesUnsupported(int error) {
    return error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

// A hidden name beside `name` in `folder` (HiddenTemporaryName), not yet in
// use when it is made. False when the path does not fit.
bool MakeTempName(const char *folder, const char *name, unsigned attempt, char *temp) {
    const char *slash = folder[0] != '\0' ? "/" : "";
    int length = std::snprintf(temp, kTemporaryPathSize, "%s%s", folder, slash);
    return length >= 0 && static_cast<std::size_t>(length) < kTemporaryPathSize &&
           HiddenTemporaryName(name, attempt, temp + length,
                               kTemporaryPathSize - static_cast<std::size_t>(length));
}

// The unnamed file `fd` as a path in /proc, through which any process may
// give it a name (linking by descriptor alone needs a privilege).
void ProcPath(int fd, char (&path)[64]) {
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

// Puts the file `from` under the name `to` in place of the file that stands
// there. ext4 writes a file's data out before it is renamed over another
// (its auto_da_alloc rule), about one page write for each small file
// replaced; swapping the two names (RENAME_EXCHANGE) and then removing the
// old file under the hidden name is no such rename, and the name holds the
// old file or the new one at every moment all the same. A plain rename
// where the file system cannot swap or nothing stands under `to` any more.
bool MoveOver(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOENT) {
            return false;
        }
        return rename(from, to) == 0;
    }
    if (unlink(from) == 0) {
        return true;
    }
    // A folder came under the name since it was looked at, which a rename
    // would have refused: it goes back.
    int error = errno;
    renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
    errno = error;
    return false;
}

// ReleaseHiddenTemporary with the stop signals held back already.
void ReleaseBlocked(HiddenTemporary &temp, bool remove) {
    if (remove) {
        unlink(temp.path);
    }
    safe_files::DropHiddenFileGuard(temp.path);
}

} // namespace

bool KeepPermissions(int fd, mode_t permissions) {
    return fchmod(fd, permissions) == 0 || ModesUnsupported(errno);
}

bool WriteAll(int fd, const void *data, std::size_t n) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (n > 0) {
        ssize_t written = write(fd, bytes, n);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

bool safe_files::JoinPath(const char *folder, const char *name, char *path) {
    const char *slash = folder[0] != '\0' ? "/" : "";
    int length = std::snprintf(path, kTemporaryPathSize, "%s%s%s", folder, slash, name);
    return length > 0 && static_cast<std::size_t>(length) < kTemporaryPathSize;
}

bool safe_files::OpenHiddenTemporary(const char *folder, const char *name,
                                     HiddenTemporary &temp) {
    sigset_t saved;
    BlockStopSignals(saved);
    temp.fd = -1;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!MakeTempName(folder, name, attempt, temp.path)) {
            errno = ENAMETOOLONG;
            break;
        }
        temp.fd = open(temp.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666);
        if (temp.fd >= 0 || errno != EEXIST) {
            break;
        }
    }
    int error = errno;
    if (temp.fd >= 0) {
        GuardHiddenFile(temp.path);
    }
    RestoreSignals(saved);
    errno = error;
    return temp.fd >= 0;
}

bool CreateHiddenTemporary(const char *folder, const char *name,
                           HiddenTemporary &temp) {
    EnterFolder(folder);
    return safe_files::OpenHiddenTemporary(folder, name, temp);
}

void ReleaseHiddenTemporary(HiddenTemporary &temp, bool remove) {
    sigset_t saved;
    BlockStopSignals(saved);
    ReleaseBlocked(temp, remove);
    RestoreSignals(saved);
}

bool RenameNoReplace(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false; // EEXIST among them
    }
    // A hard link refuses an existing name as well.
    if (link(from, to) == 0) {
        unlink(from);
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
        return false;
    }
    // FAT and exFAT through FUSE have neither: the name is looked at and
    // then taken, which another program could slip in between.
    struct stat existing;
    if (lstat(to, &existing) == 0) {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT && rename(from, to) == 0;
}

bool NameHiddenTemporary(HiddenTemporary &temp, const char *target, bool replace) {
    sigset_t saved;
    BlockStopSignals(saved);
    // On tmpfs a plain rename replaces what stands under the name in one
    // step as well (and refuses a folder there, as MoveOver does).
    bool moved = !replace            ? RenameNoReplace(temp.path, target)
                 : temp.rename_over ? rename(temp.path, target) == 0
                                    : MoveOver(temp.path, target);
    int error = errno;
    ReleaseBlocked(temp, !moved);
    RestoreSignals(saved);
    errno = error;
    return moved;
}

// The folder is entered once, for its clean-up, by the first unnamed file:
// entering it again for each would cost a look at the folder for each file,
// some 2 % of a small file's time. Only a replacement gives an unnamed file
// a hidden name, and ReplaceWithUnnamed enters its folder.
int CreateUnnamedFile(const char *folder) {
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        EnterFolder(folder);
    }
    int fd = open(folder[0] != '\0' ? folder : ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                  0666);
    if (fd >= 0 && !CanNameUnnamed(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Without /proc, only a privileged process could name the file, so a hidden
// name is used from the start instead. Asked once; /proc does not come and
// go under a running program.
bool CanNameUnnamed(int fd) {
    static const bool can = [fd] {
        char path[64];
        ProcPath(fd, path);
        return access(path, F_OK) == 0;
    }();
    return can;
}

// By the descriptor itself where the kernel lets this process (a privilege,
// or a kernel that lets the file's opener), else through /proc.
bool LinkUnnamed(int fd, const char *target) {
    if (linkat(fd, "", AT_FDCWD, target, AT_EMPTY_PATH) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    char path[64];
    ProcPath(fd, path);
    return linkat(AT_FDCWD, path, AT_FDCWD, target, AT_SYMLINK_FOLLOW) == 0;
}

// The hidden name lives from one call to the next, as the file of mkstemp
// that a program removes at once; being of the one form, what a SIGKILL
// between the two leaves is removed by the next run that writes there.
int CreateScratchFile(const char *folder, const char *name) {
    int fd = open(folder[0] != '\0' ? folder : ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    char path[kTemporaryPathSize];
    sigset_t saved;
    BlockStopSignals(saved);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!MakeTempName(folder, name, attempt, path)) {
            errno = ENAMETOOLONG;
            break;
        }
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            unlink(path);
            break;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    int error = errno;
    RestoreSignals(saved);
    errno = error;
    return fd;
}

// The hidden name lives for three calls only, with the stop signals held
// back, so no interruption but SIGKILL can leave it (holding the new file,
// or the old one it displaced); after SIGKILL the next run in the folder
// removes it (leftovers_posix.cpp).
bool ReplaceWithUnnamed(int fd, const char *folder, const char *name,
                        bool from_private_folder) {
    char target[kTemporaryPathSize];
    char temp[kTemporaryPathSize];
    if (!safe_files::JoinPath(folder, name, target)) {
        errno = ENAMETOOLONG;
        return false;
    }
    char where[kTemporaryPathSize];
    if (from_private_folder) {
        safe_files::ReplacementFolder(folder, where);
    } else {
        EnterFolder(folder);
        std::snprintf(where, sizeof where, "%s", folder);
    }
    sigset_t saved;
    BlockStopSignals(saved);
    bool replaced = false;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!MakeTempName(where, name, attempt, temp)) {
            errno = ENAMETOOLONG;
            break;
        }
        if (LinkUnnamed(fd, temp)) {
            replaced = MoveOver(temp, target);
            if (!replaced) {
                int error = errno;
                unlink(temp);
                errno = error;
            }
            break;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    int error = errno;
    RestoreSignals(saved);
    errno = error;
    return replaced;
}

} // namespace cdf_platform_io

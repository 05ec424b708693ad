// New files that take their name only when complete, on POSIX systems:
// shared by extraction (platform_io_posix.cpp) and `cdf create`.
//
// A file is written unnamed (O_TMPFILE) where the file system offers that,
// else under a hidden name of its own, ".NAME.cdf-" and 16 hexadecimal
// digits, beside the name it is to take. A hidden name is guarded against
// the stop signals (SIGINT, SIGTERM, SIGHUP): they are held back while it is
// made and while it is renamed, and in between they remove it before they
// end the process. SIGKILL cannot be guarded against; what it leaves is
// found by the next run in the same folder through the folder's lock: each
// run holds a shared lock on every folder it writes to while it lives, so a
// run that gets the lock exclusively knows that no hidden file of ours there
// belongs to a living run, and removes them.
#include "platform_io.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cdf_platform_io {

namespace {

// The signals that end a process by default and that a user or a session
// sends to stop a program: a hidden temporary file is removed on these.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kStopSignalCount = std::size(kStopSignals);
// What ends a hidden temporary name before its 16 hexadecimal digits.
constexpr char kTempMark[] = ".cdf-";
constexpr std::size_t kTempMarkLength = sizeof kTempMark - 1;
constexpr std::size_t kSuffixDigits = 16;

// The hidden temporary file that the signal handler removes, and the
// actions that the guard replaced.
char g_pending_temp[kTemporaryPathSize];
std::atomic<bool> g_pending{false};
struct sigaction g_saved[kStopSignalCount];
bool g_handled[kStopSignalCount]; // our handler took over this signal

// Threads that extract at once may each hold a hidden file: the actions
// are replaced by the first guard and put back by the last, under a lock,
// and the handler removes the latest file. (The threads of `cdf extract`
// keep these signals blocked while they run, so the handler does not run
// then.)
std::mutex g_guard_mutex;
unsigned g_guards = 0; // files guarded now

// The folder this process holds the shared lock of, by its identity, and
// the lock of these three among threads.
std::mutex g_folder_mutex;
int g_folder_fd = -1;
dev_t g_folder_device = 0;
ino_t g_folder_inode = 0;

extern "C" void RemovePendingTemp(int signal_number) {
    if (g_pending.load()) {
        unlink(g_pending_temp);
    }
    // Then end as the signal would have: its default action, once more.
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// A hidden name beside `name` in `folder`, not yet in use when it is made.
// False when the path does not fit.
bool MakeTempName(const char *folder, const char *name, unsigned attempt,
                  char *temp) {
    static std::atomic<unsigned> counter{0}; // threads make names at once
    unsigned long long suffix =
        (static_cast<unsigned long long>(getpid()) << 32) ^
        (static_cast<unsigned long long>(std::time(nullptr)) << 12) ^
        (static_cast<unsigned long long>(++counter) * 2654435761u) ^ attempt;
    const char *slash = folder[0] != '\0' ? "/" : "";
    int length = std::snprintf(temp, kTemporaryPathSize, "%s%s.%s%s%016llx", folder,
                               slash, name, kTempMark, suffix);
    return length > 0 && static_cast<std::size_t>(length) < kTemporaryPathSize;
}

// The unnamed file `fd` as a path in /proc, through which any process may
// give it a name (linking by descriptor alone needs a privilege).
void ProcPath(int fd, char (&path)[64]) {
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

// "FOLDER/NAME", or NAME alone for the working directory.
bool JoinPath(const char *folder, const char *name, char *path) {
    const char *slash = folder[0] != '\0' ? "/" : "";
    int length = std::snprintf(path, kTemporaryPathSize, "%s%s%s", folder, slash, name);
    return length > 0 && static_cast<std::size_t>(length) < kTemporaryPathSize;
}

// Whether `name` has the form MakeTempName gives.
bool IsTempName(const char *name) {
    std::size_t length = std::strlen(name);
    if (name[0] != '.' || length < 2 + kTempMarkLength + kSuffixDigits) {
        return false;
    }
    const char *suffix = name + length - kSuffixDigits;
    if (std::memcmp(suffix - kTempMarkLength, kTempMark, kTempMarkLength) != 0) {
        return false;
    }
    for (std::size_t i = 0; i < kSuffixDigits; ++i) {
        char c = suffix[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Removes the hidden temporary files of ours in the folder `fd`, which this
// process holds the exclusive lock of: left by a run that was killed. Only
// regular files of this user with one link, under the exact form of our
// names, are taken.
void RemoveStaleTemporaries(int fd) {
    int copy = dup(fd);
    DIR *folder = copy >= 0 ? fdopendir(copy) : nullptr;
    if (folder == nullptr) {
        if (copy >= 0) {
            close(copy);
        }
        return;
    }
    while (const dirent *item = readdir(folder)) {
        struct stat info;
        if (IsTempName(item->d_name) &&
            fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == geteuid()) {
            unlinkat(fd, item->d_name, 0);
        }
    }
    closedir(folder);
}

// Takes the shared lock of the folder `fd`, first cleaning it where no other
// run holds it. Waits a little for a run that is cleaning; a folder whose
// lock cannot be had is written to all the same, only without the clean-up.
void LockFolder(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        RemoveStaleTemporaries(fd);
        flock(fd, LOCK_SH | LOCK_NB); // from exclusive: granted at once
        return;
    }
    for (int attempt = 0; attempt < 100 && errno == EWOULDBLOCK; ++attempt) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            return;
        }
        if (errno == EWOULDBLOCK) {
            usleep(10000);
        }
    }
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

} // namespace

void BlockStopSignals(sigset_t &saved) {
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal_number : kStopSignals) {
        sigaddset(&stop, signal_number);
    }
    sigprocmask(SIG_BLOCK, &stop, &saved);
}

void RestoreSignals(const sigset_t &saved) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

// Costs one fstatat per call once the folder is held; the clean-up reads
// the folder once per run and folder.
void EnterFolder(const char *folder) {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    const char *path = folder[0] != '\0' ? folder : ".";
    struct stat info;
    if (fstatat(AT_FDCWD, path, &info, 0) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    if (g_folder_fd >= 0 && info.st_dev == g_folder_device &&
        info.st_ino == g_folder_inode) {
        return;
    }
    if (g_folder_fd >= 0) {
        close(g_folder_fd); // the lock of the folder before goes with it
    }
    g_folder_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_folder_device = info.st_dev;
    g_folder_inode = info.st_ino;
    if (g_folder_fd >= 0) {
        LockFolder(g_folder_fd);
    }
}

bool CreateHiddenTemporary(const char *folder, const char *name,
                           HiddenTemporary &temp) {
    EnterFolder(folder);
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
        // Removes the file on a stop signal while it exists, for each such
        // signal that would otherwise simply end the process; a program
        // that handles or ignores a signal keeps its own way.
        std::lock_guard<std::mutex> lock(g_guard_mutex);
        std::memcpy(g_pending_temp, temp.path, kTemporaryPathSize);
        g_pending.store(true);
        for (std::size_t i = 0; g_guards == 0 && i < kStopSignalCount; ++i) {
            g_handled[i] = false;
            if (sigaction(kStopSignals[i], nullptr, &g_saved[i]) != 0 ||
                g_saved[i].sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction action {};
            action.sa_handler = RemovePendingTemp;
            sigemptyset(&action.sa_mask);
            g_handled[i] = sigaction(kStopSignals[i], &action, nullptr) == 0;
        }
        ++g_guards;
    }
    RestoreSignals(saved);
    errno = error;
    return temp.fd >= 0;
}

void ReleaseHiddenTemporary(HiddenTemporary &temp, bool remove) {
    sigset_t saved;
    BlockStopSignals(saved);
    if (remove) {
        unlink(temp.path);
    }
    {
        std::lock_guard<std::mutex> lock(g_guard_mutex);
        if (g_guards > 0 && --g_guards == 0) {
            for (std::size_t i = 0; i < kStopSignalCount; ++i) {
                if (g_handled[i]) {
                    sigaction(kStopSignals[i], &g_saved[i], nullptr);
                    g_handled[i] = false;
                }
            }
            g_pending.store(false);
        }
    }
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
    bool moved = replace ? MoveOver(temp.path, target) : RenameNoReplace(temp.path, target);
    int error = errno;
    ReleaseHiddenTemporary(temp, !moved);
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

// The hidden name lives for three calls only, with the stop signals held
// back, so no interruption but SIGKILL can leave it (holding the new file,
// or the old one it displaced); after SIGKILL the next run in the folder
// removes it (see LockFolder).
bool ReplaceWithUnnamed(int fd, const char *folder, const char *name) {
    char target[kTemporaryPathSize];
    char temp[kTemporaryPathSize];
    if (!JoinPath(folder, name, target)) {
        errno = ENAMETOOLONG;
        return false;
    }
    EnterFolder(folder);
    sigset_t saved;
    BlockStopSignals(saved);
    bool replaced = false;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!MakeTempName(folder, name, attempt, temp)) {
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

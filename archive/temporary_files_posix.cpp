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
//
// A replacement's hidden name is not made beside the file it replaces but in
// a small folder of the thread's own inside that folder, ".cdf-" and 16
// hexadecimal digits, made at the first replacement and removed when the
// thread or the process ends (and by the stop signals). In a large folder
// every change of a name costs a search of its blocks, and a replacement
// beside its target changes three names there (the hidden name made, the
// swap, the hidden name removed) where `tar` changes two; from a folder of
// its own only the swap touches the large folder, and threads no longer
// queue on its lock for the rest: 100,000 replacements of 64-byte files on
// ext4 took 80 us each beside the target against 58 us from such a folder
// (tar's unlink and create: 52 us), and with four threads 45 us against
// 18.5 us.
#include "platform_io.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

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
int g_folder_lock_fd = -1; // the folder's own, or its file system's root
dev_t g_folder_device = 0;
ino_t g_folder_inode = 0;

// The private folders of the threads, each by its parent folder and name,
// for the removal at the end of the process and by the stop signals; a slot
// is free while its parent is -1. A thread without a slot replaces files
// through a hidden name beside them instead.
constexpr char kPrivateMark[] = ".cdf-";
constexpr std::size_t kPrivateMarkLength = sizeof kPrivateMark - 1;
constexpr std::size_t kPrivateNameSize = kPrivateMarkLength + kSuffixDigits + 1;
constexpr std::size_t kPrivateSlots = 64;
struct PrivateSlot {
    std::atomic<int> parent{-1};
    char name[kPrivateNameSize];
};
PrivateSlot g_private[kPrivateSlots];
std::mutex g_private_mutex;
pthread_key_t g_private_key; // the slot of a thread, plus one, for its end
bool g_private_ready = false;
std::atomic<bool> g_private_wanted{false}; // UsePrivateFolders

// This thread's private folder: its slot and the folder it lies in, or the
// folder known to take none (a file system where two names may meet in one
// file, or whose names cannot be swapped).
thread_local int t_private_slot = -1;
thread_local dev_t t_private_device = 0;
thread_local ino_t t_private_inode = 0;
thread_local bool t_private_refused = false;
// The private folder is on tmpfs, where a plain rename over the file
// replaced costs less than a swap and a removal, and writes nothing out.
thread_local bool t_private_on_tmpfs = false;

// Removes every private folder, which is empty whenever the stop signals
// are not held back. Safe in a signal handler.
void RemovePrivateFolders() {
    for (PrivateSlot &slot : g_private) {
        int parent = slot.parent.load();
        if (parent >= 0) {
            unlinkat(parent, slot.name, AT_REMOVEDIR);
        }
    }
}

// The text of SetStopNotice, and whether it holds a guard.
std::atomic<const char *> g_notice{nullptr};

extern "C" void RemovePendingTemp(int signal_number) {
    if (const char *notice = g_notice.load()) {
        ssize_t written = write(STDERR_FILENO, notice, std::strlen(notice));
        (void)written; // nothing more can be done in a handler
    }
    if (g_pending.load()) {
        unlink(g_pending_temp);
    }
    RemovePrivateFolders();
    // Then end as the signal would have: its default action, once more.
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The 16 hexadecimal digits of a new hidden name: another for each call
// and each attempt, and of this process.
// The process's number, asked once (and again in a child after a fork):
// it is a system call, made for every hidden name otherwise.
std::atomic<pid_t> g_pid{0};
extern "C" void ForgetPid() { g_pid.store(0); }
pid_t ProcessId() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool registered = pthread_atfork(nullptr, nullptr, ForgetPid) == 0;
        pid = getpid();
        if (registered) {
            g_pid.store(pid, std::memory_order_relaxed);
        }
    }
    return pid;
}

unsigned long long NewSuffix(unsigned attempt) {
    static std::atomic<unsigned> counter{0}; // threads make names at once
    return (static_cast<unsigned long long>(ProcessId()) << 32) ^
           (static_cast<unsigned long long>(std::time(nullptr)) << 12) ^
           (static_cast<unsigned long long>(++counter) * 2654435761u) ^ attempt;
}

// A hidden name beside `name` in `folder`, not yet in use when it is made.
// False when the path does not fit.
bool MakeTempName(const char *folder, const char *name, unsigned attempt,
                  char *temp) {
    unsigned long long suffix = NewSuffix(attempt);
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

// Whether the 16 characters at `digits` are lower-case hexadecimal digits.
bool IsSuffix(const char *digits) {
    for (std::size_t i = 0; i < kSuffixDigits; ++i) {
        char c = digits[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Whether `name` has the form MakeTempName gives.
bool IsTempName(const char *name) {
    std::size_t length = std::strlen(name);
    if (name[0] != '.' || length < 2 + kTempMarkLength + kSuffixDigits) {
        return false;
    }
    const char *suffix = name + length - kSuffixDigits;
    return std::memcmp(suffix - kTempMarkLength, kTempMark, kTempMarkLength) == 0 &&
           IsSuffix(suffix);
}

// Whether `name` has the form of a private folder's name.
bool IsPrivateFolderName(const char *name) {
    return std::strlen(name) == kPrivateNameSize - 1 &&
           std::memcmp(name, kPrivateMark, kPrivateMarkLength) == 0 &&
           IsSuffix(name + kPrivateMarkLength);
}

// Whether the item `name` of the folder `fd` is of this user and of the kind
// `type` (S_IFREG, S_IFDIR), not reached through a symbolic link.
bool IsOwn(int fd, const char *name, mode_t type, struct stat &info) {
    return fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           (info.st_mode & S_IFMT) == type && info.st_uid == geteuid();
}

// Removes the hidden temporary files of ours in the folder `fd`, which this
// process holds the exclusive lock of: left by a run that was killed. Only
// regular files of this user with one link, under the exact form of our
// names, are taken, and the private folders of this user that hold nothing
// else (`private_folders`: in the locked folder, not inside one of them).
void RemoveStaleTemporaries(int fd, bool private_folders) {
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
        if (IsTempName(item->d_name) && IsOwn(fd, item->d_name, S_IFREG, info) &&
            info.st_nlink == 1) {
            unlinkat(fd, item->d_name, 0);
        } else if (private_folders && IsPrivateFolderName(item->d_name) &&
                   IsOwn(fd, item->d_name, S_IFDIR, info)) {
            int inner = openat(fd, item->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner >= 0) {
                RemoveStaleTemporaries(inner, false);
                close(inner);
                unlinkat(fd, item->d_name, AT_REMOVEDIR); // kept if not empty
            }
        }
    }
    closedir(folder);
}

// Takes the shared lock `lock_fd` of the folder `fd`, first cleaning the
// folder where no other run holds the lock. Waits a little for a run that
// is cleaning; a folder whose lock cannot be had is written to all the
// same, only without the clean-up.
void LockFolder(int lock_fd, int fd) {
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        RemoveStaleTemporaries(fd, true);
        flock(lock_fd, LOCK_SH | LOCK_NB); // from exclusive: granted at once
        return;
    }
    for (int attempt = 0; attempt < 100 && errno == EWOULDBLOCK; ++attempt) {
        if (flock(lock_fd, LOCK_SH | LOCK_NB) == 0) {
            return;
        }
        if (errno == EWOULDBLOCK) {
            usleep(10000);
        }
    }
}

// The descriptor whose lock stands for the folder `fd`'s: its own, or on
// FUSE the root of its file system. FAT and exFAT through FUSE give one
// folder a number of its own for each spelling of its name ("D" and "d"),
// and a lock goes by that number, so two runs in one folder would not see
// each other's locks and one would remove the other's hidden files. The
// root has one number, whatever the spelling: there a run cleans a folder
// only while no other run writes anywhere on that file system. Finding it
// costs a look at each folder above, once for each folder entered.
int FolderLockOf(int fd) {
    struct statfs system;
    if (fstatfs(fd, &system) != 0 || system.f_type != FUSE_SUPER_MAGIC) {
        return fd;
    }
    struct stat here;
    if (fstat(fd, &here) != 0) {
        return fd;
    }
    int root = dup(fd);
    while (root >= 0) {
        int up = openat(root, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat above;
        if (up < 0 || fstat(up, &above) != 0 || above.st_dev != here.st_dev) {
            if (up >= 0) {
                close(up);
            }
            return root;
        }
        struct stat at;
        bool top = fstat(root, &at) == 0 && at.st_ino == above.st_ino; // "/"
        close(root);
        root = up;
        if (top) {
            return root;
        }
    }
    return fd;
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

// EnterFolder, which also gives the folder's identity; false, and nothing
// entered, when `folder` is no folder.
bool EnterFolderAt(const char *folder, struct stat &info) {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    const char *path = folder[0] != '\0' ? folder : ".";
    if (fstatat(AT_FDCWD, path, &info, 0) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    if (g_folder_fd >= 0 && info.st_dev == g_folder_device &&
        info.st_ino == g_folder_inode) {
        return true;
    }
    if (g_folder_lock_fd >= 0 && g_folder_lock_fd != g_folder_fd) {
        close(g_folder_lock_fd);
    }
    if (g_folder_fd >= 0) {
        close(g_folder_fd); // the lock of the folder before goes with it
    }
    g_folder_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_folder_lock_fd = g_folder_fd;
    g_folder_device = info.st_dev;
    g_folder_inode = info.st_ino;
    if (g_folder_fd >= 0) {
        g_folder_lock_fd = FolderLockOf(g_folder_fd);
        LockFolder(g_folder_lock_fd, g_folder_fd);
    }
    return true;
}

// One more hidden name of ours to remove on a stop signal: the first takes
// over each stop signal that would otherwise simply end the process; a
// program that handles or ignores a signal keeps its own way. Called with
// g_guard_mutex held.
void AddGuard() {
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

// One hidden name fewer; the last puts the actions back. Called with
// g_guard_mutex held.
void DropGuard() {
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

// Removes the private folder of `slot` and frees the slot.
void FreePrivateSlot(int slot) {
    char name[kPrivateNameSize];
    std::memcpy(name, g_private[slot].name, sizeof name); // the slot may be taken anew
    sigset_t saved;
    BlockStopSignals(saved);
    int parent = g_private[slot].parent.exchange(-1);
    if (parent >= 0) {
        unlinkat(parent, name, AT_REMOVEDIR);
        close(parent);
        std::lock_guard<std::mutex> lock(g_guard_mutex);
        DropGuard();
    }
    RestoreSignals(saved);
}

// At the end of a thread that made a private folder.
extern "C" void EndThreadPrivateFolder(void *slot_plus_one) {
    FreePrivateSlot(static_cast<int>(reinterpret_cast<std::intptr_t>(slot_plus_one)) - 1);
}

// Whether names can be swapped on the file system `type`, and no two names
// meet in one file there (the private folder's, at least, is never case
// folded): ext4, tmpfs, XFS and btrfs. Elsewhere (FAT, exFAT and FUSE,
// network file systems) a replacement keeps its hidden name beside the file.
bool TakesPrivateFolder(long type) {
    switch (type) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// A free slot, or -1. Called with g_private_mutex held.
int FreeSlot() {
    for (std::size_t i = 0; i < kPrivateSlots; ++i) {
        if (g_private[i].parent.load() < 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Makes this thread's private folder in the folder `parent` and
// takes `slot` for it; false when it cannot be made.
bool MakePrivateFolder(int parent, int slot) {
    if (!g_private_ready) {
        g_private_ready = pthread_key_create(&g_private_key, EndThreadPrivateFolder) == 0 &&
                          std::atexit(RemovePrivateFolders) == 0;
        if (!g_private_ready) {
            return false;
        }
    }
    PrivateSlot &entry = g_private[slot];
    sigset_t saved;
    BlockStopSignals(saved);
    bool made = false;
    for (unsigned attempt = 0; attempt < 100 && !made; ++attempt) {
        std::snprintf(entry.name, sizeof entry.name, "%s%016llx", kPrivateMark,
                      NewSuffix(attempt));
        made = mkdirat(parent, entry.name, 0700) == 0;
        if (!made && errno != EEXIST) {
            break;
        }
    }
    if (made) {
        entry.parent.store(parent);
        {
            std::lock_guard<std::mutex> lock(g_guard_mutex);
            AddGuard();
        }
        t_private_slot = slot;
        pthread_setspecific(g_private_key, reinterpret_cast<void *>(
                                               static_cast<std::intptr_t>(slot) + 1));
    }
    RestoreSignals(saved);
    return made;
}

// This thread's private folder in `folder`, of identity `info`, as a path
// (made at the first call there, and the one in another folder removed);
// false where the folder is to take none.
bool PrivateFolderPath(const char *folder, const struct stat &info, char *path) {
    if (!g_private_wanted.load(std::memory_order_relaxed)) {
        return false;
    }
    bool here = t_private_device == info.st_dev && t_private_inode == info.st_ino;
    if (!here || (t_private_slot < 0 && !t_private_refused)) {
        LeavePrivateFolder();
        t_private_device = info.st_dev;
        t_private_inode = info.st_ino;
        int parent = open(folder[0] != '\0' ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct statfs system;
        bool made = false;
        if (parent >= 0 && fstatfs(parent, &system) == 0 && TakesPrivateFolder(system.f_type)) {
            std::lock_guard<std::mutex> lock(g_private_mutex);
            int slot = FreeSlot();
            made = slot >= 0 && MakePrivateFolder(parent, slot);
            t_private_on_tmpfs = made && system.f_type == TMPFS_MAGIC;
        }
        if (!made && parent >= 0) {
            close(parent);
        }
        t_private_refused = !made;
    }
    return !t_private_refused && JoinPath(folder, g_private[t_private_slot].name, path);
}

// The folder for the hidden name of a replacement in `folder`: this
// thread's private folder there, else `folder` itself. Enters `folder`.
// True when it is the private folder.
bool ReplacementFolder(const char *folder, char *path) {
    struct stat info;
    if (!EnterFolderAt(folder, info) || !PrivateFolderPath(folder, info, path)) {
        std::snprintf(path, kTemporaryPathSize, "%s", folder);
        return false;
    }
    return true;
}

// Makes `temp` as a hidden name beside NAME in `folder`, guarded.
bool OpenHiddenTemporary(const char *folder, const char *name, HiddenTemporary &temp) {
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
        std::lock_guard<std::mutex> lock(g_guard_mutex);
        std::memcpy(g_pending_temp, temp.path, kTemporaryPathSize);
        g_pending.store(true);
        AddGuard();
    }
    RestoreSignals(saved);
    errno = error;
    return temp.fd >= 0;
}

} // namespace

// How deep this thread is in BlockStopSignals calls, and the mask that the
// outermost one saved.
thread_local unsigned t_held_depth = 0;
thread_local sigset_t t_held_saved;

void BlockStopSignals(sigset_t &saved) {
    if (t_held_depth++ > 0) {
        saved = t_held_saved;
        return;
    }
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal_number : kStopSignals) {
        sigaddset(&stop, signal_number);
    }
    sigprocmask(SIG_BLOCK, &stop, &saved);
    t_held_saved = saved;
}

void RestoreSignals(const sigset_t &saved) {
    if (--t_held_depth > 0) {
        return;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

// Costs one fstatat per call once the folder is held; the clean-up reads
// the folder once per run and folder.
void EnterFolder(const char *folder) {
    struct stat info;
    EnterFolderAt(folder, info);
}

void SetStopNotice(const char *text) {
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    // Set, the notice holds one guard, so that the handler stays while it
    // is set.
    const char *before = g_notice.exchange(text);
    if (before == nullptr && text != nullptr) {
        AddGuard();
    } else if (before != nullptr && text == nullptr) {
        DropGuard();
    }
}

bool IsStopHandler(void (*handler)(int)) { return handler == RemovePendingTemp; }

void UsePrivateFolders(bool on) {
    g_private_wanted.store(on);
    if (!on) {
        LeavePrivateFolder();
    }
}

bool PrivateFoldersInUse() { return g_private_wanted.load(std::memory_order_relaxed); }

void LeavePrivateFolder() {
    if (t_private_slot >= 0) {
        FreePrivateSlot(t_private_slot);
        t_private_slot = -1;
        pthread_setspecific(g_private_key, nullptr);
    }
    t_private_device = 0;
    t_private_inode = 0;
    t_private_refused = false;
    t_private_on_tmpfs = false;
}

bool CreateHiddenTemporary(const char *folder, const char *name,
                           HiddenTemporary &temp) {
    EnterFolder(folder);
    return OpenHiddenTemporary(folder, name, temp);
}

bool CreateReplacementTemporary(const char *folder, const char *name,
                                HiddenTemporary &temp) {
    char where[kTemporaryPathSize];
    bool private_folder = ReplacementFolder(folder, where);
    temp.rename_over = private_folder && t_private_on_tmpfs;
    return OpenHiddenTemporary(where, name, temp);
}

namespace {

// ReleaseHiddenTemporary with the stop signals held back already.
void ReleaseBlocked(HiddenTemporary &temp, bool remove) {
    if (remove) {
        unlink(temp.path);
    }
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    if (std::strcmp(g_pending_temp, temp.path) == 0) {
        g_pending.store(false); // the handler is not to remove this name now
    }
    DropGuard();
}

} // namespace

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

// The hidden name lives for three calls only, with the stop signals held
// back, so no interruption but SIGKILL can leave it (holding the new file,
// or the old one it displaced); after SIGKILL the next run in the folder
// removes it (see LockFolder).
bool ReplaceWithUnnamed(int fd, const char *folder, const char *name,
                        bool from_private_folder) {
    char target[kTemporaryPathSize];
    char temp[kTemporaryPathSize];
    if (!JoinPath(folder, name, target)) {
        errno = ENAMETOOLONG;
        return false;
    }
    char where[kTemporaryPathSize];
    if (from_private_folder) {
        ReplacementFolder(folder, where);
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

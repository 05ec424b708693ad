// What killed runs left in a folder, on POSIX systems: found and removed by
// the next run there, and never while a living run may own it. Each run
// holds a shared lock on the folder it writes to while it lives
// (EnterFolder), so a run that gets the lock exclusively knows that no
// hidden file of ours there belongs to a living run, and removes those of
// this user that have exactly the form of our names (hidden_names.cpp):
// files, and private folders that hold nothing else.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include "safe_files_internal.h"

namespace cdf_platform_io {

namespace {

// The folder this process holds the shared lock of, by its identity, and
// the lock of these three among threads.
std::mutex g_folder_mutex;
int g_folder_fd = -1;
int g_folder_lock_fd = -1; // the folder's own, or its file system's root
dev_t g_folder_device = 0;
ino_t g_folder_inode = 0;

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
        if (IsHiddenTemporaryName(item->d_name) && IsOwn(fd, item->d_name, S_IFREG, info) &&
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

} // namespace

bool safe_files::EnterFolderAt(const char *folder, struct stat &info) {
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

// Costs one fstatat per call once the folder is held; the clean-up reads
// the folder once per run and folder.
void EnterFolder(const char *folder) {
    struct stat info;
    safe_files::EnterFolderAt(folder, info);
}

} // namespace cdf_platform_io

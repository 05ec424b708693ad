// The private folders of the threads, on POSIX systems: where a
// replacement's hidden name lies instead of beside the file it replaces.
//
// Such a folder is small, of one thread's own inside the folder written to,
// named by PrivateFolderName (".cdf-" and 16 hexadecimal digits), made at
// the thread's first replacement there and removed when the thread or the
// process ends (and by the stop signals). In a large folder every change of
// a name costs a search of its blocks, and a replacement beside its target
// changes three names there (the hidden name made, the swap, the hidden
// name removed) where `tar` changes two; from a folder of its own only the
// swap touches the large folder, and threads no longer queue on its lock
// for the rest: 100,000 replacements of 64-byte files on ext4 took 80 us
// each beside the target against 58 us from such a folder (tar's unlink and
// create: 52 us), and with four threads 45 us against 18.5 us.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include "local_file_systems.h"
#include "safe_files_internal.h"

namespace cdf_platform_io {

namespace {

// The private folders of the threads, each by its parent folder and name,
// for the removal at the end of the process and by the stop signals; a slot
// is free while its parent is -1. A thread without a slot replaces files
// through a hidden name beside them instead.
constexpr std::size_t kPrivateNameSize = kPrivateFolderNameSize;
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
        safe_files::DropGuard();
    }
    RestoreSignals(saved);
}

// At the end of a thread that made a private folder.
extern "C" void EndThreadPrivateFolder(void *slot_plus_one) {
    FreePrivateSlot(static_cast<int>(reinterpret_cast<std::intptr_t>(slot_plus_one)) - 1);
}

// Whether names can be swapped on the file system `type`, and no two names
// meet in one file there (the private folder's, at least, is never case
// folded): the plain local ones. Elsewhere (FAT, exFAT and FUSE, network
// file systems) a replacement keeps its hidden name beside the file.
bool TakesPrivateFolder(long type) { return IsPlainLocalFileSystem(type); }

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
                          std::atexit(safe_files::RemovePrivateFolders) == 0;
        if (!g_private_ready) {
            return false;
        }
    }
    PrivateSlot &entry = g_private[slot];
    sigset_t saved;
    BlockStopSignals(saved);
    bool made = false;
    for (unsigned attempt = 0; attempt < 100 && !made; ++attempt) {
        PrivateFolderName(attempt, entry.name, sizeof entry.name);
        made = mkdirat(parent, entry.name, 0700) == 0;
        if (!made && errno != EEXIST) {
            break;
        }
    }
    if (made) {
        entry.parent.store(parent);
        safe_files::AddGuard();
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
    return !t_private_refused &&
           safe_files::JoinPath(folder, g_private[t_private_slot].name, path);
}

} // namespace

void safe_files::RemovePrivateFolders() {
    for (PrivateSlot &slot : g_private) {
        int parent = slot.parent.load();
        if (parent >= 0) {
            unlinkat(parent, slot.name, AT_REMOVEDIR);
        }
    }
}

bool safe_files::ReplacementFolder(const char *folder, char *path) {
    struct stat info;
    if (!EnterFolderAt(folder, info) || !PrivateFolderPath(folder, info, path)) {
        std::snprintf(path, kTemporaryPathSize, "%s", folder);
        return false;
    }
    return true;
}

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

bool CreateReplacementTemporary(const char *folder, const char *name,
                                HiddenTemporary &temp) {
    char where[kTemporaryPathSize];
    bool private_folder = safe_files::ReplacementFolder(folder, where);
    temp.rename_over = private_folder && t_private_on_tmpfs;
    return safe_files::OpenHiddenTemporary(where, name, temp);
}

} // namespace cdf_platform_io

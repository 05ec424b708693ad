// What a mount serves from: the archive file as it was when it was mounted,
// its name table and the FUSE session; whether the archive is still that
// file; and the kernel's node numbers of the shown entries.
#ifndef CDF_MOUNT_MOUNTED_ARCHIVE_H
#define CDF_MOUNT_MOUNTED_ARCHIVE_H

#define FUSE_USE_VERSION 312

#include <fuse_lowlevel.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "mount/name_table.h"

namespace cdfcli::mount {

class StoreAhead;

// The kernel's node numbers: 1 (FUSE_ROOT_ID) is the folder, shown entry k
// is k + 2.
inline constexpr fuse_ino_t kFirstEntryNode = 2;

struct MountedArchive {
    MountedArchive() = default;
    MountedArchive(const MountedArchive &) = delete;
    MountedArchive &operator=(const MountedArchive &) = delete;
    ~MountedArchive();

    std::FILE *stream = nullptr; // owned: closed with this
    int fd = -1;
    struct stat info {}; // the archive file when it was mounted
    NameTable table;
    unsigned max_read = 0; // from -o max_read=, 0 when not given
    // Every shown entry's data lies in the archive: files need no open
    // request (see MountOpen, fuse_operations.cpp).
    bool no_open = false;
    fuse_session *session = nullptr;
    StoreAhead *ahead = nullptr; // while the loop runs
};

// Opens the archive at `path` into the empty `mounted` and takes its
// attributes; kStatusOk, or kStatusUsage after a message (it cannot be
// opened, or it is no regular file).
int OpenMountedArchive(const std::string &path, MountedArchive &mounted);

// True when all of `entry`'s data lies within the archive file.
bool DataInArchive(const ShownEntry &entry, const MountedArchive &mounted);

// True when that holds for every shown entry.
bool AllDataInArchive(const MountedArchive &mounted);

// True while the archive file is the one that was mounted, as it was.
bool ArchiveUnchanged(const MountedArchive &mounted);

// Once the archive has changed, tells the kernel to drop what it holds of
// node `node`: bytes read from the archive just before the change was seen
// may already be the new ones.
void DropIfChanged(const MountedArchive &mounted, fuse_ino_t node);

// The shown entry a node number stands for, or null (the folder, or a
// number the kernel should never send).
const ShownEntry *EntryOfNode(const MountedArchive &mounted, fuse_ino_t node);

// The node number of shown entry `entry`, one of mounted.table.entries.
fuse_ino_t NodeOf(const MountedArchive &mounted, const ShownEntry &entry);

// A vector of one buffer that stands for `size` bytes of the archive file
// from `position`, for libfuse to splice from the descriptor itself.
fuse_bufvec ArchiveBytes(const MountedArchive &mounted, std::uint64_t position,
                         std::size_t size);

} // namespace cdfcli::mount

#endif

// The local file systems whose names and files behave plainly, for the
// choices that rest on it: where a replacement may wait in a private folder
// and be swapped in, and where extraction may make files in any order.
#ifndef CDF_LOCAL_FILE_SYSTEMS_H
#define CDF_LOCAL_FILE_SYSTEMS_H

#include <linux/magic.h>

namespace cdf_platform_io {

// True for ext4 (and ext2 and ext3), tmpfs, XFS and btrfs, by the `f_type`
// that statfs gives: local file systems that keep a name as its bytes (but
// for ext4's case-folded folders, whose attribute a caller must ask of the
// folder), swap two names at once, and give each file one inode number.
// False for the rest (FAT, exFAT, FUSE, network file systems), whose rules
// are not known.
inline bool IsPlainLocalFileSystem(long type) {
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

} // namespace cdf_platform_io

#endif

// The requests of the kernel that a mount answers, over libfuse's low-level
// protocol.
#ifndef CDF_MOUNT_FUSE_OPERATIONS_H
#define CDF_MOUNT_FUSE_OPERATIONS_H

#include "mount/mounted_archive.h"

namespace cdfcli::mount {

// The operations of a session whose user data is its MountedArchive.
fuse_lowlevel_ops MountOperations();

} // namespace cdfcli::mount

#endif

// The FUSE session of a mount, from the device check to the unmount.
#ifndef CDF_MOUNT_SESSION_H
#define CDF_MOUNT_SESSION_H

#include <string>

#include "mount/mounted_archive.h"

namespace cdfcli::mount {

// Whether this process can open the FUSE device; kStatusOk, or kStatusUsage
// after a message.
int CheckFuseDevice();

// Mounts `mounted` at `resolved_point` (the absolute path of `point`, which
// the messages name) with the session options `options`, and serves it
// until it is unmounted or the process is told to stop; in the background
// unless `foreground`, the mount being in place when the command returns.
// kStatusOk after a clean end, kStatusUsage after a message when it cannot
// be mounted, kStatusProblems when serving failed.
int ServeUntilUnmounted(MountedArchive &mounted, const std::string &point,
                        const std::string &resolved_point,
                        const std::string &options, bool foreground);

} // namespace cdfcli::mount

#endif

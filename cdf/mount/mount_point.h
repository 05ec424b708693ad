// Whether a folder can take a mount: it exists, is a folder and has nothing
// mounted on it yet.
#ifndef CDF_MOUNT_MOUNT_POINT_H
#define CDF_MOUNT_MOUNT_POINT_H

#include <string>

namespace cdfcli::mount {

// Checks `point` and sets `resolved` to its absolute path; kStatusOk, or
// kStatusUsage after a message (with the unmount hint where a FUSE file
// system whose process has ended is still mounted there).
int CheckMountPoint(const std::string &point, std::string &resolved);

} // namespace cdfcli::mount

#endif

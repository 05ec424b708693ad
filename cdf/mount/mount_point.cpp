// The checks of the folder an archive is mounted on, made before anything is
// mounted so that each failure gets a message of its own.
#include "mount/mount_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli/common.h"

namespace cdfcli::mount {
namespace {

// Reports why `point` cannot take the mount; the status of that run.
int Fail(const std::string &point, const std::string &what) {
    Complain(point, what);
    return kStatusUsage;
}

int DeadMountFailure(const std::string &point) {
    return Fail(point, "a file system that has stopped is still mounted "
                       "there; unmount it with fusermount3 -u");
}

// True when `path` is the root of a mount: something is mounted there
// already.
bool IsMountRoot(const char *path) {
    struct statx stx;
    if (statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &stx) == 0 &&
        (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    // Kernels before 5.8: a mount root lies on another device than its
    // parent, or is its own parent.
    struct stat self, parent;
    std::string up = std::string(path) + "/..";
    return stat(path, &self) == 0 && stat(up.c_str(), &parent) == 0 &&
           (self.st_dev != parent.st_dev || self.st_ino == parent.st_ino);
}

// True when the mount at `path` is a FUSE file system whose process has
// ended. The kernel answers stat of its root from its cache for as long as
// the attributes were given for, but statfs always asks the file system's
// process, and a connection without one answers ENOTCONN.
bool IsDeadFuseMount(const char *path) {
    struct statfs info;
    return statfs(path, &info) != 0 && errno == ENOTCONN;
}

} // namespace

int CheckMountPoint(const std::string &point, std::string &resolved) {
    const char *path = point.c_str();
    struct stat info;
    if (stat(path, &info) != 0) {
        int error = errno;
        if (error == ENOTCONN) {
            return DeadMountFailure(point);
        }
        return Fail(point, std::string("cannot use as mount point: ") +
                               std::strerror(error));
    }
    if (!S_ISDIR(info.st_mode)) {
        return Fail(point, "cannot use as mount point: not a directory");
    }
    if (IsMountRoot(path)) {
        if (IsDeadFuseMount(path)) {
            return DeadMountFailure(point);
        }
        return Fail(point, "cannot use as mount point: something is mounted "
                           "there already");
    }
    char absolute[PATH_MAX];
    if (realpath(path, absolute) == nullptr) {
        return Fail(point, std::string("cannot use as mount point: ") +
                               std::strerror(errno));
    }
    resolved = absolute;
    return kStatusOk;
}

} // namespace cdfcli::mount

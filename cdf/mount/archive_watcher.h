// Watches the archive file while it is mounted, and makes the kernel drop
// what it holds of the entries once the file has changed.
#ifndef CDF_MOUNT_ARCHIVE_WATCHER_H
#define CDF_MOUNT_ARCHIVE_WATCHER_H

#include <thread>

#include "mount/mounted_archive.h"

namespace cdfcli::mount {

// Once the archive has changed, the kernel is told to drop the data it
// holds of every entry, so that reads of files it had cached come to the
// mount and fail like all others. (Without open requests nothing else
// would reach the mount for a cached file.)
class ArchiveWatcher {
public:
    // Starts watching from a thread of its own; `mounted` outlives this.
    // Where no thread can be made, reads still check the archive, but a
    // file the kernel holds whole is served from its cache.
    explicit ArchiveWatcher(MountedArchive &mounted);
    // Stops watching.
    ~ArchiveWatcher();
    ArchiveWatcher(const ArchiveWatcher &) = delete;
    ArchiveWatcher &operator=(const ArchiveWatcher &) = delete;

private:
    void Run();
    void DropCachedData();

    MountedArchive &mounted_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace cdfcli::mount

#endif

// The watch on a mounted archive file: inotify on the open file, and a look
// at the file every so often for the changes that inotify does not report.
#include "mount/archive_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace cdfcli::mount {
namespace {

// How often the watch looks at the archive when no event came: changes
// that inotify does not report (writes through a shared mapping, a
// network file system) are caught within this time.
constexpr int kWatchPollMilliseconds = 1000;

} // namespace

ArchiveWatcher::ArchiveWatcher(MountedArchive &mounted) : mounted_(mounted) {
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        stop_[0] = stop_[1] = -1;
        return;
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
    }
}

ArchiveWatcher::~ArchiveWatcher() {
    if (thread_.joinable()) {
        char byte = 0;
        while (write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int fd : stop_) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void ArchiveWatcher::Run() {
    int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (events >= 0) {
        // The open file itself, whatever its name is now.
        std::string self = "/proc/self/fd/" + std::to_string(mounted_.fd);
        inotify_add_watch(events, self.c_str(),
                          IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                              IN_DELETE_SELF | IN_MOVE_SELF);
    }
    pollfd waits[2] = {{stop_[0], POLLIN, 0}, {events, POLLIN, 0}};
    for (;;) {
        int ready = poll(waits, events >= 0 ? 2 : 1, kWatchPollMilliseconds);
        if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
            break;
        }
        if (ready > 0 && (waits[1].revents & POLLIN) != 0) {
            char drain[4096];
            while (read(events, drain, sizeof drain) > 0) {
            }
        }
        if (!ArchiveUnchanged(mounted_)) {
            DropCachedData();
            break;
        }
    }
    if (events >= 0) {
        close(events);
    }
}

void ArchiveWatcher::DropCachedData() {
    for (std::size_t k = 0; k < mounted_.table.entries.size(); ++k) {
        // ENOENT for the nodes the kernel does not hold: nothing to drop.
        fuse_lowlevel_notify_inval_inode(mounted_.session,
                                         kFirstEntryNode + k, 0, 0);
    }
}

} // namespace cdfcli::mount

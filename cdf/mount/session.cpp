// The life of a mount's FUSE session: made and mounted while failures can
// still be reported, then detached from the command and served by the FUSE
// loop's threads, beside the archive watcher and store-ahead, until it is
// unmounted.
#include "mount/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/common.h"
#include "mount/archive_watcher.h"
#include "mount/fuse_operations.h"
#include "mount/store_ahead.h"

namespace cdfcli::mount {
namespace {

// A session of `mounted` with the options `options`, or null.
fuse_session *NewSession(MountedArchive &mounted, const std::string &options) {
    std::string program = "cdf";
    std::string dash_o = "-o";
    std::string mount_options = options;
    char *argv[] = {program.data(), dash_o.data(), mount_options.data(),
                    nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_lowlevel_ops ops = MountOperations();
    fuse_session *session = fuse_session_new(&args, &ops, sizeof ops, &mounted);
    // fuse_session_new may have added arguments of its own, in memory it
    // allocated.
    fuse_opt_free_args(&args);
    return session;
}

// Serves the mounted session until it ends; the status of the run.
int Serve(MountedArchive &mounted, fuse_session *session, bool foreground) {
    if (fuse_daemonize(foreground ? 1 : 0) != 0 ||
        fuse_set_signal_handlers(session) != 0) {
        return kStatusProblems;
    }
    // Started after fuse_daemonize, whose fork keeps no threads.
    ArchiveWatcher watcher(mounted);
    StoreAhead ahead(mounted);
    mounted.ahead = ahead.Running() ? &ahead : nullptr;
    fuse_loop_config *loop = fuse_loop_cfg_create();
    // 0 after an unmount, the signal's number after SIGINT, SIGTERM or
    // SIGHUP (both a clean end), or a negative error number.
    int end = fuse_session_loop_mt(session, loop);
    fuse_loop_cfg_destroy(loop);
    mounted.ahead = nullptr;
    fuse_remove_signal_handlers(session);
    return end < 0 ? kStatusProblems : kStatusOk;
}

} // namespace

int CheckFuseDevice() {
    int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        Complain("cannot use FUSE",
                 std::string("/dev/fuse: ") + std::strerror(errno));
        return kStatusUsage;
    }
    close(device);
    return kStatusOk;
}

int ServeUntilUnmounted(MountedArchive &mounted, const std::string &point,
                        const std::string &resolved_point,
                        const std::string &options, bool foreground) {
    fuse_session *session = NewSession(mounted, options);
    if (session == nullptr) {
        Complain(point, "cannot set up the FUSE session");
        return kStatusUsage;
    }
    mounted.session = session;
    if (fuse_session_mount(session, resolved_point.c_str()) != 0) {
        fuse_session_destroy(session);
        Complain(point, "cannot mount there");
        return kStatusUsage;
    }
    // Everything that can fail has been reported; the mount is in place
    // when a command without -f returns.
    int status = Serve(mounted, session, foreground);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return status;
}

} // namespace cdfcli::mount

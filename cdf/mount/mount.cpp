// cdf mount: serves an archive as a read-only folder through FUSE.
//
// The folder is flat and holds one file for each entry whose name
// extraction would accept; of names equal ignoring ASCII case, only the
// entry that a lookup by name finds is shown (name_table). The table is
// made once, when the archive is mounted; the data is never copied, every
// read goes to the archive (fuse_operations), which is watched for changes
// (archive_watcher), and a reader going through entries finds them cached
// ahead of it (store_ahead). The -o options are policed (mount_options), and
// the folder checked (mount_point), before anything is mounted (session).
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "cli/common.h"
#include "mount/mount_options.h"
#include "mount/mount_point.h"
#include "mount/mounted_archive.h"
#include "mount/session.h"

namespace cdfcli {
namespace {

struct MountOptions {
    std::string archive;
    std::string mount_point;
    bool foreground = false;
    std::vector<std::string> fuse_options; // the -o arguments
};

// The name the mount shows for the archive: its absolute path where it has
// one, else the path as given.
std::string ArchiveFsName(const std::string &archive) {
    char absolute[PATH_MAX];
    return realpath(archive.c_str(), absolute) != nullptr ? absolute : archive;
}

int RunMount(const MountOptions &options) {
    std::string user_options;
    unsigned max_read = 0;
    if (mount::AddUserOptions(options.fuse_options, user_options, max_read) !=
        kStatusOk) {
        return kStatusUsage;
    }
    auto mounted = std::make_unique<mount::MountedArchive>();
    mounted->max_read = max_read;
    std::string resolved_point;
    if (mount::OpenMountedArchive(options.archive, *mounted) != kStatusOk ||
        mount::CheckMountPoint(options.mount_point, resolved_point) != kStatusOk ||
        mount::CheckFuseDevice() != kStatusOk) {
        return kStatusUsage;
    }
    mount::BuildNameTable(mounted->stream, mounted->table);
    mounted->no_open = mount::AllDataInArchive(*mounted);
    std::string session_options =
        mount::SessionOptions(ArchiveFsName(options.archive), user_options);
    return mount::ServeUntilUnmounted(*mounted, options.mount_point,
                                      resolved_point, session_options,
                                      options.foreground);
}

} // namespace

void AddMountCommand(CLI::App &app) {
    auto options = std::make_shared<MountOptions>();
    CLI::App *command = app.add_subcommand(
        "mount", "Serve ARCHIVE as a read-only folder at MOUNTPOINT (FUSE).");
    command->footer(
        "Runs in the background until unmounted: fusermount3 -u MOUNTPOINT.\n"
        "With -f it stays in the foreground; Ctrl+C unmounts.\n"
        "Only you may enter the folder; with -o allow_other every user may,\n"
        "as far as the archive's own permissions let them read it.");
    Operands operands(command);
    operands.Required("ARCHIVE", options->archive, "the archive to serve")
        .Required("MOUNTPOINT", options->mount_point, "an existing folder to mount it on");
    command->add_flag("-f,--foreground", options->foreground,
                      "stay in the foreground until unmounted");
    command->add_option("-o", options->fuse_options,
                        "mount options, comma-separated: ro, allow_other, "
                        "default_permissions, max_read=BYTES, noatime, "
                        "nodev, noexec, nosuid")
        ->take_all()
        ->allow_extra_args(false);
    command->callback([options, operands] {
        operands.Take();
        EndWith(RunMount(*options));
    });
}

} // namespace cdfcli

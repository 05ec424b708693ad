// cdf mount where the system has no FUSE (Windows): the command exists, so
// that scripts and users get a clear answer, and refuses with the usage
// status whatever it is given.
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "cli/common.h"

namespace cdfcli {

void AddMountCommand(CLI::App &app) {
    CLI::App *mount = app.add_subcommand(
        "mount", "Mount an archive as a read-only folder (not available on this system).");
    mount->allow_extras();
    mount->callback([] {
        Complain("mount", "not available on this system");
        EndWith(kStatusUsage);
    });
}

} // namespace cdfcli

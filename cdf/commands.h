// The commands of cdf. Each source of this folder adds one command to the
// program: its options, its --help and the function that runs it, which sets
// the exit status (0 all went well, 1 problems found or part of the work not
// done, 2 a usage error or an archive that cannot be opened).
#ifndef CDF_COMMANDS_H
#define CDF_COMMANDS_H

#include <CLI/CLI.hpp>

namespace cdfcli {

void AddListCommand(CLI::App &app, int &status);
void AddExtractCommand(CLI::App &app, int &status);
void AddCheckCommand(CLI::App &app, int &status);
void AddCreateCommand(CLI::App &app, int &status);
// Built where FUSE is (Linux): CDF_WITH_MOUNT.
void AddMountCommand(CLI::App &app, int &status);

} // namespace cdfcli

#endif

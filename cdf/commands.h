// The commands of cdf. Each source of this folder adds one command to the
// program: its options, its --help and the function that runs it, which
// returns the exit status (0 all went well, 1 problems found or part of the
// work not done, 2 a usage error or an archive that cannot be opened).
#ifndef CDF_COMMANDS_H
#define CDF_COMMANDS_H

#include <string>

#include <CLI/CLI.hpp>

#include "cli/operands.h"

namespace cdfcli {

void AddListCommand(CLI::App &app);
void AddExtractCommand(CLI::App &app);
void AddCheckCommand(CLI::App &app);
void AddCreateCommand(CLI::App &app);
void AddAddCommand(CLI::App &app);
void AddRemoveCommand(CLI::App &app);
void AddRenameCommand(CLI::App &app);
// Over FUSE on Linux (mount/mount.cpp); elsewhere a command that says it is
// not available (mount/mount_unavailable.cpp).
void AddMountCommand(CLI::App &app);
void AddHelpCommand(CLI::App &app);

// help.cpp: whether `word` names a command; the message for one that does
// not, with the nearest that does, returning the usage status; and the
// status that ends a help text on standard output (1 when it could not be
// written).
bool IsCommand(const CLI::App &app, const std::string &word);
int ReportUnknownCommand(const CLI::App &app, const std::string &typed);
int EndHelp();

// Ends a command's callback with `status`: CLI11 carries a status other
// than 0 out of the parse as a RuntimeError, which prints nothing.
inline void EndWith(int status) {
    if (status != 0) {
        throw CLI::RuntimeError(status);
    }
}

} // namespace cdfcli

#endif

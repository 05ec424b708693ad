// Stand-ins for the other commands, so that cdf builds on this branch alone;
// to be removed when the commands themselves are merged.
#include "commands.h"

namespace cdfcli {

void AddListCommand(CLI::App &, int &) {}
void AddExtractCommand(CLI::App &, int &) {}
void AddCheckCommand(CLI::App &, int &) {}
void AddCreateCommand(CLI::App &, int &) {}

} // namespace cdfcli

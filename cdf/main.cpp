// cdf: lists, extracts, checks and creates CDF archives, and mounts them.
#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char **argv) {
    CLI::App app{"List, extract, check and create CDF archives.", "cdf"};
    app.set_version_flag("--version", CDF_VERSION);
    app.require_subcommand(1);
    int status = 0;
    cdfcli::AddListCommand(app, status);
    cdfcli::AddExtractCommand(app, status);
    cdfcli::AddCheckCommand(app, status);
    cdfcli::AddCreateCommand(app, status);
#ifdef CDF_WITH_MOUNT
    cdfcli::AddMountCommand(app, status);
#endif
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    return status;
}

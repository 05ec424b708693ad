// cdf: lists, extracts, checks, creates and changes CDF archives, and mounts them.
#include <algorithm>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cdf_platform.h"
#include "commands.h"
#include "diagnostics.h"
#include "operands.h"
#include "text_out.h"

namespace {

// Usage errors in the program's own form: "cdf: what went wrong". What
// went wrong may quote an argument (a path), masked as paths are.
std::string UsageMessage(const CLI::App *app, const CLI::Error &error) {
    std::string message = "cdf: " + textout::ShownOnErrors(error.what()) + "\n";
    std::string command = app->get_name();
    for (const CLI::App *parent = app->get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        command = parent->get_name() + " " + command;
    }
    return message + "Run '" + command + " --help' for more information.\n";
}

} // namespace

int main(int argc, char **argv) {
    // Files opened later must not take the numbers of closed standard
    // descriptors; a closed pipe or a file size limit must surface as a
    // failed write, not as a signal that ends the run.
    cdf_platform::PrepareProcess();

    CLI::App app{"List, extract, check, create, change and mount CDF archives.", "cdf"};
    app.set_version_flag("--version", "cdf " CDF_VERSION);
    app.require_subcommand(1);
    // Options begin with '-' on every system: a path such as "/data" is a
    // path on Windows too.
    app.allow_windows_style_options(false);
    app.failure_message(UsageMessage);
    // Set before the commands are added: each takes its parent's.
    app.formatter(cdfcli::OperandFormatter());
    cdfcli::AddListCommand(app);
    cdfcli::AddExtractCommand(app);
    cdfcli::AddCheckCommand(app);
    cdfcli::AddCreateCommand(app);
    cdfcli::AddAddCommand(app);
    cdfcli::AddRemoveCommand(app);
    cdfcli::AddRenameCommand(app);
    cdfcli::AddMountCommand(app);
    cdfcli::AddHelpCommand(app);
    // Only --help and --version stand before the command.
    if (argc > 1 && argv[1][0] != '-' && !cdfcli::IsCommand(app, argv[1])) {
        return cdfcli::ReportUnknownCommand(app, argv[1]);
    }
    // The parser reads the words up to "--"; the rest are operands alone.
    int options_end = cdfcli::OptionsEnd(argc, argv);
    cdfcli::SetWordsAfterOptions(
        std::vector<std::string>(argv + std::min(options_end + 1, argc), argv + argc));
    try {
        app.parse(options_end, argv);
    } catch (const CLI::RuntimeError &ended) {
        // A command that ran, ending with its status (EndWith).
        return ended.get_exit_code();
    } catch (const CLI::ParseError &error) {
        int code = app.exit(error);
        // --help and --version: their text must have reached its reader.
        return code == 0 ? cdfcli::EndHelp() : 2;
    }
    return 0;
}

// cdf: lists, extracts, checks, creates and changes CDF archives, and mounts them.
#include <algorithm>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "system/system.h"
#include "commands.h"
#include "diagnostics.h"
#include "cli/operands.h"
#include "text_out.h"

namespace {

// What CLI11 says of a value given to a flag, in our words.
std::string UsageText(const CLI::Error &error) {
    static const std::string kOverride = " was given a disallowed flag override";
    std::string text = error.what();
    if (text.size() > kOverride.size() &&
        text.compare(text.size() - kOverride.size(), kOverride.size(), kOverride) == 0) {
        text.resize(text.size() - kOverride.size());
        text = (text.size() == 1 ? "-" : "--") + text + " takes no value";
    }
    return text;
}

// Usage errors in the program's own form: "cdf COMMAND: what went wrong",
// naming the command being parsed and its help. What went wrong may quote
// an argument (a path), masked as paths are.
std::string UsageMessage(const CLI::App *app, const CLI::Error &error) {
    std::string command = app->get_name();
    for (const CLI::App *parent = app->get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        command = parent->get_name() + " " + command;
    }
    for (std::vector<CLI::App *> chosen = app->get_subcommands(); !chosen.empty();
         chosen = chosen.front()->get_subcommands()) {
        command += " " + chosen.front()->get_name();
    }
    return command + ": " + textout::ShownOnErrors(UsageText(error)) + "\nRun '" +
           command + " --help' for more information.\n";
}

} // namespace

int main(int argc, char **argv) {
    // Files opened later must not take the numbers of closed standard
    // descriptors; a closed pipe or a file size limit must surface as a
    // failed write, not as a signal that ends the run.
    cdf_system::PrepareProcess();

    CLI::App app{"List, extract, check, create, change and mount CDF archives.", "cdf"};
    app.set_version_flag("--version", "cdf " CDF_VERSION);
    app.require_subcommand(1);
    // Options begin with '-' on every system: a path such as "/data" is a
    // path on Windows too.
    app.allow_windows_style_options(false);
    app.failure_message(UsageMessage);
    // A flag takes no value: "--long=3" is a mistake, not a yes.
    app.option_defaults()->disable_flag_override();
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

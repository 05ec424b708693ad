// cdf help [COMMAND]: the program's help, or a command's, on standard
// output; and the message for a command that does not exist, with the
// nearest one that does.
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "cli/common.h"
#include "diagnostics.h"

namespace cdfcli {

namespace {

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`.
std::size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1,
                                            std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The command nearest to `typed`, or "" when none is near (two edits at
// most, and fewer than the word has letters).
std::string Nearest(const CLI::App &app, const std::string &typed) {
    std::string best;
    std::size_t best_distance = 3;
    for (const CLI::App *command : app.get_subcommands({})) {
        std::size_t distance = EditDistance(typed, command->get_name());
        if (distance < best_distance && distance < typed.size()) {
            best = command->get_name();
            best_distance = distance;
        }
    }
    return best;
}

} // namespace

int ReportUnknownCommand(const CLI::App &app, const std::string &typed) {
    std::string message = "cdf: unknown command: " + textout::ShownOnErrors(typed);
    std::string nearest = Nearest(app, typed);
    if (!nearest.empty()) {
        message += " (did you mean " + nearest + "?)";
    }
    std::cerr << message << "\nRun 'cdf --help' for more information.\n";
    return kStatusUsage;
}

bool IsCommand(const CLI::App &app, const std::string &word) {
    for (const CLI::App *command : app.get_subcommands({})) {
        if (command->get_name() == word) {
            return true;
        }
    }
    return false;
}

int EndHelp() { return FlushStandardOutput() ? kStatusOk : kStatusProblems; }

void AddHelpCommand(CLI::App &app) {
    auto command = std::make_shared<std::string>();
    CLI::App *help = app.add_subcommand("help", "Show the help of cdf or of a command.");
    Operands operands(help);
    operands.Optional("command", *command, "The command");
    CLI::App *parent = &app;
    help->callback([parent, command, operands] {
        operands.Take();
        if (command->empty()) {
            // Formatted here: help() would show that of the command under
            // way, "help" itself.
            std::cout << parent->get_formatter()->make_help(parent, parent->get_name(),
                                                           CLI::AppFormatMode::Normal);
        } else if (IsCommand(*parent, *command)) {
            std::cout << parent->get_subcommand(*command)->help(parent->get_name());
        } else {
            EndWith(ReportUnknownCommand(*parent, *command));
        }
        EndWith(EndHelp());
    });
}

} // namespace cdfcli

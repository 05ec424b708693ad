// Runs a built program (cdf, or bash over cdf's completion script) in a
// child process and collects what it writes. Standard output and standard
// error each go to a pipe or to a pseudo-terminal.
#ifndef CDF_CDF_RUNNER_H
#define CDF_CDF_RUNNER_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varno_runner.h"

namespace cdftest {

struct ProgramOptions {
    bool stdout_terminal = false; // a pseudo-terminal instead of a pipe
    bool stderr_terminal = false;
    // Standard output is not read for this long, so that a program writing
    // much to it waits that long.
    unsigned hold_stdout_ms = 0;
    std::vector<std::string> environment; // NAME=VALUE, added
    std::optional<uid_t> user;            // run with this user and group id
    unsigned timeout_seconds = 120;
};

// The built cdf.
std::string CdfPath();

// Runs `program` with `args` in `cwd`.
RunResult RunProgram(const std::string &program,
                     const std::vector<std::string> &args,
                     const std::filesystem::path &cwd,
                     const ProgramOptions &options = {});

// Runs the built cdf with `args` in `cwd`.
RunResult RunCdf(const std::filesystem::path &cwd,
                 const std::vector<std::string> &args,
                 const ProgramOptions &options = {});

} // namespace cdftest

#endif

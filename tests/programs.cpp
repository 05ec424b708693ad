/*
 * Builds the command line for varno or cdf, with the program first and the caller's arguments
 * after it, and hands it to Run with the working directory and options; Refusal gives the text to
 * compare output with.
 */
#include "programs.h"

#include <cstdlib>

namespace cdftest {

std::string VarnoPath() { return VARNO_PATH; }

std::string CdfPath() {
#ifdef CDF_PATH
    return CDF_PATH;
#else
    return "";
#endif
}

RunResult RunVarno(const std::filesystem::path &cwd,
                   const std::vector<std::string> &args, const RunOptions &options) {
    // Read on each call, so a changed environment takes effect at the next run.
    const char *windows_exe = std::getenv("VARNO_WINDOWS_EXE");
    std::vector<std::string> command;
    if (windows_exe != nullptr) {
        command = {"wine", windows_exe};
    } else {
        command = {VarnoPath()};
    }
    command.insert(command.end(), args.begin(), args.end());
    return Run(command, cwd, options);
}

std::string Refusal(const std::string &name) {
    return "Couldn't open " + name + " file\nExiting!!!\n";
}

RunResult RunCdf(const std::filesystem::path &cwd,
                 const std::vector<std::string> &args, const RunOptions &options) {
    std::vector<std::string> command = {CdfPath()};
    command.insert(command.end(), args.begin(), args.end());
    return Run(command, cwd, options);
}

} // namespace cdftest

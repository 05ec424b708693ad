// The programs of this build, run as a user runs them: in a child process,
// through the runner of testkit/process.h.
#ifndef CDF_TESTS_PROGRAMS_H
#define CDF_TESTS_PROGRAMS_H

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace cdftest {

// The built varno, and the built cdf where there is one.
std::string VarnoPath();
std::string CdfPath();

// Runs varno with `args` in `cwd`. With VARNO_WINDOWS_EXE set, that program
// (VARNO.EXE) runs instead, under Wine.
RunResult RunVarno(const std::filesystem::path &cwd,
                   const std::vector<std::string> &args,
                   const RunOptions &options = {});

// What varno writes when it cannot open `name`, the archive or an entry's
// output file, before it stops.
std::string Refusal(const std::string &name);

// Runs the built cdf with `args` in `cwd`.
RunResult RunCdf(const std::filesystem::path &cwd,
                 const std::vector<std::string> &args,
                 const RunOptions &options = {});

} // namespace cdftest

#endif

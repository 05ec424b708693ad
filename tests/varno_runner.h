// Runs the built varno program in a child process, in a given working
// directory, and collects its standard output, standard error and status.
#ifndef CDF_VARNO_RUNNER_H
#define CDF_VARNO_RUNNER_H

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cdftest {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1; // the exit status, or 128 + the signal that ended it
};

// Where the child's standard output goes.
enum class Stdout {
    kCaptured,   // a file, read back into RunResult::out
    kPath,       // RunOptions::stdout_path, not read back
    kClosedPipe, // a pipe whose reading end is closed before the run
    kPipePrefix, // a pipe; RunOptions::pipe_bytes are read, then it is closed
                 // (or, with RunOptions::then, `then` runs and the rest is
                 // read too)
    kClosed,     // no file descriptor 1 at all
    kTerminal,   // a pseudo-terminal, read back into RunResult::out
};

// Where the child's standard input comes from.
enum class Stdin {
    kInherited, // this process's own
    kPipe,      // a pipe fed with RunOptions::stdin_bytes, then closed
    kClosed,    // no file descriptor 0 at all
};

struct RunOptions {
    std::optional<rlim_t> file_size_limit;
    std::string stdout_path; // sets kPath when stdout is kCaptured
    Stdout stdout_to = Stdout::kCaptured;
    std::size_t pipe_bytes = 0;
    std::function<void()> then;
    Stdin stdin_from = Stdin::kInherited;
    std::string stdin_bytes;
    bool close_stderr = false; // no file descriptor 2; err stays empty
    std::optional<uid_t> user; // run with this user and group id
    unsigned timeout_seconds = 120;
    // Sent to the child this many microseconds after it started, when set.
    int signal = 0;
    unsigned signal_after_us = 0;
};

// The user and group id of "nobody", for runs that must not have root's
// right to write anywhere.
inline constexpr uid_t kNobody = 65534;

// Runs varno with `args` in `cwd`; `scratch` holds the captured streams.
RunResult RunVarno(const std::filesystem::path &cwd,
                   const std::vector<std::string> &args,
                   const std::filesystem::path &scratch,
                   const RunOptions &options = {});

// In a child process: drops root's rights for those of `user`; true
// without doing anything when the process is not root.
bool BecomeUser(uid_t user);

// True when a child can switch to `user` (that is, we are root and may), or
// when we already run as a user who is not root, and can run varno then.
bool CanRunAs(uid_t user);

} // namespace cdftest

#endif

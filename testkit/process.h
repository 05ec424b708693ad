// Runs a program in a child process, as a test or a shell would, and
// collects what it writes. Each output stream goes to a pipe, a
// pseudo-terminal or a file, or is closed; standard input comes from
// nothing, a pipe, this process, or is closed. A run has a time limit.
#ifndef CDF_TESTKIT_PROCESS_H
#define CDF_TESTKIT_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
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

// Where one of the child's output streams goes.
enum class Output {
    kPipe,       // a pipe, read into the result while the program runs
    kTerminal,   // a pseudo-terminal that passes bytes as they are (no CR
                 // before LF), read the same way
    kFile,       // the stream's path in RunOptions, created or emptied;
                 // read back into the result when it is a regular file
    kNull,       // /dev/null
    kClosedPipe, // a pipe whose reading end is closed before the run
    kClosed,     // no file descriptor at all
};

// Where the child's standard input comes from.
enum class Input {
    kNull,      // /dev/null
    kInherited, // this process's own
    kPipe,      // a pipe fed with RunOptions::stdin_bytes, then closed
    kClosed,    // no file descriptor 0 at all
};

struct RunOptions {
    Output stdout_to = Output::kPipe;
    Output stderr_to = Output::kPipe;
    std::filesystem::path stdout_path; // with Output::kFile
    std::filesystem::path stderr_path;
    Input stdin_from = Input::kNull;
    std::string stdin_bytes;
    // A pipe on standard output is read up to this many bytes; then
    // `at_stdout_limit` runs and the rest is read too, or, without it, the
    // reading end is closed (the program's next write fails).
    std::size_t stdout_limit = std::string::npos;
    std::function<void()> at_stdout_limit;
    // Standard output is not read for this long, so that a program writing
    // much to it waits that long.
    unsigned hold_stdout_ms = 0;
    std::vector<std::string> environment; // NAME=VALUE, added
    std::optional<rlim_t> file_size_limit;
    std::optional<uid_t> user; // run with this user and group id
    // A run that hangs (on a FIFO, say) ends with SIGALRM after this long.
    unsigned timeout_seconds = 120;
    // Sent to the child this many microseconds after it started, when set.
    int signal = 0;
    unsigned signal_after_us = 0;
};

// A started child and this process's ends of its streams.
struct Process {
    pid_t pid = -1;
    int start_error = 0; // the errno that kept the child from starting
    int in = -1;
    int out = -1;
    int err = -1;
    RunOptions options;
    std::chrono::steady_clock::time_point started;
};

// Starts `command` (the program, found on PATH, then its arguments) in
// `cwd`; pid is -1 when it could not be started, and Finish then reports
// why on `err`.
Process Start(const std::vector<std::string> &command,
              const std::filesystem::path &cwd, const RunOptions &options = {});

// Feeds and reads the child's streams until they close, then waits for it.
RunResult Finish(Process &process);

// Start, then Finish.
RunResult Run(const std::vector<std::string> &command,
              const std::filesystem::path &cwd, const RunOptions &options = {});

// Waits for the child `pid` to end: its exit status, or 128 + the signal
// that ended it; -1 when there is no such child.
int WaitStatus(pid_t pid);

// The user and group id of "nobody", for runs that must not have root's
// right to write anywhere.
inline constexpr uid_t kNobody = 65534;

// In a child process: drops root's rights for those of `user`; true
// without doing anything when the process is not root.
bool BecomeUser(uid_t user);

// True when a child can switch to `user` (that is, we are root and may), or
// when we already run as a user who is not root, and can then run
// `program` (a build tree in a folder that only root may enter cannot).
bool CanRunAs(uid_t user, const std::string &program);

} // namespace cdftest

#endif

/*
 * Runs varno once in a forked child and collects its exit status and output. Pipes or a terminal
 * are made before the fork; the child puts them on its standard descriptors, applies limits and
 * user, then execs. The parent meanwhile feeds input, sends a signal if asked, drains a pipe or
 * terminal and reaps the child. Captured output and errors go through files in the scratch folder,
 * read only after the child has ended.
 */
#include "varno_runner.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cdf_builder.h"

namespace fs = std::filesystem;

namespace cdftest {

namespace {

// Exit status of a child whose setup or exec failed; a program that itself exits with 127 looks
// the same.
constexpr int kSetupFailed = 127;

// Folds the child's end into one number: its exit code, or 128 plus the signal, so SIGKILL (9)
// gives 137. A wait interrupted by a signal is repeated; another failure gives -1.
int WaitStatus(pid_t pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Appends what `fd` delivers to `out` until `out` holds `limit` bytes or the
// other end is closed.
void ReadUpTo(int fd, std::size_t limit, std::string &out) {
    char buffer[4096];
    while (out.size() < limit) {
        // Asks for no more than is missing, so a prefix ends at the exact byte: with a limit of
        // 5000, a full first read of 4096 leaves 904.
        std::size_t want = std::min(sizeof buffer, limit - out.size());
        ssize_t got = read(fd, buffer, want);
        if (got <= 0) {
            return;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

bool BecomeUser(uid_t user) {
    if (geteuid() != 0) {
        return true; // already without root's rights
    }
    // The user id goes last, because changing the groups needs the root rights that setuid gives
    // up for good.
    return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
}

RunResult RunVarno(const fs::path &cwd, const std::vector<std::string> &args,
                   const fs::path &scratch, const RunOptions &options) {
    // A path turns captured output into output to that file; run.out then stays empty, as only
    // kCaptured is read back.
    Stdout to = options.stdout_to;
    if (to == Stdout::kCaptured && !options.stdout_path.empty()) {
        to = Stdout::kPath;
    }
    fs::path out_path = to == Stdout::kPath ? fs::path(options.stdout_path)
                                            : scratch / "stdout";
    fs::path err_path = scratch / "stderr";
    int pipe_ends[2] = {-1, -1};
    if ((to == Stdout::kClosedPipe || to == Stdout::kPipePrefix) &&
        pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return {};
    }
    if (to == Stdout::kClosedPipe) {
        // With the read end closed before the fork, varno finds no reader from its first write on.
        close(pipe_ends[0]);
        pipe_ends[0] = -1;
    }
    // A terminal that passes bytes as they are: no CR before LF.
    int terminal[2] = {-1, -1};
    if (to == Stdout::kTerminal) {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&terminal[0], &terminal[1], nullptr, &raw, nullptr) != 0) {
            return {};
        }
    }
    int input[2] = {-1, -1};
    if (options.stdin_from == Stdin::kPipe && pipe2(input, O_CLOEXEC) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> copies = args;
        // VARNO_WINDOWS_EXE names VARNO.EXE, to be run under Wine instead.
        const char *windows_exe = std::getenv("VARNO_WINDOWS_EXE");
        std::string wine = "wine";
        std::string program = windows_exe != nullptr ? windows_exe : VARNO_PATH;
        std::vector<char *> argv;
        if (windows_exe != nullptr) {
            argv.push_back(wine.data());
        }
        argv.push_back(program.data());
        for (std::string &arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // Opened before chdir and the change of user, so relative paths start from the caller's
        // directory and the caller's rights apply.
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || dup2(err, 2) < 0) {
            _exit(kSetupFailed);
        }
        switch (to) {
        case Stdout::kCaptured:
        case Stdout::kPath: {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || dup2(out, 1) < 0) {
                _exit(kSetupFailed);
            }
            break;
        }
        case Stdout::kClosedPipe:
        case Stdout::kPipePrefix:
            if (dup2(pipe_ends[1], 1) < 0) {
                _exit(kSetupFailed);
            }
            break;
        case Stdout::kClosed:
            close(1);
            break;
        case Stdout::kTerminal:
            if (dup2(terminal[1], 1) < 0) {
                _exit(kSetupFailed);
            }
            close(terminal[0]);
            close(terminal[1]);
            break;
        }
        if (options.stdin_from == Stdin::kPipe && dup2(input[0], 0) < 0) {
            _exit(kSetupFailed);
        }
        if (options.stdin_from == Stdin::kClosed) {
            close(0);
        }
        if (options.close_stderr) {
            close(2);
        }
        if (chdir(cwd.c_str()) != 0) {
            _exit(kSetupFailed);
        }
        if (options.file_size_limit) {
            rlimit limit{*options.file_size_limit, *options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.user && !BecomeUser(*options.user)) {
            _exit(kSetupFailed);
        }
        // A run that hangs (on a FIFO, say) ends with SIGALRM.
        alarm(options.timeout_seconds);
        execvp(argv[0], argv.data());
        _exit(kSetupFailed);
    }
    RunResult run;
    if (input[0] >= 0) {
        close(input[0]);
        // The child may not read it all, or at all: no SIGPIPE for that.
        signal(SIGPIPE, SIG_IGN);
        std::size_t at = 0;
        while (at < options.stdin_bytes.size()) {
            ssize_t put = write(input[1], options.stdin_bytes.data() + at,
                                options.stdin_bytes.size() - at);
            if (put <= 0) {
                break;
            }
            at += static_cast<std::size_t>(put);
        }
        close(input[1]);
    }
    if (options.signal != 0 && pid > 0) {
        usleep(options.signal_after_us);
        kill(pid, options.signal);
    }
    // The parent's own copy must be closed first, or reading would not end when the child's end
    // closes.
    if (terminal[1] >= 0) {
        close(terminal[1]);
        // Until the child's end closes (a terminal's read then fails: EIO).
        ReadUpTo(terminal[0], std::string::npos, run.out);
        close(terminal[0]);
    }
    if (pipe_ends[1] >= 0) {
        close(pipe_ends[1]);
    }
    if (pipe_ends[0] >= 0) {
        // Without `then`, closing after pipe_bytes leaves varno with no reader for the rest. With
        // it, the callback runs between the prefix and the remainder, while varno may be blocked
        // on a full pipe.
        ReadUpTo(pipe_ends[0], options.pipe_bytes, run.out);
        if (options.then) {
            options.then();
            ReadUpTo(pipe_ends[0], std::string::npos, run.out);
        }
        close(pipe_ends[0]);
    }
    run.status = pid < 0 ? -1 : WaitStatus(pid);
    if (to == Stdout::kCaptured) {
        ReadBytes(out_path.string(), run.out);
    }
    ReadBytes(err_path.string(), run.err);
    return run;
}

// Tries the change of user in a child, since the caller could not get root back afterwards.
bool CanRunAs(uid_t user) {
    pid_t pid = fork();
    if (pid == 0) {
        // The program must also be reachable: a build tree in a folder that
        // only root may enter is not.
        _exit(BecomeUser(user) && access(VARNO_PATH, X_OK) == 0 ? 0 : 1);
    }
    return pid > 0 && WaitStatus(pid) == 0;
}

} // namespace cdftest

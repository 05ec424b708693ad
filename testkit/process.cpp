#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cdf_builder.h"

namespace fs = std::filesystem;

namespace cdftest {

namespace {

constexpr int kSetupFailed = 127;

// This process's end and the child's end of one stream.
struct Channel {
    int ours = -1;
    int theirs = -1;
};

void CloseFd(int &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void CloseChannel(Channel &channel) {
    CloseFd(channel.ours);
    CloseFd(channel.theirs);
}

// Every descriptor made here is closed on exec, so that the child, and
// anything it leaves running (a daemon), holds only its 0, 1 and 2: the
// reader of a pipe then sees its end when they are closed.
bool OpenOutput(Output to, Channel &channel) {
    int ends[2] = {-1, -1};
    if (to == Output::kPipe || to == Output::kClosedPipe) {
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
    } else if (to == Output::kTerminal) {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&ends[0], &ends[1], nullptr, &raw, nullptr) != 0) {
            return false;
        }
        fcntl(ends[0], F_SETFD, FD_CLOEXEC);
        fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    } else {
        return true;
    }
    channel.ours = ends[0];
    channel.theirs = ends[1];
    if (to == Output::kClosedPipe) {
        CloseFd(channel.ours);
    }
    return true;
}

bool OpenInput(Input from, Channel &channel) {
    if (from != Input::kPipe) {
        return true;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    channel.theirs = ends[0];
    channel.ours = ends[1];
    // Fed between reads of the outputs, never waiting on a full pipe; the
    // child may not read it all, or at all: no SIGPIPE for that.
    fcntl(channel.ours, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// In the child: makes `from` descriptor `fd`, open across exec.
bool MoveTo(int from, int fd) {
    if (from == fd) {
        return fcntl(fd, F_SETFD, 0) == 0;
    }
    return from >= 0 && dup2(from, fd) == fd;
}

bool AttachOutput(Output to, const Channel &channel, const fs::path &path, int fd) {
    switch (to) {
    case Output::kPipe:
    case Output::kTerminal:
    case Output::kClosedPipe:
        return MoveTo(channel.theirs, fd);
    case Output::kFile:
        return MoveTo(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), fd);
    case Output::kNull:
        return MoveTo(open("/dev/null", O_WRONLY | O_CLOEXEC), fd);
    case Output::kClosed:
        return true; // closed once every other stream is in place
    }
    return false;
}

bool AttachInput(Input from, const Channel &channel) {
    switch (from) {
    case Input::kNull:
        return MoveTo(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    case Input::kPipe:
        return MoveTo(channel.theirs, 0);
    case Input::kInherited:
    case Input::kClosed:
        return true;
    }
    return false;
}

[[noreturn]] void RunChild(std::vector<char *> &argv, const fs::path &cwd,
                           const RunOptions &options, const Channel &in,
                           const Channel &out, const Channel &err) {
    if (!AttachInput(options.stdin_from, in) ||
        !AttachOutput(options.stdout_to, out, options.stdout_path, 1) ||
        !AttachOutput(options.stderr_to, err, options.stderr_path, 2) ||
        chdir(cwd.c_str()) != 0) {
        _exit(kSetupFailed);
    }
    if (options.stdin_from == Input::kClosed) {
        close(0);
    }
    if (options.stdout_to == Output::kClosed) {
        close(1);
    }
    if (options.stderr_to == Output::kClosed) {
        close(2);
    }
    if (options.file_size_limit) {
        rlimit limit{*options.file_size_limit, *options.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.user && !BecomeUser(*options.user)) {
        _exit(kSetupFailed);
    }
    for (const std::string &setting : options.environment) {
        putenv(const_cast<char *>(setting.c_str()));
    }
    // As a shell starts a program, whatever this process ignores.
    signal(SIGPIPE, SIG_DFL);
    alarm(options.timeout_seconds);
    execvp(argv[0], argv.data());
    _exit(kSetupFailed);
}

// Reads up to `want` bytes of what is there; false at the end of the
// stream (a pseudo-terminal whose other side is closed reads EIO).
bool Drain(int fd, std::size_t want, std::string &into) {
    char buffer[65536];
    ssize_t got = read(fd, buffer, std::min(want, sizeof buffer));
    if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

// Writes more of `bytes` from `fed` on; false once all is written or the
// reader has gone.
bool Feed(int fd, const std::string &bytes, std::size_t &fed) {
    ssize_t put = write(fd, bytes.data() + fed, bytes.size() - fed);
    if (put > 0) {
        fed += static_cast<std::size_t>(put);
    } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        return false;
    }
    return fed < bytes.size();
}

void ReadBack(Output to, const fs::path &path, std::string &into) {
    std::error_code ignored;
    if (to == Output::kFile && fs::is_regular_file(path, ignored)) {
        ReadBytes(path.string(), into);
    }
}

// fork, tried again while the system is short of processes or memory for
// a moment (the machine runs several test suites at once), for up to about
// two seconds.
pid_t Fork() {
    for (int attempt = 0;; ++attempt) {
        pid_t pid = fork();
        if (pid >= 0 || (errno != EAGAIN && errno != ENOMEM) || attempt == 200) {
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

int WaitStatus(pid_t pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

bool BecomeUser(uid_t user) {
    if (geteuid() != 0) {
        return true; // already without root's rights
    }
    return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
}

bool CanRunAs(uid_t user, const std::string &program) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(BecomeUser(user) && access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    return pid > 0 && WaitStatus(pid) == 0;
}

Process Start(const std::vector<std::string> &command, const fs::path &cwd,
              const RunOptions &options) {
    Process process;
    process.options = options;
    // Everything the child needs is made before the fork.
    std::vector<std::string> args = command;
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    Channel in;
    Channel out;
    Channel err;
    if (command.empty() || !OpenInput(options.stdin_from, in) ||
        !OpenOutput(options.stdout_to, out) || !OpenOutput(options.stderr_to, err)) {
        process.start_error = command.empty() ? EINVAL : errno;
        CloseChannel(in);
        CloseChannel(out);
        CloseChannel(err);
        return process;
    }
    process.started = std::chrono::steady_clock::now();
    pid_t pid = Fork();
    int fork_error = errno;
    if (pid == 0) {
        RunChild(argv, cwd, options, in, out, err);
    }
    CloseFd(in.theirs);
    CloseFd(out.theirs);
    CloseFd(err.theirs);
    if (pid < 0) {
        process.start_error = fork_error;
        CloseChannel(in);
        CloseChannel(out);
        CloseChannel(err);
        return process;
    }
    process.pid = pid;
    process.in = in.ours;
    process.out = out.ours;
    process.err = err.ours;
    return process;
}

RunResult Finish(Process &process) {
    RunResult run;
    const RunOptions &options = process.options;
    std::size_t fed = 0;
    std::size_t limit = options.stdout_limit;
    bool signal_due = options.signal != 0 && process.pid > 0;
    for (;;) {
        auto elapsed = std::chrono::steady_clock::now() - process.started;
        if (signal_due && elapsed >= std::chrono::microseconds(options.signal_after_us)) {
            kill(process.pid, options.signal);
            signal_due = false;
        }
        if (process.in >= 0 && fed >= options.stdin_bytes.size()) {
            CloseFd(process.in);
        }
        if (process.out >= 0 && run.out.size() >= limit) {
            if (options.at_stdout_limit) {
                options.at_stdout_limit();
                limit = std::string::npos;
            } else {
                CloseFd(process.out);
            }
        }
        bool held = elapsed < std::chrono::milliseconds(options.hold_stdout_ms);
        std::vector<pollfd> fds;
        if (process.in >= 0) {
            fds.push_back({process.in, POLLOUT, 0});
        }
        if (process.err >= 0) {
            fds.push_back({process.err, POLLIN, 0});
        }
        if (process.out >= 0 && !held) {
            fds.push_back({process.out, POLLIN, 0});
        }
        // While a signal or the held output waits for its time, in steps of
        // a millisecond.
        bool waiting = signal_due || (process.out >= 0 && held);
        if (fds.empty() && !waiting) {
            break;
        }
        if (poll(fds.data(), fds.size(), waiting ? 1 : -1) <= 0) {
            continue;
        }
        for (const pollfd &fd : fds) {
            if (fd.revents == 0) {
                continue;
            }
            if (fd.fd == process.in) {
                if (!Feed(process.in, options.stdin_bytes, fed)) {
                    CloseFd(process.in);
                }
            } else if (fd.fd == process.err) {
                if (!Drain(process.err, std::string::npos, run.err)) {
                    CloseFd(process.err);
                }
            } else if (!Drain(process.out, limit - run.out.size(), run.out)) {
                CloseFd(process.out);
            }
        }
    }
    if (process.pid > 0) {
        run.status = WaitStatus(process.pid);
        process.pid = -1;
    } else if (process.start_error != 0) {
        run.err = std::string("cannot start the program: ") +
                  std::strerror(process.start_error) + "\n";
    }
    ReadBack(options.stdout_to, options.stdout_path, run.out);
    ReadBack(options.stderr_to, options.stderr_path, run.err);
    return run;
}

RunResult Run(const std::vector<std::string> &command, const fs::path &cwd,
              const RunOptions &options) {
    Process process = Start(command, cwd, options);
    return Finish(process);
}

} // namespace cdftest

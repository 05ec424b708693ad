/*
 * Forks a child that runs a program with its standard output and standard error each on a pipe or
 * a pseudo-terminal, reads both in the parent until the two streams end, and then reaps the child.
 * One poll loop serves both streams, so a program that fills one of them does not block while the
 * parent waits on the other. The parent must close its copies of the child's ends before it reads,
 * or it would not see the streams end.
 */
#include "cdf_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace fs = std::filesystem;

namespace cdftest {

namespace {

constexpr int kSetupFailed = 127;

// One end for the child, one for us.
struct Channel {
    int ours = -1;
    int theirs = -1;
};

bool OpenChannel(bool terminal, Channel &channel) {
    int ends[2];
    if (terminal) {
        // No echo, no translation of line ends: the program's bytes as written.
        termios mode{};
        cfmakeraw(&mode);
        if (openpty(&ends[0], &ends[1], nullptr, &mode, nullptr) != 0) {
            return false;
        }
    } else if (pipe(ends) != 0) {
        return false;
    }
    channel.ours = ends[0];
    channel.theirs = ends[1];
    // Close-on-exec keeps our end out of the program that the child starts.
    fcntl(channel.ours, F_SETFD, FD_CLOEXEC);
    return true;
}

// Reads what is there; false at the end of the stream.
bool Drain(int fd, std::string &into) {
    char buffer[65536];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    // A pseudo-terminal whose other side is closed reads EIO.
    return got < 0 && errno == EINTR;
}

} // namespace

std::string CdfPath() { return CDF_PATH; }

RunResult RunProgram(const std::string &program,
                     const std::vector<std::string> &args, const fs::path &cwd,
                     const ProgramOptions &options) {
    Channel out;
    Channel err;
    if (!OpenChannel(options.stdout_terminal, out) ||
        !OpenChannel(options.stderr_terminal, err)) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> copies = args;
        std::string name = program;
        // argv points into name and copies, so neither may change before execvp.
        std::vector<char *> argv{name.data()};
        for (std::string &arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out.theirs, 1) < 0 ||
            dup2(err.theirs, 2) < 0 || chdir(cwd.c_str()) != 0) {
            _exit(kSetupFailed);
        }
        // This comes after chdir, so the folder is entered with the rights of the test's own user.
        if (options.user && !BecomeUser(*options.user)) {
            _exit(kSetupFailed);
        }
        for (const std::string &setting : options.environment) {
            putenv(const_cast<char *>(setting.c_str()));
        }
        // A pending alarm outlives execvp: a program that runs past the timeout and leaves SIGALRM
        // (14) at its default is ended by it and reported as 142.
        alarm(options.timeout_seconds);
        execvp(argv[0], argv.data());
        _exit(kSetupFailed);
    }
    close(out.theirs);
    close(err.theirs);
    RunResult run;
    auto start = std::chrono::steady_clock::now();
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        auto held = std::chrono::steady_clock::now() - start <
                    std::chrono::milliseconds(options.hold_stdout_ms);
        std::vector<pollfd> fds;
        if (err_open) {
            fds.push_back({err.ours, POLLIN, 0});
        }
        if (out_open && !held) {
            fds.push_back({out.ours, POLLIN, 0});
        }
        if (fds.empty()) {
            usleep(10000);
            continue;
        }
        // While standard output is held the wait is short, so the end of the hold is noticed
        // within about 10 ms.
        if (poll(fds.data(), fds.size(), held ? 10 : 1000) <= 0) {
            continue;
        }
        for (const pollfd &fd : fds) {
            if (fd.revents == 0) {
                continue;
            }
            bool is_err = fd.fd == err.ours;
            bool open_now = Drain(fd.fd, is_err ? run.err : run.out);
            (is_err ? err_open : out_open) = open_now;
        }
    }
    close(out.ours);
    close(err.ours);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; an end by SIGTERM (15) gives 143.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

RunResult RunCdf(const fs::path &cwd, const std::vector<std::string> &args,
                 const ProgramOptions &options) {
    return RunProgram(CdfPath(), args, cwd, options);
}

} // namespace cdftest

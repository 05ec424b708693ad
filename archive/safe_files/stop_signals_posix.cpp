// The stop signals (kStopSignals: SIGINT, SIGTERM, SIGHUP) and our hidden
// items, on POSIX systems: the signals are held back while a hidden name is
// made and while it is renamed, and in between they remove it, and the
// private folders, before they end the process as they would have. SIGKILL
// cannot be guarded against; what it leaves is for the next run's clean-up
// (leftovers_posix.cpp).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "safe_files_internal.h"

namespace cdf_platform_io {

namespace {

constexpr std::size_t kStopSignalCount = std::size(kStopSignals);

// The hidden temporary file that the signal handler removes, and the
// actions that the guard replaced.
char g_pending_temp[kTemporaryPathSize];
std::atomic<bool> g_pending{false};
struct sigaction g_saved[kStopSignalCount];
bool g_handled[kStopSignalCount]; // our handler took over this signal

// Threads that extract at once may each hold a hidden file: the actions
// are replaced by the first guard and put back by the last, under a lock,
// and the handler removes the latest file. (The threads of `cdf extract`
// keep these signals blocked while they run, so the handler does not run
// then.)
std::mutex g_guard_mutex;
unsigned g_guards = 0; // items guarded now

// The text of SetStopNotice, and whether it holds a guard.
std::atomic<const char *> g_notice{nullptr};

extern "C" void RemovePendingTemp(int signal_number) {
    if (const char *notice = g_notice.load()) {
        ssize_t written = write(STDERR_FILENO, notice, std::strlen(notice));
        (void)written; // nothing more can be done in a handler
    }
    if (g_pending.load()) {
        unlink(g_pending_temp);
    }
    safe_files::RemovePrivateFolders();
    // Then end as the signal would have: its default action, once more.
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// AddGuard with g_guard_mutex held.
void AddGuardLocked() {
    for (std::size_t i = 0; g_guards == 0 && i < kStopSignalCount; ++i) {
        g_handled[i] = false;
        if (sigaction(kStopSignals[i], nullptr, &g_saved[i]) != 0 ||
            g_saved[i].sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = RemovePendingTemp;
        sigemptyset(&action.sa_mask);
        g_handled[i] = sigaction(kStopSignals[i], &action, nullptr) == 0;
    }
    ++g_guards;
}

// DropGuard with g_guard_mutex held.
void DropGuardLocked() {
    if (g_guards > 0 && --g_guards == 0) {
        for (std::size_t i = 0; i < kStopSignalCount; ++i) {
            if (g_handled[i]) {
                sigaction(kStopSignals[i], &g_saved[i], nullptr);
                g_handled[i] = false;
            }
        }
        g_pending.store(false);
    }
}

} // namespace

namespace safe_files {

void AddGuard() {
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    AddGuardLocked();
}

void DropGuard() {
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    DropGuardLocked();
}

void GuardHiddenFile(const char *path) {
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    std::snprintf(g_pending_temp, sizeof g_pending_temp, "%s", path);
    g_pending.store(true);
    AddGuardLocked();
}

void DropHiddenFileGuard(const char *path) {
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    if (std::strcmp(g_pending_temp, path) == 0) {
        g_pending.store(false); // the handler is not to remove this name now
    }
    DropGuardLocked();
}

} // namespace safe_files

// How deep this thread is in BlockStopSignals calls, and the mask that the
// outermost one saved.
thread_local unsigned t_held_depth = 0;
thread_local sigset_t t_held_saved;

void BlockStopSignals(sigset_t &saved) {
    if (t_held_depth++ > 0) {
        saved = t_held_saved;
        return;
    }
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal_number : kStopSignals) {
        sigaddset(&stop, signal_number);
    }
    sigprocmask(SIG_BLOCK, &stop, &saved);
    t_held_saved = saved;
}

void RestoreSignals(const sigset_t &saved) {
    if (--t_held_depth > 0) {
        return;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void SetStopNotice(const char *text) {
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    // Set, the notice holds one guard, so that the handler stays while it
    // is set.
    const char *before = g_notice.exchange(text);
    if (before == nullptr && text != nullptr) {
        AddGuardLocked();
    } else if (before != nullptr && text == nullptr) {
        DropGuardLocked();
    }
}

bool IsStopHandler(void (*handler)(int)) { return handler == RemovePendingTemp; }

} // namespace cdf_platform_io

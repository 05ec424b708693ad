#include "extract_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "cdf_process.h"
#include "local_file_systems.h"

namespace cdf_pool {

namespace {

struct Pool {
    std::size_t count;
    std::size_t window; // at most kPoolWindow
    const ExtractItem *extract;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> ready{0}; // items prepared so far
    std::atomic<bool> stop{false};
    // Slot item % kPoolWindow: the outcome, written by one thread, then
    // published by setting `done` to item + 1.
    ItemOutcome outcomes[kPoolWindow];
    std::atomic<std::size_t> done[kPoolWindow];
    std::mutex mutex;
    std::condition_variable finished; // an item is done, or a thread ended
    std::condition_variable prepared; // `ready` grew, or the work stops
    // The reporting thread sleeps on `finished` until the items from
    // `awaited` through `until` are done: woken once for a run of items
    // rather than for each (a wake-up costs two system calls, more than a
    // small file's read).
    std::atomic<bool> waiting{false};
    std::size_t awaited = 0;
    std::size_t until = 0;
    unsigned sleepers = 0; // threads asleep on `prepared`
    unsigned running = 0;
};

// Waits until `item` is prepared; false when the work stops first.
bool AwaitPrepared(Pool &pool, std::size_t item) {
    if (item < pool.ready.load(std::memory_order_acquire)) {
        return !pool.stop.load();
    }
    std::unique_lock<std::mutex> lock(pool.mutex);
    ++pool.sleepers;
    pool.prepared.wait(lock, [&pool, item] {
        return item < pool.ready.load(std::memory_order_acquire) || pool.stop.load();
    });
    --pool.sleepers;
    return !pool.stop.load();
}

// Whether the items that the reporting thread waits for are done; with the
// lock held.
bool RunDone(const Pool &pool) {
    for (std::size_t item = pool.awaited; item <= pool.until; ++item) {
        if (pool.done[item % pool.window].load() != item + 1) {
            return false;
        }
    }
    return true;
}

void Work(Pool &pool, std::FILE *archive) {
    for (;;) {
        std::size_t item = pool.next.fetch_add(1);
        if (item >= pool.count || !AwaitPrepared(pool, item)) {
            break;
        }
        std::size_t slot = item % pool.window;
        pool.outcomes[slot] = (*pool.extract)(archive, item);
        // Stored and then `waiting` read in one order with the reporting
        // thread's, which sets `waiting` and then reads `done`: one of the
        // two sees the other.
        pool.done[slot].store(item + 1);
        if (pool.waiting.load()) {
            std::lock_guard<std::mutex> lock(pool.mutex);
            if (pool.waiting.load() && RunDone(pool)) {
                pool.finished.notify_one();
            }
        }
    }
    if (archive != nullptr) {
        std::fclose(archive);
    }
    std::lock_guard<std::mutex> lock(pool.mutex);
    --pool.running;
    pool.finished.notify_one();
}

// Free slots are handed to the threads a quarter of the window at once:
// the threads that wait for work (when this thread is slower than they
// are) are then woken once for so many items, not for each.

// Hands the items from `ready` up to `end` to the threads, once `prepare`
// has readied each.
void Publish(Pool &pool, const PrepareItem &prepare, std::size_t end) {
    for (std::size_t item = pool.ready.load(std::memory_order_relaxed); item < end; ++item) {
        prepare(item);
    }
    pool.ready.store(end, std::memory_order_release);
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.sleepers > 0) {
        pool.prepared.notify_all();
    }
}

// Stops the work: no thread takes another item.
void StopPool(Pool &pool) {
    pool.stop.store(true);
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.prepared.notify_all();
}

// The stop signals that would end the process as it stands (their default
// action, or the clean-up of hidden files that then ends it): those are
// held back. One that the program ignores or handles
// keeps its own way.
sigset_t StopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal_number : cdf_platform_io::kStopSignals) {
        struct sigaction action {};
        if (sigaction(signal_number, nullptr, &action) == 0 &&
            (action.sa_handler == SIG_DFL ||
             cdf_platform_io::IsStopHandler(action.sa_handler))) {
            sigaddset(&stop, signal_number);
        }
    }
    return stop;
}

// True once a stop signal waits to be delivered to the process.
bool StopRequested(const sigset_t &stop) {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    for (int signal_number : cdf_platform_io::kStopSignals) {
        if (sigismember(&stop, signal_number) && sigismember(&pending, signal_number)) {
            return true;
        }
    }
    return false;
}

// A stream of its own on the archive's file: a new open file description,
// whose position no other stream moves.
std::FILE *ReopenArchive(std::FILE *archive) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fileno(archive));
    std::FILE *stream = OpenArchive(path);
    if (stream == nullptr) {
        return nullptr;
    }
    struct stat a;
    struct stat b;
    if (fstat(fileno(archive), &a) != 0 || fstat(fileno(stream), &b) != 0 ||
        a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}

// Waits until `item` is done or no thread is left to do it, waking now and
// then to look for a stop signal; whether it is done.
bool AwaitItem(Pool &pool, std::size_t item, const sigset_t &stop) {
    std::atomic<std::size_t> &done_at = pool.done[item % pool.window];
    if (done_at.load(std::memory_order_acquire) == item + 1) {
        return true;
    }
    std::unique_lock<std::mutex> lock(pool.mutex);
    // Items up to 32 on, of those that may be under way.
    pool.awaited = item;
    pool.until = std::min({item + 31, pool.count - 1,
                           pool.ready.load(std::memory_order_acquire) - 1});
    pool.waiting.store(true);
    bool done = false;
    for (;;) {
        done = done_at.load() == item + 1;
        if (done || pool.running == 0) {
            break;
        }
        if (StopRequested(stop)) {
            pool.stop.store(true);
            pool.prepared.notify_all(); // the lock is held
        }
        pool.finished.wait_for(lock, std::chrono::milliseconds(50));
    }
    pool.waiting.store(false);
    return done;
}

} // namespace

bool NamesAreDistinctFilesIn(const char *directory) {
    struct statfs info;
    if (statfs(directory, &info) != 0) {
        return false;
    }
    if (!cdf_platform_io::IsPlainLocalFileSystem(static_cast<long>(info.f_type))) {
        return false;
    }
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool folding = ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ? errno != ENOTTY && errno != EINVAL
                                                            : (flags & FS_CASEFOLD_FL) != 0;
    close(fd);
    return !folding;
}

unsigned DefaultPoolThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 4u, 8u);
}

bool ExtractInPool(std::FILE *archive, unsigned jobs, std::size_t count,
                   const PrepareItem &prepare, const ExtractItem &extract,
                   const ReportItem &report, std::size_t window) {
    window = std::min(window, kPoolWindow);
    std::vector<std::FILE *> streams;
    for (unsigned k = 0; k < jobs; ++k) {
        std::FILE *stream = archive != nullptr ? ReopenArchive(archive) : nullptr;
        if (archive != nullptr && stream == nullptr) {
            for (std::FILE *opened : streams) {
                std::fclose(opened);
            }
            return false;
        }
        streams.push_back(stream);
    }
    auto pool = std::make_unique<Pool>();
    pool->count = count;
    pool->window = window;
    pool->extract = &extract;
    for (std::atomic<std::size_t> &done : pool->done) {
        done.store(0, std::memory_order_relaxed);
    }
    std::size_t first = std::min(count, window);
    for (std::size_t item = 0; item < first; ++item) {
        prepare(item);
    }
    pool->ready.store(first, std::memory_order_release);
    // The threads start with the stop signals blocked, as this one is while
    // they run: a signal then waits until every file under way is whole.
    sigset_t stop = StopSignals();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &stop, &saved);
    std::vector<std::thread> threads;
    for (std::FILE *stream : streams) {
        {
            std::lock_guard<std::mutex> lock(pool->mutex);
            ++pool->running;
        }
        try {
            threads.emplace_back(Work, std::ref(*pool), stream);
        } catch (const std::system_error &) {
            if (stream != nullptr) {
                std::fclose(stream);
            }
            std::lock_guard<std::mutex> lock(pool->mutex);
            --pool->running;
        }
    }
    bool started = !threads.empty();
    for (std::size_t item = 0; started && item < count; ++item) {
        if (item % 64 == 0 && StopRequested(stop)) {
            StopPool(*pool); // then only what is done is reported
        }
        if (!AwaitItem(*pool, item, stop)) {
            break; // stopped before this item was made
        }
        if (!report(item, pool->outcomes[item % window])) {
            break;
        }
        // The slot of `item` is free again, for the item a window on; the
        // free slots are handed on a batch at a time.
        std::size_t end = std::min(count, item + 1 + window);
        std::size_t ready = pool->ready.load(std::memory_order_relaxed);
        if (end > ready && (end - ready >= (window + 3) / 4 || end == count) &&
            !pool->stop.load()) {
            Publish(*pool, prepare, end);
        }
    }
    StopPool(*pool);
    for (std::thread &thread : threads) {
        thread.join();
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return started;
}

} // namespace cdf_pool

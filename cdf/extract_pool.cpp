#include "extract_pool.h"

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
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform_io.h"

namespace cdfcli {

namespace {

struct Pool {
    std::size_t count;
    const ExtractItem *extract;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::vector<ItemOutcome> outcomes; // each written by one thread,
    std::unique_ptr<std::atomic<bool>[]> done; // then published here
    std::mutex mutex;
    std::condition_variable finished; // an item is done, or a thread ended
    bool waiting = false; // the reporting thread sleeps on `finished`
    unsigned running = 0;
};

void Work(Pool &pool, std::FILE *archive) {
    for (;;) {
        std::size_t item = pool.next.fetch_add(1);
        if (item >= pool.count || pool.stop.load()) {
            break;
        }
        pool.outcomes[item] = (*pool.extract)(archive, item);
        pool.done[item].store(true, std::memory_order_release);
        // A notification costs a system call; it is sent only to a waiter.
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.waiting) {
            pool.finished.notify_one();
        }
    }
    std::fclose(archive);
    std::lock_guard<std::mutex> lock(pool.mutex);
    --pool.running;
    pool.finished.notify_one();
}

// The stop signals that would end the process as it stands (their default
// action, or the clean-up of hidden files that then ends it): those are
// held back. One that the program ignores or handles
// keeps its own way.
sigset_t StopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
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
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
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
    if (pool.done[item].load(std::memory_order_acquire)) {
        return true;
    }
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.waiting = true;
    bool done = false;
    for (;;) {
        done = pool.done[item].load(std::memory_order_acquire);
        if (done || pool.running == 0) {
            break;
        }
        if (StopRequested(stop)) {
            pool.stop.store(true);
        }
        pool.finished.wait_for(lock, std::chrono::milliseconds(50));
    }
    pool.waiting = false;
    return done;
}

} // namespace

bool NamesAreDistinctFilesIn(const char *directory) {
    struct statfs info;
    if (statfs(directory, &info) != 0) {
        return false;
    }
    switch (info.f_type) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
        break;
    default:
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

bool ExtractInPool(std::FILE *archive, unsigned jobs, std::size_t count,
                   const ExtractItem &extract, const ReportItem &report) {
    std::vector<std::FILE *> streams;
    for (unsigned k = 0; k < jobs; ++k) {
        std::FILE *stream = ReopenArchive(archive);
        if (stream == nullptr) {
            for (std::FILE *opened : streams) {
                std::fclose(opened);
            }
            return false;
        }
        streams.push_back(stream);
    }
    Pool pool;
    pool.count = count;
    pool.extract = &extract;
    pool.outcomes.resize(count);
    pool.done = std::make_unique<std::atomic<bool>[]>(count);
    for (std::size_t i = 0; i < count; ++i) {
        pool.done[i].store(false, std::memory_order_relaxed);
    }
    // The threads start with the stop signals blocked, as this one is while
    // they run: a signal then waits until every file under way is whole.
    sigset_t stop = StopSignals();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &stop, &saved);
    std::vector<std::thread> threads;
    for (std::FILE *stream : streams) {
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            ++pool.running;
        }
        try {
            threads.emplace_back(Work, std::ref(pool), stream);
        } catch (const std::system_error &) {
            std::fclose(stream);
            std::lock_guard<std::mutex> lock(pool.mutex);
            --pool.running;
        }
    }
    bool started = !threads.empty();
    for (std::size_t item = 0; started && item < count; ++item) {
        if (item % 64 == 0 && StopRequested(stop)) {
            pool.stop.store(true); // then only what is done is reported
        }
        if (!AwaitItem(pool, item, stop)) {
            break; // stopped before this item was made
        }
        if (!report(item, pool.outcomes[item])) {
            pool.stop.store(true);
            break;
        }
    }
    pool.stop.store(true);
    for (std::thread &thread : threads) {
        thread.join();
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return started;
}

} // namespace cdfcli

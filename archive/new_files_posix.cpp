// The library's new files on POSIX systems (new_files.h): new archives that
// take their name in one rename (by way of safe_files.h's unnamed and
// hidden files), copies in the kernel, and the flock of a change. The
// input files are input_files_posix.cpp's.
#include "new_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cdf_files {

namespace {

// With write-behind, the disk is given the data in steps of this size.
constexpr std::uint64_t kWriteBehindStep = 64 << 20;

// Copies of at least this much (a step) send their steps to the disk on a
// thread of their own, beside the copy, and there drop the pages of the
// replaced archive once they are copied. The kernel frees a replaced
// archive's cached pages at its last close otherwise, after the rename, on
// the change's own time: on ext4 a tenth of a second for 1 GiB. (A rename
// in an archive of 64 MiB on ext4 took 0.93 of the time it takes without
// the thread, one of 16 MiB the same time.)
constexpr std::uint64_t kWriteBehindThread = kWriteBehindStep;

// One step copied: `count` bytes of the new file from `to`, and of the
// source from `from` (-1: its pages are kept).
struct Step {
    off_t to = 0;
    off_t from = -1;
    off_t count = 0;
};

// Starts the writes of a step's pages to the disk, waiting for none of
// them: a write that fails later is kept in the file for the fsync at the
// end to report. (A wait, SYNC_FILE_RANGE_WAIT_BEFORE or _AFTER, would
// report such a failure once, to whoever waits, and the fsync of the same
// open file after it would then succeed.) 0, or the errno of a failure; a
// system without the call sends nothing ahead.
int SendStep(int out, const Step &step) {
    int result;
    do {
        result = sync_file_range(out, step.to, step.count, SYNC_FILE_RANGE_WRITE);
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno == ENOSYS ? 0 : errno;
}

// The write-behind of one copy: each step copied is sent to the disk here,
// or on a thread of its own. There the replaced archive's pages of a step
// are dropped too, once sent: only what is copied (the new file's pages
// stay), and only advice to the page cache, which never drops a page that
// is yet to be written. A failure of a step, on either thread, fails the
// copy.
class WriteBehind {
public:
    WriteBehind(int in, int out) : in_(in), out_(out) {}
    WriteBehind(const WriteBehind &) = delete;
    WriteBehind &operator=(const WriteBehind &) = delete;
    ~WriteBehind() { (void)Finish(); }

    // Runs the steps on a thread, which `drop`s the copied pages of the
    // source; where no thread can be had, they are sent here.
    void Start(bool drop) {
        drop_ = drop;
        // Signals are this thread's to take, as before.
        sigset_t all, saved;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved);
        try {
            thread_ = std::thread(&WriteBehind::Run, this);
        } catch (const std::system_error &) {
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }

    // Sends `step` or hands it to the thread. False, with errno set, once a
    // step has failed.
    bool Hand(const Step &step) {
        if (!thread_.joinable()) {
            int error = error_.load() != 0 ? error_.load() : SendStep(out_, step);
            error_.store(error);
            return Failed();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // A copy that shares blocks (XFS, btrfs) runs far ahead of the
        // thread, with nothing to send: while kSteps wait, a step that
        // follows the last one joins it, so that the copy never waits.
        Step &last = steps_[(first_ + waiting_ + kSteps - 1) % kSteps];
        if (waiting_ == kSteps && last.to + last.count == step.to &&
            (last.from < 0 ? step.from < 0 : last.from + last.count == step.from)) {
            last.count += step.count;
            return Failed();
        }
        taken_.wait(lock, [this] { return waiting_ < kSteps; });
        steps_[(first_ + waiting_++) % kSteps] = step;
        lock.unlock();
        handed_.notify_one();
        return Failed();
    }

    // Waits for the thread to send every step handed to it. False, with
    // errno set, when one failed.
    bool Finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_ = true;
            }
            handed_.notify_one();
            thread_.join();
        }
        return Failed();
    }

private:
    // How many steps may wait for the thread: the copy runs at most this
    // far ahead of the writes.
    static constexpr unsigned kSteps = 4;

    bool Failed() const {
        int error = error_.load();
        if (error != 0) {
            errno = error;
        }
        return error == 0;
    }

    void Run() {
        for (;;) {
            Step step;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                handed_.wait(lock, [this] { return finished_ || waiting_ > 0; });
                if (waiting_ == 0) {
                    return;
                }
                step = steps_[first_];
                first_ = (first_ + 1) % kSteps;
                --waiting_;
            }
            taken_.notify_one();
            if (error_.load() != 0) {
                continue; // the copy fails: nothing more to send
            }
            int error = SendStep(out_, step);
            if (error != 0) {
                error_.store(error);
            } else if (drop_ && step.from >= 0) {
                (void)posix_fadvise(in_, step.from, step.count, POSIX_FADV_DONTNEED);
            }
        }
    }

    int in_, out_;
    bool drop_ = false;
    std::atomic<int> error_{0};
    std::mutex mutex_;
    std::condition_variable handed_; // a step waits, or the copy is finished
    std::condition_variable taken_;  // the thread took a step
    Step steps_[kSteps];
    unsigned first_ = 0, waiting_ = 0;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace

bool WriteAll(int fd, const void *data, std::size_t n) {
    return cdf_platform_io::WriteAll(fd, data, n);
}

namespace {

// What became of a copy in the kernel.
enum class KernelCopy { kDone, kUnsupported, kFailed };

// Copies `count` bytes of `in` (from `*at`, or its position) to `out`'s
// position, lowering `size` by what it copied; with `behind` each step is
// handed to it, and a failure of the write-behind fails the copy.
KernelCopy CopyRange(int in, std::uint64_t *at, int out, std::uint64_t count,
                     std::uint64_t &size, WriteBehind *behind) {
    while (count > 0) {
        loff_t *offset = reinterpret_cast<loff_t *>(at);
        std::uint64_t most = behind != nullptr ? kWriteBehindStep : (1u << 30);
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, most));
        Step step;
        if (behind != nullptr) {
            step.to = lseek(out, 0, SEEK_CUR);
            step.from = at != nullptr ? static_cast<off_t>(*at) : -1;
        }
        ssize_t moved = copy_file_range(in, offset, out, nullptr, chunk, 0);
        if (moved > 0 && behind != nullptr) {
            // Only the pages just copied: the whole file's would be looked
            // through again at each step.
            step.count = moved;
            if (!behind->Hand(step)) {
                return KernelCopy::kFailed;
            }
        }
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP)) {
            return KernelCopy::kUnsupported;
        }
        if (moved <= 0) {
            return KernelCopy::kFailed;
        }
        count -= static_cast<std::uint64_t>(moved);
        size -= static_cast<std::uint64_t>(moved);
    }
    return KernelCopy::kDone;
}

// The file systems that share blocks (XFS, btrfs) do so for a range that
// begins and ends on a block boundary of both files; pages of 4 KiB are
// such blocks on both.
constexpr std::uint64_t kShareBlock = 4096;

// A copy in the kernel moves at most this much a round, through a pipe of
// 16 pages, and each round is written to the new file as one write. A
// round that begins on this boundary fills large pages of the page cache
// (ext4, XFS) whole; one that begins anywhere else, as the data after a
// directory of 34-byte records does, is cut into small pages for the whole
// copy: on ext4 the copy of a rename in an archive of 1 GiB took half as
// long again. The steps of CopyRange are whole rounds, so the boundary
// holds after the head.
constexpr std::uint64_t kCopyRound = 64 * 1024;

// The range is copied in three parts: a head up to a round boundary of the
// new file, the middle, and where the data lies at the same place within a
// block in both files (a rename, or the entries before the first change in
// size) a tail that ends the middle on a block boundary, so that the middle
// shares the old archive's blocks where the file system can: a rename in
// an archive of 1 GiB then writes little more than its directory.
KernelCopy CopyParts(int in, std::uint64_t *at, int out, std::uint64_t &size,
                     WriteBehind *behind) {
    off_t position = size >= 2 * kCopyRound ? lseek(out, 0, SEEK_CUR) : -1;
    std::uint64_t parts[3] = {size, 0, 0};
    if (position >= 0) {
        std::uint64_t from = static_cast<std::uint64_t>(position);
        std::uint64_t head = (kCopyRound - from % kCopyRound) % kCopyRound;
        // (kCopyRound is a multiple of kShareBlock: the head keeps the
        // places within a block equal.)
        std::uint64_t tail =
            at != nullptr && *at % kShareBlock == from % kShareBlock ? (*at + size) % kShareBlock
                                                                     : 0;
        parts[0] = head;
        parts[1] = size - head - tail;
        parts[2] = tail;
    }
    for (std::uint64_t count : parts) {
        KernelCopy copied = CopyRange(in, at, out, count, size, behind);
        if (copied != KernelCopy::kDone) {
            return copied; // where unsupported, the rest goes through the buffer
        }
    }
    return KernelCopy::kDone;
}

} // namespace

bool CopyInKernel(int in, std::uint64_t *at, int out, std::uint64_t &size,
                  bool write_behind, bool replaced_source, bool &output_failed) {
    WriteBehind behind(in, out);
    if (write_behind && size >= kWriteBehindThread) {
        behind.Start(replaced_source && at != nullptr);
    }
    KernelCopy copied = CopyParts(in, at, out, size, write_behind ? &behind : nullptr);
    int error = errno;
    // Whatever became of the copy, the steps handed on are sent (or
    // failed) before it ends.
    output_failed = !behind.Finish();
    if (output_failed) {
        return false;
    }
    errno = error;
    return copied != KernelCopy::kFailed;
}

std::string ReplacedFile(const std::string &path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path;
    }
    // A link whose target does not exist yet names that target too, as
    // a program that opens it to write makes it: followed link by link.
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path resolved = path;
    for (int links = 0; links < 40 && fs::is_symlink(resolved, error); ++links) {
        fs::path to = fs::read_symlink(resolved, error);
        if (error) {
            return path;
        }
        resolved = to.is_absolute() ? to : resolved.parent_path() / to;
    }
    fs::path canonical = fs::weakly_canonical(resolved, error);
    return error ? path : canonical.string();
}

bool CreateBeside(const std::string &target, bool may_be_unnamed, NewFile &file) {
    std::filesystem::path path(target);
    file.folder = path.parent_path().string();
    file.name = path.filename().string();
    file.fd = may_be_unnamed ? cdf_platform_io::CreateUnnamedFile(file.folder.c_str()) : -1;
    file.unnamed = file.fd >= 0;
    if (!file.unnamed && cdf_platform_io::CreateHiddenTemporary(
                             file.folder.c_str(), file.name.c_str(), file.temp)) {
        file.fd = file.temp.fd;
    }
    return file.fd >= 0;
}

bool KeepModeOf(NewFile &file, const FileFacts &old) {
    return cdf_platform_io::KeepPermissions(file.fd, static_cast<mode_t>(old.mode) & 0777);
}

bool KeepOwnerAndModeOf(NewFile &file, const FileFacts &old) {
    if (fchown(file.fd, old.owner, old.group) != 0) {
        (void)!fchown(file.fd, static_cast<uid_t>(-1), old.group);
    }
    return KeepModeOf(file, old);
}

bool MayReplace(const std::string &path, const FileFacts &old) {
    // Root may write any file, so the bits themselves count too: a file
    // that nobody may write is one its owner protected.
    return (old.mode & 0222) != 0 && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

LockOutcome LockArchive(const std::string &target, bool wait, ChangeLock &lock) {
    for (;;) {
        lock.fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock.fd < 0) {
            return LockOutcome::kFailed;
        }
        int result;
        do {
            result = flock(lock.fd, LOCK_EX | (wait ? 0 : LOCK_NB));
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            int error = errno;
            UnlockArchive(lock);
            errno = error;
            if (error == EWOULDBLOCK) {
                return LockOutcome::kBusy;
            }
            return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS ||
                           error == EINVAL
                       ? LockOutcome::kUnsupported
                       : LockOutcome::kFailed;
        }
        // A change that held the lock before has put its archive under the
        // name: the file locked here is then no longer the archive.
        FileFacts named = FactsAt(Folder{}, target);
        if (named.error == 0 && named.id == FactsOf(lock.fd).id) {
            return LockOutcome::kHeld;
        }
        UnlockArchive(lock);
        if (named.error != 0) {
            errno = named.error;
            return LockOutcome::kFailed;
        }
    }
}

void UnlockArchive(ChangeLock &lock) {
    if (lock.fd >= 0) {
        close(lock.fd);
        lock.fd = -1;
    }
}

bool SyncNewFile(NewFile &file) { return fsync(file.fd) == 0; }

// A hidden file is renamed; an unnamed one is linked to a free name, or
// over an existing file through a hidden name that lives for two calls.
bool NameNewFile(NewFile &file, const std::string &target, bool replace) {
    if (!file.unnamed) {
        if (close(file.fd) != 0) {
            int error = errno;
            file.fd = -1;
            cdf_platform_io::ReleaseHiddenTemporary(file.temp, true);
            errno = error;
            return false;
        }
        file.fd = -1;
        return cdf_platform_io::NameHiddenTemporary(file.temp, target.c_str(), replace);
    }
    bool named = cdf_platform_io::LinkUnnamed(file.fd, target.c_str()) ||
                 (replace && errno == EEXIST &&
                  cdf_platform_io::ReplaceWithUnnamed(file.fd, file.folder.c_str(),
                                                      file.name.c_str(), false));
    int error = errno;
    if (close(file.fd) != 0 && named) {
        file.fd = -1;
        return false; // named, but its last bytes may not have been written
    }
    file.fd = -1;
    errno = error;
    return named;
}

void AbandonNewFile(NewFile &file) {
    if (file.fd >= 0) {
        close(file.fd);
        file.fd = -1;
    }
    if (!file.unnamed) {
        cdf_platform_io::ReleaseHiddenTemporary(file.temp, true);
    }
}

} // namespace cdf_files

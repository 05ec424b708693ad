// Store-ahead of the kernel's cache of a mount (see store_ahead.h). Only a
// window ahead of the last read that reached this process is stored, so a
// reader that stops early costs at most one window; a reader that catches
// up with the window asks for the next page, which moves it on.
#include "mount/store_ahead.h"

#include <algorithm>
#include <system_error>

namespace cdfcli::mount {
namespace {

// A read that ends kStreamAfter or more into an entry is taken for one that
// goes on to the end; the kernel's cache is then filled ahead of it, by
// kStoreThreads threads in pieces of kStorePiece, over a window four times
// what was read, from kFirstWindow up to kStoreWindow. Measured on a 1 GiB
// entry (bench/README.md): 4 threads store it in 0.22 s, 2 in 0.33 s, 1 in
// 0.49 s, 8 in 0.27 s; 256 KiB pieces beat 128 KiB and 512 KiB (1 MiB ones
// do not fit libfuse's pipe and are copied); a window of at most 128 MiB
// read 1 GiB in 0.26 s, 64 MiB in 0.30 s, 32 MiB in 0.31 s, against 0.24 s
// with no bound; starting at 4 MiB and growing costs nothing measurable and
// bounds what a reader that stops early makes the mount store.
constexpr std::uint64_t kStreamAfter = 256 * 1024;
constexpr std::uint64_t kFirstWindow = 4 << 20;
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kStoreWindow = 128 << 20;
constexpr std::uint64_t kStorePiece = 256 * 1024;
constexpr unsigned kStoreThreads = 4;
// Small entries, read in one request, are stored ahead this many at a time
// when read in directory order.
constexpr std::uint64_t kSmallEntry = 128 * 1024;
constexpr std::size_t kSmallAhead = 64;

} // namespace

StoreAhead::StoreAhead(MountedArchive &mounted) : mounted_(mounted) {
    // Fewer threads, or none, where no more can be made.
    try {
        for (unsigned i = 0; i < kStoreThreads; ++i) {
            threads_.emplace_back([this] { Work(); });
        }
    } catch (const std::system_error &) {
    }
}

StoreAhead::~StoreAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) {
        thread.join();
    }
}

void StoreAhead::Served(std::size_t k, std::uint64_t start, std::uint64_t end) {
    if (start == 0 && mounted_.table.entries[k].size <= kSmallEntry) {
        FirstRead(k);
    } else {
        Read(k, end);
    }
}

// A read of a large entry that ended at `end`: the window after it is
// stored, unless it was already.
void StoreAhead::Read(std::size_t k, std::uint64_t end) {
    const ShownEntry &entry = mounted_.table.entries[k];
    if (end < kStreamAfter || end >= entry.size) {
        return;
    }
    // The window grows with what was read, as the kernel's own
    // read-ahead does: a reader that stops early costs little.
    std::uint64_t window = std::clamp<std::uint64_t>(4 * end, kFirstWindow, kStoreWindow);
    std::uint64_t target = std::min<std::uint64_t>(entry.size, end + window);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint64_t &stored = stored_until_[k];
        // Far behind what was stored, the kernel no longer holds it
        // (pages evicted, or dropped after a change): a read from
        // there on is stored ahead afresh.
        if (end + kStoreWindow < stored) {
            stored = end;
        }
        // Past what was stored, the reader asked for what it missed:
        // go on from there.
        std::uint64_t from = std::max(stored, end);
        if (target <= from || target - from < kStorePiece / 2) {
            return;
        }
        // One page half a window back from the end is left out: the
        // reader's request for it tells that the reader is there, and
        // moves the window on while the half after it is still stored.
        std::uint64_t hole = (target - window / 2) & ~(kPage - 1);
        if (target == entry.size || hole < from) {
            hole = target;
        }
        Schedule(k, from, hole);
        Schedule(k, std::min(hole + kPage, target), target);
        stored = target;
    }
    wake_.notify_all();
}

// The first read of shown entry `k`, a small one. When that entry follows
// the one read before it in directory order (or one stored ahead), the
// reader is taken to go through the folder in that order (as cp -r, tar,
// find and a shell's sorted `*` over a sorted archive do), and the entries
// after it are stored ahead.
void StoreAhead::FirstRead(std::size_t k) {
    const std::vector<ShownEntry> &entries = mounted_.table.entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool in_order = k == last_first_read_ + 1 ||
                        (k >= run_start_ && k <= run_end_);
        last_first_read_ = k;
        if (!in_order) {
            return;
        }
        std::size_t from = std::max(k + 1, run_end_ > k ? run_end_ : 0);
        std::size_t to = from;
        for (; to < entries.size() && to < k + 1 + kSmallAhead; ++to) {
            const ShownEntry &next = entries[to];
            if (next.size > 0 && next.size <= kSmallEntry) {
                jobs_.push_back({to, 0, next.size});
            }
        }
        if (to == from) {
            return;
        }
        if (from > run_end_ || run_end_ == 0) {
            run_start_ = from;
        }
        run_end_ = to;
    }
    wake_.notify_all();
}

// Queues [from, to) of shown entry `k` in pieces; the lock is held.
void StoreAhead::Schedule(std::size_t k, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t at = from; at < to; at += kStorePiece) {
        jobs_.push_back({k, at, std::min(to, at + kStorePiece)});
    }
}

void StoreAhead::Work() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            job = jobs_.front();
            jobs_.pop_front();
        }
        Store(job);
    }
}

void StoreAhead::Store(const Job &job) {
    const ShownEntry &entry = mounted_.table.entries[job.k];
    // Entries whose data passes the end of the archive are read
    // directly, one request at a time (see MountOpen, fuse_operations.cpp).
    if (!DataInArchive(entry, mounted_) || !ArchiveUnchanged(mounted_)) {
        return;
    }
    fuse_ino_t node = kFirstEntryNode + job.k;
    fuse_bufvec vec = ArchiveBytes(mounted_, entry.offset + job.from,
                                   static_cast<std::size_t>(job.to - job.from));
    fuse_lowlevel_notify_store(mounted_.session, node,
                               static_cast<off_t>(job.from), &vec,
                               FUSE_BUF_SPLICE_MOVE);
    // The bytes were read after the check above; if the archive
    // changed meanwhile they may be the new ones, which must not stay.
    DropIfChanged(mounted_, node);
}

} // namespace cdfcli::mount

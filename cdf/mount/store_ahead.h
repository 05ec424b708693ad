// Store-ahead: fills the kernel's cache of the entries a reader goes through
// ahead of the reader, from threads of its own.
#ifndef CDF_MOUNT_STORE_AHEAD_H
#define CDF_MOUNT_STORE_AHEAD_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mount/mounted_archive.h"

namespace cdfcli::mount {

// When the kernel reads a file of the mount into its cache, it does so in
// the reader's own time: it allocates each 4 KiB page, sends the request
// and waits, and only then does the reader copy the bytes out; for 1 GiB
// that is about three times what reading 4 KiB pages that are already
// cached costs. Stored ahead (fuse_lowlevel_notify_store), the pages are
// made and filled on these threads while the reader copies out the ones
// before, and the reader finds them in the cache. Two kinds of reader are
// recognised: one that goes on to the end of a large entry, and one that
// goes through small entries in directory order.
class StoreAhead {
public:
    // Starts the threads, as many as can be made; `mounted` outlives this.
    explicit StoreAhead(MountedArchive &mounted);
    // Stops the threads; pieces not stored yet are left.
    ~StoreAhead();
    StoreAhead(const StoreAhead &) = delete;
    StoreAhead &operator=(const StoreAhead &) = delete;

    // False when no thread could be made: reads are then served as they
    // come, as without store-ahead.
    bool Running() const { return !threads_.empty(); }

    // A read of shown entry `k` from `start` to `end` was answered from the
    // archive.
    void Served(std::size_t k, std::uint64_t start, std::uint64_t end);

private:
    struct Job {
        std::size_t k;
        std::uint64_t from, to; // in the entry
    };

    void Read(std::size_t k, std::uint64_t end);
    void FirstRead(std::size_t k);
    void Schedule(std::size_t k, std::uint64_t from, std::uint64_t to);
    void Work();
    void Store(const Job &job);

    MountedArchive &mounted_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::unordered_map<std::size_t, std::uint64_t> stored_until_;
    // Small entries: the last one whose first read came here, and the run
    // [run_start_, run_end_) stored ahead.
    std::size_t last_first_read_ = SIZE_MAX;
    std::size_t run_start_ = 0, run_end_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace cdfcli::mount

#endif

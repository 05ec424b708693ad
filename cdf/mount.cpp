// cdf mount: serves an archive as a read-only folder through FUSE.
//
// The folder is flat and holds one file for each entry whose name
// extraction would accept; of names equal ignoring ASCII case, only the
// entry that a lookup by name finds (the lowest index) is shown. The table
// of shown entries is made once, when the archive is mounted; their data is
// never copied, every read goes to the archive with pread, so any number of
// readers are served at once by the threads of the FUSE loop.
//
// It speaks libfuse's low-level protocol: the kernel's node numbers are the
// table's indexes (no paths are built and no table of nodes is kept), and
// the kernel keeps names, attributes and data as long as it likes, since
// nothing changes while mounted; a change of the archive file is caught by
// every read and by a watch on the file, which then drops what the kernel
// holds.
#define FUSE_USE_VERSION 312

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <CLI/CLI.hpp>

#include "cdf_archive.h"
#include "commands.h"
#include "common.h"

namespace cdfcli {
namespace {

// Names and attributes never change while mounted, so the kernel may keep
// them as long as it likes; an hour bounds what it holds. (A change of the
// archive makes reads fail, and the watch drops what the kernel holds.)
constexpr double kCacheSeconds = 3600.0;
// Inode numbers shown (st_ino): 1 is the folder, entry i of the directory
// is i + 2.
constexpr ino_t kFirstEntryInode = 2;
// The kernel's node numbers: 1 (FUSE_ROOT_ID) is the folder, shown entry k
// is k + 2.
constexpr fuse_ino_t kFirstEntryNode = 2;
// readdir offsets: 1 and 2 follow "." and "..", shown entry i is i + 3.
constexpr off_t kFirstEntryOffset = 3;
// An open file's handle: 0, or this bit when the file was opened for
// direct reads. (The requests of later reads do not say how the file was
// opened.)
constexpr std::uint64_t kDirectBit = 1;
// The largest read the kernel asks for; see MountInit.
constexpr unsigned kMaxReadRequest = 512 * 1024;
// Store-ahead (see StoreAhead): a read that ends kStreamAfter or more into
// an entry is taken for one that goes on to the end; the kernel's cache is
// then filled ahead of it, by kStoreThreads threads in pieces of
// kStorePiece, over a window four times what was read, from kFirstWindow
// up to kStoreWindow. Measured on a 1 GiB entry (bench/README.md): 4
// threads store it in 0.22 s, 2 in 0.33 s, 1 in 0.49 s, 8 in 0.27 s; 256 KiB
// pieces beat 128 KiB and 512 KiB (1 MiB ones do not fit libfuse's pipe and
// are copied); a window of at most 128 MiB read 1 GiB in 0.26 s, 64 MiB in
// 0.30 s, 32 MiB in 0.31 s, against 0.24 s with no bound; starting at 4 MiB
// and growing costs nothing measurable and bounds what a reader that stops
// early makes the mount store.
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
// The most names for which every listing carries attributes; see
// MountInit.
constexpr std::size_t kListAllAttributesUpTo = 16384;
// How often the watch looks at the archive when no event came: changes
// that inotify does not report (writes through a shared mapping, a
// network file system) are caught within this time.
constexpr int kWatchPollMilliseconds = 1000;

struct ShownEntry {
    char name[kCdfNameSize + 1];
    std::uint32_t index; // in the archive's directory
    std::uint32_t offset;
    std::uint32_t size;
};

class StoreAhead;

struct MountedArchive {
    std::FILE *stream = nullptr;
    int fd = -1;
    struct stat info {}; // the archive file when it was mounted
    std::vector<ShownEntry> entries; // in directory order
    std::unordered_map<std::string_view, std::size_t> by_name;
    unsigned max_read = 0; // from -o max_read=, 0 when not given
    // Every shown entry's data lies in the archive: files need no open
    // request (see MountOpen).
    bool no_open = false;
    fuse_session *session = nullptr;
    StoreAhead *ahead = nullptr; // while the loop runs
};

MountedArchive &Mounted(fuse_req_t request) {
    return *static_cast<MountedArchive *>(fuse_req_userdata(request));
}

// Hash and equality of names ignoring ASCII case: equality is the reader's
// own NamesEqualNoCase, so the clash rule is the one lookups use.
struct FoldedHash {
    std::size_t operator()(const char *name) const {
        return static_cast<std::size_t>(CdfFoldedNameHash(name));
    }
};
struct FoldedEqual {
    bool operator()(const char *a, const char *b) const {
        return NamesEqualNoCase(a, b);
    }
};

void CollectEntry(const CdfEntry &entry, void *context) {
    auto *all = static_cast<std::vector<ShownEntry> *>(context);
    ShownEntry shown{};
    std::memcpy(shown.name, entry.name, sizeof shown.name);
    shown.index = static_cast<std::uint32_t>(all->size());
    shown.offset = entry.offset;
    shown.size = entry.size;
    all->push_back(shown);
}

bool DataInArchive(const ShownEntry &entry, const MountedArchive &mounted) {
    return std::uint64_t{entry.offset} + entry.size <=
           static_cast<std::uint64_t>(mounted.info.st_size);
}

// Reads the directory and keeps the entries the folder shows.
void BuildTable(MountedArchive &mounted) {
    std::vector<ShownEntry> all;
    ScanDirectory(mounted.stream, CollectEntry, &all);
    std::unordered_set<const char *, FoldedHash, FoldedEqual> seen;
    seen.reserve(all.size());
    for (const ShownEntry &entry : all) {
        // A later entry whose name equals an earlier one ignoring case is
        // never found by name; it stays out, as it would in an extraction
        // by name. Names that extraction refuses stay out as well.
        if (IsPlainFileName(entry.name) && seen.insert(entry.name).second) {
            mounted.entries.push_back(entry);
        }
    }
    mounted.by_name.reserve(mounted.entries.size());
    mounted.no_open = true;
    for (std::size_t i = 0; i < mounted.entries.size(); ++i) {
        mounted.by_name.emplace(mounted.entries[i].name, i);
        mounted.no_open = mounted.no_open &&
                          DataInArchive(mounted.entries[i], mounted);
    }
}

// True while the archive file is the one that was mounted, as it was: the
// same file (device and inode), size, modification time and change time.
// The change time catches a rewrite in place that put the size and the
// modification time back (`touch -r`); it also moves when the archive's
// permissions change or its name is removed, and the mount stops serving
// then too, since the attributes it shows were those of the archive.
bool ArchiveUnchanged(const MountedArchive &mounted) {
    struct stat now;
    const struct stat &then = mounted.info;
    return fstat(mounted.fd, &now) == 0 && now.st_dev == then.st_dev &&
           now.st_ino == then.st_ino && now.st_size == then.st_size &&
           now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// Once the archive has changed, tells the kernel to drop what it holds of
// node `node`: bytes read from the archive just before the change was seen
// may already be the new ones.
void DropIfChanged(const MountedArchive &mounted, fuse_ino_t node) {
    if (!ArchiveUnchanged(mounted)) {
        fuse_lowlevel_notify_inval_inode(mounted.session, node, 0, 0);
    }
}

// Owner, group, times and read permission come from the archive file.
void FillCommon(const MountedArchive &mounted, struct stat &st) {
    st.st_uid = mounted.info.st_uid;
    st.st_gid = mounted.info.st_gid;
    st.st_atim = mounted.info.st_atim;
    st.st_mtim = mounted.info.st_mtim;
    st.st_ctim = mounted.info.st_ctim;
    st.st_blksize = 4096;
}

void FillFolder(const MountedArchive &mounted, struct stat &st) {
    st = {};
    FillCommon(mounted, st);
    mode_t read = mounted.info.st_mode & 0444;
    // Whoever may read the archive may list the folder and enter it.
    st.st_mode = S_IFDIR | read | (read >> 2);
    st.st_nlink = 2;
    st.st_ino = 1;
}

void FillFile(const MountedArchive &mounted, const ShownEntry &entry,
              struct stat &st) {
    st = {};
    FillCommon(mounted, st);
    st.st_mode = S_IFREG | (mounted.info.st_mode & 0444);
    st.st_nlink = 1;
    st.st_ino = kFirstEntryInode + entry.index;
    st.st_size = entry.size;
    st.st_blocks = (static_cast<blkcnt_t>(entry.size) + 511) / 512;
}

// The shown entry a node number stands for, or null (the folder, or a
// number the kernel should never send).
const ShownEntry *EntryOfNode(const MountedArchive &mounted, fuse_ino_t node) {
    if (node < kFirstEntryNode || node - kFirstEntryNode >= mounted.entries.size()) {
        return nullptr;
    }
    return &mounted.entries[node - kFirstEntryNode];
}

fuse_ino_t NodeOf(const MountedArchive &mounted, const ShownEntry &entry) {
    return kFirstEntryNode +
           static_cast<fuse_ino_t>(&entry - mounted.entries.data());
}

fuse_entry_param EntryParam(const MountedArchive &mounted,
                            const ShownEntry &entry) {
    fuse_entry_param param{};
    param.ino = NodeOf(mounted, entry);
    FillFile(mounted, entry, param.attr);
    param.attr_timeout = kCacheSeconds;
    param.entry_timeout = kCacheSeconds;
    return param;
}

void MountInit(void *userdata, fuse_conn_info *conn) {
    MountedArchive &mounted = *static_cast<MountedArchive *>(userdata);
    // A kernel without no-open support would fail every open answered
    // with ENOSYS. (Init comes before any other request.)
    if ((conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) == 0) {
        mounted.no_open = false;
    }
    // Data goes from the archive into the kernel's reply without a copy
    // through this process, where the kernel can.
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    // The kernel sizes its read requests from max_write (in pages). A reply
    // is spliced through a pipe that libfuse can grow to 1 MiB at most (the
    // default pipe-max-size, for a process without CAP_SYS_RESOURCE); a
    // 1 MiB read with its header does not fit, and libfuse then copies the
    // data through memory instead, which halves the speed. That happens as
    // soon as the mount's read-ahead window is 1 MiB or more; smaller
    // requests keep every reply spliced. Writes are refused anyway.
    conn->max_write = kMaxReadRequest;
    // In a folder of few names, every reply of a listing carries the
    // attributes of its names, not only the first one: a program that lists
    // the folder and then opens its files (a shell's `*`) sends no lookup
    // for each (about 25 us each, against 3.5 us a name for the kernel to
    // take the attributes). In a larger folder the kernel's own choice is
    // kept, so that a listing alone stays as fast as a plain folder's.
    if (mounted.entries.size() <= kListAllAttributesUpTo) {
        conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
    }
    // libfuse ends the session unless this agrees with the mount option.
    if (mounted.max_read != 0) {
        conn->max_read = mounted.max_read;
    }
}

void MountLookup(fuse_req_t request, fuse_ino_t parent, const char *name) {
    const MountedArchive &mounted = Mounted(request);
    auto found = parent == FUSE_ROOT_ID
                     ? mounted.by_name.find(std::string_view(name))
                     : mounted.by_name.end();
    if (found == mounted.by_name.end()) {
        // Node 0: the kernel keeps the name's absence as long as a name.
        fuse_entry_param absent{};
        absent.entry_timeout = kCacheSeconds;
        fuse_reply_entry(request, &absent);
        return;
    }
    fuse_entry_param param = EntryParam(mounted, mounted.entries[found->second]);
    fuse_reply_entry(request, &param);
}

void MountGetattr(fuse_req_t request, fuse_ino_t node, fuse_file_info *) {
    const MountedArchive &mounted = Mounted(request);
    struct stat st;
    if (node == FUSE_ROOT_ID) {
        FillFolder(mounted, st);
    } else if (const ShownEntry *entry = EntryOfNode(mounted, node)) {
        FillFile(mounted, *entry, st);
    } else {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_reply_attr(request, &st, kCacheSeconds);
}

// One reply of a listing, with or without attributes (readdirplus): the
// names from `offset` on that fit in `size` bytes. Each name carries the
// offset of the next one, so a listing too long for one reply goes on
// where the last reply ended.
void ReplyListing(fuse_req_t request, fuse_ino_t node, std::size_t size,
                  off_t offset, bool plus) {
    if (node != FUSE_ROOT_ID) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    const MountedArchive &mounted = Mounted(request);
    std::vector<char> reply(size);
    std::size_t used = 0;
    // Adds one name; false when it does not fit.
    auto add = [&](const char *name, const fuse_entry_param &param, off_t next) {
        char *at = reply.data() + used;
        std::size_t room = size - used;
        std::size_t need =
            plus ? fuse_add_direntry_plus(request, at, room, name, &param, next)
                 : fuse_add_direntry(request, at, room, name, &param.attr, next);
        if (need > room) {
            return false;
        }
        used += need;
        return true;
    };
    fuse_entry_param folder{};
    FillFolder(mounted, folder.attr);
    // "." and ".." take no node of their own: the kernel ignores theirs.
    bool full = (offset < 1 && !add(".", folder, 1)) ||
                (offset < 2 && !add("..", folder, 2));
    std::size_t first =
        offset < kFirstEntryOffset
            ? 0
            : static_cast<std::size_t>(offset - kFirstEntryOffset + 1);
    fuse_entry_param param{};
    for (std::size_t i = first; !full && i < mounted.entries.size(); ++i) {
        const ShownEntry &entry = mounted.entries[i];
        if (plus) {
            param = EntryParam(mounted, entry);
        } else {
            // A plain listing takes only the inode number and the type.
            param.attr.st_ino = kFirstEntryInode + entry.index;
            param.attr.st_mode = S_IFREG;
        }
        full = !add(entry.name, param, kFirstEntryOffset + static_cast<off_t>(i));
    }
    fuse_reply_buf(request, reply.data(), used);
}

void MountReaddir(fuse_req_t request, fuse_ino_t node, std::size_t size,
                  off_t offset, fuse_file_info *) {
    ReplyListing(request, node, size, offset, false);
}

void MountReaddirPlus(fuse_req_t request, fuse_ino_t node, std::size_t size,
                      off_t offset, fuse_file_info *) {
    ReplyListing(request, node, size, offset, true);
}

void MountOpen(fuse_req_t request, fuse_ino_t node, fuse_file_info *file) {
    const MountedArchive &mounted = Mounted(request);
    const ShownEntry *entry = EntryOfNode(mounted, node);
    if (entry == nullptr) {
        fuse_reply_err(request, node == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    if ((file->flags & O_ACCMODE) != O_RDONLY ||
        (file->flags & (O_TRUNC | O_APPEND)) != 0) {
        fuse_reply_err(request, EROFS);
        return;
    }
    if (mounted.no_open) {
        // Every entry's data is in the archive, so no file needs a setting
        // of its own: ENOSYS tells the kernel to send no open (and no
        // release) from now on, and to keep each file's cached data. That
        // saves two requests for every open and close, 34 us each time.
        fuse_reply_err(request, ENOSYS);
        return;
    }
    file->fh = 0;
    if (DataInArchive(*entry, mounted) && ArchiveUnchanged(mounted)) {
        // The bytes cannot change without the archive changing, so what the
        // kernel cached at an earlier open stays good.
        file->keep_cache = 1;
    } else {
        // Reads of what the archive does not hold go through to ReadIntoBuffer
        // one by one, so that a reader gets the bytes that exist and then an
        // error. The page cache would take a short read for the end of the
        // file and report a clean end instead.
        file->direct_io = 1;
        file->fh = kDirectBit;
    }
    fuse_reply_open(request, file);
}

// Reads into `buffer` from `entry`; the byte count or a negative error
// number. `direct`: the file was opened for direct reads.
int ReadIntoBuffer(const MountedArchive &mounted, const ShownEntry &entry,
                   bool direct, char *buffer, std::size_t size, off_t offset) {
    if (static_cast<std::uint64_t>(offset) >= entry.size) {
        return 0;
    }
    if (!ArchiveUnchanged(mounted)) {
        return -EIO;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
        size, entry.size - static_cast<std::uint64_t>(offset)));
    std::uint64_t from = std::uint64_t{entry.offset} +
                         static_cast<std::uint64_t>(offset);
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = pread(mounted.fd, buffer + got, want - got,
                          static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got == want) {
        return static_cast<int>(got);
    }
    // The archive ends inside the entry. Through direct reads the bytes that
    // exist are handed over, and the next read, starting where they end,
    // fails. Through the page cache a short read would pass for the end of
    // the file, so the whole read fails.
    if (got > 0 && direct) {
        return static_cast<int>(got);
    }
    return -EIO;
}

// A vector of one empty buffer of `size` bytes: what FUSE_BUFVEC_INIT makes,
// written out, since the macro is a compound literal that C++ lacks.
fuse_bufvec OneBuffer(std::size_t size) {
    fuse_bufvec vec{};
    vec.count = 1;
    vec.buf[0].size = size;
    vec.buf[0].fd = -1;
    return vec;
}

// Fills the kernel's cache of an entry that is read from start to end
// ahead of its reader, from threads of its own. When the kernel reads a
// file of the mount into its cache, it does so in the reader's own time:
// it allocates each 4 KiB page, sends the request and waits, and only then
// does the reader copy the bytes out; for 1 GiB that is about three times
// what reading 4 KiB pages that are already cached costs. Stored ahead
// (fuse_lowlevel_notify_store), the pages are made and filled on these
// threads while the reader copies out the ones before, and the reader
// finds them in the cache. Only a window ahead of the last read that
// reached this process is stored, so a reader that stops early costs at
// most one window; a reader that catches up with the window asks for the
// next page, which moves it on.
class StoreAhead {
public:
    explicit StoreAhead(MountedArchive &mounted) : mounted_(mounted) {
        // Fewer threads, or none, where no more can be made: reads are then
        // served as they come, as without store-ahead.
        try {
            for (unsigned i = 0; i < kStoreThreads; ++i) {
                threads_.emplace_back([this] { Work(); });
            }
        } catch (const std::system_error &) {
        }
    }
    bool Running() const { return !threads_.empty(); }
    ~StoreAhead() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &thread : threads_) {
            thread.join();
        }
    }
    StoreAhead(const StoreAhead &) = delete;
    StoreAhead &operator=(const StoreAhead &) = delete;

    // A read of shown entry `k` that ended at `end` was answered.
    void Read(std::size_t k, std::uint64_t end) {
        const ShownEntry &entry = mounted_.entries[k];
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

    // The first read of shown entry `k`, a small one, was answered. When
    // that entry follows the one read before it in directory order (or one
    // stored ahead), the reader is taken to go through the folder in that
    // order (as cp -r, tar, find and a shell's sorted `*` over a sorted
    // archive do), and the entries after it are stored ahead.
    void FirstRead(std::size_t k) {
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
            for (; to < mounted_.entries.size() && to < k + 1 + kSmallAhead; ++to) {
                const ShownEntry &next = mounted_.entries[to];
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

private:
    struct Job {
        std::size_t k;
        std::uint64_t from, to; // in the entry
    };

    // Queues [from, to) of shown entry `k` in pieces; the lock is held.
    void Schedule(std::size_t k, std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t at = from; at < to; at += kStorePiece) {
            jobs_.push_back({k, at, std::min(to, at + kStorePiece)});
        }
    }

    void Work() {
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

    void Store(const Job &job) {
        const ShownEntry &entry = mounted_.entries[job.k];
        // Entries whose data passes the end of the archive are read
        // directly, one request at a time (see MountOpen).
        if (!DataInArchive(entry, mounted_) || !ArchiveUnchanged(mounted_)) {
            return;
        }
        fuse_ino_t node = kFirstEntryNode + job.k;
        fuse_bufvec vec = OneBuffer(static_cast<std::size_t>(job.to - job.from));
        vec.buf[0].flags =
            static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        vec.buf[0].fd = mounted_.fd;
        vec.buf[0].pos = static_cast<off_t>(entry.offset + job.from);
        fuse_lowlevel_notify_store(mounted_.session, node,
                                   static_cast<off_t>(job.from), &vec,
                                   FUSE_BUF_SPLICE_MOVE);
        // The bytes were read after the check above; if the archive
        // changed meanwhile they may be the new ones, which must not stay.
        DropIfChanged(mounted_, node);
    }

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

// Reads of data that the archive holds are handed to libfuse as a range of
// the archive's descriptor, which it splices into the reply: the bytes never
// pass through this process (twice as fast as a copy through a buffer).
// Everything else goes through ReadIntoBuffer.
void MountRead(fuse_req_t request, fuse_ino_t node, std::size_t size,
               off_t offset, fuse_file_info *file) {
    const MountedArchive &mounted = Mounted(request);
    const ShownEntry *entry = EntryOfNode(mounted, node);
    if (entry == nullptr || offset < 0) {
        fuse_reply_err(request, node == FUSE_ROOT_ID ? EISDIR : EINVAL);
        return;
    }
    bool direct = (file->fh & kDirectBit) != 0;
    std::uint64_t start = static_cast<std::uint64_t>(offset);
    if (!direct && start < entry->size && DataInArchive(*entry, mounted) &&
        ArchiveUnchanged(mounted)) {
        fuse_bufvec vec = OneBuffer(static_cast<std::size_t>(
            std::min<std::uint64_t>(size, entry->size - start)));
        vec.buf[0].flags =
            static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        vec.buf[0].fd = mounted.fd;
        vec.buf[0].pos = static_cast<off_t>(entry->offset + start);
        fuse_reply_data(request, &vec, FUSE_BUF_SPLICE_MOVE);
        DropIfChanged(mounted, node);
        if (mounted.ahead != nullptr) {
            std::size_t k = node - kFirstEntryNode;
            if (start == 0 && entry->size <= kSmallEntry) {
                mounted.ahead->FirstRead(k);
            } else {
                mounted.ahead->Read(k, start + vec.buf[0].size);
            }
        }
        return;
    }
    std::vector<char> buffer(std::max<std::size_t>(size, 1));
    int got = ReadIntoBuffer(mounted, *entry, direct, buffer.data(), size, offset);
    if (got < 0) {
        fuse_reply_err(request, -got);
    } else {
        fuse_reply_buf(request, buffer.data(), static_cast<std::size_t>(got));
    }
}

void MountStatfs(fuse_req_t request, fuse_ino_t) {
    const MountedArchive &mounted = Mounted(request);
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_blocks =
        static_cast<fsblkcnt_t>((mounted.info.st_size + 4095) / 4096);
    st.f_files = mounted.entries.size() + 1;
    st.f_namemax = kCdfNameSize;
    st.f_flag = ST_RDONLY | ST_NOSUID | ST_NODEV;
    fuse_reply_statfs(request, &st);
}

fuse_lowlevel_ops MountOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = MountInit;
    ops.lookup = MountLookup;
    ops.getattr = MountGetattr;
    ops.readdir = MountReaddir;
    ops.readdirplus = MountReaddirPlus;
    ops.open = MountOpen;
    ops.read = MountRead;
    ops.statfs = MountStatfs;
    return ops;
}

// Watches the archive file while mounted. Once it has changed, the kernel
// is told to drop the data it holds of every entry, so that reads of files
// it had cached come here and fail like all others. (Without open requests
// nothing else would reach this process for a cached file.)
class ArchiveWatch {
public:
    explicit ArchiveWatch(MountedArchive &mounted) : mounted_(mounted) {
        if (pipe2(stop_, O_CLOEXEC) != 0) {
            stop_[0] = stop_[1] = -1;
            return;
        }
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error &) {
            // No thread can be made: reads still check the archive, but a
            // file the kernel holds whole is served from its cache.
        }
    }
    ~ArchiveWatch() {
        if (thread_.joinable()) {
            char byte = 0;
            while (write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        for (int fd : stop_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    ArchiveWatch(const ArchiveWatch &) = delete;
    ArchiveWatch &operator=(const ArchiveWatch &) = delete;

private:
    void Run() {
        int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (events >= 0) {
            // The open file itself, whatever its name is now.
            std::string self = "/proc/self/fd/" + std::to_string(mounted_.fd);
            inotify_add_watch(events, self.c_str(),
                              IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                  IN_DELETE_SELF | IN_MOVE_SELF);
        }
        pollfd waits[2] = {{stop_[0], POLLIN, 0}, {events, POLLIN, 0}};
        for (;;) {
            int ready = poll(waits, events >= 0 ? 2 : 1, kWatchPollMilliseconds);
            if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
                break;
            }
            if (ready > 0 && (waits[1].revents & POLLIN) != 0) {
                char drain[4096];
                while (read(events, drain, sizeof drain) > 0) {
                }
            }
            if (!ArchiveUnchanged(mounted_)) {
                DropCachedData();
                break;
            }
        }
        if (events >= 0) {
            close(events);
        }
    }

    void DropCachedData() {
        for (std::size_t k = 0; k < mounted_.entries.size(); ++k) {
            // ENOENT for the nodes the kernel does not hold: nothing to drop.
            fuse_lowlevel_notify_inval_inode(mounted_.session,
                                             kFirstEntryNode + k, 0, 0);
        }
    }

    MountedArchive &mounted_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// A value for a -o option, with the option parser's separators escaped.
std::string OptionValue(const std::string &text) {
    std::string value;
    for (char c : text) {
        if (c == ',' || c == '\\') {
            value += '\\';
        }
        value += c;
    }
    return value;
}

// Other users may reach a FUSE folder only with allow_other, which a user
// other than root may ask for only where /etc/fuse.conf allows it.
bool MayAllowOthers() {
    if (geteuid() == 0) {
        return true;
    }
    std::ifstream conf("/etc/fuse.conf");
    std::string line;
    while (std::getline(conf, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos &&
            line.compare(start, 16, "user_allow_other") == 0) {
            return true;
        }
    }
    return false;
}

// Reports why the archive cannot be mounted; the status of that run.
int Fail(const std::string &subject, const std::string &what) {
    Complain(subject, what);
    return kStatusUsage;
}

// The -o options a read-only mount of an archive accepts. ro and
// default_permissions are always in effect; allow_other lets other users
// in, who then get what the archive's own mode bits give them; the rest
// only restrict. Everything else (rw, suid, dev, allow_root, fsname,
// subtype, libfuse's tuning options, ...) is refused: the mount's own
// settings are not for the command line.
constexpr const char *kAcceptedOptions[] = {
    "ro", "allow_other", "default_permissions", "noatime", "nodev", "noexec",
    "nosuid",
};
constexpr std::string_view kMaxRead = "max_read=";
constexpr unsigned long kMaxReadLimit = 1UL << 30;

enum class OptionRefusal {
    kNone,
    kNotAccepted,        // not in the list above
    kBadMaxRead,         // max_read= without a number of bytes in range
    kAllowOtherNotAllowed, // allow_other for a user fuse.conf does not let
};

const char *RefusalMessage(OptionRefusal refusal) {
    switch (refusal) {
    case OptionRefusal::kNone:
        return "";
    case OptionRefusal::kNotAccepted:
        return "not accepted; a read-only mount takes ro, allow_other, "
               "default_permissions, max_read=BYTES, noatime, nodev, noexec "
               "and nosuid";
    case OptionRefusal::kBadMaxRead:
        return "max_read takes a number of bytes from 1 to 1073741824";
    case OptionRefusal::kAllowOtherNotAllowed:
        return "only root may let other users in, or a user where "
               "/etc/fuse.conf holds user_allow_other";
    }
    return "";
}

// Checks one option; sets `max_read` from max_read=BYTES.
OptionRefusal CheckOption(const std::string &option, unsigned &max_read) {
    for (const char *accepted : kAcceptedOptions) {
        if (option == accepted) {
            return option == "allow_other" && !MayAllowOthers()
                       ? OptionRefusal::kAllowOtherNotAllowed
                       : OptionRefusal::kNone;
        }
    }
    if (option.compare(0, kMaxRead.size(), kMaxRead) != 0) {
        return OptionRefusal::kNotAccepted;
    }
    std::string digits = option.substr(kMaxRead.size());
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return OptionRefusal::kBadMaxRead;
    }
    unsigned long bytes = std::stoul(digits);
    if (bytes == 0 || bytes > kMaxReadLimit) {
        return OptionRefusal::kBadMaxRead;
    }
    max_read = static_cast<unsigned>(bytes);
    return OptionRefusal::kNone;
}

// Splits the -o arguments at commas and checks each option; appends the
// accepted ones to `mount_options`, and sets `max_read` where one is given.
// kStatusOk, or kStatusUsage after a message.
int AddUserOptions(const std::vector<std::string> &arguments,
                   std::string &mount_options, unsigned &max_read) {
    for (const std::string &argument : arguments) {
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = argument.find(',', start);
            std::string option = argument.substr(
                start, comma == std::string::npos ? std::string::npos
                                                  : comma - start);
            OptionRefusal refusal = CheckOption(option, max_read);
            if (refusal != OptionRefusal::kNone) {
                return Fail("-o " + option, RefusalMessage(refusal));
            }
            mount_options += "," + option;
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    return kStatusOk;
}

// True when `path` is the root of a mount: something is mounted there
// already.
bool IsMountRoot(const char *path) {
    struct statx stx;
    if (statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &stx) == 0 &&
        (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    // Kernels before 5.8: a mount root lies on another device than its
    // parent, or is its own parent.
    struct stat self, parent;
    std::string up = std::string(path) + "/..";
    return stat(path, &self) == 0 && stat(up.c_str(), &parent) == 0 &&
           (self.st_dev != parent.st_dev || self.st_ino == parent.st_ino);
}

// True when the mount at `path` is a FUSE file system whose process has
// ended. The kernel answers stat of its root from its cache for as long as
// the attributes were given for, but statfs always asks the file system's
// process, and a connection without one answers ENOTCONN.
bool IsDeadFuseMount(const char *path) {
    struct statfs info;
    return statfs(path, &info) != 0 && errno == ENOTCONN;
}

int DeadMountFailure(const std::string &point) {
    return Fail(point, "a file system that has stopped is still mounted "
                       "there; unmount it with fusermount3 -u");
}

struct MountOptions {
    std::string archive;
    std::string mount_point;
    bool foreground = false;
    std::vector<std::string> fuse_options; // the -o arguments

};

int RunMount(const MountOptions &options) {
    const char *archive_path = options.archive.c_str();
    const char *point = options.mount_point.c_str();
    std::string user_options;
    unsigned max_read = 0;
    if (AddUserOptions(options.fuse_options, user_options, max_read) != 0) {
        return kStatusUsage;
    }

    auto mounted = std::make_unique<MountedArchive>();
    mounted->max_read = max_read;
    mounted->stream = OpenArchiveOrComplain(options.archive);
    if (mounted->stream == nullptr) {
        return kStatusUsage;
    }
    struct FileCloser {
        void operator()(std::FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> stream_owner(mounted->stream);
    mounted->fd = fileno(mounted->stream);
    if (fstat(mounted->fd, &mounted->info) != 0 ||
        !S_ISREG(mounted->info.st_mode)) {
        return Fail(options.archive, "cannot open: not a regular file");
    }

    struct stat point_info;
    if (stat(point, &point_info) != 0) {
        int error = errno;
        if (error == ENOTCONN) {
            return DeadMountFailure(options.mount_point);
        }
        return Fail(options.mount_point,
                    std::string("cannot use as mount point: ") +
                        std::strerror(error));
    }
    if (!S_ISDIR(point_info.st_mode)) {
        return Fail(options.mount_point,
                    "cannot use as mount point: not a directory");
    }
    if (IsMountRoot(point)) {
        if (IsDeadFuseMount(point)) {
            return DeadMountFailure(options.mount_point);
        }
        return Fail(options.mount_point,
                    "cannot use as mount point: something is mounted there "
                    "already");
    }
    char resolved[PATH_MAX];
    if (realpath(point, resolved) == nullptr) {
        return Fail(options.mount_point,
                    std::string("cannot use as mount point: ") +
                        std::strerror(errno));
    }
    int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        return Fail("cannot use FUSE",
                    std::string("/dev/fuse: ") + std::strerror(errno));
    }
    close(device);

    BuildTable(*mounted);

    char absolute_archive[PATH_MAX];
    std::string fsname = realpath(archive_path, absolute_archive) != nullptr
                             ? absolute_archive
                             : options.archive;
    // Only the user who mounts may enter the folder unless -o allow_other
    // asks for more (then the archive's mode bits decide).
    std::string mount_options =
        "ro,default_permissions,subtype=cdf,fsname=" + OptionValue(fsname) +
        user_options;
    std::string program = "cdf";
    std::string dash_o = "-o";
    char *argv[] = {program.data(), dash_o.data(), mount_options.data(),
                    nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_lowlevel_ops ops = MountOperations();
    fuse_session *session =
        fuse_session_new(&args, &ops, sizeof ops, mounted.get());
    // fuse_session_new may have added arguments of its own, in memory it
    // allocated.
    fuse_opt_free_args(&args);
    if (session == nullptr) {
        return Fail(options.mount_point, "cannot set up the FUSE session");
    }
    mounted->session = session;
    if (fuse_session_mount(session, resolved) != 0) {
        fuse_session_destroy(session);
        return Fail(options.mount_point, "cannot mount there");
    }
    // Everything that can fail has been reported; the mount is in place
    // when a command without -f returns.
    int status = kStatusOk;
    if (fuse_daemonize(options.foreground ? 1 : 0) != 0 ||
        fuse_set_signal_handlers(session) != 0) {
        status = kStatusProblems;
    } else {
        // Started after fuse_daemonize, whose fork keeps no threads.
        ArchiveWatch watch(*mounted);
        StoreAhead ahead(*mounted);
        mounted->ahead = ahead.Running() ? &ahead : nullptr;
        fuse_loop_config *loop = fuse_loop_cfg_create();
        // 0 after an unmount, the signal's number after SIGINT, SIGTERM or
        // SIGHUP (both a clean end), or a negative error number.
        if (fuse_session_loop_mt(session, loop) < 0) {
            status = kStatusProblems;
        }
        fuse_loop_cfg_destroy(loop);
        mounted->ahead = nullptr;
        fuse_remove_signal_handlers(session);
    }
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return status;
}

} // namespace

void AddMountCommand(CLI::App &app) {
    auto options = std::make_shared<MountOptions>();
    CLI::App *command = app.add_subcommand(
        "mount", "Serve ARCHIVE as a read-only folder at MOUNTPOINT (FUSE).");
    command->footer(
        "Runs in the background until unmounted: fusermount3 -u MOUNTPOINT.\n"
        "With -f it stays in the foreground; Ctrl+C unmounts.\n"
        "Only you may enter the folder; with -o allow_other every user may,\n"
        "as far as the archive's own permissions let them read it.");
    Operands operands(command);
    operands.Required("ARCHIVE", options->archive, "the archive to serve")
        .Required("MOUNTPOINT", options->mount_point, "an existing folder to mount it on");
    command->add_flag("-f,--foreground", options->foreground,
                      "stay in the foreground until unmounted");
    command->add_option("-o", options->fuse_options,
                        "mount options, comma-separated: ro, allow_other, "
                        "default_permissions, max_read=BYTES, noatime, "
                        "nodev, noexec, nosuid")
        ->take_all()
        ->allow_extra_args(false);
    command->callback([options, operands] {
        operands.Take();
        EndWith(RunMount(*options));
    });
}

} // namespace cdfcli

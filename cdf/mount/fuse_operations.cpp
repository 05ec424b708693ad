// The FUSE operations of a mount: a flat, read-only folder of the name
// table's entries. The kernel's node numbers are the table's indexes (no
// paths are built and no table of nodes is kept), and the kernel keeps
// names, attributes and data as long as it likes, since nothing changes
// while mounted; a change of the archive file is caught by every read and
// by the archive watcher, which then drops what the kernel holds. Data is
// never copied: every read goes to the archive, so any number of readers
// are served at once by the threads of the FUSE loop.
#include "mount/fuse_operations.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "mount/store_ahead.h"

namespace cdfcli::mount {
namespace {

// Names and attributes never change while mounted, so the kernel may keep
// them as long as it likes; an hour bounds what it holds. (A change of the
// archive makes reads fail, and the watch drops what the kernel holds.)
constexpr double kCacheSeconds = 3600.0;
// Inode numbers shown (st_ino): 1 is the folder, entry i of the directory
// is i + 2.
constexpr ino_t kFirstEntryInode = 2;
// readdir offsets: 1 and 2 follow "." and "..", shown entry i is i + 3.
constexpr off_t kFirstEntryOffset = 3;
// An open file's handle: 0, or this bit when the file was opened for
// direct reads. (The requests of later reads do not say how the file was
// opened.)
constexpr std::uint64_t kDirectBit = 1;
// The largest read the kernel asks for; see MountInit.
constexpr unsigned kMaxReadRequest = 512 * 1024;
// The most names for which every listing carries attributes; see
// MountInit.
constexpr std::size_t kListAllAttributesUpTo = 16384;

MountedArchive &Mounted(fuse_req_t request) {
    return *static_cast<MountedArchive *>(fuse_req_userdata(request));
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
    if (mounted.table.entries.size() <= kListAllAttributesUpTo) {
        conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
    }
    // libfuse ends the session unless this agrees with the mount option.
    if (mounted.max_read != 0) {
        conn->max_read = mounted.max_read;
    }
}

void MountLookup(fuse_req_t request, fuse_ino_t parent, const char *name) {
    const MountedArchive &mounted = Mounted(request);
    const auto &by_name = mounted.table.by_name;
    auto found = parent == FUSE_ROOT_ID ? by_name.find(std::string_view(name))
                                        : by_name.end();
    if (found == by_name.end()) {
        // Node 0: the kernel keeps the name's absence as long as a name.
        fuse_entry_param absent{};
        absent.entry_timeout = kCacheSeconds;
        fuse_reply_entry(request, &absent);
        return;
    }
    fuse_entry_param param =
        EntryParam(mounted, mounted.table.entries[found->second]);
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
    const std::vector<ShownEntry> &entries = mounted.table.entries;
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
    for (std::size_t i = first; !full && i < entries.size(); ++i) {
        const ShownEntry &entry = entries[i];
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

// A read of data that the archive holds is handed to libfuse as a range of
// the archive's descriptor, which it splices into the reply: the bytes never
// pass through this process (twice as fast as a copy through a buffer).
void ReplyFromArchive(fuse_req_t request, const MountedArchive &mounted,
                      const ShownEntry &entry, std::size_t size,
                      std::uint64_t start) {
    fuse_ino_t node = NodeOf(mounted, entry);
    std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, entry.size - start));
    fuse_bufvec vec = ArchiveBytes(mounted, entry.offset + start, length);
    fuse_reply_data(request, &vec, FUSE_BUF_SPLICE_MOVE);
    DropIfChanged(mounted, node);
    if (mounted.ahead != nullptr) {
        mounted.ahead->Served(node - kFirstEntryNode, start, start + length);
    }
}

// Reads of data that the archive holds are spliced (ReplyFromArchive);
// everything else goes through ReadIntoBuffer.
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
        ReplyFromArchive(request, mounted, *entry, size, start);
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
    st.f_files = mounted.table.entries.size() + 1;
    st.f_namemax = kCdfNameSize;
    st.f_flag = ST_RDONLY | ST_NOSUID | ST_NODEV;
    fuse_reply_statfs(request, &st);
}

} // namespace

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

} // namespace cdfcli::mount

// cdf mount: serves an archive as a read-only folder through FUSE.
//
// The folder is flat and holds one file for each entry whose name
// extraction would accept; of names equal ignoring ASCII case, only the
// entry that a lookup by name finds (the lowest index) is shown. The table
// of shown entries is made once, when the archive is mounted; their data is
// never copied, every read goes to the archive with pread, so any number of
// readers are served at once by the threads of the FUSE loop.
#define FUSE_USE_VERSION 312

#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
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
// them as long as it likes; an hour bounds what it holds.
constexpr double kCacheSeconds = 3600.0;
// Inode numbers: 1 is the folder, entry i of the directory is i + 2.
constexpr ino_t kFirstEntryInode = 2;
// readdir offsets: 1 and 2 follow "." and "..", shown entry i is i + 3.
constexpr off_t kFirstEntryOffset = 3;
// An open file's handle: the index of its shown entry, shifted left by one,
// and this bit when the file was opened for direct reads. (The requests of
// later reads do not say how the file was opened.)
constexpr std::uint64_t kDirectBit = 1;
// The largest read the kernel asks for; see MountInit.
constexpr unsigned kMaxReadRequest = 512 * 1024;

struct ShownEntry {
    char name[kCdfNameSize + 1];
    std::uint32_t index; // in the archive's directory
    std::uint32_t offset;
    std::uint32_t size;
};

struct MountedArchive {
    std::FILE *stream = nullptr;
    int fd = -1;
    struct stat info {}; // the archive file when it was mounted
    std::vector<ShownEntry> entries; // in directory order
    std::unordered_map<std::string_view, std::size_t> by_name;
    unsigned max_read = 0; // from -o max_read=, 0 when not given
};

MountedArchive *Mounted() {
    return static_cast<MountedArchive *>(fuse_get_context()->private_data);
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
    for (std::size_t i = 0; i < mounted.entries.size(); ++i) {
        mounted.by_name.emplace(mounted.entries[i].name, i);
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

bool DataInArchive(const ShownEntry &entry, const MountedArchive &mounted) {
    return std::uint64_t{entry.offset} + entry.size <=
           static_cast<std::uint64_t>(mounted.info.st_size);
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

// The shown entry a path names, or null.
const ShownEntry *FindShown(const MountedArchive &mounted, const char *path) {
    if (path[0] != '/') {
        return nullptr;
    }
    auto found = mounted.by_name.find(std::string_view(path + 1));
    return found == mounted.by_name.end() ? nullptr
                                          : &mounted.entries[found->second];
}

void *MountInit(fuse_conn_info *conn, fuse_config *config) {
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
    // libfuse ends the session unless this agrees with the mount option.
    if (Mounted()->max_read != 0) {
        conn->max_read = Mounted()->max_read;
    }
    config->use_ino = 1;
    config->entry_timeout = kCacheSeconds;
    config->attr_timeout = kCacheSeconds;
    config->negative_timeout = kCacheSeconds;
    return fuse_get_context()->private_data;
}

int MountGetattr(const char *path, struct stat *st, fuse_file_info *) {
    const MountedArchive &mounted = *Mounted();
    if (std::strcmp(path, "/") == 0) {
        FillFolder(mounted, *st);
        return 0;
    }
    const ShownEntry *entry = FindShown(mounted, path);
    if (entry == nullptr) {
        return -ENOENT;
    }
    FillFile(mounted, *entry, *st);
    return 0;
}

int MountReaddir(const char *path, void *buffer, fuse_fill_dir_t fill,
                 off_t offset, fuse_file_info *, fuse_readdir_flags flags) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOTDIR;
    }
    const MountedArchive &mounted = *Mounted();
    bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    fuse_fill_dir_flags fill_flags =
        plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
    struct stat st;
    FillFolder(mounted, st);
    // Each name carries the offset of the next one, so a listing too long
    // for one reply goes on where the last reply ended.
    if (offset < 1 && fill(buffer, ".", &st, 1, fill_flags) != 0) {
        return 0;
    }
    if (offset < 2 && fill(buffer, "..", nullptr, 2, fill_flags) != 0) {
        return 0;
    }
    std::size_t first =
        offset < kFirstEntryOffset
            ? 0
            : static_cast<std::size_t>(offset - kFirstEntryOffset + 1);
    for (std::size_t i = first; i < mounted.entries.size(); ++i) {
        const ShownEntry &entry = mounted.entries[i];
        if (plus) {
            FillFile(mounted, entry, st);
        } else {
            st = {};
            st.st_ino = kFirstEntryInode + entry.index;
            st.st_mode = S_IFREG;
        }
        if (fill(buffer, entry.name, &st,
                 kFirstEntryOffset + static_cast<off_t>(i), fill_flags) != 0) {
            break;
        }
    }
    return 0;
}

int MountOpen(const char *path, fuse_file_info *file) {
    const MountedArchive &mounted = *Mounted();
    const ShownEntry *entry = FindShown(mounted, path);
    if (entry == nullptr) {
        return -ENOENT;
    }
    if ((file->flags & O_ACCMODE) != O_RDONLY ||
        (file->flags & (O_TRUNC | O_APPEND)) != 0) {
        return -EROFS;
    }
    std::uint64_t shown = static_cast<std::uint64_t>(entry - mounted.entries.data());
    file->fh = shown << 1;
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
        file->fh |= kDirectBit;
    }
    return 0;
}

// Reads into `buffer` from the entry the file stands for; the byte count or
// a negative error number, as FUSE replies.
int ReadIntoBuffer(char *buffer, std::size_t size, off_t offset,
                   const fuse_file_info *file) {
    const MountedArchive &mounted = *Mounted();
    std::uint64_t shown = file->fh >> 1;
    if (shown >= mounted.entries.size() || offset < 0) {
        return -EINVAL;
    }
    const ShownEntry &entry = mounted.entries[shown];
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
    if (got > 0 && (file->fh & kDirectBit) != 0) {
        return static_cast<int>(got);
    }
    return -EIO;
}

// Reads of data that the archive holds are handed to libfuse as a range of
// the archive's descriptor, which it splices into the reply: the bytes never
// pass through this process (twice as fast as a copy through a buffer).

// A vector of one empty buffer of `size` bytes: what FUSE_BUFVEC_INIT makes,
// written out, since the macro is a compound literal that C++ lacks.
fuse_bufvec OneBuffer(std::size_t size) {
    fuse_bufvec vec{};
    vec.count = 1;
    vec.buf[0].size = size;
    vec.buf[0].fd = -1;
    return vec;
}

// Everything else goes through ReadIntoBuffer.
int MountReadBuf(const char *, fuse_bufvec **result, std::size_t size,
                 off_t offset, fuse_file_info *file) {
    const MountedArchive &mounted = *Mounted();
    std::uint64_t shown = file->fh >> 1;
    if (shown < mounted.entries.size() && offset >= 0 &&
        (file->fh & kDirectBit) == 0) {
        const ShownEntry &entry = mounted.entries[shown];
        std::uint64_t start = static_cast<std::uint64_t>(offset);
        if (start < entry.size && DataInArchive(entry, mounted) &&
            ArchiveUnchanged(mounted)) {
            std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(size, entry.size - start));
            auto *vec = static_cast<fuse_bufvec *>(std::malloc(sizeof(fuse_bufvec)));
            if (vec == nullptr) {
                return -ENOMEM;
            }
            *vec = OneBuffer(want);
            vec->buf[0].flags =
                static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
            vec->buf[0].fd = mounted.fd;
            vec->buf[0].pos = static_cast<off_t>(entry.offset + start);
            *result = vec;
            return 0;
        }
    }
    auto *vec = static_cast<fuse_bufvec *>(std::malloc(sizeof(fuse_bufvec)));
    if (vec == nullptr) {
        return -ENOMEM;
    }
    *vec = OneBuffer(size);
    void *memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        std::free(vec);
        return -ENOMEM;
    }
    int got = ReadIntoBuffer(static_cast<char *>(memory), size, offset, file);
    if (got < 0) {
        std::free(memory);
        std::free(vec);
        return got;
    }
    vec->buf[0].mem = memory;
    vec->buf[0].size = static_cast<std::size_t>(got);
    *result = vec;
    return 0;
}

int MountStatfs(const char *, struct statvfs *st) {
    const MountedArchive &mounted = *Mounted();
    *st = {};
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_blocks =
        static_cast<fsblkcnt_t>((mounted.info.st_size + 4095) / 4096);
    st->f_files = mounted.entries.size() + 1;
    st->f_namemax = kCdfNameSize;
    st->f_flag = ST_RDONLY | ST_NOSUID | ST_NODEV;
    return 0;
}

fuse_operations MountOperations() {
    fuse_operations ops{};
    ops.init = MountInit;
    ops.getattr = MountGetattr;
    ops.readdir = MountReaddir;
    ops.open = MountOpen;
    ops.read_buf = MountReadBuf;
    ops.statfs = MountStatfs;
    return ops;
}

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
    fuse_operations ops = MountOperations();
    fuse *fs = fuse_new(&args, &ops, sizeof ops, mounted.get());
    // fuse_new may have added arguments of its own, in memory it allocated.
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
        return Fail(options.mount_point, "cannot set up the FUSE session");
    }
    if (fuse_mount(fs, resolved) != 0) {
        fuse_destroy(fs);
        return Fail(options.mount_point, "cannot mount there");
    }
    // Everything that can fail has been reported; the mount is in place
    // when a command without -f returns.
    int status = kStatusOk;
    fuse_session *session = fuse_get_session(fs);
    if (fuse_daemonize(options.foreground ? 1 : 0) != 0 ||
        fuse_set_signal_handlers(session) != 0) {
        status = kStatusProblems;
    } else {
        fuse_loop_config *loop = fuse_loop_cfg_create();
        // 0 after an unmount, the signal's number after SIGINT, SIGTERM or
        // SIGHUP (both a clean end), or a negative error number.
        if (fuse_loop_mt(fs, loop) < 0) {
            status = kStatusProblems;
        }
        fuse_loop_cfg_destroy(loop);
        fuse_remove_signal_handlers(session);
    }
    fuse_unmount(fs);
    fuse_destroy(fs);
    return status;
}

} // namespace

void AddMountCommand(CLI::App &app) {
    auto options = std::make_shared<MountOptions>();
    CLI::App *command = app.add_subcommand(
        "mount", "Serve ARCHIVE as a read-only folder at MOUNTPOINT (FUSE).");
    command->footer(
        "Runs in the background until unmounted: fusermount3 -u MOUNTPOINT.\n"
        "With -f it stays in the foreground; Ctrl+C unmounts.");
    command->add_option("ARCHIVE", options->archive, "the archive to serve")
        ->required();
    command->add_option("MOUNTPOINT", options->mount_point,
                        "an existing folder to mount it on")
        ->required();
    command->add_flag("-f,--foreground", options->foreground,
                      "stay in the foreground until unmounted");
    command->add_option("-o", options->fuse_options,
                        "mount options, comma-separated: ro, allow_other, "
                        "default_permissions, max_read=BYTES, noatime, "
                        "nodev, noexec, nosuid")
        ->take_all()
        ->allow_extra_args(false);
    command->callback([options] { EndWith(RunMount(*options)); });
}

} // namespace cdfcli

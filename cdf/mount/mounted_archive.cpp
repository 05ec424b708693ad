// The mounted archive: opening it, and telling whether it is still the file
// that was mounted.
#include "mount/mounted_archive.h"

#include "cli/common.h"

namespace cdfcli::mount {

MountedArchive::~MountedArchive() {
    if (stream != nullptr) {
        std::fclose(stream);
    }
}

int OpenMountedArchive(const std::string &path, MountedArchive &mounted) {
    mounted.stream = OpenArchiveOrComplain(path);
    if (mounted.stream == nullptr) {
        return kStatusUsage;
    }
    mounted.fd = fileno(mounted.stream);
    if (fstat(mounted.fd, &mounted.info) != 0 ||
        !S_ISREG(mounted.info.st_mode)) {
        Complain(path, "cannot open: not a regular file");
        return kStatusUsage;
    }
    return kStatusOk;
}

bool DataInArchive(const ShownEntry &entry, const MountedArchive &mounted) {
    return std::uint64_t{entry.offset} + entry.size <=
           static_cast<std::uint64_t>(mounted.info.st_size);
}

bool AllDataInArchive(const MountedArchive &mounted) {
    for (const ShownEntry &entry : mounted.table.entries) {
        if (!DataInArchive(entry, mounted)) {
            return false;
        }
    }
    return true;
}

// The same file (device and inode), size, modification time and change
// time. The change time catches a rewrite in place that put the size and
// the modification time back (`touch -r`); it also moves when the archive's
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

void DropIfChanged(const MountedArchive &mounted, fuse_ino_t node) {
    if (!ArchiveUnchanged(mounted)) {
        fuse_lowlevel_notify_inval_inode(mounted.session, node, 0, 0);
    }
}

const ShownEntry *EntryOfNode(const MountedArchive &mounted, fuse_ino_t node) {
    const std::vector<ShownEntry> &entries = mounted.table.entries;
    if (node < kFirstEntryNode || node - kFirstEntryNode >= entries.size()) {
        return nullptr;
    }
    return &entries[node - kFirstEntryNode];
}

fuse_ino_t NodeOf(const MountedArchive &mounted, const ShownEntry &entry) {
    return kFirstEntryNode +
           static_cast<fuse_ino_t>(&entry - mounted.table.entries.data());
}

// What FUSE_BUFVEC_INIT makes, written out, since the macro is a compound
// literal that C++ lacks; then pointed at the archive's descriptor.
fuse_bufvec ArchiveBytes(const MountedArchive &mounted, std::uint64_t position,
                         std::size_t size) {
    fuse_bufvec vec{};
    vec.count = 1;
    vec.buf[0].size = size;
    vec.buf[0].flags =
        static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    vec.buf[0].fd = mounted.fd;
    vec.buf[0].pos = static_cast<off_t>(position);
    return vec;
}

} // namespace cdfcli::mount

// The library's new files on POSIX systems (new_files.h): new archives that
// take their name in one rename (by way of safe_files.h's unnamed and
// hidden files), copies in the kernel, and the flock of a change. The
// input files are input_files_posix.cpp's.
#include "new_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cdf_files {

namespace {

// With write-behind, the disk is given the data in steps of this size.
constexpr std::uint64_t kWriteBehindStep = 64 << 20;

} // namespace

bool WriteAll(int fd, const void *data, std::size_t n) {
    return cdf_platform_io::WriteAll(fd, data, n);
}

namespace {

// What became of a copy in the kernel.
enum class KernelCopy { kDone, kUnsupported, kFailed };

// Copies `count` bytes of `in` (from `*at`, or its position) to `out`'s
// position, lowering `size` by what it copied.
KernelCopy CopyRange(int in, std::uint64_t *at, int out, std::uint64_t count,
                     std::uint64_t &size, bool write_behind) {
    while (count > 0) {
        loff_t *offset = reinterpret_cast<loff_t *>(at);
        std::uint64_t most = write_behind ? kWriteBehindStep : (1u << 30);
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, most));
        off_t from = write_behind ? lseek(out, 0, SEEK_CUR) : 0;
        ssize_t moved = copy_file_range(in, offset, out, nullptr, chunk, 0);
        if (moved > 0 && write_behind) {
            // Only the pages just copied: the whole file's would be looked
            // through again at each step.
            sync_file_range(out, from, moved, SYNC_FILE_RANGE_WRITE);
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

} // namespace

// The range is copied in three parts: a head up to a round boundary of the
// new file, the middle, and where the data lies at the same place within a
// block in both files (a rename, or the entries before the first change in
// size) a tail that ends the middle on a block boundary, so that the middle
// shares the old archive's blocks where the file system can: a rename in
// an archive of 1 GiB then writes little more than its directory.
bool CopyInKernel(int in, std::uint64_t *at, int out, std::uint64_t &size,
                  bool write_behind) {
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
        KernelCopy copied = CopyRange(in, at, out, count, size, write_behind);
        if (copied == KernelCopy::kFailed) {
            return false;
        }
        if (copied == KernelCopy::kUnsupported) {
            return true; // the rest goes through the buffer
        }
    }
    return true;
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

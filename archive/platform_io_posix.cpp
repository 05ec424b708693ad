// Archive streams and output files on POSIX systems.
//
// An entry's bytes never go into the file that carries its name. They go
// into a new file in the working directory: an unnamed one (O_TMPFILE) where
// the file system offers it, else one under a hidden name of its own. Only
// the complete, closed copy takes the entry's name, in one rename, so the
// name holds either what it held before or the whole entry, whatever fails
// and whenever the process is interrupted. An unnamed file simply vanishes
// when the process dies; a hidden one is removed on SIGINT, SIGTERM and
// SIGHUP before the signal takes its course; both ways of making the file
// and of naming it are the library's safe files (safe_files.h), which the
// writer shares.
#include "platform_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "safe_files.h"

namespace cdf_platform_io {

namespace {

// Bytes moved per round when the pipe's size cannot be raised.
constexpr std::size_t kDefaultRound = 64 * 1024;
// Pipe size for copies in the kernel: the largest that any user may ask for.
constexpr int kPipeSize = 1024 * 1024;
bool g_named_temporaries_only = false;

} // namespace

struct OutputFile {
    int fd;
    std::FILE *archive;
    CdfArchiveFile *file; // what is known of `archive`
    const char *folder;
    const char *name;
    char target[kTemporaryPathSize]; // FOLDER/NAME, or NAME in the working directory
    CdfExtractMode mode;
    bool named;       // a hidden temporary name exists: `temp`
    bool replacing;   // a regular file stood under the name (named only)
    HiddenTemporary temp;
    // A small entry's hidden name: the stop signals are held back from
    // before it is made until it is gone, as its data takes no time to
    // copy (one change of the signal mask each way, not one around each
    // step).
    bool held;
    sigset_t saved;
};

void UseNamedTemporariesOnly(bool on) { g_named_temporaries_only = on; }

namespace {

// Looks at what stands under `name`, without opening it. kCdfExtracted when
// the entry may take the name; `replacing` tells whether a file stands there
// and `permissions` holds its permission bits.
CdfExtractResult CheckTarget(const OutputFile &out, bool &replacing,
                             mode_t &permissions) {
    struct stat existing;
    if (lstat(out.target, &existing) != 0) {
        replacing = false;
        return errno == ENOENT ? kCdfExtracted : kCdfCreateFailed;
    }
    replacing = true;
    permissions = existing.st_mode & 0777;
    CdfArchiveFile *file = out.file;
    if (out.archive != nullptr && file != nullptr && !file->looked) {
        LookAtArchive(out.archive, *file);
    }
    bool known = out.archive != nullptr && file != nullptr && file->identified;
    struct stat source {};
    if (known) {
        source.st_dev = static_cast<dev_t>(file->device);
        source.st_ino = static_cast<ino_t>(file->inode);
    }
    if (known && source.st_dev == existing.st_dev && source.st_ino == existing.st_ino) {
        return kCdfIsArchive; // the archive itself, under this or another name
    }
    if (!S_ISREG(existing.st_mode)) {
        return kCdfNotRegular; // a link, folder, FIFO, socket or device
    }
    if (known &&
        MayBeTheArchive(out.archive, source, file->on_fuse, out.folder, out.name, existing)) {
        return kCdfMayBeArchive; // by another name on FAT or exFAT
    }
    if (out.mode == kCdfKeepExisting) {
        return kCdfExists;
    }
    // The owner's write bit answers for the owner (an access list gives the
    // owner exactly those bits); for anyone else the system is asked, which
    // knows the groups, the lists and the privileges. (A file system
    // mounted read-only then refuses the new file instead, in its words.)
    bool own_writable = existing.st_uid == geteuid() && (existing.st_mode & S_IWUSR) != 0;
    if (!own_writable && faccessat(AT_FDCWD, out.target, W_OK, AT_EACCESS) != 0) {
        return kCdfNotWritable;
    }
    return kCdfExtracted;
}

} // namespace

// Whether the name of this thread's last output was taken already (by a
// file it replaced, or anything else). Extracting again over the files of
// an earlier run, a small entry's name is then looked at first, and a
// replacement written under its hidden name in the thread's private folder
// from the start, which costs less than an unnamed file given a hidden name
// later. A large entry is still written unnamed, so that a kill while it is
// copied leaves nothing; its cost is in the copy anyway.
thread_local bool t_name_taken_last = false;

// An output file's state holds two paths (8 KiB): the last one freed on a
// thread is kept for its next file, which spares an allocation and the
// clearing of both for each small entry.
thread_local std::unique_ptr<OutputFile> t_spare_output;

OutputFile *NewOutput() {
    OutputFile *out = t_spare_output.release();
    if (out == nullptr) {
        return new (std::nothrow) OutputFile{};
    }
    out->fd = -1;
    out->named = false;
    out->replacing = false;
    out->held = false;
    out->temp.fd = -1;
    out->temp.path[0] = '\0';
    out->temp.rename_over = false;
    return out;
}

void FreeOutput(OutputFile *out) {
    if (t_spare_output == nullptr) {
        t_spare_output.reset(out);
    } else {
        delete out;
    }
}

// Without a taken name just before, an unnamed file is made at once: what
// stands under the name is looked at only when the complete file cannot
// simply take the free name, which spares a new file that look. A hidden
// named file needs the look first, since its permission bits are set
// before it is closed.
OutputFile *CreateOutput(std::FILE *archive, CdfArchiveFile *file, const char *folder,
                         const char *name, std::uint32_t size, CdfExtractMode mode,
                         CdfExtractResult &result) {
    OutputFile *out = NewOutput();
    if (out == nullptr) {
        result = kCdfCreateFailed;
        return nullptr;
    }
    out->archive = archive;
    out->file = file;
    out->folder = folder;
    out->name = name;
    out->mode = mode;
    std::size_t folder_length = std::strlen(folder);
    std::size_t name_length = std::strlen(name);
    std::size_t slash = folder_length > 0 ? 1 : 0;
    if (folder_length + slash + name_length < sizeof out->target) {
        std::memcpy(out->target, folder, folder_length);
        out->target[folder_length] = '/';
        std::memcpy(out->target + folder_length + slash, name, name_length + 1);
    } else {
        FreeOutput(out);
        errno = ENAMETOOLONG;
        result = kCdfCreateFailed;
        return nullptr;
    }
    bool unnamed = !g_named_temporaries_only; // worth a try
    bool look_first =
        t_name_taken_last && size < kSmallEntrySize && PrivateFoldersInUse();
    if (unnamed && !look_first) {
        out->fd = CreateUnnamedFile(folder);
        if (out->fd >= 0) {
            return out;
        }
        unnamed = false;
    }
    mode_t permissions = 0;
    result = CheckTarget(*out, out->replacing, permissions);
    t_name_taken_last = result != kCdfExtracted || out->replacing;
    if (result != kCdfExtracted) {
        FreeOutput(out);
        return nullptr;
    }
    if (unnamed && !out->replacing) {
        out->fd = CreateUnnamedFile(folder);
        if (out->fd >= 0) {
            return out;
        }
    }
    out->held = size < kSmallEntrySize;
    if (out->held) {
        BlockStopSignals(out->saved);
    }
    out->named = out->replacing ? CreateReplacementTemporary(folder, name, out->temp)
                                : CreateHiddenTemporary(folder, name, out->temp);
    out->fd = out->temp.fd;
    if (!out->named || (out->replacing && !KeepPermissions(out->fd, permissions))) {
        result = kCdfCreateFailed;
        int reason = errno;
        AbandonOutput(out);
        errno = reason;
        return nullptr;
    }
    return out;
}

bool WriteOutput(OutputFile *out, const unsigned char *data, std::size_t n) {
    return WriteAll(out->fd, data, n);
}

// Large entries are copied in the kernel, without the data passing through
// this process: the archive's pages are spliced into a pipe and from there
// written to the output. copy_file_range would do the same through a pipe
// of 64 KiB; for data that does not start on a page boundary each of its
// rounds then ends inside a page of the output, and a large entry copies at
// little more than half the speed (about 0.6 s for 1 GiB against 0.35 s). A
// 1 MiB pipe cuts the rounds sixteenfold and copies any entry as fast as
// aligned data.
CopyResult CopyDirect(std::FILE *archive, std::uint32_t offset,
                      std::uint32_t size, OutputFile *out,
                      CopyStep step, void *context) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return kCopyUnsupported;
    }
    int capacity = fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);
    if (capacity <= 0) {
        capacity = fcntl(ends[1], F_GETPIPE_SZ); // the default size stays
    }
    std::size_t round =
        capacity > 0 ? static_cast<std::size_t>(capacity) : kDefaultRound;
    loff_t from = static_cast<loff_t>(offset);
    std::uint64_t remaining = size;
    bool written = false; // the output is still empty while this is false
    CopyResult result = kCopyDone;
    // A file system that cannot splice at all, before anything was written.
    auto failure = [&written] {
        return !written && (errno == EINVAL || errno == ENOSYS) ? kCopyUnsupported
                                                                : kCopyFailed;
    };
    while (result == kCopyDone && remaining > 0) {
        ssize_t filled = splice(fileno(archive), &from, ends[1], nullptr,
                                std::min<std::uint64_t>(remaining, round), 0);
        if (filled < 0 && errno == EINTR) {
            continue;
        }
        if (filled <= 0) {
            // A read failure, or the archive ended early.
            result = filled < 0 ? failure() : kCopyFailed;
            break;
        }
        remaining -= static_cast<std::uint64_t>(filled);
        // Drain the pipe into the output before the next round.
        while (filled > 0) {
            ssize_t drained = splice(ends[0], nullptr, out->fd, nullptr,
                                     static_cast<std::size_t>(filled), 0);
            if (drained < 0 && errno == EINTR) {
                continue;
            }
            if (drained <= 0) {
                // A write failure: a full disk, a size limit.
                result = drained < 0 ? failure() : kCopyFailed;
                break;
            }
            written = true;
            filled -= drained;
        }
        if (result == kCopyDone && step != nullptr && !step(size - remaining, context)) {
            result = kCopyStopped;
        }
    }
    close(ends[0]);
    close(ends[1]);
    return result;
}

namespace {

// Gives the complete hidden file the entry's name: in one rename over what
// stands there, or with kCdfKeepExisting only while the name is still free.
// The temporary file is gone afterwards, under the name or removed.
CdfExtractResult NameHiddenFile(OutputFile &out) {
    bool keep = out.mode == kCdfKeepExisting;
    if (NameHiddenTemporary(out.temp, out.target, !keep)) {
        return kCdfExtracted;
    }
    return keep && errno == EEXIST ? kCdfExists : kCdfCreateFailed;
}

// Gives the complete unnamed file the entry's name: at once where the name
// is free, else over the existing file once it was looked at.
CdfExtractResult NameUnnamedFile(OutputFile &out) {
    if (LinkUnnamed(out.fd, out.target)) {
        return kCdfExtracted; // the name was free
    }
    if (errno != EEXIST) {
        return kCdfCreateFailed;
    }
    t_name_taken_last = true;
    bool replacing = false;
    mode_t permissions = 0;
    CdfExtractResult checked = CheckTarget(out, replacing, permissions);
    if (checked != kCdfExtracted) {
        return checked;
    }
    if (replacing && !KeepPermissions(out.fd, permissions)) {
        return kCdfCreateFailed;
    }
    return ReplaceWithUnnamed(out.fd, out.folder, out.name, true) ? kCdfExtracted
                                                                   : kCdfCreateFailed;
}

} // namespace

CdfExtractResult CommitOutput(OutputFile *out) {
    CdfExtractResult result = kCdfExtracted;
    if (out->named) {
        if (close(out->fd) == 0) {
            result = NameHiddenFile(*out);
        } else {
            result = kCdfWriteFailed;
            int reason = errno;
            ReleaseHiddenTemporary(out->temp, true); // only the file this call made
            errno = reason;
        }
        if (out->held) {
            int reason = errno;
            RestoreSignals(out->saved);
            errno = reason;
        }
    } else {
        // An unnamed file is closed only once it has its name, or it would
        // vanish. A failed close after that (a write-back that an NFS server
        // refused) is reported, but the name is left as it is: it may no
        // longer be ours to remove.
        result = NameUnnamedFile(*out);
        if (close(out->fd) != 0 && result == kCdfExtracted) {
            result = kCdfWriteFailed;
        }
    }
    FreeOutput(out);
    return result;
}

void AbandonOutput(OutputFile *out) {
    if (out->fd >= 0) {
        close(out->fd);
    }
    if (out->named) {
        ReleaseHiddenTemporary(out->temp, true);
    }
    if (out->held) {
        int reason = errno;
        RestoreSignals(out->saved);
        errno = reason;
    }
    FreeOutput(out);
}

} // namespace cdf_platform_io

// The writer of cdfarchive.h: a list of entries, each a stored name and
// where its bytes come from, checked as each is added, and written as the
// format lays a new archive out (cdf_format.h's CdfPlaceData and
// CdfEncodeDirectory) into a caller's callback or a new file that takes its
// name in one rename.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cdf_format.h"
#include "cdfarchive.h"
#include "cdfarchive_internal.h"
#include "platform_io.h"
#include "safe_files.h"

namespace {

using cdf_c::Fail;

// Bytes gathered before each write of a new file, and read per call from a
// source.
constexpr std::size_t kBufferSize = 1 << 20;

// Where an entry's bytes come from.
enum class From { kMemory, kDescriptor, kPath, kArchive };

struct Member {
    std::string name; // as the record stores it
    std::uint32_t size = 0;
    From from = From::kMemory;
    const unsigned char *data = nullptr; // kMemory
    int fd = -1;                         // kDescriptor; kPath: the folder, or AT_FDCWD
    std::string path;                    // kPath
    std::uint64_t device = 0;            // kDescriptor, kPath: the file looked at
    std::uint64_t inode = 0;
    const cdf_archive *archive = nullptr; // kArchive
    std::uint32_t offset = 0;
};

} // namespace

struct cdf_writer {
    std::vector<Member> members;
    std::unordered_set<std::string> folded; // the names, as lookups compare them
    std::uint64_t size = kCdfDirectoryOffset;
    cdf_progress_fn_t progress = nullptr;
    void *context = nullptr;
};

namespace {

#ifdef _WIN32
using FileInfo = struct _stat64;
int InfoOf(int fd, FileInfo &info) { return _fstat64(fd, &info); }
#else
using FileInfo = struct stat;
int InfoOf(int fd, FileInfo &info) { return fstat(fd, &info); }
#endif

// The refusals of every add, for an entry `name` of `size` bytes.
cdf_status_t CheckNew(const cdf_writer &writer, const char *name, std::uint64_t size) {
    cdf_status_t status = cdf_name_check_new(name);
    if (status != CDF_OK) {
        return status;
    }
    if (writer.folded.count(CdfFoldedName(name)) != 0) {
        return Fail(CDF_ERR_NAME_EQUAL);
    }
    if (writer.size + kCdfRecordSize + size >= kCdfPositionLimit) {
        return Fail(CDF_ERR_TOO_LARGE);
    }
    return CDF_OK;
}

// What a file's facts allow: a regular file of less than 4 GiB.
cdf_status_t CheckFile(const FileInfo &info) {
    if ((info.st_mode & S_IFMT) == S_IFDIR) {
        return Fail(CDF_ERR_INPUT_IS_FOLDER);
    }
    if ((info.st_mode & S_IFMT) != S_IFREG) {
        return Fail(CDF_ERR_INPUT_NOT_REGULAR);
    }
    if (static_cast<std::uint64_t>(info.st_size) >= kCdfPositionLimit) {
        return Fail(CDF_ERR_INPUT_TOO_LARGE);
    }
    return CDF_OK;
}

cdf_status_t Add(cdf_writer *writer, Member member) {
    cdf_status_t status = CheckNew(*writer, member.name.c_str(), member.size);
    if (status != CDF_OK) {
        return status;
    }
    // No C++ exception may leave a call of the C interface: memory running
    // out is a result like the others.
    std::uint32_t size = member.size;
    try {
        std::string folded = CdfFoldedName(member.name.c_str());
        writer->folded.insert(folded);
        try {
            writer->members.push_back(std::move(member));
        } catch (const std::bad_alloc &) {
            writer->folded.erase(folded);
            throw;
        }
    } catch (const std::bad_alloc &) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    writer->size += kCdfRecordSize + size;
    return CDF_OK;
}

// The bytes of the archive in order, gathered into writes of their own
// size, with the progress told after each.
class Sink {
public:
    virtual ~Sink() = default;
    // Takes `n` bytes; a failure's code, else CDF_OK.
    virtual cdf_status_t Put(const unsigned char *data, std::size_t n) = 0;
};

// Hands the bytes on to a caller's callback.
class CallbackSink : public Sink {
public:
    CallbackSink(cdf_output_fn_t output, void *context) : output_(output), context_(context) {}
    cdf_status_t Put(const unsigned char *data, std::size_t n) override {
        return output_(context_, data, n) == 0 ? CDF_OK : Fail(CDF_ERR_CANCELLED);
    }

private:
    cdf_output_fn_t output_;
    void *context_;
};

#if !defined(_WIN32) && !defined(CDF_NO_FILE_OUTPUT)
// Writes the bytes to a new file, kBufferSize at a time.
class FileSink : public Sink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    cdf_status_t Put(const unsigned char *data, std::size_t n) override {
        if (buffer_ == nullptr) {
            buffer_.reset(new (std::nothrow) unsigned char[kBufferSize]);
            if (buffer_ == nullptr) {
                return Fail(CDF_ERR_NO_MEMORY);
            }
        }
        while (n > 0) {
            std::size_t take = std::min(n, kBufferSize - used_);
            std::memcpy(buffer_.get() + used_, data, take);
            used_ += take;
            data += take;
            n -= take;
            if (used_ == kBufferSize && Flush() != CDF_OK) {
                return CDF_ERR_WRITE;
            }
        }
        return CDF_OK;
    }
    cdf_status_t Flush() {
        bool ok = cdf_platform_io::WriteAll(fd_, buffer_.get(), used_);
        used_ = 0;
        return ok ? CDF_OK : CDF_ERR_WRITE;
    }

private:
    int fd_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t used_ = 0;
};
#endif

// Reads up to `n` bytes of `fd` at `at`, resuming after interruptions; the
// count, or -1 with errno set.
long long ReadFd(int fd, unsigned char *data, std::size_t n, std::uint64_t at) {
#ifdef _WIN32
    if (_lseeki64(fd, static_cast<__int64>(at), SEEK_SET) < 0) {
        return -1;
    }
    return _read(fd, data, static_cast<unsigned>(std::min<std::size_t>(n, 1 << 30)));
#else
    for (;;) {
        ssize_t got = pread(fd, data, n, static_cast<off_t>(at));
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
#endif
}

// Copies the `size` bytes of the file `fd`, which must be the file added
// (`member`) and not grow or shrink while it is read.
cdf_status_t CopyFile(const Member &member, int fd, Sink &sink, unsigned char *buffer) {
    FileInfo info;
    if (InfoOf(fd, info) != 0) {
        return CDF_ERR_INPUT_READ;
    }
    if ((info.st_mode & S_IFMT) != S_IFREG || static_cast<std::uint64_t>(info.st_dev) != member.device ||
        static_cast<std::uint64_t>(info.st_ino) != member.inode ||
        static_cast<std::uint64_t>(info.st_size) != member.size) {
        return Fail(CDF_ERR_INPUT_CHANGED);
    }
    std::uint64_t at = 0;
    while (at < member.size) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, member.size - at));
        long long got = ReadFd(fd, buffer, want, at);
        if (got < 0) {
            return CDF_ERR_INPUT_READ;
        }
        if (got == 0) {
            return Fail(CDF_ERR_INPUT_CHANGED); // it shrank
        }
        cdf_status_t status = sink.Put(buffer, static_cast<std::size_t>(got));
        if (status != CDF_OK) {
            return status;
        }
        at += static_cast<std::uint64_t>(got);
    }
    // One byte more, where none may be: the file grew while it was read.
    unsigned char more;
    return ReadFd(fd, &more, 1, at) > 0 ? Fail(CDF_ERR_INPUT_CHANGED) : CDF_OK;
}

// Opens the file of a kPath member; -1 with errno set.
int OpenMember(const Member &member) {
#ifdef _WIN32
    return cdf_c::OpenUtf8(member.path.c_str());
#else
    return openat(member.fd, member.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
#endif
}

void CloseFd(int fd) {
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
}

// The data of one member into the sink.
cdf_status_t PutMember(const Member &member, Sink &sink, unsigned char *buffer) {
    switch (member.from) {
    case From::kMemory:
        return member.size == 0 ? CDF_OK : sink.Put(member.data, member.size);
    case From::kDescriptor:
        return CopyFile(member, member.fd, sink, buffer);
    case From::kPath: {
        int fd = OpenMember(member);
        if (fd < 0) {
            return CDF_ERR_INPUT_READ;
        }
        cdf_status_t status = CopyFile(member, fd, sink, buffer);
        int error = errno;
        CloseFd(fd);
        errno = error;
        return status;
    }
    case From::kArchive:
        for (std::uint64_t at = 0; at < member.size;) {
            auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, member.size - at));
            long long got = cdf_source::Read(member.archive->source, buffer, want, member.offset + at);
            if (got < 0) {
                return CDF_ERR_READ;
            }
            if (static_cast<std::size_t>(got) < want) {
                return Fail(CDF_ERR_DATA_OUTSIDE);
            }
            cdf_status_t status = sink.Put(buffer, want);
            if (status != CDF_OK) {
                return status;
            }
            at += want;
        }
        return CDF_OK;
    }
    return Fail(CDF_ERR_ARGUMENT);
}

// The whole archive into the sink: the directory, then each entry's data.
cdf_status_t Emit(const cdf_writer &writer, Sink &sink) {
    std::vector<CdfEntry> entries;
    std::vector<unsigned char> directory;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBufferSize]);
    try {
        entries.assign(writer.members.size(), CdfEntry{});
        directory.resize(static_cast<std::size_t>(CdfRecordPosition(entries.size())));
    } catch (const std::bad_alloc &) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    if (buffer == nullptr) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Member &member = writer.members[i];
        std::memcpy(entries[i].name, member.name.data(), member.name.size());
        entries[i].size = member.size;
    }
    CdfPlaceData(entries.data(), entries.size());
    CdfEncodeDirectory(entries.data(), entries.size(), directory.data());
    cdf_status_t status = sink.Put(directory.data(), directory.size());
    std::uint64_t done = directory.size();
    for (std::size_t i = 0; status == CDF_OK && i < writer.members.size(); ++i) {
        status = PutMember(writer.members[i], sink, buffer.get());
        done += writer.members[i].size;
        if (status == CDF_OK && writer.progress != nullptr &&
            writer.progress(writer.context, done, writer.size) != 0) {
            status = Fail(CDF_ERR_CANCELLED);
        }
    }
    return status;
}

#if !defined(_WIN32) && !defined(CDF_NO_FILE_OUTPUT)
// Writes the archive to a new hidden file beside `path` and renames it to
// `path` once it is whole and on the disk.
cdf_status_t WriteFile(const cdf_writer &writer, const char *path, bool replace) {
    std::string folder(path);
    std::size_t slash = folder.rfind('/');
    std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    folder = slash == std::string::npos ? "" : slash == 0 ? "/" : folder.substr(0, slash);
    if (name.empty()) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    struct stat existing;
    bool exists = lstat(path, &existing) == 0;
    if (!exists && errno != ENOENT) {
        return errno == ENAMETOOLONG ? Fail(CDF_ERR_PATH_TOO_LONG) : CDF_ERR_CREATE;
    }
    if (exists && !S_ISREG(existing.st_mode)) {
        return Fail(CDF_ERR_NOT_REGULAR);
    }
    if (exists && !replace) {
        return Fail(CDF_ERR_EXISTS);
    }
    cdf_platform_io::HiddenTemporary temp;
    if (!cdf_platform_io::CreateHiddenTemporary(folder.c_str(), name.c_str(), temp)) {
        return errno == ENAMETOOLONG ? Fail(CDF_ERR_PATH_TOO_LONG) : CDF_ERR_CREATE;
    }
    cdf_status_t status = CDF_OK;
    if (exists && !cdf_platform_io::KeepPermissions(temp.fd, existing.st_mode & 07777)) {
        status = CDF_ERR_CREATE;
    }
    FileSink sink(temp.fd);
    if (status == CDF_OK) {
        status = Emit(writer, sink);
    }
    if (status == CDF_OK) {
        status = sink.Flush();
    }
    // The old file goes only once its successor is on the disk.
    if (status == CDF_OK && fsync(temp.fd) != 0) {
        status = CDF_ERR_SYNC;
    }
    int error = errno;
    if (close(temp.fd) != 0 && status == CDF_OK) {
        status = CDF_ERR_WRITE;
        error = errno;
    }
    if (status != CDF_OK) {
        cdf_platform_io::ReleaseHiddenTemporary(temp, true);
        errno = error;
        return Fail(status);
    }
    if (!cdf_platform_io::NameHiddenTemporary(temp, path, replace)) {
        return errno == EEXIST && !replace ? Fail(CDF_ERR_EXISTS) : CDF_ERR_REPLACE;
    }
    return CDF_OK;
}
#endif

} // namespace

extern "C" {

cdf_status_t cdf_writer_new(cdf_writer **writer) {
    if (writer == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    *writer = new (std::nothrow) cdf_writer{};
    return *writer != nullptr ? CDF_OK : Fail(CDF_ERR_NO_MEMORY);
}

void cdf_writer_free(cdf_writer *writer) { delete writer; }

#ifndef _WIN32
cdf_status_t cdf_writer_add_path_at(cdf_writer *writer, const char *name, int folder_fd,
                                    const char *path) {
    if (writer == nullptr || name == nullptr || path == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    struct stat info;
    if (fstatat(folder_fd, path, &info, 0) != 0) {
        return errno == ENAMETOOLONG ? Fail(CDF_ERR_PATH_TOO_LONG) : CDF_ERR_INPUT_READ;
    }
    cdf_status_t status = CheckFile(info);
    if (status != CDF_OK) {
        return status;
    }
    Member member;
    try {
        member.name = name;
        member.path = path;
    } catch (const std::bad_alloc &) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    member.from = From::kPath;
    member.fd = folder_fd;
    member.size = static_cast<std::uint32_t>(info.st_size);
    member.device = static_cast<std::uint64_t>(info.st_dev);
    member.inode = static_cast<std::uint64_t>(info.st_ino);
    return Add(writer, std::move(member));
}
#endif

cdf_status_t cdf_writer_add_path(cdf_writer *writer, const char *name, const char *path) {
#ifdef _WIN32
    if (writer == nullptr || name == nullptr || path == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    int fd = cdf_c::OpenUtf8(path);
    if (fd < 0) {
        return CDF_ERR_INPUT_READ;
    }
    FileInfo info;
    cdf_status_t status = InfoOf(fd, info) == 0 ? CheckFile(info) : CDF_ERR_INPUT_READ;
    _close(fd);
    if (status != CDF_OK) {
        return status;
    }
    Member member;
    member.name = name;
    member.path = path;
    member.from = From::kPath;
    member.size = static_cast<std::uint32_t>(info.st_size);
    member.device = static_cast<std::uint64_t>(info.st_dev);
    member.inode = static_cast<std::uint64_t>(info.st_ino);
    return Add(writer, std::move(member));
#else
    return cdf_writer_add_path_at(writer, name, AT_FDCWD, path);
#endif
}

cdf_status_t cdf_writer_add_fd(cdf_writer *writer, const char *name, int fd) {
    if (writer == nullptr || name == nullptr || fd < 0) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    FileInfo info;
    if (InfoOf(fd, info) != 0) {
        return CDF_ERR_INPUT_READ;
    }
    cdf_status_t status = CheckFile(info);
    if (status != CDF_OK) {
        return status;
    }
    Member member;
    try {
        member.name = name;
    } catch (const std::bad_alloc &) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    member.from = From::kDescriptor;
    member.fd = fd;
    member.size = static_cast<std::uint32_t>(info.st_size);
    member.device = static_cast<std::uint64_t>(info.st_dev);
    member.inode = static_cast<std::uint64_t>(info.st_ino);
    return Add(writer, std::move(member));
}

cdf_status_t cdf_writer_add_memory(cdf_writer *writer, const char *name, const void *data,
                                   size_t size) {
    if (writer == nullptr || name == nullptr || (data == nullptr && size > 0)) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    if (std::uint64_t{size} >= kCdfPositionLimit) {
        return Fail(CDF_ERR_INPUT_TOO_LARGE);
    }
    Member member;
    try {
        member.name = name;
    } catch (const std::bad_alloc &) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    member.from = From::kMemory;
    member.data = static_cast<const unsigned char *>(data);
    member.size = static_cast<std::uint32_t>(size);
    return Add(writer, std::move(member));
}

cdf_status_t cdf_writer_add_entry(cdf_writer *writer, const char *name,
                                  const cdf_archive *archive, const cdf_entry_t *entry) {
    if (writer == nullptr || archive == nullptr || entry == nullptr ||
        std::memchr(entry->name, '\0', sizeof entry->name) == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    if (archive->length_known && std::uint64_t{entry->offset} + entry->size > archive->length) {
        return Fail(CDF_ERR_DATA_OUTSIDE);
    }
    Member member;
    try {
        member.name = name != nullptr ? name : entry->name;
    } catch (const std::bad_alloc &) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    member.from = From::kArchive;
    member.archive = archive;
    member.offset = entry->offset;
    member.size = entry->size;
    return Add(writer, std::move(member));
}

uint32_t cdf_writer_count(const cdf_writer *writer) {
    return writer != nullptr ? static_cast<std::uint32_t>(writer->members.size()) : 0;
}

uint64_t cdf_writer_size(const cdf_writer *writer) {
    return writer != nullptr ? writer->size : kCdfDirectoryOffset;
}

void cdf_writer_set_progress(cdf_writer *writer, cdf_progress_fn_t progress, void *context) {
    if (writer != nullptr) {
        writer->progress = progress;
        writer->context = context;
    }
}

cdf_status_t cdf_writer_write_to(cdf_writer *writer, cdf_output_fn_t output, void *context) {
    if (writer == nullptr || output == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    CallbackSink sink(output, context);
    return Emit(*writer, sink);
}

cdf_status_t cdf_writer_write(cdf_writer *writer, const char *path, unsigned flags) {
    if (writer == nullptr || path == nullptr || (flags & ~CDF_WRITE_REPLACE) != 0) {
        return Fail(CDF_ERR_ARGUMENT);
    }
#if defined(_WIN32) || defined(CDF_NO_FILE_OUTPUT)
    // (The Windows programs write archives with cdf's own files.)
    return Fail(CDF_ERR_UNSUPPORTED);
#else
    return WriteFile(*writer, path, (flags & CDF_WRITE_REPLACE) != 0);
#endif
}

} // extern "C"

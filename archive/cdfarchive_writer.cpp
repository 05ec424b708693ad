// The writer and the change of cdfarchive.h over the library's one writer
// (new_archive.h) and change (archive_change.h): a list of entries, each a
// stored name and where its bytes come from, checked as each is added, and
// written into a caller's callback or a new file that takes its name in
// one rename.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "archive_change.h"
#include "cdf_format.h"
#include "cdfarchive.h"
#include "cdfarchive_internal.h"
#include "check_analysis.h"
#include "new_archive.h"
#include "new_files.h"

namespace {

using cdf_c::Fail;
using cdf_new::From;
using cdf_new::Member;
using cdf_new::MemberFile;

} // namespace

// Entries wait here until a write. The name set, the list and the size describe the same entries
// and change together, only through Add.
struct cdf_writer {
    std::vector<Member> members;
    // One folded name for each member, so a clash in any letter case is found without walking the
    // list.
    std::unordered_set<std::string> folded; // the names, as lookups compare them
    // Bytes of the finished archive so far. An empty one already has kCdfDirectoryOffset bytes,
    // and each entry adds its record and its data.
    std::uint64_t size = kCdfDirectoryOffset;
    cdf_progress_fn_t progress = nullptr;
    void *context = nullptr;
    // UINT32_MAX stands for no entry: nothing written yet, or a failure that belongs to no single
    // member.
    std::uint32_t failed_entry = UINT32_MAX;
};

namespace {

#ifdef _WIN32
using FileInfo = struct _stat64;
// The 64-bit variant reports sizes of 4 GiB and more in full, so CheckFile can refuse them.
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
    // "Readme" and "README" fold to one key, so the second is refused even though the stored names
    // would differ.
    if (writer.folded.count(CdfFoldedName(name)) != 0) {
        return Fail(CDF_ERR_NAME_EQUAL);
    }
    // The sum is taken in 64 bits, so it does not wrap. An archive of exactly kCdfPositionLimit
    // bytes is refused too.
    if (writer.size + kCdfRecordSize + size >= kCdfPositionLimit) {
        return Fail(CDF_ERR_TOO_LARGE);
    }
    return CDF_OK;
}

// What a file's facts allow: a regular file of less than 4 GiB.
cdf_status_t CheckFile(const FileInfo &info) {
    // A folder gets its own code before the general test, which would otherwise report it as
    // merely not regular.
    if ((info.st_mode & S_IFMT) == S_IFDIR) {
        return Fail(CDF_ERR_INPUT_IS_FOLDER);
    }
    if ((info.st_mode & S_IFMT) != S_IFREG) {
        return Fail(CDF_ERR_INPUT_NOT_REGULAR);
    }
    // This bound is what lets FileMember narrow the size to 32 bits without loss. A negative size
    // turns into a huge number here and is refused as well.
    if (static_cast<std::uint64_t>(info.st_size) >= kCdfPositionLimit) {
        return Fail(CDF_ERR_INPUT_TOO_LARGE);
    }
    return CDF_OK;
}

// A member of `name` whose bytes come from `file`; false when memory ran
// out.
bool MakeMember(const char *name, std::uint32_t size, Member &member,
                std::unique_ptr<MemberFile> file) {
    // Copying the name is the only step here that can run out of memory. The file is a parameter
    // by value, so it is freed on the early return.
    try {
        member.name = name;
    } catch (const std::bad_alloc &) {
        return false;
    }
    member.size = size;
    member.file = std::move(file);
    return true;
}

// Returns null instead of throwing when memory runs out; the callers have to test for it before
// they fill in the source.
std::unique_ptr<MemberFile> NewFile(From from) {
    std::unique_ptr<MemberFile> file(new (std::nothrow) MemberFile);
    if (file != nullptr) {
        file->from = from;
    }
    return file;
}

// The last step of every add to a writer: check, remember the folded name, append, then count the
// size. A refused member is freed with the parameter and the writer stays as it was.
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
        // The name goes into the set first; CheckNew has already made sure it is not there, so the
        // erase below can only take back this insertion.
        writer->folded.insert(folded);
        try {
            writer->members.push_back(std::move(member));
        } catch (const std::bad_alloc &) {
            // Without this step the set would hold a name with no member, and a second try with
            // the same name would be refused as a duplicate.
            writer->folded.erase(folded);
            throw;
        }
    } catch (const std::bad_alloc &) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    // Counted only once both containers hold the entry. A member of 100 bytes adds kCdfRecordSize
    // + 100.
    writer->size += kCdfRecordSize + size;
    return CDF_OK;
}

// Tells the caller's progress of each member written.
// The directory counts as written before the first member.
cdf_new::MemberWritten ProgressOf(cdf_progress_fn_t progress, void *context,
                                  std::uint64_t total, std::size_t count) {
    // An empty function stands for no progress wanted.
    if (progress == nullptr) {
        return {};
    }
    // The running sum sits behind a shared pointer so that copies of the closure add to one count.
    // For members of 10 and 20 bytes, with the directory ending at d, the callback hears d + 10
    // and then d + 30.
    auto done = std::make_shared<std::uint64_t>(CdfRecordPosition(count));
    return [progress, context, total, done](std::uint64_t size) {
        *done += size;
        // The callback answers 0 to go on; any other value becomes false for the writing code.
        return progress(context, *done, total) == 0;
    };
}

// The status of a failed write, with errno as the failure left it (0 for
// the codes that carry none).
cdf_status_t Failed(const cdf_new::WriteFailure &failure) {
    // Set before the switch: the listed codes return with this errno, while Fail in the default
    // case replaces it for the rest.
    errno = failure.error;
    switch (failure.status) {
    case CDF_ERR_INPUT_READ:
    case CDF_ERR_READ:
    case CDF_ERR_WRITE:
    case CDF_ERR_CREATE:
    case CDF_ERR_SYNC:
    case CDF_ERR_REPLACE:
        return failure.status;
    default:
        return Fail(failure.status);
    }
}

// Translates the library's "no member" into the C interface's UINT32_MAX. Other indexes fit in 32
// bits because each entry takes up a record in an archive kept below the position limit.
std::uint32_t EntryOf(const cdf_new::WriteFailure &failure) {
    return failure.member == cdf_new::kNoMember ? UINT32_MAX
                                                : static_cast<std::uint32_t>(failure.member);
}

#if !defined(_WIN32) && !defined(CDF_NO_FILE_OUTPUT)
// Writes the archive to a new file beside `path` and gives it the name
// `path` once it is whole and on the disk.
cdf_status_t WriteFile(const std::vector<Member> &members, const char *path, bool replace,
                       const cdf_new::MemberWritten &written, cdf_new::WriteFailure &failure) {
    // Through a symbolic link, its target: the link stays, as cdf create
    // leaves it.
    std::string target = cdf_files::ReplacedFile(path);
    struct stat existing;
    bool exists = lstat(target.c_str(), &existing) == 0;
    // Only ENOENT proves that the name is free. After any other error nothing is known about the
    // target, so nothing is written.
    if (!exists && errno != ENOENT) {
        return errno == ENAMETOOLONG ? Fail(CDF_ERR_PATH_TOO_LONG) : CDF_ERR_CREATE;
    }
    // Tested before the replace flag, so a folder or device is refused as not regular whether or
    // not replacing was allowed.
    if (exists && !S_ISREG(existing.st_mode)) {
        return Fail(CDF_ERR_NOT_REGULAR);
    }
    if (exists && !replace) {
        return Fail(CDF_ERR_EXISTS);
    }
    // An archive replaced is replaced under the lock of its changes, so
    // that neither a change under way nor this write is lost; where the
    // file system keeps no locks, without.
    cdf_files::ChangeLock lock;
    // A free name has no archive to lock; for it, the final naming step guards against another
    // program's file.
    if (exists) {
        cdf_status_t status = cdf_new::TakeLock(target, cdf_new::ChangeAccess{}, {}, lock);
        // A file system without locks is the one failure that lets the write go on; any other ends
        // it before a new file is begun.
        if (status != CDF_OK && status != CDF_ERR_NO_LOCKS) {
            return status;
        }
        // What the name holds now: the archive of a change waited for.
        if (lstat(target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) {
            // While this call waited for the lock, the file may have gone or become something
            // else, so the first look no longer counts.
            cdf_files::UnlockArchive(lock);
            return Fail(CDF_ERR_NOT_REGULAR);
        }
    }
    cdf_files::FileFacts facts;
    facts.mode = static_cast<std::uint32_t>(existing.st_mode);
    // The facts are passed on only when a file is replaced; a null pointer says that there is no
    // earlier file whose mode could be kept.
    cdf_new::NewArchive how{exists ? &facts : nullptr, false, true};
    cdf_files::NewFile file;
    cdf_status_t status =
        cdf_new::WriteBeside(target, cdf_new::Sources{}, members, how, written, file, failure);
    if (status != CDF_OK) {
        // Unlocking comes before Failed, which sets errno from the saved failure, so whatever
        // unlocking does to errno is overwritten.
        cdf_files::UnlockArchive(lock);
        return Failed(failure);
    }
    // A name that was free is taken only while it is: a file that another
    // program made there meanwhile is not replaced.
    if (!cdf_files::NameNewFile(file, target, exists)) {
        // Unlocking may change errno, and both the test below and the caller need the value that
        // the naming left.
        int error = errno;
        cdf_files::UnlockArchive(lock);
        errno = error;
        // EEXIST means a lost race only if the name was free at the first look. In other cases the
        // system's reason stays in errno beside CDF_ERR_REPLACE.
        return errno == EEXIST && !exists ? Fail(CDF_ERR_EXISTS) : CDF_ERR_REPLACE;
    }
    // The lock is held until the new file has its name, so a change waiting for it finds the
    // finished archive and not the old one.
    cdf_files::UnlockArchive(lock);
    return CDF_OK;
}
#endif

} // namespace

extern "C" {

// The caller owns the result and gives it back with cdf_writer_free. When memory runs out,
// `*writer` is null.
cdf_status_t cdf_writer_new(cdf_writer **writer) {
    if (writer == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    *writer = new (std::nothrow) cdf_writer{};
    return *writer != nullptr ? CDF_OK : Fail(CDF_ERR_NO_MEMORY);
}

// Null is allowed, as delete ignores it.
void cdf_writer_free(cdf_writer *writer) { delete writer; }

namespace {

// The member `name` of the file of `info`, its bytes to be read from
// `path` or `fd` when the archive is written.
cdf_status_t FileMember(const char *name, const FileInfo &info, From from, const char *path,
                        int fd, Member &member) {
    // The type and size are settled now, from the facts at the time of adding, though the bytes
    // are read only at the write.
    cdf_status_t status = CheckFile(info);
    if (status != CDF_OK) {
        return status;
    }
    std::unique_ptr<MemberFile> file = NewFile(from);
    try {
        if (file != nullptr && path != nullptr) {
            file->path = path;
        }
    } catch (const std::bad_alloc &) {
        // Dropping the half-made file turns a failed copy of the path into the same null as a
        // failed allocation, so one test below covers both.
        file.reset();
    }
    if (file == nullptr) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    // What the descriptor means depends on the source: for kPath it is the folder from which the
    // path counts, for kDescriptor the file itself.
    file->fd = fd;
    // Device and inode together identify the file that was looked at, whatever path led to it.
    file->id = cdf_files::FileId{static_cast<std::uint64_t>(info.st_dev),
                                 static_cast<std::uint64_t>(info.st_ino)};
    return MakeMember(name, static_cast<std::uint32_t>(info.st_size), member, std::move(file))
               ? CDF_OK
               : Fail(CDF_ERR_NO_MEMORY);
}

// The member `name` of the `size` bytes at `data`.
cdf_status_t MemoryMember(const char *name, const void *data, size_t size, Member &member) {
    // Widened first, so the comparison also holds where size_t has 32 bits and could not reach the
    // limit.
    if (std::uint64_t{size} >= kCdfPositionLimit) {
        return Fail(CDF_ERR_INPUT_TOO_LARGE);
    }
    std::unique_ptr<MemberFile> file = NewFile(From::kMemory);
    if (file == nullptr) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    // Only the pointer is kept. The caller's bytes must stay in place and unchanged until the
    // archive is written.
    file->data = static_cast<const unsigned char *>(data);
    return MakeMember(name, static_cast<std::uint32_t>(size), member, std::move(file))
               ? CDF_OK
               : Fail(CDF_ERR_NO_MEMORY);
}

// The shared end of the adds from a path and from a descriptor: the file's facts make a member,
// and Add puts it in the list.
cdf_status_t AddFile(cdf_writer *writer, const char *name, const FileInfo &info, From from,
                     const char *path, int fd) {
    Member member;
    cdf_status_t status = FileMember(name, info, from, path, fd, member);
    return status == CDF_OK ? Add(writer, std::move(member)) : status;
}

} // namespace

#ifndef _WIN32
cdf_status_t cdf_writer_add_path_at(cdf_writer *writer, const char *name, int folder_fd,
                                    const char *path) {
    if (writer == nullptr || name == nullptr || path == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    struct stat info;
    // With flags 0 a symbolic link is followed, so a link to a regular file is accepted and the
    // size is that of its target.
    if (fstatat(folder_fd, path, &info, 0) != 0) {
        return errno == ENAMETOOLONG ? Fail(CDF_ERR_PATH_TOO_LONG) : CDF_ERR_INPUT_READ;
    }
    // The folder is the member's own (-1 would stand for the writer's).
    return AddFile(writer, name, info, From::kPath, path, folder_fd);
}
#endif

cdf_status_t cdf_writer_add_path(cdf_writer *writer, const char *name, const char *path) {
#ifdef _WIN32
    if (writer == nullptr || name == nullptr || path == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    // Opened only to learn the file's facts and closed again at once; the member keeps the path,
    // not this descriptor.
    int fd = cdf_c::OpenUtf8(path);
    if (fd < 0) {
        return CDF_ERR_INPUT_READ;
    }
    FileInfo info;
    bool looked = InfoOf(fd, info) == 0;
    _close(fd);
    if (!looked) {
        return CDF_ERR_INPUT_READ;
    }
    return AddFile(writer, name, info, From::kPath, path, -1);
#else
    // AT_FDCWD makes a relative path count from the current folder of the process.
    return cdf_writer_add_path_at(writer, name, AT_FDCWD, path);
#endif
}

// The descriptor's number is stored, not a duplicate, so the caller must keep it open until the
// archive is written.
cdf_status_t cdf_writer_add_fd(cdf_writer *writer, const char *name, int fd) {
    if (writer == nullptr || name == nullptr || fd < 0) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    FileInfo info;
    if (InfoOf(fd, info) != 0) {
        return CDF_ERR_INPUT_READ;
    }
    return AddFile(writer, name, info, From::kDescriptor, nullptr, fd);
}

cdf_status_t cdf_writer_add_memory(cdf_writer *writer, const char *name, const void *data,
                                   size_t size) {
    // A null pointer is fine for an entry of 0 bytes, as nothing will be read from it.
    if (writer == nullptr || name == nullptr || (data == nullptr && size > 0)) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    Member member;
    cdf_status_t status = MemoryMember(name, data, size, member);
    return status == CDF_OK ? Add(writer, std::move(member)) : status;
}

cdf_status_t cdf_writer_add_entry(cdf_writer *writer, const char *name,
                                  const cdf_archive *archive, const cdf_entry_t *entry) {
    // The entry's name is used as a C string below, so a zero byte must lie within its array;
    // otherwise reading it would run past the end.
    if (writer == nullptr || archive == nullptr || entry == nullptr ||
        std::memchr(entry->name, '\0', sizeof entry->name) == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    // Added in 64 bits: 4294967000 + 1000 would wrap to 704 in 32 bits and pass. An entry ending
    // exactly at the end is allowed, and a device of unknown length skips the test.
    if (archive->length_known && std::uint64_t{entry->offset} + entry->size > archive->length) {
        return Fail(CDF_ERR_DATA_OUTSIDE);
    }
    std::unique_ptr<MemberFile> file = NewFile(From::kArchive);
    Member member;
    if (file == nullptr) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    // A pointer into the caller's archive, whose bytes are read at the write: the archive must
    // stay open until then.
    file->archive = &archive->source;
    file->offset = entry->offset;
    // A null `name` keeps the name that the entry has in its own archive; it still goes through
    // the checks for new names in Add.
    if (!MakeMember(name != nullptr ? name : entry->name, entry->size, member, std::move(file))) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    return Add(writer, std::move(member));
}

uint32_t cdf_writer_count(const cdf_writer *writer) {
    return writer != nullptr ? static_cast<std::uint32_t>(writer->members.size()) : 0;
}

// For null, the answer is the same as for a writer without entries.
uint64_t cdf_writer_size(const cdf_writer *writer) {
    return writer != nullptr ? writer->size : kCdfDirectoryOffset;
}

// Read when a write begins, so it applies to the next one. A null callback turns progress off.
void cdf_writer_set_progress(cdf_writer *writer, cdf_progress_fn_t progress, void *context) {
    if (writer != nullptr) {
        writer->progress = progress;
        writer->context = context;
    }
}

// Hands the archive to the callback with no file involved, so the lock and the rename of
// cdf_writer_write play no part.
cdf_status_t cdf_writer_write_to(cdf_writer *writer, cdf_output_fn_t output, void *context) {
    if (writer == nullptr || output == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    cdf_new::WriteFailure failure;
    try {
        cdf_new::WriteMembers(
            cdf_new::Sources{}, writer->members, cdf_new::Output{-1, output, context}, false,
            ProgressOf(writer->progress, writer->context, writer->size, writer->members.size()),
            failure);
    } catch (const std::bad_alloc &) {
        // Replaces whatever had been noted before the exception, so the result is lack of memory
        // and not a half-filled failure.
        failure = cdf_new::WriteFailure{CDF_ERR_NO_MEMORY};
    }
    // Stored after success as well, so an entry from an earlier failed write does not linger.
    writer->failed_entry = EntryOf(failure);
    return failure.status == CDF_OK ? CDF_OK : Failed(failure);
}

cdf_status_t cdf_writer_write(cdf_writer *writer, const char *path, unsigned flags) {
    // Unknown flag bits are refused, not ignored, so a caller learns that a wish would not be met.
    if (writer == nullptr || path == nullptr || (flags & ~CDF_WRITE_REPLACE) != 0) {
        return Fail(CDF_ERR_ARGUMENT);
    }
#if defined(_WIN32) || defined(CDF_NO_FILE_OUTPUT)
    // (Windows: the C interface takes UTF-8 paths, the library's files the
    // ANSI code page's; the Windows programs write through the latter.)
    return Fail(CDF_ERR_UNSUPPORTED);
#else
    cdf_new::WriteFailure failure;
    cdf_status_t status;
    // Covers the building of the progress function too, which allocates its counter.
    try {
        status = WriteFile(
            writer->members, path, (flags & CDF_WRITE_REPLACE) != 0,
            ProgressOf(writer->progress, writer->context, writer->size, writer->members.size()),
            failure);
    } catch (const std::bad_alloc &) {
        status = Fail(CDF_ERR_NO_MEMORY);
    }
    writer->failed_entry = EntryOf(failure);
    return status;
#endif
}

uint32_t cdf_writer_failed_entry(const cdf_writer *writer) {
    return writer != nullptr ? writer->failed_entry : UINT32_MAX;
}

} // extern "C"

// ---- Changing an archive -------------------------------------------------

#if !defined(_WIN32) && !defined(CDF_NO_FILE_OUTPUT)

struct cdf_change {
    cdf_new::ArchiveChange change;
    // Owned by the change and closed with it.
    cdf_archive *archive = nullptr; // the archive as it was opened
    // One flag for each member, in step with the list. A removed member keeps its place until the
    // commit, so the indexes held in `index` stay valid.
    std::vector<bool> removed;      // of change.members
    // The members' folded names and their indexes, made once a few lookups
    // have walked through the members: a lookup then costs no walk.
    std::unordered_map<std::string, std::size_t> index;
    bool indexed = false;
    unsigned walks = 0;
    // Follows each add, replacement and removal, so the size limit is tested without adding up the
    // list.
    std::uint64_t size = 0;         // of the new archive
    cdf_progress_fn_t progress = nullptr;
    void *context = nullptr;
    // Set as soon as a commit begins; from then on Usable refuses the change.
    bool committed = false;
    std::string failed_name;
};

namespace {

// Tells `problems` each problem of the unsound archive that blocks a
// change, in directory order.
struct ProblemTeller {
    // Carries the caller's callback together with the caller's own context through the single
    // context pointer that the check hands to TellProblem.
    cdf_problem_fn_t problems;
    void *context;
};

void TellProblem(const cdf_check::Finding &finding, const CdfEntry &, const CdfEntry &,
                 void *context) {
    auto *teller = static_cast<ProblemTeller *>(context);
    using cdf_check::FindingKind;
    switch (finding.kind) {
    case FindingKind::kDataPastEnd:
        // UINT32_MAX fills the place of a second entry, as this problem concerns one entry alone.
        teller->problems(teller->context, CDF_ERR_DATA_OUTSIDE, finding.first, UINT32_MAX);
        break;
    case FindingKind::kOverlapsDirectory:
        teller->problems(teller->context, CDF_ERR_OVERLAP, finding.first, UINT32_MAX);
        break;
    case FindingKind::kOverlapsEntry:
        teller->problems(teller->context, CDF_ERR_OVERLAP, finding.first, finding.second);
        break;
    case FindingKind::kNamesEqual:
        // The two indexes are swapped against the overlap case: here the finding's second entry is
        // the one reported and its first is the counterpart.
        teller->problems(teller->context, CDF_ERR_NAME_EQUAL, finding.second, finding.first);
        break;
    default:
        break;
    }
}

// The status of a failed open or commit, errno kept where the code carries
// it.
cdf_status_t ChangeFailed(cdf_status_t status) {
    switch (status) {
    case CDF_ERR_OPEN:
    case CDF_ERR_READ:
    case CDF_ERR_LOCK:
        return status;
    default:
        return Fail(status);
    }
}

// Lookups answered by a walk through the members before their index is
// made: a change of a few entries makes none (indexing 100,000 names takes
// about as long as 16 walks through them).
constexpr unsigned kWalksBeforeIndex = 16;

// Does nothing once the index stands. From then on Place, remove and rename must keep it in step
// with the members.
bool MakeIndex(cdf_change &change) {
    if (change.indexed) {
        return true;
    }
    try {
        change.index.reserve(change.change.members.size());
        for (std::size_t i = 0; i < change.change.members.size(); ++i) {
            // A removed name stays out, so it can be added again: if "a" was removed at 3 and
            // added at 9, the index holds only 9.
            if (!change.removed[i]) {
                // emplace keeps the first of several equal names, which is also the one that the
                // walk in Find stops at.
                change.index.emplace(CdfFoldedName(change.change.members[i].name.c_str()), i);
            }
        }
    } catch (const std::bad_alloc &) {
        // A partial index would miss members. Emptied, and with `indexed` still false, it is built
        // from the start by the next lookup.
        change.index.clear();
        return false;
    }
    change.indexed = true;
    return true;
}

// Sets `at` to the member named `name` ignoring case that is still in the
// archive, or kNoMember; false when memory ran out.
bool Find(cdf_change &change, const char *name, std::size_t &at) {
    at = cdf_new::kNoMember;
    // Lookups 1 to 16 walk and the 17th makes the index. A rename uses up two, one for each name.
    if (!change.indexed && change.walks < kWalksBeforeIndex) {
        ++change.walks;
        const std::vector<Member> &members = change.change.members;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!change.removed[i] && NamesEqualNoCase(members[i].name.c_str(), name)) {
                at = i;
                break;
            }
        }
        return true;
    }
    if (!MakeIndex(change)) {
        return false;
    }
    try {
        // Folding must treat names as equal exactly when NamesEqualNoCase does, or the answer
        // would change once the index takes over.
        auto found = change.index.find(CdfFoldedName(name));
        at = found == change.index.end() ? cdf_new::kNoMember : found->second;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Puts `member` in the place of the entry of its name with
// CDF_CHANGE_REPLACE (keeping that entry's stored name), else behind the
// entries.
cdf_status_t Place(cdf_change *change, Member member, unsigned flags) {
    if ((flags & ~CDF_CHANGE_REPLACE) != 0) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    cdf_status_t status = cdf_name_check_new(member.name.c_str());
    if (status != CDF_OK) {
        return status;
    }
    std::vector<Member> &members = change->change.members;
    std::size_t at;
    if (!Find(*change, member.name.c_str(), at)) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    // The new total is worked out aside and stored only at the end, so a refusal leaves the
    // change's size alone.
    std::uint64_t size = change->size + member.size;
    if (at != cdf_new::kNoMember) {
        if ((flags & CDF_CHANGE_REPLACE) == 0) {
            return Fail(CDF_ERR_ENTRY_EXISTS);
        }
        // The old data goes and the record is reused: replacing 300 bytes by 120 in an archive of
        // 5000 gives 5000 + 120 - 300 = 4820.
        size -= members[at].size;
    } else {
        size += kCdfRecordSize;
    }
    if (size >= kCdfPositionLimit) {
        return Fail(CDF_ERR_TOO_LARGE);
    }
    try {
        if (at != cdf_new::kNoMember) {
            // "readme" put in the place of "README" is stored as "README". The folded name and the
            // position do not change, so the index needs no update.
            member.name = members[at].name;
            members[at] = std::move(member);
        } else {
            // Folded before the move below, which takes the name out of `member`.
            std::string folded = change->indexed ? CdfFoldedName(member.name.c_str()) : "";
            members.push_back(std::move(member));
            // Find reads a flag for each member, so the flags have to grow with the list.
            change->removed.push_back(false);
            if (change->indexed) {
                change->index.emplace(std::move(folded), members.size() - 1);
            }
        }
    } catch (const std::bad_alloc &) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    change->size = size;
    return CDF_OK;
}

// A file to add is not the archive.
cdf_status_t CheckAdded(const cdf_change &change, const FileInfo &info) {
    // Compared by device and inode, so the archive is recognised through a link or another path as
    // well.
    cdf_files::FileId id{static_cast<std::uint64_t>(info.st_dev),
                         static_cast<std::uint64_t>(info.st_ino)};
    return id == change.change.info.id ? Fail(CDF_ERR_INPUT_IS_ARCHIVE) : CDF_OK;
}

// The member is made first, so a folder or an oversized file is reported as such before the
// comparison with the archive.
cdf_status_t AddFileTo(cdf_change *change, const char *name, const FileInfo &info, From from,
                       const char *path, int fd, unsigned flags) {
    Member member;
    cdf_status_t status = FileMember(name, info, from, path, fd, member);
    if (status == CDF_OK) {
        status = CheckAdded(*change, info);
    }
    return status == CDF_OK ? Place(change, std::move(member), flags) : status;
}

// The common gate of the calls that alter or commit a change: it must exist and no commit may have
// begun.
bool Usable(const cdf_change *change) { return change != nullptr && !change->committed; }

} // namespace

extern "C" {

cdf_status_t cdf_change_open(const char *path, unsigned flags, cdf_problem_fn_t problems,
                             void *context, cdf_change **change) {
    if (change == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    *change = nullptr;
    // The full set of flags this call understands; any other bit is an argument error.
    constexpr unsigned kKnown =
        CDF_CHANGE_OPEN_NO_WAIT | CDF_CHANGE_OPEN_FORCE | CDF_CHANGE_OPEN_NO_LOCK;
    if (path == nullptr || (flags & ~kKnown) != 0) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    // The first two flags are negative, so they are turned round: without flags, the change waits
    // and takes the lock, and does not force.
    cdf_new::ChangeAccess access{(flags & CDF_CHANGE_OPEN_NO_WAIT) == 0,
                                 (flags & CDF_CHANGE_OPEN_NO_LOCK) == 0,
                                 (flags & CDF_CHANGE_OPEN_FORCE) != 0};
    cdf_change *made = new (std::nothrow) cdf_change;
    if (made == nullptr) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    cdf_status_t status;
    try {
        status = cdf_new::OpenChange(path, access, {}, made->change);
        // The findings are told while the stream is still open, for the clean-up below closes it.
        // The open fails all the same.
        if (status == CDF_ERR_NOT_SOUND && problems != nullptr) {
            // Reading the archive and the caller's callback can both change errno, so the value
            // from the failed open is put back.
            int error = errno;
            ProblemTeller teller{problems, context};
            cdf_check::ForEachFinding(made->change.stream, made->change.report, TellProblem,
                                      &teller);
            errno = error;
        }
        if (status == CDF_OK) {
            // Must match the member list before the first Find, which looks up a flag for each
            // member.
            made->removed.assign(made->change.members.size(), false);
            made->size = cdf_new::ArchiveSize(made->change.members);
            status = cdf_archive_open_fd(fileno(made->change.stream), &made->archive);
        }
    } catch (const std::bad_alloc &) {
        status = Fail(CDF_ERR_NO_MEMORY);
    }
    if (status != CDF_OK) {
        // Closing may overwrite errno, which ChangeFailed passes on for some codes.
        int error = errno;
        cdf_change_close(made);
        errno = error;
        return ChangeFailed(status);
    }
    *change = made;
    return CDF_OK;
}

// Without a commit this drops the listed changes, which until then exist only in memory. It also
// cleans up after a failed open, when `archive` may still be null.
void cdf_change_close(cdf_change *change) {
    if (change == nullptr) {
        return;
    }
    cdf_new::CloseChange(change->change);
    cdf_archive_close(change->archive);
    delete change;
}

// Shows the archive as it was opened, without the changes listed since. The pointer belongs to the
// change and ends with it.
const cdf_archive *cdf_change_archive(const cdf_change *change) {
    return change != nullptr ? change->archive : nullptr;
}

cdf_status_t cdf_change_add_path(cdf_change *change, const char *name, const char *path,
                                 unsigned flags) {
    if (!Usable(change) || name == nullptr || path == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    struct stat info;
    // Follows a symbolic link, so the facts are those of its target.
    if (stat(path, &info) != 0) {
        return errno == ENAMETOOLONG ? Fail(CDF_ERR_PATH_TOO_LONG) : CDF_ERR_INPUT_READ;
    }
    return AddFileTo(change, name, info, From::kPath, path, AT_FDCWD, flags);
}

// As with the writer, the descriptor must stay open, here until the commit.
cdf_status_t cdf_change_add_fd(cdf_change *change, const char *name, int fd, unsigned flags) {
    if (!Usable(change) || name == nullptr || fd < 0) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return CDF_ERR_INPUT_READ;
    }
    return AddFileTo(change, name, info, From::kDescriptor, nullptr, fd, flags);
}

// The bytes are not copied when they are added; they must remain valid until the commit.
cdf_status_t cdf_change_add_memory(cdf_change *change, const char *name, const void *data,
                                   size_t size, unsigned flags) {
    if (!Usable(change) || name == nullptr || (data == nullptr && size > 0)) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    Member member;
    cdf_status_t status = MemoryMember(name, data, size, member);
    return status == CDF_OK ? Place(change, std::move(member), flags) : status;
}

cdf_status_t cdf_change_remove(cdf_change *change, const char *name) {
    if (!Usable(change) || name == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    std::size_t at;
    if (!Find(*change, name, at)) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    if (at == cdf_new::kNoMember) {
        return Fail(CDF_ERR_NOT_FOUND);
    }
    try {
        if (change->indexed) {
            // Folding the name can run out of memory, so this comes before the flag and the size
            // are touched.
            change->index.erase(CdfFoldedName(name));
        }
    } catch (const std::bad_alloc &) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    change->removed[at] = true;
    // Gives back the record as well as the data, the reverse of what Place counts for a new entry.
    change->size -= kCdfRecordSize + change->change.members[at].size;
    return CDF_OK;
}

cdf_status_t cdf_change_rename(cdf_change *change, const char *from, const char *to) {
    if (!Usable(change) || from == nullptr || to == nullptr) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    std::size_t at;
    std::size_t other;
    if (!Find(*change, from, at)) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    if (at == cdf_new::kNoMember) {
        return Fail(CDF_ERR_NOT_FOUND);
    }
    cdf_status_t status = cdf_name_check_new(to);
    if (status != CDF_OK) {
        return status;
    }
    if (!Find(*change, to, other)) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    // Finding the same entry is no clash, so a rename from "readme" to "README", a change of case
    // only, is allowed.
    if (other != cdf_new::kNoMember && other != at) {
        return Fail(CDF_ERR_NAME_EQUAL);
    }
    try {
        change->change.members[at].name = to;
        if (change->indexed) {
            // Erased before the insertion: when only the case changes, both names fold to one key,
            // and the other order would delete the entry just renamed.
            change->index.erase(CdfFoldedName(from));
            change->index.emplace(CdfFoldedName(to), at);
        }
    } catch (const std::bad_alloc &) {
        return Fail(CDF_ERR_NO_MEMORY);
    }
    return CDF_OK;
}

void cdf_change_set_progress(cdf_change *change, cdf_progress_fn_t progress, void *context) {
    if (change != nullptr) {
        change->progress = progress;
        change->context = context;
    }
}

cdf_status_t cdf_change_commit(cdf_change *change) {
    if (!Usable(change)) {
        return Fail(CDF_ERR_ARGUMENT);
    }
    // Set before any work, so a failed commit cannot be repeated: the list is shortened below and
    // no longer matches the flags.
    change->committed = true;
    change->failed_name.clear();
    cdf_new::WriteFailure failure;
    try {
        // The removed members leave the list; the others keep their order.
        std::vector<Member> &members = change->change.members;
        // `kept` is the next free place. Of A, B, C, D with B removed, A stays, C moves from 2 to
        // 1 and D from 3 to 2; then the list is cut to 3.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!change->removed[i]) {
                // Avoids moving a member onto itself while nothing before it has been removed.
                if (kept != i) {
                    members[kept] = std::move(members[i]);
                }
                ++kept;
            }
        }
        members.resize(kept);
        // The progress total and count come from the shortened list, so removed members are not
        // part of them.
        cdf_new::CommitChange(change->change, members, cdf_files::Folder{},
                              ProgressOf(change->progress, change->context,
                                         cdf_new::ArchiveSize(members), members.size()),
                              failure);
        if (failure.member != cdf_new::kNoMember) {
            // The index refers to the shortened list, not to positions from before the commit. The
            // name is copied so that it can be asked for later.
            change->failed_name = members[failure.member].name;
        }
    } catch (const std::bad_alloc &) {
        failure = cdf_new::WriteFailure{CDF_ERR_NO_MEMORY};
    }
    return failure.status == CDF_OK ? CDF_OK : Failed(failure);
}

// Null when no entry was to blame. Otherwise the text belongs to the change and is valid until it
// is closed.
const char *cdf_change_failed_name(const cdf_change *change) {
    return change != nullptr && !change->failed_name.empty() ? change->failed_name.c_str()
                                                             : nullptr;
}

} // extern "C"

#else

// A build without files, and Windows in this version: no changes.
struct cdf_change {};

extern "C" {

cdf_status_t cdf_change_open(const char *, unsigned, cdf_problem_fn_t, void *,
                             cdf_change **change) {
    // Cleared even though the call is refused, so the caller holds null and not a leftover
    // pointer.
    if (change != nullptr) {
        *change = nullptr;
    }
    return Fail(CDF_ERR_UNSUPPORTED);
}

// Nothing to release, as the open in this build never hands out a change.
void cdf_change_close(cdf_change *) {}

const cdf_archive *cdf_change_archive(const cdf_change *) { return nullptr; }

cdf_status_t cdf_change_add_path(cdf_change *, const char *, const char *, unsigned) {
    return Fail(CDF_ERR_UNSUPPORTED);
}

cdf_status_t cdf_change_add_fd(cdf_change *, const char *, int, unsigned) {
    return Fail(CDF_ERR_UNSUPPORTED);
}

cdf_status_t cdf_change_add_memory(cdf_change *, const char *, const void *, size_t, unsigned) {
    return Fail(CDF_ERR_UNSUPPORTED);
}

cdf_status_t cdf_change_remove(cdf_change *, const char *) { return Fail(CDF_ERR_UNSUPPORTED); }

cdf_status_t cdf_change_rename(cdf_change *, const char *, const char *) {
    return Fail(CDF_ERR_UNSUPPORTED);
}

void cdf_change_set_progress(cdf_change *, cdf_progress_fn_t, void *) {}

cdf_status_t cdf_change_commit(cdf_change *) { return Fail(CDF_ERR_UNSUPPORTED); }

const char *cdf_change_failed_name(const cdf_change *) { return nullptr; }

} // extern "C"

#endif

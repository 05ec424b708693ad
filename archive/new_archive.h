// The one writer of new archives, beneath the writer and the change of
// cdfarchive.h and the commands that make or change archives: a list of
// members, each a stored name and where its bytes come from; the checks of
// what a new archive may hold; and the writing of its bytes (8 zero bytes,
// the directory, then each member's data in order) into a file, a new file
// beside an archive's name or a caller's callback. Every failure is a
// status with the member it came from, so that each program words it as
// its own.
#ifndef CDF_NEW_ARCHIVE_H
#define CDF_NEW_ARCHIVE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive_source.h"
#include "cdfarchive.h"
#include "new_files.h"

namespace cdf_new {

// Where the bytes of a member come from, when not from the archive being
// changed.
enum class From : std::uint8_t {
    kPath,       // a file by its path, relative to Sources::base
    kDescriptor, // an open file, read by position from its start
    kMemory,     // a caller's bytes
    kArchive,    // an entry of another open archive
};

struct MemberFile {
    From from = From::kPath;
    std::string path;                            // kPath
    cdf_files::FileId id;                        // kPath, kDescriptor: the file looked at
    int fd = -1; // kDescriptor: the file; kPath: on POSIX systems the folder
                 // its path starts from (-1: Sources::base)
    const unsigned char *data = nullptr;         // kMemory
    const cdf_source::Source *archive = nullptr; // kArchive
    std::uint32_t offset = 0;                    // kArchive
};

// One entry of the archive to be written. A change of an archive of a
// million entries holds a million of these, so a kept entry holds no more
// than its name and place (48 bytes).
struct Member {
    std::string name;          // as the new record stores it
    std::uint32_t size = 0;
    std::uint32_t offset = 0;  // kept entries: the old archive's bytes here
    std::unique_ptr<MemberFile> file; // null: a kept entry of the old archive

    bool from_archive() const { return file == nullptr; }
    const std::string &path() const { return file->path; }
};

// Where the members' bytes are read from.
struct Sources {
    cdf_files::Folder base; // where the paths of kPath members start
    int old_archive = -1;   // the archive that the kept members are read from
};

inline constexpr std::size_t kNoMember = static_cast<std::size_t>(-1);

// What made a write fail: `status` (CDF_OK when nothing did), the member
// whose source failed (kNoMember: the new archive itself, or the old
// archive for kept members), errno as the failing call left it (0 where
// none did), and for a source read by path whether the file was opened
// before it failed (a failed read of it then, not a failed open) or, of
// CDF_ERR_INPUT_CHANGED, whether it changed size while it was read rather
// than being another file.
struct WriteFailure {
    cdf_status_t status = CDF_OK;
    std::size_t member = kNoMember;
    int error = 0;
    bool while_read = false;
};

// The length of the archive of `members`.
std::uint64_t ArchiveSize(const std::vector<Member> &members);

// For each member whose name an earlier one that is not `refused` has
// (ignoring case), the pair (member, that earlier one), in member order.
std::vector<std::pair<std::size_t, std::size_t>>
EqualNames(const std::vector<Member> &members, const std::vector<bool> &refused);

// Told the size of each member once its bytes are written; false stops the
// write (CDF_ERR_CANCELLED). May be empty.
using MemberWritten = std::function<bool(std::uint64_t size)>;

// Where the bytes go: the file `fd`, or else the callback `output`.
struct Output {
    int fd = -1;
    cdf_output_fn_t output = nullptr;
    void *context = nullptr;
};

// Writes the archive of `members` to `out`. A source file that is not the
// one looked at, or whose size changes while it is read, fails the write.
// `durable`: the archive will be synced once written, so its data goes to
// the disk as it is written. CDF_OK, or the failure's status with
// `failure` telling where it came from.
cdf_status_t WriteMembers(const Sources &sources, const std::vector<Member> &members,
                          const Output &out, bool durable, const MemberWritten &written,
                          WriteFailure &failure);

#ifndef CDF_NO_FILE_OUTPUT
// How a new archive file is written beside its name.
struct NewArchive {
    const cdf_files::FileFacts *replaced = nullptr; // the file it replaces, or null
    bool keep_owner = false; // and the replaced file's owner and group
    bool sync = true;        // sent to the disk before it takes the name
};

// Writes the archive of `members` into `file`, made beside `target`, with
// the mode of the file it replaces and synced as `how` says: ready for
// cdf_files::NameNewFile. On a failure nothing is left, and `failure`
// tells (CDF_ERR_PATH_TOO_LONG, CDF_ERR_CREATE, CDF_ERR_SYNC besides those
// of WriteMembers).
cdf_status_t WriteBeside(const std::string &target, const Sources &sources,
                         const std::vector<Member> &members, const NewArchive &how,
                         const MemberWritten &written, cdf_files::NewFile &file,
                         WriteFailure &failure);
#endif

} // namespace cdf_new

#endif

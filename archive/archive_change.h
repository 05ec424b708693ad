// The change of an existing archive, beneath cdfarchive.h's cdf_change
// calls and the commands that add, remove and rename entries. An archive is
// never changed in place: it is opened and locked, refused when a change
// could not be made by our rules (read-only, no archive, unsound), its
// entries become members (new_archive.h) that the caller adds to, removes
// and renames, and a new archive written beside it takes its name in one
// rename. Until then the name holds the old archive, whatever fails.
#ifndef CDF_ARCHIVE_CHANGE_H
#define CDF_ARCHIVE_CHANGE_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cdfarchive.h"
#include "check_analysis.h"
#include "new_archive.h"
#include "new_files.h"

namespace cdf_new {

// How a change meets other changes of the archive and its protection.
struct ChangeAccess {
    bool wait = true;   // wait while another change holds the lock
    bool lock = true;   // take the lock (false: where the file system keeps none)
    bool force = false; // change a read-only archive too
};

// Called once when the change has to wait for another change to end.
using Waiting = std::function<void()>;

// The archive being changed, open for reading and locked.
struct ArchiveChange {
    std::string target;  // the file replaced: a symbolic link's target
    std::FILE *stream = nullptr;
    cdf_files::ChangeLock lock;
    bool exists = true;  // false: the archive is to be made (nothing open)
    cdf_files::FileFacts info;
    std::vector<Member> members; // its entries, in directory order
    // Of CDF_ERR_NOT_SOUND: the analysis whose problems block the change.
    cdf_check::CheckReport report;
};

// Whether a finding of the analysis makes a change unsafe: the data of the
// kept entries would be copied from the wrong bytes, or a lookup by name
// would find another entry than the one changed.
bool BlocksChange(cdf_check::FindingKind kind);

// Takes the lock of the existing archive `target` for a change under
// `access` (telling `waiting` when it has to wait): CDF_OK;
// CDF_ERR_LOCKED, CDF_ERR_NO_LOCKS or CDF_ERR_LOCK (errno).
cdf_status_t TakeLock(const std::string &target, const ChangeAccess &access,
                      const Waiting &waiting, cdf_files::ChangeLock &lock);

// Opens the archive at `path` (through a symbolic link, the file it points
// at), takes its lock (telling `waiting` when it has to wait for a change
// under way to end) and reads its directory into `change.members`.
// Statuses: those of OpenArchiveFile; CDF_ERR_READ_ONLY (without
// `access.force`); CDF_ERR_LOCKED (another change holds the lock, and not
// to be waited for); CDF_ERR_NO_LOCKS; CDF_ERR_LOCK (errno);
// CDF_ERR_NOT_AN_ARCHIVE; CDF_ERR_NOT_SOUND (`change.report` tells why);
// CDF_ERR_ARCHIVE_CHANGED; CDF_ERR_NO_MEMORY. The change is to be closed
// with CloseChange whatever the status.
cdf_status_t OpenChange(const std::string &path, const ChangeAccess &access,
                        const Waiting &waiting, ArchiveChange &change);

// The change of an archive that does not exist yet, at `path`: made by
// CommitChange only while its name is free.
void StartNewArchive(const std::string &path, ArchiveChange &change);

// Releases the lock and closes the archive.
void CloseChange(ArchiveChange &change);

// The index of the member named `name` ignoring ASCII case, or kNoMember.
std::size_t FindMember(const std::vector<Member> &members, const char *name);

// Writes `members` (kept ones from the archive, source files relative to
// `base`) as the new archive beside the old one, with its permission bits
// (and owner and group where this process may set them), sends it to the
// disk and puts it under the archive's name, then closes the change.
// CDF_OK, or a failure as WriteBeside tells it, CDF_ERR_REPLACE (errno),
// or CDF_ERR_EXISTS for an archive that did not exist and that another
// run made meanwhile; the old archive is then untouched and nothing made
// is left.
cdf_status_t CommitChange(ArchiveChange &change, const std::vector<Member> &members,
                          const cdf_files::Folder &base, const MemberWritten &written,
                          WriteFailure &failure);

} // namespace cdf_new

#endif

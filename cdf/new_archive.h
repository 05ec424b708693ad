// The archives that cdf writes (create, add, remove, rename): what each
// entry will hold and where its bytes come from, the rules that the entries
// of a new archive meet, and the one writer of its directory and data.
#ifndef CDF_NEW_ARCHIVE_H
#define CDF_NEW_ARCHIVE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cdf_platform.h"
#include "create_inputs.h"

namespace cdfcli {

class Progress;

// A new file that a member's bytes come from.
struct MemberFile {
    std::string path;         // the bytes of this file,
    cdf_platform::FileId id;  // which is this one
};

// One entry of the archive to be written: its name and where its bytes are.
// A change of an archive of a million entries holds a million of these, so
// a kept entry holds no more than its name and place (48 bytes).
struct Member {
    std::string name;         // as the new record stores it
    std::uint32_t size = 0;
    std::uint32_t offset = 0; // kept entries: the old archive's bytes here
    std::unique_ptr<MemberFile> file; // new files: where the bytes are

    bool from_archive() const { return file == nullptr; }
    const std::string &path() const { return file->path; }
};

// Where a new archive's bytes come from and what messages call it.
struct ArchiveSources {
    std::string subject;  // the archive, as messages name it
    cdf_platform::Folder base; // the folder that the members' paths start from
    int old_archive = -1; // the archive that the kept members are read from
};

// The file of `candidate` as a member named by its base name. False, after
// a message, when it is no regular file that an entry can hold.
bool FileMember(const ArchiveSources &sources, const Candidate &candidate,
                Member &member);
// The same without a message: why no entry can hold it, or "".
std::string MemberRefusal(const Candidate &candidate, Member &member);

enum class TakenMember {
    kMember,  // `member` is to be stored
    kRefused, // after a message: the run fails
    kSkipped, // after a message: left out, and the run ends with status 1
    kLeftOut, // after a note: the archive itself, left out
};

// The file of `candidate` as FileMember takes it, but an item found in a
// folder that is the file `archive` (when not null) is left out with a
// note, as tar leaves it out; and with `skip_unstorable` such an item that
// no entry can hold, by FileMember's rules or its name by NameRefusal, is
// reported and skipped instead of refused.
TakenMember TakeMember(const ArchiveSources &sources, const Candidate &candidate,
                       const cdf_platform::FileId *archive, bool skip_unstorable,
                       Member &member);

// Checks what the new archive would hold: every name by NameRefusal, no two
// equal ignoring case, every position within 32 bits. False after
// reporting each problem.
bool CheckMembers(const ArchiveSources &sources, const std::vector<Member> &members);

// Warns of the names of new files that travel badly, as `cdf check` does:
// said once nothing is refused, before the archive is written.
void WarnAboutNewNames(const ArchiveSources &sources, const std::vector<Member> &members);

// Writes the archive of `members` to `out`: 8 zero bytes, the directory,
// then each member's data in order. A file that is not the one checked, or
// whose size changes while it is read, is refused. `durable`: the archive
// will be synced once written, so its data goes to the disk as it is
// written. `progress` (or null) counts each member. False after a message.
bool WriteMembers(const ArchiveSources &sources, const std::vector<Member> &members,
                  int out, bool durable, Progress *progress);

} // namespace cdfcli

#endif

// The archives that cdf writes (create, add, remove, rename): the files
// given as members, the rules that the entries of a new archive meet as
// the commands report them, and the library's writer (archive/new_archive.h)
// with its failures worded as cdf words them.
#ifndef CDF_MEMBERS_H
#define CDF_MEMBERS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "new_archive.h"
#include "system/system.h"
#include "writing/create_inputs.h"

namespace cdfcli {

class Progress;

// The members of a new archive are the library's (new_archive.h there).
using cdf_new::Member;
using cdf_new::MemberFile;

// Where a new archive's bytes come from and what messages call it.
struct ArchiveSources {
    std::string subject;  // the archive, as messages name it
    cdf_system::Folder base; // the folder that the members' paths start from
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
                       const cdf_system::FileId *archive, bool skip_unstorable,
                       Member &member);

// Checks what the new archive would hold: every name by NameRefusal, no two
// equal ignoring case, every position within 32 bits. False after
// reporting each problem.
bool CheckMembers(const ArchiveSources &sources, const std::vector<Member> &members);

// Warns of the names of new files that travel badly, as `cdf check` does:
// said once nothing is refused, before the archive is written.
void WarnAboutNewNames(const ArchiveSources &sources, const std::vector<Member> &members);

// Reports the failure of a write of `members` (the library's writer, or a
// new archive beside its name) under `sources.subject`.
void ComplainAboutWrite(const ArchiveSources &sources, const std::vector<Member> &members,
                        const cdf_new::WriteFailure &failure);

// The library's Sources of `sources`.
cdf_new::Sources LibrarySources(const ArchiveSources &sources);

// Counts each member written on `progress` (or nothing when null).
cdf_new::MemberWritten CountOn(Progress *progress);

} // namespace cdfcli

#endif

// What cdf add, remove and rename share: the library's change of an
// archive (archive_change.h), its options and its refusals and failures
// worded as cdf words them, and the report of what changed. An archive is
// never changed in place: its directory is read and checked, the new list
// of entries is planned and checked by the rules of `cdf create`, and a
// new archive is written beside the old one and takes its name in one
// rename. Until then the name holds the old archive, whatever fails.
#ifndef CDF_CHANGE_H
#define CDF_CHANGE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "archive_change.h"
#include "writing/members.h"

namespace cdfcli {

// How the change is reported: as the other commands report.
struct ChangeReporting {
    bool verbose = false;  // each added, replaced, removed or renamed name
    bool json = false;     // one JSON object that sums the change up
    bool progress = false; // the progress line from the start
    bool no_progress = false;
};

// Runs a change command's `run`, which returns its status. With --json a
// run that ends in a refusal, without the summary, prints instead one JSON
// object {archive, changed: false, status, errors: [each message as text]}
// (the messages still go to standard error).
int RunChange(const ChangeReporting &reporting, const std::string &archive,
              const std::function<int()> &run);

// Adds -v, --json, --progress and --no-progress to `command`.
void AddReportingOptions(CLI::App *command, ChangeReporting &reporting);

// How a change meets other changes of the archive and its protection.
struct ChangeAccess {
    bool no_wait = false; // fail at once while another change holds the lock
    bool no_lock = false; // change where the file system keeps no locks
    bool force = false;   // change a read-only archive too (add, remove, rename)
};

// Adds --no-wait and --no-lock to `command`, and --force when `force`.
void AddAccessOptions(CLI::App *command, ChangeAccess &access, bool force);

// Takes the lock of the existing archive `target` (named `path` in
// messages) for a change under `access`: kStatusOk, or kStatusProblems
// after a message.
int LockForChange(const std::string &path, const std::string &target,
                  const ChangeAccess &access, cdf_system::ChangeLock &lock);

// The archive being changed (the library's change, archive_change.h), and
// its path as the user gave it: messages name it so.
struct ArchiveToChange : cdf_new::ArchiveChange {
    std::string path;
};

// Opens the archive, takes its lock (waiting for a change under way to
// end) and reads its directory. A read-only archive (without --force), a
// file that is no CDF archive, and an archive whose data lies past its
// end, overlaps the directory or other data, or that holds names equal
// ignoring case are refused, each problem listed. kStatusOk,
// kStatusProblems (refused) or kStatusUsage (it cannot be opened).
int OpenArchiveToChange(const std::string &path, const ChangeAccess &access,
                        ArchiveToChange &archive);

// Closes the archive's stream and releases its lock.
void CloseArchiveToChange(ArchiveToChange &archive);

// The index of the member named `name` ignoring ASCII case, or -1.
inline long FindMember(const std::vector<Member> &members, const std::string &name) {
    std::size_t at = cdf_new::FindMember(members, name.c_str());
    return at == cdf_new::kNoMember ? -1 : static_cast<long>(at);
}

// Where the new archive's bytes come from: the kept entries' from the
// archive, new files' from paths relative to `base`.
ArchiveSources SourcesOf(const ArchiveToChange &archive, const cdf_system::Folder &base);

// ReplaceArchive of an archive that did not exist: another run made one
// under its name meanwhile, and nothing was written.
inline constexpr int kStatusMadeMeanwhile = -1;

// What a change did, for -v and --json.
struct ChangeSummary {
    std::vector<std::string> added, replaced, removed;
    std::vector<std::pair<std::string, std::string>> renamed; // old, new
};

// Writes `members` (new files' paths relative to `base`) as the new
// archive beside the old one and puts it under
// the archive's name, keeping the old file's permission bits (and owner
// and group where this process may set them), then reports `summary`.
// kStatusOk, or kStatusProblems after a message, the old archive untouched
// and nothing left behind. An archive that does not exist yet is made
// only while its name is free (else kStatusMadeMeanwhile).
int ReplaceArchive(ArchiveToChange &archive, const std::vector<Member> &members,
                   const cdf_system::Folder &base, const ChangeReporting &reporting,
                   const ChangeSummary &summary);

} // namespace cdfcli

#endif

// What cdf add, remove and rename share. An archive is never changed in
// place: its directory is read and checked, the new list of entries is
// planned and checked by the rules of `cdf create`, and a new archive is
// written beside the old one and takes its name in one rename. Until then
// the name holds the old archive, whatever fails.
#ifndef CDF_CHANGE_H
#define CDF_CHANGE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "new_archive.h"

namespace cdfcli {

// How the change is reported: as the other commands report.
struct ChangeReporting {
    bool verbose = false;  // each added, replaced, removed or renamed name
    bool json = false;     // one JSON object that sums the change up
    bool progress = false; // the progress line from the start
    bool no_progress = false;
};

// Adds -v, --json, --progress and --no-progress to `command`.
void AddReportingOptions(CLI::App *command, ChangeReporting &reporting);

// The archive being changed, open for reading.
struct ArchiveToChange {
    std::string path;    // as the user gave it: messages name it so
    std::string target;  // the file replaced: a symbolic link's target
    std::FILE *stream = nullptr;
    cdf_platform::FileFacts info;
    std::vector<Member> members; // its entries, in directory order
};

// Opens the archive and reads its directory. An archive whose data lies
// past its end, overlaps the directory or other data, or that holds names
// equal ignoring case is refused with each problem listed. kStatusOk,
// kStatusProblems (refused) or kStatusUsage (it cannot be opened).
int OpenArchiveToChange(const std::string &path, ArchiveToChange &archive);

// Closes the archive's stream.
void CloseArchiveToChange(ArchiveToChange &archive);

// The index of the member named `name` ignoring ASCII case, or -1.
long FindMember(const std::vector<Member> &members, const std::string &name);

// Where the new archive's bytes come from: the kept entries' from the
// archive, new files' from paths relative to `base`.
ArchiveSources SourcesOf(const ArchiveToChange &archive, const cdf_platform::Folder &base);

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
// and nothing left behind.
int ReplaceArchive(ArchiveToChange &archive, const std::vector<Member> &members,
                   const cdf_platform::Folder &base, const ChangeReporting &reporting,
                   const ChangeSummary &summary);

} // namespace cdfcli

#endif

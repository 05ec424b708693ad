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

#include <sys/stat.h>

#include <CLI/CLI.hpp>

namespace cdfcli {

// One entry of the archive to be written: its name and where its bytes are.
struct Member {
    std::string name;           // the name as the new record stores it
    std::uint32_t size = 0;
    bool from_archive = true;   // the old archive's bytes at `offset`
    std::uint32_t offset = 0;
    std::string path;           // otherwise the bytes of this file,
    dev_t device = 0;           // which is this one
    ino_t inode = 0;
};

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
    struct stat info {};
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

// A file to be added as an entry named `name`: false after a message when
// it cannot be (not a regular file, too large, the archive itself).
bool StatInput(const ArchiveToChange &archive, const std::string &path,
               Member &member);

// Checks what the new archive would hold: every name by NameRefusal, no two
// equal ignoring case, every position within 32 bits. False after
// reporting each problem.
bool CheckResult(const ArchiveToChange &archive,
                 const std::vector<Member> &members);

// What a change did, for -v and --json.
struct ChangeSummary {
    std::vector<std::string> added, replaced, removed;
    std::vector<std::pair<std::string, std::string>> renamed; // old, new
};

// Writes `members` as the new archive beside the old one and puts it under
// the archive's name, keeping the old file's permission bits (and owner
// and group where this process may set them), then reports `summary`.
// kStatusOk, or kStatusProblems after a message, the old archive untouched
// and nothing left behind.
int ReplaceArchive(ArchiveToChange &archive, const std::vector<Member> &members,
                   const ChangeReporting &reporting, const ChangeSummary &summary);

} // namespace cdfcli

#endif

// cdf rename ARCHIVE OLD NEW: the entry that lookup finds by OLD is stored
// as NEW, which follows the name rules of `cdf create` and may not equal
// another entry's name ignoring ASCII case. Data and order stay.
#include <memory>
#include <string>
#include <vector>

#include "writing/change.h"
#include "commands.h"
#include "cli/common.h"

namespace cdfcli {

namespace {

struct RenameOptions {
    std::string archive;
    std::string old_name;
    std::string new_name;
    ChangeReporting reporting;
    ChangeAccess access;
};

int RunRename(const RenameOptions &options) {
    ArchiveToChange archive;
    int status = OpenArchiveToChange(options.archive, options.access, archive);
    if (status == kStatusOk) {
        // The list is moved out of archive, so from here on members is the one to search, check
        // and write; archive itself is still needed by SourcesOf and ReplaceArchive.
        std::vector<Member> members = std::move(archive.members);
        // Both typed names become stored names first, so that the search and the new record work
        // on the same form as member.name.
        std::string old_name = cdf_system::StoredNameOfTyped(options.old_name);
        std::string new_name = cdf_system::StoredNameOfTyped(options.new_name);
        long at = FindMember(members, old_name);
        if (at < 0) {
            ComplainAboutName(options.archive, old_name.c_str(), "no such entry");
            status = kStatusProblems;
        } else {
            Member &member = members[static_cast<std::size_t>(at)];
            ChangeSummary summary;
            // Recorded before the next line overwrites member.name, and in the stored spelling
            // rather than the typed one: for readme.txt typed against README.TXT, the summary
            // holds README.TXT.
            summary.renamed.emplace_back(member.name, new_name);
            member.name = new_name;
            cdf_system::Folder here;
            // The check sees the whole list with the new name already in place, so a clash is
            // refused before ReplaceArchive runs. The entry occurs only once in the list, so a
            // change of case alone, a.txt to A.TXT, does not clash with itself.
            status = CheckMembers(SourcesOf(archive, here), members)
                         ? ReplaceArchive(archive, members, here, options.reporting, summary)
                         : kStatusProblems;
        }
    }
    // Reached on every path, also after a failed open or a name that was not found.
    CloseArchiveToChange(archive);
    return status;
}

} // namespace

void AddRenameCommand(CLI::App &app) {
    auto options = std::make_shared<RenameOptions>();
    CLI::App *rename = app.add_subcommand(
        "rename", "Store an entry of an archive under another name.");
    AddReportingOptions(rename, options->reporting);
    AddAccessOptions(rename, options->access, true);
    Operands operands(rename);
    operands.Required("archive", options->archive, "The archive to change")
        .Required("old", options->old_name, "The entry's name (ASCII case is ignored)")
        .Required("new", options->new_name, "Its new name");
    // The shared pointer is captured by value because the callback runs after this function has
    // returned.
    rename->callback([options, operands] {
        operands.Take();
        EndWith(RunChange(options->reporting, options->archive,
                          [&options] { return RunRename(*options); }));
    });
}

} // namespace cdfcli

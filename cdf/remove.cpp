// cdf remove ARCHIVE NAME|PATTERN...: the entries that the names and
// patterns choose (as for extract) are left out of the rewritten archive.
// A name or pattern that chooses nothing is reported and nothing changes.
#include <memory>
#include <string>
#include <vector>

#include "writing/change.h"
#include "commands.h"
#include "cli/common.h"
#include "writing/create_inputs.h"
#include "cli/selection.h"

namespace cdfcli {

namespace {

struct RemoveOptions {
    std::string archive;
    std::vector<std::string> names;
    std::vector<std::string> exclusions;
    std::vector<std::string> lists; // -T: files of names, one a line
    bool null_separated = false;
    ChangeReporting reporting;
    ChangeAccess access;
};

int RunRemove(RemoveOptions &options) {
    if (!ReadLists(options.lists, options.null_separated, options.names)) {
        return kStatusUsage;
    }
    if (options.names.empty() && options.lists.empty()) {
        Complain("remove", "nothing to remove: give names, patterns or -T LIST");
        return kStatusUsage;
    }
    if (options.names.empty()) {
        return kStatusOk; // empty lists choose nothing, and nothing changes
    }
    ArchiveToChange archive;
    int status = OpenArchiveToChange(options.archive, options.access, archive);
    if (status == kStatusOk) {
        Selection selection(options.names, options.exclusions);
        // The kept members move up in place: no second list of them.
        std::vector<Member> members = std::move(archive.members);
        ChangeSummary summary;
        std::size_t kept = 0;
        for (Member &member : members) {
            CdfEntry entry{};
            member.name.copy(entry.name, kCdfNameSize);
            if (selection.Offer(entry) == Selection::kNotChosen) {
                if (&members[kept] != &member) {
                    members[kept] = std::move(member);
                }
                ++kept;
            } else {
                summary.removed.push_back(member.name);
            }
        }
        members.resize(kept);
        bool ok = ReportMisses(options.archive, selection);
        cdf_system::Folder here;
        ok = ok && CheckMembers(SourcesOf(archive, here), members);
        status = ok ? ReplaceArchive(archive, members, here, options.reporting, summary)
                    : kStatusProblems;
    }
    CloseArchiveToChange(archive);
    return status;
}

} // namespace

void AddRemoveCommand(CLI::App &app) {
    auto options = std::make_shared<RemoveOptions>();
    CLI::App *remove = app.add_subcommand(
        "remove", "Remove the entries that names or patterns choose from an archive.");
    AddExcludeOption(remove, options->exclusions,
                     "Keep the entries this pattern matches (repeatable)");
    AddReportingOptions(remove, options->reporting);
    AddAccessOptions(remove, options->access, true);
    AddListOptions(remove, options->lists, options->null_separated,
                   "Also remove the entries that the names and patterns in this file "
                   "(- for standard input), one a line, choose");
    Operands operands(remove);
    operands.Required("archive", options->archive, "The archive to change")
        .Rest("names", options->names,
              "Entry names or quoted patterns (*, ?, [...]); ASCII case is ignored", false);
    remove->callback([options, operands] {
        operands.Take();
        EndWith(RunChange(options->reporting, options->archive,
                          [&options] { return RunRemove(*options); }));
    });
}

} // namespace cdfcli

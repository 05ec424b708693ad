// cdf remove ARCHIVE NAME|PATTERN...: the entries that the names and
// patterns choose (as for extract) are left out of the rewritten archive.
// A name or pattern that chooses nothing is reported and nothing changes.
#include <memory>
#include <string>
#include <vector>

#include "change.h"
#include "commands.h"
#include "common.h"
#include "selection.h"

namespace cdfcli {

namespace {

struct RemoveOptions {
    std::string archive;
    std::vector<std::string> names;
    std::vector<std::string> exclusions;
    ChangeReporting reporting;
    ChangeAccess access;
};

int RunRemove(const RemoveOptions &options) {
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
        bool ok = true;
        for (const std::string &text : selection.Unmatched()) {
            ComplainAboutName(options.archive, text.c_str(), "no such entry");
            ok = false;
        }
        cdf_platform::Folder here;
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
    Operands operands(remove);
    operands.Required("archive", options->archive, "The archive to change")
        .Rest("names", options->names,
              "Entry names or quoted patterns (*, ?, [...]); ASCII case is ignored", true);
    remove->callback([options, operands] {
        operands.Take();
        EndWith(RunRemove(*options));
    });
}

} // namespace cdfcli

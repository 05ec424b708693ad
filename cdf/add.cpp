// cdf add [--replace] ARCHIVE FILE...: each file becomes an entry named by
// its base name, behind the existing entries; with --replace a file whose
// name an entry has (ignoring ASCII case, as lookup does) takes that
// entry's place in the directory instead. The archive is rewritten beside
// itself and replaced in one rename (change.h).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cdf_format.h"
#include "change.h"
#include "commands.h"
#include "common.h"

namespace cdfcli {

namespace {

struct AddOptions {
    std::string archive;
    std::vector<std::string> files;
    bool replace = false;
    ChangeReporting reporting;
};

// Puts the file of `input` into `members`: in the place of the entry of its
// name with --replace (keeping that entry's spelling), else at the end.
bool Place(const AddOptions &options, const ArchiveToChange &archive,
           Member input, std::vector<Member> &members, ChangeSummary &summary) {
    long at = FindMember(members, input.name);
    if (at < 0 || !members[static_cast<std::size_t>(at)].from_archive) {
        // A second file of a name added in this run is refused with the
        // other name rules, by CheckResult.
        summary.added.push_back(input.name);
        members.push_back(std::move(input));
        return true;
    }
    Member &old = members[static_cast<std::size_t>(at)];
    if (!options.replace) {
        ComplainAboutName(archive.path, input.path.c_str(),
                          "the archive holds an entry of this name; --replace replaces it");
        return false;
    }
    if (old.name != input.name) {
        ComplainAboutName(archive.path, input.path.c_str(),
                          "replaces the entry whose name differs only in case; "
                          "the entry keeps its stored name");
    }
    input.name = old.name;
    summary.replaced.push_back(old.name);
    old = std::move(input);
    return true;
}

int RunAdd(const AddOptions &options) {
    ArchiveToChange archive;
    int status = OpenArchiveToChange(options.archive, archive);
    if (status == kStatusOk) {
        std::vector<Member> members = archive.members;
        ChangeSummary summary;
        bool ok = true;
        for (const std::string &path : options.files) {
            Member input;
            input.name = std::filesystem::path(path).filename().string();
            ok = StatInput(archive, path, input) &&
                 Place(options, archive, std::move(input), members, summary) && ok;
        }
        ok = CheckResult(archive, members) && ok;
        status = ok ? ReplaceArchive(archive, members, options.reporting, summary)
                    : kStatusProblems;
    }
    CloseArchiveToChange(archive);
    return status;
}

} // namespace

void AddAddCommand(CLI::App &app) {
    auto options = std::make_shared<AddOptions>();
    CLI::App *add = app.add_subcommand(
        "add", "Add files to an archive as entries named by their base names.");
    add->add_flag("-r,--replace", options->replace,
                  "Replace the entry of a file's name instead of refusing the file");
    AddReportingOptions(add, options->reporting);
    add->add_option("archive", options->archive, "The archive to change")->required();
    add->add_option("files", options->files, "The files to add")->required();
    add->callback([options] { EndWith(RunAdd(*options)); });
}

} // namespace cdfcli

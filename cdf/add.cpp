// cdf add [--replace] ARCHIVE FILE...: each file becomes an entry named by
// its base name, behind the existing entries; with --replace a file whose
// name an entry has (ignoring ASCII case, as lookup does) takes that
// entry's place in the directory instead. The files are given as to
// `cdf create` (folders, -T lists, -C). The archive is rewritten beside
// itself and replaced in one rename (change.h); one that does not exist is
// made.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "writing/change.h"
#include "commands.h"
#include "cli/common.h"
#include "writing/create_inputs.h"

namespace cdfcli {

namespace {

struct AddOptions {
    std::string archive;
    InputSources sources;
    bool replace = false;
    ChangeReporting reporting;
    ChangeAccess access;
};

// Puts the file `input` into `members`: in the place of the entry of its
// name with --replace (keeping that entry's spelling), else at the end.
bool Place(const AddOptions &options, Member input, std::vector<Member> &members,
           ChangeSummary &summary) {
    long at = FindMember(members, input.name);
    if (at < 0 || !members[static_cast<std::size_t>(at)].from_archive()) {
        // A second file of a name added in this run is refused with the
        // other name rules, by CheckMembers.
        summary.added.push_back(input.name);
        members.push_back(std::move(input));
        return true;
    }
    Member &old = members[static_cast<std::size_t>(at)];
    if (!options.replace) {
        ComplainAboutName(options.archive, input.path().c_str(),
                          "the archive holds an entry of this name; --replace replaces it");
        return false;
    }
    if (old.name != input.name) {
        ComplainAboutName(options.archive, input.path().c_str(),
                          "replaces the entry whose name differs only in case; "
                          "the entry keeps its stored name");
    }
    input.name = old.name;
    summary.replaced.push_back(old.name);
    old = std::move(input);
    return true;
}

// The files to add, checked and placed; false after a message for each one
// refused.
bool PlaceInputs(const AddOptions &options, const ArchiveToChange &archive,
                 const cdf_system::Folder &base, std::vector<Member> &members,
                 ChangeSummary &summary, bool &skipped) {
    std::vector<Candidate> candidates;
    bool ok = GatherCandidates(options.archive, options.sources, base, candidates);
    ArchiveSources sources = SourcesOf(archive, base);
    for (const Candidate &candidate : candidates) {
        Member input;
        TakenMember taken =
            TakeMember(sources, candidate, archive.exists ? &archive.info.id : nullptr,
                       options.sources.skip_unstorable, input);
        if (taken == TakenMember::kSkipped || taken == TakenMember::kLeftOut) {
            skipped = skipped || taken == TakenMember::kSkipped;
        } else if (taken == TakenMember::kRefused) {
            ok = false;
        } else if (archive.exists && input.file->id == archive.info.id) {
            ComplainAboutName(options.archive, input.path().c_str(), "is the archive itself");
            ok = false;
        } else {
            ok = Place(options, std::move(input), members, summary) && ok;
        }
    }
    return ok;
}

// Adds the files to the archive once; an archive that does not exist is
// made, as `cdf create` would make it.
int AddOnce(const AddOptions &options, const cdf_system::Folder &base) {
    ArchiveToChange archive;
    std::string target = cdf_system::ReplacedFile(options.archive);
    int status = kStatusOk;
    if (cdf_system::NameIsFree(target)) {
        archive.path = options.archive;
        archive.target = target;
        archive.exists = false;
    } else {
        status = OpenArchiveToChange(options.archive, options.access, archive);
    }
    if (status == kStatusOk) {
        std::vector<Member> members = std::move(archive.members);
        ChangeSummary summary;
        bool skipped = false;
        bool ok = PlaceInputs(options, archive, base, members, summary, skipped);
        ok = CheckMembers(SourcesOf(archive, base), members) && ok;
        if (ok) {
            WarnAboutNewNames(SourcesOf(archive, base), members);
        }
        status = ok ? ReplaceArchive(archive, members, base, options.reporting, summary)
                    : kStatusProblems;
        if (status == kStatusOk && skipped) {
            status = kStatusProblems;
        }
    }
    CloseArchiveToChange(archive);
    return status;
}

int RunAdd(const AddOptions &options) {
    if (options.sources.files.empty() && options.sources.lists.empty()) {
        Complain("add", "nothing to add: give files, folders or -T LIST");
        return kStatusUsage;
    }
    cdf_system::Folder base;
    if (!OpenInputFolder(options.sources, base)) {
        return kStatusUsage;
    }
    // Another run that made the archive first is then waited for, and its
    // archive changed.
    int status = AddOnce(options, base);
    for (int tries = 1; status == kStatusMadeMeanwhile && tries < 3; ++tries) {
        status = AddOnce(options, base);
    }
    if (status == kStatusMadeMeanwhile) {
        Complain(options.archive, "is being made by another run; not changed");
        status = kStatusProblems;
    }
    CloseInputFolder(base);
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
    AddAccessOptions(add, options->access, true);
    Operands operands(add);
    operands.Required("archive", options->archive, "The archive to change");
    AddInputOptions(add, operands, options->sources, "add");
    add->callback([options, operands] {
        operands.Take();
        EndWith(RunChange(options->reporting, options->archive,
                          [&options] { return RunAdd(*options); }));
    });
}

} // namespace cdfcli

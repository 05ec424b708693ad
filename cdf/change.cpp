/*
 * Changes an archive by writing a whole new file that then takes the old one's name.
 * OpenArchiveToChange finds the real file, locks it, refuses one with blocking findings and lists
 * its entries in ArchiveToChange; the caller then hands the new list to ReplaceArchive, which
 * reads kept data through the stream that is still open, names the result and reports it. The
 * stream and lock stay in ArchiveToChange when a step fails, so CloseArchiveToChange has to follow
 * failures as well. RunChange goes around the whole run and, through g_reported, gives --json an
 * object when the change failed before its summary.
 */
#include "change.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "cdf_archive.h"
#include "cdf_format.h"
#include "check.h"
#include "check_analysis.h"
#include "common.h"
#include "json_text.h"
#include "cdf_platform.h"
#include "progress.h"
#include "text_out.h"

namespace cdfcli {

namespace {

std::string Reason(const char *what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// The problems that make a change unsafe: the data of the kept entries
// would be copied from the wrong bytes, or a lookup by name would find
// another entry than the one changed.
bool BlocksChange(FindingKind kind) {
    // The other kinds, such as unused bytes or a name that cannot be extracted, do not stop a
    // change.
    return kind == FindingKind::kDataPastEnd ||
           kind == FindingKind::kOverlapsDirectory ||
           kind == FindingKind::kOverlapsEntry || kind == FindingKind::kNamesEqual;
}

// Lists the problems of `report` that block a change; false when there are.
bool IsSoundForChange(const ArchiveToChange &archive, CheckReport &report) {
    std::string prefix = "cdf: " + ShownOnErrors(archive.path) + ": ";
    // PrintFindings prints and counts only the kinds that BlocksChange accepts, so an archive with
    // nothing but other findings gives 0 here and passes.
    std::uint64_t problems =
        PrintFindings(stderr, prefix.c_str(), archive.stream, report, BlocksChange);
    if (problems > 0) {
        Complain(archive.path,
                 "not changed: the archive is not sound (" + std::to_string(problems) +
                     (problems == 1 ? " problem" : " problems") + ")");
    }
    return problems == 0;
}

// What ScanDirectory passes through to AddMember; the list belongs to the caller and must outlive
// the scan.
struct Reader {
    std::vector<Member> *members;
};

// Called once for each entry, in directory order, so an index in the list is the entry's index in
// the directory.
void AddMember(const CdfEntry &entry, void *context) {
    Member member;
    member.name = entry.name;
    // Marks the data as bytes of the old archive, at `offset`, rather than of a file to be read
    // from disk.
    member.from_archive = true;
    member.offset = entry.offset;
    member.size = entry.size;
    static_cast<Reader *>(context)->members->push_back(std::move(member));
}

std::uint64_t TotalBytes(const std::vector<Member> &members) {
    // 64 bits wide, as the sum may pass what one entry can hold: two entries of 3,000,000,000
    // bytes make 6,000,000,000.
    std::uint64_t total = 0;
    for (const Member &member : members) {
        total += member.size;
    }
    return total;
}

// `"key":["NAME",...]`, the names as text.
void AppendNames(std::string &out, const char *key,
                 const std::vector<std::string> &names) {
    // Begins with a comma, so a field must already stand before it in the object. An empty list is
    // written as [].
    out += ",";
    AppendJsonString(out, key);
    out += ":[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += i == 0 ? "" : ",";
        AppendJsonString(out, CdfNameAsText(names[i].c_str()));
    }
    out += "]";
}

// Each of the four lists is written even when empty, so a reader of the JSON finds the same keys
// after every change. `entries` is the count in the new archive.
std::string SummaryJson(const ArchiveToChange &archive, std::size_t entries,
                        const ChangeSummary &summary) {
    std::string out = "{\"archive\":";
    AppendJsonString(out, CdfNameAsText(archive.path.c_str()));
    out += ",\"entries\":";
    AppendJsonNumber(out, entries);
    AppendNames(out, "added", summary.added);
    AppendNames(out, "replaced", summary.replaced);
    AppendNames(out, "removed", summary.removed);
    out += ",\"renamed\":[";
    for (std::size_t i = 0; i < summary.renamed.size(); ++i) {
        out += i == 0 ? "{\"from\":" : ",{\"from\":";
        AppendJsonString(out, CdfNameAsText(summary.renamed[i].first.c_str()));
        out += ",\"to\":";
        AppendJsonString(out, CdfNameAsText(summary.renamed[i].second.c_str()));
        out += "}";
    }
    out += "]}\n";
    return out;
}

void PrintVerbose(const textout::TextOut &out, const char *verb, const std::string &name) {
    std::fputs(verb, out.stream);
    textout::WriteName(out, name.c_str());
    std::fputc('\n', out.stream);
}

// Whether this run printed its summary (for RunChange).
bool g_reported = false;

void Report(const ArchiveToChange &archive, std::size_t entries,
            const ChangeReporting &reporting, const ChangeSummary &summary) {
    // Set whether or not anything is printed, and never cleared, so it serves one change per
    // process. RunChange reads it to keep from printing a second object after the summary.
    g_reported = true;
    // JSON takes the place of the verbose lines when both are asked for, so that standard output
    // holds nothing but the object.
    if (reporting.json) {
        std::fputs(SummaryJson(archive, entries, summary).c_str(), stdout);
        return;
    }
    if (!reporting.verbose) {
        return;
    }
    textout::TextOut out = textout::Bind(stdout);
    for (const std::string &name : summary.added) {
        PrintVerbose(out, "added ", name);
    }
    for (const std::string &name : summary.replaced) {
        PrintVerbose(out, "replaced ", name);
    }
    for (const std::string &name : summary.removed) {
        PrintVerbose(out, "removed ", name);
    }
    for (const auto &[from, to] : summary.renamed) {
        std::fputs("renamed ", stdout);
        textout::WriteName(out, from.c_str());
        std::fputs(" to ", stdout);
        textout::WriteName(out, to.c_str());
        std::fputc('\n', stdout);
    }
}

} // namespace

// Without --json this only calls `run`. With it, the messages of the run are collected and, if it
// fails without a summary, printed as the `errors` of one object.
int RunChange(const ChangeReporting &reporting, const std::string &archive,
              const std::function<int()> &run) {
    if (!reporting.json) {
        return run();
    }
    std::vector<std::string> messages;
    textout::KeepMessages(&messages);
    int status = run();
    // `messages` is local, so textout must let go of its address before this function returns.
    textout::KeepMessages(nullptr);
    // A run can fail after its summary, when standard output cannot be flushed; the object is then
    // already written.
    if (status != kStatusOk && !g_reported) {
        std::string out = "{\"archive\":";
        AppendJsonString(out, CdfNameAsText(archive.c_str()));
        out += ",\"changed\":false,\"status\":";
        AppendJsonNumber(out, static_cast<std::uint64_t>(status));
        out += ",\"errors\":[";
        for (std::size_t i = 0; i < messages.size(); ++i) {
            out += i == 0 ? "" : ",";
            AppendJsonString(out, messages[i]);
        }
        out += "]}\n";
        std::fputs(out.c_str(), stdout);
        if (!FlushStandardOutput() && status == kStatusOk) {
            status = kStatusProblems;
        }
    }
    return status;
}

// CLI11 keeps references to these fields and fills them when it parses, so `reporting` must live
// until then.
void AddReportingOptions(CLI::App *command, ChangeReporting &reporting) {
    command->add_flag("-v,--verbose", reporting.verbose,
                      "Print each name added, replaced, removed or renamed");
    command->add_flag("--json", reporting.json,
                      "Print what was changed as one JSON object");
    CLI::Option *on = command->add_flag(
        "--progress", reporting.progress,
        "Show progress on standard error from the start, even when it is not a terminal");
    CLI::Option *off = command->add_flag("--no-progress", reporting.no_progress,
                                         "Never show progress");
    // Giving both is an error of usage, so ReplaceArchive never has to choose between them for a
    // parsed command line.
    on->excludes(off);
}

void AddAccessOptions(CLI::App *command, ChangeAccess &access, bool force) {
    command->add_flag("--no-wait", access.no_wait,
                      "Fail at once while another change of the archive is in progress, "
                      "instead of waiting for it to end");
    command->add_flag("--no-lock", access.no_lock,
                      "Change the archive where its file system keeps no locks; "
                      "another change at the same time may then be lost");
    // A command that does not offer --force leaves access.force at its default, and OpenStream
    // then refuses a read-only archive.
    if (force) {
        command->add_flag("--force", access.force, "Change a read-only archive too");
    }
}

int LockForChange(const std::string &path, const std::string &target,
                  const ChangeAccess &access, cdf_platform::ChangeLock &lock) {
    // The lock is left untouched here, and CloseArchiveToChange still passes it to UnlockArchive.
    if (access.no_lock) {
        return kStatusOk;
    }
    using cdf_platform::LockOutcome;
    // The first attempt does not wait, so that the user can be told why the command stands still
    // before the second one blocks.
    LockOutcome outcome = cdf_platform::LockArchive(target, false, lock);
    if (outcome == LockOutcome::kBusy && !access.no_wait) {
        // Only a person at a terminal is told of the wait; with standard error in a file or pipe,
        // the command waits silently.
        if (textout::IsTerminal(stderr)) {
            Complain(path, "waiting for another change of this archive to end");
        }
        outcome = cdf_platform::LockArchive(target, true, lock);
    }
    switch (outcome) {
    case LockOutcome::kHeld:
        return kStatusOk;
    // Reached with --no-wait, where the first answer is final.
    case LockOutcome::kBusy:
        Complain(path, "another change of this archive is in progress");
        break;
    case LockOutcome::kUnsupported:
        Complain(path, "cannot lock the archive: its file system keeps no locks; "
                       "--no-lock changes it without one");
        break;
    case LockOutcome::kFailed:
        // errno must still be LockArchive's, so no call may come between that one and this.
        Complain(path, Reason("cannot lock the archive", errno));
        break;
    }
    return kStatusProblems;
}

namespace {

// Opens the archive's stream and checks that it may be changed.
int OpenStream(ArchiveToChange &archive, const ChangeAccess &access) {
    // On any failure below, the stream stays open in `archive` for CloseArchiveToChange.
    archive.stream = OpenArchiveOrComplain(archive.target);
    if (archive.stream == nullptr) {
        return kStatusUsage;
    }
    // Asked of the open descriptor, not of the path, so that the facts are those of the file being
    // read even if its name passes to another.
    archive.info = cdf_platform::FactsOf(fileno(archive.stream));
    if (archive.info.error != 0 || archive.info.kind != cdf_platform::FileKind::kRegular) {
        Complain(archive.path, "is not a regular file; not changed");
        return kStatusUsage;
    }
    if (!access.force && !cdf_platform::MayReplace(archive.target, archive.info)) {
        Complain(archive.path, "is read-only; not changed");
        return kStatusProblems;
    }
    return kStatusOk;
}

} // namespace

int OpenArchiveToChange(const std::string &path, const ChangeAccess &access,
                        ArchiveToChange &archive) {
    archive.path = path;
    // Through a symbolic link the file it points to is replaced and the link stays; messages still
    // use the path as given.
    archive.target = cdf_platform::ReplacedFile(path);
    // Opened first for what makes it no archive to change. A change that
    // waits for the lock holds it closed (Windows replaces no open file),
    // and then opens what the name holds: the archive of the change before.
    int status = OpenStream(archive, access);
    // With --no-lock the first stream is simply kept.
    if (status == kStatusOk && !access.no_lock) {
        std::fclose(archive.stream);
        archive.stream = nullptr;
        status = LockForChange(path, archive.target, access, archive.lock);
        if (status == kStatusOk) {
            // This also takes the facts anew: the size and the owner and mode used later must be
            // those of the file now under the name, not of the one opened before the wait.
            status = OpenStream(archive, access);
        }
    }
    if (status != kStatusOk) {
        return status;
    }
    // The length is passed as known, since OpenStream accepted only a regular file.
    CheckReport report = AnalyzeArchive(
        archive.stream, true, archive.info.size);
    // Whatever the arguments, a file that is no archive is never replaced.
    if (!CdfIsArchiveShape(report.entries, archive.info.size)) {
        Complain(path, "is not a CDF archive; not changed");
        return kStatusProblems;
    }
    if (!IsSoundForChange(archive, report)) {
        return kStatusProblems;
    }
    Reader reader{&archive.members};
    archive.members.reserve(report.entries);
    std::uint32_t count = ScanDirectory(archive.stream, AddMember, &reader);
    // The directory is read twice, once for the analysis and once for the list. Different counts
    // mean that the checks above do not hold for this list.
    if (count != report.entries) {
        Complain(path, "changed while it was being read; not changed");
        return kStatusProblems;
    }
    return kStatusOk;
}

// May be called again after ReplaceArchive has done so: the null stream is skipped. The stream
// goes before the lock, so nothing is read once another change may begin.
void CloseArchiveToChange(ArchiveToChange &archive) {
    if (archive.stream != nullptr) {
        std::fclose(archive.stream);
        archive.stream = nullptr;
    }
    cdf_platform::UnlockArchive(archive.lock);
}

// Gives the first match in directory order: "readme.txt" finds "README.TXT". In an archive that
// OpenArchiveToChange accepted there is at most one, since equal names block a change.
long FindMember(const std::vector<Member> &members, const std::string &name) {
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (NamesEqualNoCase(members[i].name.c_str(), name.c_str())) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// The descriptor is only borrowed from the stream, so the result is of use only until the stream
// is closed; -1 stands for no old archive to read.
ArchiveSources SourcesOf(const ArchiveToChange &archive, const cdf_platform::Folder &base) {
    return ArchiveSources{archive.path, base,
                          archive.stream != nullptr ? fileno(archive.stream) : -1};
}

int ReplaceArchive(ArchiveToChange &archive, const std::vector<Member> &members,
                   const cdf_platform::Folder &base, const ChangeReporting &reporting,
                   const ChangeSummary &summary) {
    cdf_platform::NewFile file;
    if (!cdf_platform::CreateBeside(archive.target, true, file)) {
        Complain(archive.path, errno == ENAMETOOLONG
                                   ? std::string("the path is too long")
                                   : Reason("cannot create the new archive", errno));
        return kStatusProblems;
    }
    // A new archive has no old file whose owner and mode it could take.
    bool ok = !archive.exists || cdf_platform::KeepOwnerAndModeOf(file, archive.info);
    if (!ok) {
        Complain(archive.path, Reason("cannot create the new archive", errno));
    }
    // --no-progress comes first, then --progress; with neither, the choice is left to kAuto.
    ProgressMode mode = reporting.no_progress ? ProgressMode::kNever
                        : reporting.progress  ? ProgressMode::kAlways
                                              : ProgressMode::kAuto;
    if (ok) {
        // The block ends the progress object's life before the sync and the messages that follow.
        Progress progress(mode, members.size(), TotalBytes(members));
        ok = WriteMembers(SourcesOf(archive, base), members, file.fd, true, &progress);
    }
    // The old archive goes only once its successor is on disk.
    if (ok && !cdf_platform::SyncNewFile(file)) {
        Complain(archive.path, Reason("cannot write the new archive", errno));
        ok = false;
    }
    // Every failure before the naming step ends here, with the old archive still under its name.
    if (!ok) {
        cdf_platform::AbandonNewFile(file);
        return kStatusProblems;
    }
    // Windows replaces no file that is open: there the stream is closed
    // first. The lock is held until the new archive has the name.
    if (!cdf_platform::kOpenFilesCanBeReplaced && archive.stream != nullptr) {
        std::fclose(archive.stream);
        archive.stream = nullptr;
    }
    // `exists` decides whether a file may be replaced: an archive that is to be made new must not
    // overwrite one that appeared meanwhile.
    if (!cdf_platform::NameNewFile(file, archive.target, archive.exists)) {
        if (!archive.exists && errno == EEXIST) {
            // No message is printed for this case; the separate status leaves the answer to the
            // caller.
            return kStatusMadeMeanwhile;
        }
        Complain(archive.path, Reason("cannot replace", errno));
        return kStatusProblems;
    }
    // Done before the report, so that slow output does not keep another change waiting for the
    // lock.
    CloseArchiveToChange(archive);
    Report(archive, members.size(), reporting, summary);
    // A failed flush gives kStatusProblems although the new archive is already in place; the
    // status does not mean that the change was undone.
    return FlushStandardOutput() ? kStatusOk : kStatusProblems;
}

} // namespace cdfcli

/*
 * Carries a change of an archive through the library and turns each outcome into a message and an
 * exit status. OpenArchiveToChange fills the ArchiveToChange that ReplaceArchive later commits
 * with the new list of members, and CloseArchiveToChange ends it. After a commit, Report prints
 * the summary, as JSON or as one line a name, and sets g_reported. RunChange wraps the whole run
 * under --json: it keeps the messages and, when the run fails with g_reported still unset, prints
 * them in a JSON object of its own.
 */
#include "writing/change.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "cdf_archive.h"
#include "cdf_format.h"
#include "check.h"
#include "cli/common.h"
#include "report/json_text.h"
#include "system/system.h"
#include "report/progress.h"
#include "text_out.h"

namespace cdfcli {

namespace {


// Lists the problems of the unsound archive that block its change.
void ListProblems(ArchiveToChange &archive) {
    // Needs the stream and the report that OpenArchiveToChange left in `archive`, so it serves
    // only after an open that ended in CDF_ERR_NOT_SOUND.
    std::string prefix = "cdf: " + ShownOnErrors(archive.path) + ": ";
    std::uint64_t problems = PrintFindings(stderr, prefix.c_str(), archive.stream, archive.report,
                                           cdf_new::BlocksChange);
    // The count is of the findings that BlocksChange picks, not of all in the report.
    Complain(archive.path, "not changed: the archive is not sound (" + std::to_string(problems) +
                               (problems == 1 ? " problem" : " problems") + ")");
}

// The total that the progress is measured against. Kept members count as well as new ones, since
// the new archive is written whole; an empty list gives 0.
std::uint64_t TotalBytes(const std::vector<Member> &members) {
    std::uint64_t total = 0;
    for (const Member &member : members) {
        total += member.size;
    }
    return total;
}

// `"key":["NAME",...]`, the names as text.
void AppendNames(std::string &out, const char *key,
                 const std::vector<std::string> &names) {
    // Starts with a comma, so it must follow an earlier key of the same object. An empty list
    // still gives its key, as in `,"removed":[]`.
    out += ",";
    AppendJsonString(out, key);
    out += ":[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += i == 0 ? "" : ",";
        AppendJsonString(out, CdfNameAsText(names[i].c_str()));
    }
    out += "]";
}

// One line of JSON with every key present, even for empty lists. Renaming a to b in x.cdf with 3
// entries gives
// {"archive":"x.cdf","entries":3,"added":[],"replaced":[],"removed":[],"renamed":[{"from":"a","to":"b"}]}.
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

// `verb` brings its own trailing space.
void PrintVerbose(const textout::TextOut &out, const char *verb, const std::string &name) {
    std::fputs(verb, out.stream);
    textout::WriteName(out, name.c_str());
    std::fputc('\n', out.stream);
}

// Whether this run printed its summary (for RunChange).
bool g_reported = false;

void Report(const ArchiveToChange &archive, std::size_t entries,
            const ChangeReporting &reporting, const ChangeSummary &summary) {
    // Set before any output, and also when nothing is to be printed. If the flush after it fails,
    // ReplaceArchive returns kStatusProblems, and without this mark RunChange would add a second
    // object saying "changed":false about an archive that was replaced.
    g_reported = true;
    // JSON wins over -v: with both, only the object is printed, so standard output stays one JSON
    // value.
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

int RunChange(const ChangeReporting &reporting, const std::string &archive,
              const std::function<int()> &run) {
    if (!reporting.json) {
        return run();
    }
    std::vector<std::string> messages;
    textout::KeepMessages(&messages);
    int status = run();
    // Must come before the return: `messages` is local, and a pointer to it kept any longer would
    // dangle.
    textout::KeepMessages(nullptr);
    // A run that ends well without a summary prints nothing here.
    if (status != kStatusOk && !g_reported) {
        std::string out = "{\"archive\":";
        AppendJsonString(out, CdfNameAsText(archive.c_str()));
        out += ",\"changed\":false,\"status\":";
        // A negative status would be printed as a huge number (-1 as 18446744073709551615), so
        // `run` has to settle kStatusMadeMeanwhile itself and not return it.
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
    // Giving both is a usage error, so the order in which ReplaceArchive tests the two flags never
    // decides anything.
    on->excludes(off);
}

void AddAccessOptions(CLI::App *command, ChangeAccess &access, bool force) {
    command->add_flag("--no-wait", access.no_wait,
                      "Fail at once while another change of the archive is in progress, "
                      "instead of waiting for it to end");
    command->add_flag("--no-lock", access.no_lock,
                      "Change the archive where its file system keeps no locks; "
                      "another change at the same time may then be lost");
    // Without the option access.force keeps its false, and a read-only archive is refused.
    if (force) {
        command->add_flag("--force", access.force, "Change a read-only archive too");
    }
}

namespace {

// The options say what not to do, the library's first two fields what to do, hence the negations:
// the defaults give {true, true, false}. The fields are filled by position, so their order
// matters.
cdf_new::ChangeAccess LibraryAccess(const ChangeAccess &access) {
    return cdf_new::ChangeAccess{!access.no_wait, !access.no_lock, access.force};
}

// Says that the change waits, where someone watches.
cdf_new::Waiting SayWaiting(const std::string &path) {
    // Copies `path`, so the callback does not depend on the caller's string.
    return [path] {
        if (textout::IsTerminal(stderr)) {
            Complain(path, "waiting for another change of this archive to end");
        }
    };
}

// Words a refused lock; false when `status` refuses nothing.
bool ComplainAboutLock(const std::string &path, cdf_status_t status, int error) {
    // Only CDF_ERR_LOCK words `error`, the errno that the caller saved right after the library's
    // call.
    switch (status) {
    case CDF_ERR_LOCKED:
        Complain(path, "another change of this archive is in progress");
        return true;
    case CDF_ERR_NO_LOCKS:
        Complain(path, "cannot lock the archive: its file system keeps no locks; "
                       "--no-lock changes it without one");
        return true;
    case CDF_ERR_LOCK:
        Complain(path, SystemReason("cannot lock the archive", error));
        return true;
    default:
        return false;
    }
}

} // namespace

int LockForChange(const std::string &path, const std::string &target,
                  const ChangeAccess &access, cdf_system::ChangeLock &lock) {
    if (access.no_lock) {
        return kStatusOk;
    }
    cdf_status_t status = cdf_new::TakeLock(target, LibraryAccess(access), SayWaiting(path), lock);
    // Saved at once, since later calls, those that write the message included, may change errno.
    int error = errno;
    // Only the three lock statuses refuse here; any other result passes as kStatusOk without a
    // message.
    return status == CDF_OK || !ComplainAboutLock(path, status, error) ? kStatusOk
                                                                        : kStatusProblems;
}

int OpenArchiveToChange(const std::string &path, const ChangeAccess &access,
                        ArchiveToChange &archive) {
    // Set before the open, because ListProblems names the archive by it when the open fails.
    archive.path = path;
    cdf_status_t status =
        cdf_new::OpenChange(path, LibraryAccess(access), SayWaiting(path), archive);
    int error = errno;
    if (status == CDF_OK) {
        return kStatusOk;
    }
    // The two helpers each return false for a status that is not theirs, which hands it on to the
    // next. Failures to open come first, as they alone end in kStatusUsage.
    if (ComplainAboutOpen(archive.target, status, error)) {
        return kStatusUsage;
    }
    if (ComplainAboutLock(path, status, error)) {
        return kStatusProblems;
    }
    switch (status) {
    case CDF_ERR_READ_ONLY:
        Complain(path, "is read-only; not changed");
        break;
    case CDF_ERR_NOT_AN_ARCHIVE:
        Complain(path, "is not a CDF archive; not changed");
        break;
    case CDF_ERR_NOT_SOUND:
        ListProblems(archive);
        break;
    case CDF_ERR_ARCHIVE_CHANGED:
        Complain(path, "changed while it was being read; not changed");
        break;
    case CDF_ERR_READ:
        Complain(path, SystemReason("cannot read", error) + "; not changed");
        break;
    default:
        Complain(path, std::string(cdf_strerror(status)) + "; not changed");
        break;
    }
    return kStatusProblems;
}

void CloseArchiveToChange(ArchiveToChange &archive) { cdf_new::CloseChange(archive); }

ArchiveSources SourcesOf(const ArchiveToChange &archive, const cdf_system::Folder &base) {
    // The descriptor still belongs to the stream and is good only until that is closed. Without a
    // stream it is -1, as fileno must not be given a null pointer.
    return ArchiveSources{archive.path, base,
                          archive.stream != nullptr ? fileno(archive.stream) : -1};
}

int ReplaceArchive(ArchiveToChange &archive, const std::vector<Member> &members,
                   const cdf_system::Folder &base, const ChangeReporting &reporting,
                   const ChangeSummary &summary) {
    ProgressMode mode = reporting.no_progress ? ProgressMode::kNever
                        : reporting.progress  ? ProgressMode::kAlways
                                              : ProgressMode::kAuto;
    ArchiveSources sources = SourcesOf(archive, base);
    cdf_new::WriteFailure failure;
    cdf_status_t status;
    {
        // The block ends the Progress object before any message or report is written, so that
        // these do not mix with its line.
        Progress progress(mode, members.size(), TotalBytes(members));
        status = cdf_new::CommitChange(archive, members, base, CountOn(&progress), failure);
    }
    switch (status) {
    case CDF_OK:
        Report(archive, members.size(), reporting, summary);
        // The archive is already replaced here: a failed flush changes the status, not the
        // outcome.
        return FlushStandardOutput() ? kStatusOk : kStatusProblems;
    case CDF_ERR_EXISTS:
        // No message, since the caller decides what to do about the archive that appeared.
        return kStatusMadeMeanwhile;
    case CDF_ERR_PATH_TOO_LONG:
        Complain(archive.path, "the path is too long");
        break;
    case CDF_ERR_CREATE:
        // Taken from `failure` and not from errno, which the end of Progress may have changed
        // since the commit.
        Complain(archive.path, SystemReason("cannot create the new archive", failure.error));
        break;
    case CDF_ERR_SYNC:
        Complain(archive.path, SystemReason("cannot write the new archive", failure.error));
        break;
    case CDF_ERR_REPLACE:
        Complain(archive.path, SystemReason("cannot replace", failure.error));
        break;
    default:
        ComplainAboutWrite(sources, members, failure);
        break;
    }
    return kStatusProblems;
}

} // namespace cdfcli

#include "change.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

#include "cdf_archive.h"
#include "cdf_format.h"
#include "check.h"
#include "check_analysis.h"
#include "common.h"
#include "json_text.h"
#include "platform_io.h"
#include "progress.h"
#include "text_out.h"

namespace cdfcli {

namespace {

// Blocks copied through user memory where the kernel cannot copy.
constexpr std::size_t kCopyBlock = 1 << 20;

std::string Reason(const char *what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// The file that a change replaces: through a symbolic link, its target, so
// that the link stays and points at the new archive.
std::string TargetOf(const std::string &path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path;
    }
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}

// The problems that make a change unsafe: the data of the kept entries
// would be copied from the wrong bytes, or a lookup by name would find
// another entry than the one changed.
bool BlocksChange(FindingKind kind) {
    return kind == FindingKind::kDataPastEnd ||
           kind == FindingKind::kOverlapsDirectory ||
           kind == FindingKind::kOverlapsEntry || kind == FindingKind::kNamesEqual;
}

// Lists the problems of `report` that block a change; false when there are.
bool IsSoundForChange(const ArchiveToChange &archive, CheckReport &report) {
    std::string prefix = "cdf: " + ShownOnErrors(archive.path) + ": ";
    std::uint64_t problems =
        PrintFindings(stderr, prefix.c_str(), archive.stream, report, BlocksChange);
    if (problems > 0) {
        Complain(archive.path,
                 "not changed: the archive is not sound (" + std::to_string(problems) +
                     (problems == 1 ? " problem" : " problems") + ")");
    }
    return problems == 0;
}

struct Reader {
    std::vector<Member> *members;
};

void AddMember(const CdfEntry &entry, void *context) {
    Member member;
    member.name = entry.name;
    member.offset = entry.offset;
    member.size = entry.size;
    static_cast<Reader *>(context)->members->push_back(std::move(member));
}

enum class CopyResult { kCopied, kReadFailed, kWriteFailed, kEnded };

// Copies `size` bytes of `in` from `offset` (or from its position, when
// `offset` is null) to the end of `out`: in the kernel, which shares the
// blocks where the file system can, else through a buffer. A failure in the
// kernel is retried through the buffer, which tells which side failed.
CopyResult CopyBytes(int in, std::uint64_t *offset, int out, std::uint64_t size) {
    while (size > 0) {
        loff_t *at = reinterpret_cast<loff_t *>(offset);
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 30));
        ssize_t moved = copy_file_range(in, at, out, nullptr, chunk, 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0) {
            break;
        }
        if (moved == 0) {
            return CopyResult::kEnded;
        }
        size -= static_cast<std::uint64_t>(moved);
    }
    std::vector<char> buffer(size > 0 ? kCopyBlock : 0);
    while (size > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyBlock));
        ssize_t got = offset != nullptr
                          ? pread(in, buffer.data(), want, static_cast<off_t>(*offset))
                          : read(in, buffer.data(), want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0 ? CopyResult::kEnded : CopyResult::kReadFailed;
        }
        if (!cdf_platform_io::WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) {
            return CopyResult::kWriteFailed;
        }
        if (offset != nullptr) {
            *offset += static_cast<std::uint64_t>(got);
        }
        size -= static_cast<std::uint64_t>(got);
    }
    return CopyResult::kCopied;
}

// The bytes of a file to be added, checked to be the file that was checked.
bool CopyInput(const ArchiveToChange &archive, const Member &member, int out) {
    int in = open(member.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) {
        ComplainAboutName(archive.path, member.path.c_str(), Reason("cannot read", errno));
        return false;
    }
    struct stat info;
    bool same = fstat(in, &info) == 0 && S_ISREG(info.st_mode) &&
                info.st_dev == member.device && info.st_ino == member.inode &&
                static_cast<std::uint64_t>(info.st_size) == member.size;
    CopyResult result = same ? CopyBytes(in, nullptr, out, member.size) : CopyResult::kEnded;
    int error = errno;
    // A file that grew while it was read is not the file that was measured.
    struct stat after;
    if (result == CopyResult::kCopied &&
        (fstat(in, &after) != 0 || after.st_size != info.st_size)) {
        result = CopyResult::kEnded;
    }
    close(in);
    switch (result) {
    case CopyResult::kCopied:
        return true;
    case CopyResult::kEnded:
        ComplainAboutName(archive.path, member.path.c_str(), "changed while it was being read");
        break;
    case CopyResult::kReadFailed:
        ComplainAboutName(archive.path, member.path.c_str(), Reason("cannot read", error));
        break;
    case CopyResult::kWriteFailed:
        Complain(archive.path, Reason("cannot write the new archive", error));
        break;
    }
    return false;
}

// The whole new archive into `out`: the directory, then each member's data.
bool WriteMembers(const ArchiveToChange &archive, const std::vector<Member> &members,
                  int out, Progress &progress) {
    std::vector<CdfEntry> entries(members.size(), CdfEntry{});
    for (std::size_t i = 0; i < members.size(); ++i) {
        std::memcpy(entries[i].name, members[i].name.data(), members[i].name.size());
        entries[i].size = members[i].size;
    }
    CdfPlaceData(entries.data(), entries.size());
    std::vector<unsigned char> directory(CdfRecordPosition(entries.size()));
    CdfEncodeDirectory(entries.data(), entries.size(), directory.data());
    if (!cdf_platform_io::WriteAll(out, directory.data(), directory.size())) {
        Complain(archive.path, Reason("cannot write the new archive", errno));
        return false;
    }
    int in = fileno(archive.stream);
    for (std::size_t i = 0; i < members.size();) {
        if (!members[i].from_archive) {
            if (!CopyInput(archive, members[i], out)) {
                return false;
            }
            progress.Advance(members[i++].size);
            continue;
        }
        // Kept entries whose data lie back to back in the old archive are
        // copied in one call: removing one entry of 100,000 small ones then
        // takes two copies instead of 99,999.
        std::size_t end = i + 1;
        std::uint64_t size = members[i].size;
        while (end < members.size() && members[end].from_archive &&
               members[end].offset == members[i].offset + size) {
            size += members[end++].size;
        }
        std::uint64_t offset = members[i].offset;
        CopyResult result = CopyBytes(in, &offset, out, size);
        if (result != CopyResult::kCopied) {
            Complain(archive.path,
                     result == CopyResult::kWriteFailed
                         ? Reason("cannot write the new archive", errno)
                     : result == CopyResult::kReadFailed
                         ? Reason("cannot read", errno)
                         : std::string("changed while it was being copied"));
            return false;
        }
        for (; i < end; ++i) {
            progress.Advance(members[i].size);
        }
    }
    return true;
}

// The new file takes the old one's permission bits, and its owner and
// group where this process may give them (root may; others may keep a
// group they belong to).
void TakeOwnershipAndMode(int fd, const struct stat &old) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
        (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    (void)!fchmod(fd, old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
}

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
    out += ",";
    AppendJsonString(out, key);
    out += ":[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += i == 0 ? "" : ",";
        AppendJsonString(out, CdfNameAsText(names[i].c_str()));
    }
    out += "]";
}

std::string SummaryJson(const ArchiveToChange &archive, std::size_t entries,
                        const ChangeSummary &summary) {
    std::string out = "{\"archive\":";
    AppendJsonString(out, CdfIsValidUtf8(archive.path.data(), archive.path.size())
                              ? archive.path
                              : CdfNameAsText(archive.path.c_str()));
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

void Report(const ArchiveToChange &archive, std::size_t entries,
            const ChangeReporting &reporting, const ChangeSummary &summary) {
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
    on->excludes(off);
}

int OpenArchiveToChange(const std::string &path, ArchiveToChange &archive) {
    archive.path = path;
    archive.target = TargetOf(path);
    archive.stream = OpenArchiveOrComplain(archive.target);
    if (archive.stream == nullptr) {
        return kStatusUsage;
    }
    if (fstat(fileno(archive.stream), &archive.info) != 0 ||
        !S_ISREG(archive.info.st_mode)) {
        Complain(path, "is not a regular file; not changed");
        return kStatusUsage;
    }
    CheckReport report = AnalyzeArchive(
        archive.stream, true, static_cast<std::uint64_t>(archive.info.st_size));
    if (!IsSoundForChange(archive, report)) {
        return kStatusProblems;
    }
    Reader reader{&archive.members};
    archive.members.reserve(report.entries);
    std::uint32_t count = ScanDirectory(archive.stream, AddMember, &reader);
    if (count != report.entries) {
        Complain(path, "changed while it was being read; not changed");
        return kStatusProblems;
    }
    return kStatusOk;
}

void CloseArchiveToChange(ArchiveToChange &archive) {
    if (archive.stream != nullptr) {
        std::fclose(archive.stream);
        archive.stream = nullptr;
    }
}

long FindMember(const std::vector<Member> &members, const std::string &name) {
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (NamesEqualNoCase(members[i].name.c_str(), name.c_str())) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

bool StatInput(const ArchiveToChange &archive, const std::string &path,
               Member &member) {
    member.from_archive = false;
    member.path = path;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        ComplainAboutName(archive.path, path.c_str(), Reason("cannot read", errno));
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        ComplainAboutName(archive.path, path.c_str(), "is a directory");
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        ComplainAboutName(archive.path, path.c_str(), "is not a regular file");
        return false;
    }
    if (info.st_dev == archive.info.st_dev && info.st_ino == archive.info.st_ino) {
        ComplainAboutName(archive.path, path.c_str(), "is the archive itself");
        return false;
    }
    if (static_cast<std::uint64_t>(info.st_size) >= kCdfPositionLimit) {
        ComplainAboutName(archive.path, path.c_str(),
                          "is larger than an entry can be (4 GiB - 1)");
        return false;
    }
    member.device = info.st_dev;
    member.inode = info.st_ino;
    member.size = static_cast<std::uint32_t>(info.st_size);
    return true;
}

bool CheckResult(const ArchiveToChange &archive, const std::vector<Member> &members) {
    bool ok = true;
    std::unordered_map<std::string, std::size_t> by_name;
    std::uint64_t end = CdfRecordPosition(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member &member = members[i];
        const std::string &shown = member.from_archive ? member.name : member.path;
        if (const char *refusal = NameRefusal(member.name)) {
            ComplainAboutName(archive.path, shown.c_str(), refusal);
            ok = false;
            continue;
        }
        auto [it, added] = by_name.emplace(CdfFoldedName(member.name.c_str()), i);
        if (!added) {
            const Member &other = members[it->second];
            ComplainAboutName(archive.path, shown.c_str(),
                              "name equals that of " +
                                  (other.from_archive ? "entry " + other.name : other.path) +
                                  " ignoring case");
            ok = false;
        }
        end += member.size;
    }
    if (ok && end >= kCdfPositionLimit) {
        Complain(archive.path, "the result does not fit 32-bit positions (" +
                                   std::to_string(end) + " bytes in all, at most 4294967295)");
        ok = false;
    }
    return ok;
}

int ReplaceArchive(ArchiveToChange &archive, const std::vector<Member> &members,
                   const ChangeReporting &reporting, const ChangeSummary &summary) {
    std::filesystem::path target(archive.target);
    cdf_platform_io::HiddenTemporary temporary;
    if (!cdf_platform_io::CreateHiddenTemporary(target.parent_path().c_str(),
                                                target.filename().c_str(), temporary)) {
        Complain(archive.path, errno == ENAMETOOLONG
                                   ? std::string("the path is too long")
                                   : Reason("cannot create the new archive", errno));
        return kStatusProblems;
    }
    int fd = temporary.fd;
    TakeOwnershipAndMode(fd, archive.info);
    ProgressMode mode = reporting.no_progress ? ProgressMode::kNever
                        : reporting.progress  ? ProgressMode::kAlways
                                              : ProgressMode::kAuto;
    bool ok;
    {
        Progress progress(mode, members.size(), TotalBytes(members));
        ok = WriteMembers(archive, members, fd, progress);
    }
    // The old archive goes only once its successor is on disk.
    if (ok && fsync(fd) != 0) {
        Complain(archive.path, Reason("cannot write the new archive", errno));
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        Complain(archive.path, Reason("cannot write the new archive", errno));
        ok = false;
    }
    if (ok && rename(temporary.path, archive.target.c_str()) != 0) {
        Complain(archive.path, Reason("cannot replace", errno));
        ok = false;
    }
    cdf_platform_io::ReleaseHiddenTemporary(temporary, !ok);
    if (!ok) {
        return kStatusProblems;
    }
    Report(archive, members.size(), reporting, summary);
    return FlushStandardOutput() ? kStatusOk : kStatusProblems;
}

} // namespace cdfcli

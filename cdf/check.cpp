// cdf check [--json] ARCHIVE: reports what would surprise a reader of the
// archive, with entry indices. The findings come from check_analysis.cpp.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cdf_archive.h"
#include "check_analysis.h"
#include "commands.h"
#include "common.h"
#include "platform_io.h"
#include "text_out.h"

namespace cdfcli {

namespace {

struct CheckOptions {
    std::string archive;
    bool json = false;
};

const char *KindName(FindingKind kind) {
    switch (kind) {
    case FindingKind::kDataPastEnd:
        return "data_past_end";
    case FindingKind::kOverlapsDirectory:
        return "overlaps_directory";
    case FindingKind::kOverlapsEntry:
        return "overlaps_entry";
    case FindingKind::kNamesEqual:
        return "names_equal_ignoring_case";
    case FindingKind::kNameNotExtractable:
        return "name_not_extractable";
    case FindingKind::kNameUnterminated:
        return "name_unterminated";
    case FindingKind::kCutRecord:
        return "cut_record";
    case FindingKind::kHiddenRecords:
        return "records_behind_directory";
    case FindingKind::kPositionLimit:
        return "position_limit";
    }
    return "unknown";
}

const char *ProblemText(NameProblem problem) {
    switch (problem) {
    case NameProblem::kNone:
        return "";
    case NameProblem::kEmpty:
        return "the name is empty";
    case NameProblem::kFullStops:
        return "the name is made of full stops alone";
    case NameProblem::kSlash:
        return "the name holds a slash";
    case NameProblem::kBackslash:
        return "the name holds a backslash";
    case NameProblem::kColon:
        return "the name holds a colon";
    case NameProblem::kReserved:
        return "the name is reserved by the system";
    }
    return "";
}

const char *ProblemKey(NameProblem problem) {
    switch (problem) {
    case NameProblem::kNone:
        return "none";
    case NameProblem::kEmpty:
        return "empty";
    case NameProblem::kFullStops:
        return "full_stops";
    case NameProblem::kSlash:
        return "slash";
    case NameProblem::kBackslash:
        return "backslash";
    case NameProblem::kColon:
        return "colon";
    case NameProblem::kReserved:
        return "reserved";
    }
    return "none";
}

struct Entries {
    std::FILE *archive;
    CdfEntry Get(std::uint32_t index) const {
        CdfEntry entry{};
        ReadEntry(archive, index, entry);
        return entry;
    }
};

std::string Range(const CdfEntry &entry) {
    char text[64];
    std::snprintf(text, sizeof text, "%08" PRIX32 "-%08" PRIX64, entry.offset,
                  std::uint64_t{entry.offset} + entry.size);
    return text;
}

// "entry 3 (NAME)" on standard output.
void PrintEntry(const Entries &entries, std::uint32_t index,
                const textout::TextOut &out) {
    CdfEntry entry = entries.Get(index);
    std::printf("entry %" PRIu32 " (", index);
    textout::WriteName(out, entry.name);
    std::fputs(")", stdout);
}

void PrintText(const CheckReport &report, const Entries &entries) {
    const textout::TextOut out = textout::Bind(stdout);
    for (const Finding &f : report.findings) {
        CdfEntry first = entries.Get(f.first);
        switch (f.kind) {
        case FindingKind::kDataPastEnd:
            PrintEntry(entries, f.first, out);
            std::printf(": data %s ends past the end of the archive (%" PRIu64
                        " bytes)\n",
                        Range(first).c_str(), report.archive_length);
            break;
        case FindingKind::kOverlapsDirectory:
            PrintEntry(entries, f.first, out);
            std::printf(": data %s overlaps the directory (00000008-%08" PRIX64 ")\n",
                        Range(first).c_str(), report.directory_end);
            break;
        case FindingKind::kOverlapsEntry:
            PrintEntry(entries, f.first, out);
            std::fputs(" and ", stdout);
            PrintEntry(entries, f.second, out);
            std::printf(": data overlap (%s and %s)\n", Range(first).c_str(),
                        Range(entries.Get(f.second)).c_str());
            break;
        case FindingKind::kNamesEqual:
            PrintEntry(entries, f.first, out);
            std::fputs(" and ", stdout);
            PrintEntry(entries, f.second, out);
            std::printf(": names equal ignoring case; a lookup by name finds "
                        "entry %" PRIu32 "\n",
                        f.first);
            break;
        case FindingKind::kNameNotExtractable:
            PrintEntry(entries, f.first, out);
            std::printf(": cannot be extracted: %s\n", ProblemText(f.name_problem));
            break;
        case FindingKind::kNameUnterminated:
            PrintEntry(entries, f.first, out);
            std::fputs(": the name fills its 13-byte field without a zero byte\n",
                       stdout);
            break;
        case FindingKind::kCutRecord:
            std::printf("record %" PRIu32 " at %08" PRIX64
                        ": cut off by the end of the archive (%" PRIu64
                        " of 34 bytes)\n",
                        report.entries, f.position, f.length);
            break;
        case FindingKind::kHiddenRecords:
            std::printf("records %" PRIu32 " to %" PRIu64 " at %08" PRIX64
                        ": behind the end of the directory; they would be "
                        "entries but for the offset %08" PRIX32 " of ",
                        report.entries, report.entries + f.length - 1,
                        f.position, first.offset);
            PrintEntry(entries, f.first, out);
            std::fputs("\n", stdout);
            break;
        case FindingKind::kPositionLimit:
            std::printf("record %" PRIu32 " at %08" PRIX64
                        ": the directory reaches the 32-bit position limit\n",
                        report.entries, f.position);
            break;
        }
    }
    std::size_t problems = report.findings.size();
    std::printf("%" PRIu32 " %s, ", report.entries,
                report.entries == 1 ? "entry" : "entries");
    if (problems == 0) {
        std::fputs("no problems found\n", stdout);
    } else {
        std::printf("%zu %s found\n", problems, problems == 1 ? "problem" : "problems");
    }
}

nlohmann::ordered_json EntryJson(const Entries &entries, std::uint32_t index) {
    CdfEntry entry = entries.Get(index);
    return {{"index", index},
            {"name", CdfNameAsText(entry.name)},
            {"name_hex", NameAsHex(entry.name)},
            {"offset", entry.offset},
            {"size", entry.size}};
}

void PrintJson(const CheckReport &report, const Entries &entries,
               const std::string &path) {
    nlohmann::ordered_json problems = nlohmann::ordered_json::array();
    for (const Finding &f : report.findings) {
        nlohmann::ordered_json item = {{"kind", KindName(f.kind)}};
        switch (f.kind) {
        case FindingKind::kOverlapsEntry:
        case FindingKind::kNamesEqual:
            item["entries"] = {EntryJson(entries, f.first),
                               EntryJson(entries, f.second)};
            break;
        case FindingKind::kCutRecord:
            item["index"] = report.entries;
            item["position"] = f.position;
            item["length"] = f.length;
            break;
        case FindingKind::kHiddenRecords:
            item["entries"] = {EntryJson(entries, f.first)};
            item["index"] = report.entries;
            item["position"] = f.position;
            item["count"] = f.length;
            break;
        case FindingKind::kPositionLimit:
            item["index"] = report.entries;
            item["position"] = f.position;
            break;
        case FindingKind::kNameNotExtractable:
            item["entries"] = {EntryJson(entries, f.first)};
            item["reason"] = ProblemKey(f.name_problem);
            break;
        default:
            item["entries"] = {EntryJson(entries, f.first)};
            break;
        }
        problems.push_back(std::move(item));
    }
    nlohmann::ordered_json out = {
        {"archive", CdfNameAsText(path.c_str())},
        {"entries", report.entries},
        {"directory_end", report.directory_end},
        {"archive_size", report.length_known
                             ? nlohmann::ordered_json(report.archive_length)
                             : nlohmann::ordered_json(nullptr)},
        {"sound", report.findings.empty()},
        {"problems", std::move(problems)},
    };
    std::fputs(out.dump(2).c_str(), stdout);
    std::fputc('\n', stdout);
}

int RunCheck(const CheckOptions &options) {
    std::FILE *archive = OpenArchiveOrComplain(options.archive);
    if (archive == nullptr) {
        return kStatusUsage;
    }
    std::uint64_t length = 0;
    bool known = cdf_platform_io::RegularFileLength(archive, length);
    CheckReport report = AnalyzeArchive(archive, known, length);
    Entries entries{archive};
    if (options.json) {
        PrintJson(report, entries, options.archive);
    } else {
        PrintText(report, entries);
    }
    std::fclose(archive);
    bool delivered = FlushStandardOutput();
    return report.findings.empty() && delivered ? kStatusOk : kStatusProblems;
}

} // namespace

void AddCheckCommand(CLI::App &app) {
    auto options = std::make_shared<CheckOptions>();
    CLI::App *check = app.add_subcommand(
        "check", "Report damage and surprises in an archive.");
    check->add_flag("--json", options->json, "Print the findings as one JSON object");
    check->add_option("archive", options->archive, "The archive")->required();
    check->callback([options] { EndWith(RunCheck(*options)); });
}

} // namespace cdfcli

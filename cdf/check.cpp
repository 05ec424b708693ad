// cdf check [--json] ARCHIVE: reports what would surprise a reader of the
// archive, with entry indices. The findings come from check_analysis.cpp.
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "check.h"

#include "cdf_archive.h"
#include "check_analysis.h"
#include "commands.h"
#include "common.h"
#include "json_text.h"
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
    case FindingKind::kShortArchive:
        return "short_archive";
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

// Text output of the lines that name entries, without a format string per
// line: a report of 3,000,000 overlaps spent a third of its time parsing
// printf formats.
void PutDecimal(std::FILE *out, std::uint64_t value) {
    char text[24];
    auto result = std::to_chars(text, text + sizeof text, value);
    std::fwrite(text, 1, static_cast<std::size_t>(result.ptr - text), out);
}

// "1 byte", "2 bytes".
void PutBytes(std::FILE *out, std::uint64_t value) {
    PutDecimal(out, value);
    std::fputs(value == 1 ? " byte" : " bytes", out);
}

// At least eight upper-case hexadecimal digits, as %08X writes them.
void PutHex(std::FILE *out, std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char text[16];
    int n = 0;
    do {
        text[15 - n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0 || n < 8);
    std::fwrite(text + 16 - n, 1, static_cast<std::size_t>(n), out);
}

// "0000002A-00000034": where the entry's data begins and ends.
void PutRange(std::FILE *out, const CdfEntry &entry) {
    PutHex(out, entry.offset);
    std::putc('-', out);
    PutHex(out, std::uint64_t{entry.offset} + entry.size);
}

struct TextReport {
    const CheckReport *report;
    textout::TextOut out;
    const char *prefix;
    bool (*wanted)(FindingKind);
    std::uint64_t printed = 0;
};

// "entry 3 (NAME)" on `out`.
void PrintEntry(std::uint32_t index, const CdfEntry &entry,
                const textout::TextOut &out) {
    std::fputs("entry ", out.stream);
    PutDecimal(out.stream, index);
    std::fputs(" (", out.stream);
    textout::WriteName(out, entry.name);
    std::putc(')', out.stream);
}

void PrintFinding(const Finding &f, const CdfEntry &first, const CdfEntry &second,
                  void *context) {
    auto *text = static_cast<TextReport *>(context);
    if (!text->wanted(f.kind)) {
        return;
    }
    const CheckReport &report = *text->report;
    const textout::TextOut &out = text->out;
    ++text->printed;
    std::fputs(text->prefix, out.stream);
    switch (f.kind) {
    case FindingKind::kDataPastEnd:
        PrintEntry(f.first, first, out);
        std::fputs(": data ", out.stream);
        PutRange(out.stream, first);
        std::fputs(" ends ", out.stream);
        PutBytes(out.stream, std::uint64_t{first.offset} + first.size - report.archive_length);
        std::fputs(" past the end of the archive, whose size is ", out.stream);
        PutBytes(out.stream, report.archive_length);
        std::fputs("\n", out.stream);
        break;
    case FindingKind::kOverlapsDirectory:
        PrintEntry(f.first, first, out);
        std::fputs(": data ", out.stream);
        PutRange(out.stream, first);
        std::fputs(" overlaps the directory (00000008-", out.stream);
        PutHex(out.stream, report.directory_end);
        std::fputs(")\n", out.stream);
        break;
    case FindingKind::kOverlapsEntry:
        PrintEntry(f.first, first, out);
        std::fputs(" and ", out.stream);
        PrintEntry(f.second, second, out);
        std::fputs(": data overlap (", out.stream);
        PutRange(out.stream, first);
        std::fputs(" and ", out.stream);
        PutRange(out.stream, second);
        std::fputs(")\n", out.stream);
        break;
    case FindingKind::kNamesEqual:
        PrintEntry(f.first, first, out);
        std::fputs(" and ", out.stream);
        PrintEntry(f.second, second, out);
        std::fputs(": names equal ignoring case; a lookup by name finds entry ", out.stream);
        PutDecimal(out.stream, f.first);
        std::putc('\n', out.stream);
        break;
    case FindingKind::kNameNotExtractable:
        PrintEntry(f.first, first, out);
        std::fprintf(out.stream, ": cannot be extracted: %s\n", ProblemText(f.name_problem));
        break;
    case FindingKind::kNameUnterminated:
        PrintEntry(f.first, first, out);
        std::fputs(": the name fills its 13-byte field without a zero byte\n",
                   out.stream);
        break;
    case FindingKind::kCutRecord:
        std::fprintf(out.stream, "record %" PRIu32 " at %08" PRIX64
                    ": cut off by the end of the archive (%" PRIu64
                    " of 34 bytes)\n",
                    report.entries, f.position, f.length);
        break;
    case FindingKind::kHiddenRecords:
        std::fprintf(out.stream, "records %" PRIu32 " to %" PRIu64 " at %08" PRIX64
                    ": behind the end of the directory; they would be "
                    "entries but for the offset %08" PRIX32 " of ",
                    report.entries, report.entries + f.length - 1,
                    f.position, first.offset);
        PrintEntry(f.first, first, out);
        std::fputs("\n", out.stream);
        break;
    case FindingKind::kPositionLimit:
        std::fprintf(out.stream, "record %" PRIu32 " at %08" PRIX64
                    ": the directory reaches the 32-bit position limit\n",
                    report.entries, f.position);
        break;
    case FindingKind::kShortArchive:
        std::fprintf(out.stream, "the archive holds %" PRIu64 " %s, fewer than the 8 that "
                     "come before the directory: it is no archive\n",
                     f.length, f.length == 1 ? "byte" : "bytes");
        break;
    }
}

} // namespace

std::uint64_t PrintFindings(std::FILE *out, const char *prefix, std::FILE *archive,
                            CheckReport &report, bool (*wanted)(FindingKind)) {
    TextReport text{&report, textout::Bind(out), prefix, wanted};
    ForEachFinding(archive, report, PrintFinding, &text);
    return text.printed;
}

namespace {

bool EveryKind(FindingKind) { return true; }

void PrintText(std::FILE *archive, CheckReport &report) {
    std::uint64_t printed = PrintFindings(stdout, "", archive, report, EveryKind);
    std::printf("%" PRIu32 " %s, ", report.entries,
                report.entries == 1 ? "entry" : "entries");
    if (printed == 0) {
        std::fputs("no problems found\n", stdout);
    } else {
        std::printf("%" PRIu64 " %s found\n", printed,
                    printed == 1 ? "problem" : "problems");
    }
}

// The JSON report is written a finding at a time, laid out as a JSON
// library's dump with an indent of two spaces would lay it out.
struct JsonReport {
    const CheckReport *report;
    std::string text{}; // the finding being written
    bool any = false;
};

void AppendField(std::string &out, const char *indent, const char *key) {
    out += ",\n";
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
}

void AppendNumberField(std::string &out, const char *indent, const char *key,
                       std::uint64_t value) {
    AppendField(out, indent, key);
    AppendJsonNumber(out, value);
}

void AppendEntryObject(std::string &out, std::uint32_t index, const CdfEntry &entry) {
    out += "        {\n          \"index\": ";
    AppendJsonNumber(out, index);
    AppendField(out, "          ", "name");
    AppendJsonString(out, CdfNameAsText(entry.name));
    AppendField(out, "          ", "name_hex");
    out += '"';
    AppendNameAsHex(out, entry.name);
    out += '"';
    AppendNumberField(out, "          ", "offset", entry.offset);
    AppendNumberField(out, "          ", "size", entry.size);
    out += "\n        }";
}

void AppendEntries(std::string &out, const Finding &f, const CdfEntry &first,
                   const CdfEntry *second) {
    AppendField(out, "      ", "entries");
    out += "[\n";
    AppendEntryObject(out, f.first, first);
    if (second != nullptr) {
        out += ",\n";
        AppendEntryObject(out, f.second, *second);
    }
    out += "\n      ]";
}

void WriteJsonFinding(const Finding &f, const CdfEntry &first,
                      const CdfEntry &second, void *context) {
    auto *json = static_cast<JsonReport *>(context);
    const CheckReport &report = *json->report;
    std::string &out = json->text;
    out.assign(json->any ? ",\n    {\n      \"kind\": " : "\n    {\n      \"kind\": ");
    json->any = true;
    AppendJsonString(out, KindName(f.kind));
    const char *in = "      ";
    switch (f.kind) {
    case FindingKind::kOverlapsEntry:
    case FindingKind::kNamesEqual:
        AppendEntries(out, f, first, &second);
        break;
    case FindingKind::kCutRecord:
        AppendNumberField(out, in, "index", report.entries);
        AppendNumberField(out, in, "position", f.position);
        AppendNumberField(out, in, "length", f.length);
        break;
    case FindingKind::kHiddenRecords:
        AppendEntries(out, f, first, nullptr);
        AppendNumberField(out, in, "index", report.entries);
        AppendNumberField(out, in, "position", f.position);
        AppendNumberField(out, in, "count", f.length);
        break;
    case FindingKind::kPositionLimit:
        AppendNumberField(out, in, "index", report.entries);
        AppendNumberField(out, in, "position", f.position);
        break;
    case FindingKind::kShortArchive:
        AppendNumberField(out, in, "length", f.length);
        break;
    case FindingKind::kNameNotExtractable:
        AppendEntries(out, f, first, nullptr);
        AppendField(out, in, "reason");
        AppendJsonString(out, ProblemKey(f.name_problem));
        break;
    default:
        AppendEntries(out, f, first, nullptr);
        break;
    }
    out += "\n    }";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void PrintJson(std::FILE *archive, CheckReport &report, const std::string &path) {
    std::string head = "{\n  \"archive\": ";
    AppendJsonString(head, CdfNameAsText(path.c_str()));
    AppendNumberField(head, "  ", "entries", report.entries);
    AppendNumberField(head, "  ", "directory_end", report.directory_end);
    AppendField(head, "  ", "archive_size");
    if (report.length_known) {
        AppendJsonNumber(head, report.archive_length);
    } else {
        head += "null";
    }
    AppendField(head, "  ", "sound");
    head += report.problems == 0 ? "true" : "false";
    AppendField(head, "  ", "problems");
    head += '[';
    std::fputs(head.c_str(), stdout);
    JsonReport json{&report};
    ForEachFinding(archive, report, WriteJsonFinding, &json);
    std::fputs(json.any ? "\n  ]\n}\n" : "]\n}\n", stdout);
}

int RunCheck(const CheckOptions &options) {
    std::FILE *archive = OpenArchiveOrComplain(options.archive);
    if (archive == nullptr) {
        return kStatusUsage;
    }
    std::uint64_t length = 0;
    bool known = cdf_platform_io::RegularFileLength(archive, length);
    CheckReport report = AnalyzeArchive(archive, known, length);
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    if (options.json) {
        PrintJson(archive, report, options.archive);
    } else {
        PrintText(archive, report);
    }
    std::fclose(archive);
    bool delivered = FlushStandardOutput();
    return report.problems == 0 && delivered ? kStatusOk : kStatusProblems;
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

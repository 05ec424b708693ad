// cdf check [--json] ARCHIVE: reports what would surprise a reader of the
// archive, with entry indices. The findings come from check_analysis.cpp.
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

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

// The text report's lines, put together in a buffer of our own and written
// a buffer at a time: the stdio calls for each piece of a line (a format
// string per line before that) were half of the report of 3,000,000
// overlaps. Each line first makes room for the longest line there is, so
// the pieces are copied without a check each, the fixed ones by their
// known length.
struct Lines {
    static constexpr std::size_t kSize = 1 << 16;
    static constexpr std::size_t kLongestLine = 512; // besides the prefix
    textout::TextOut out;
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kSize);
    char *at = buffer.get();

    // Room for a line after a prefix of `prefix` bytes.
    void StartLine(std::size_t prefix) {
        if (prefix + kLongestLine > static_cast<std::size_t>(buffer.get() + kSize - at)) {
            Flush();
        }
    }

    template <std::size_t N>
    void Put(const char (&literal)[N]) {
        std::memcpy(at, literal, N - 1);
        at += N - 1;
    }

    void Put(char c) { *at++ = c; }

    // Text of any length; the room for the rest of the line stays.
    void PutText(std::string_view text) {
        if (text.size() + kLongestLine > static_cast<std::size_t>(buffer.get() + kSize - at)) {
            Flush();
            if (text.size() + kLongestLine > kSize) {
                std::fwrite(text.data(), 1, text.size(), out.stream);
                return;
            }
        }
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    }

    void PutDecimal(std::uint64_t value) { at = std::to_chars(at, at + 20, value).ptr; }

    // "1 byte", "2 bytes".
    void PutBytes(std::uint64_t value) {
        PutDecimal(value);
        if (value == 1) {
            Put(" byte");
        } else {
            Put(" bytes");
        }
    }

    // At least eight upper-case hexadecimal digits, as %08X writes them:
    // the low eight in a loop of fixed length (a loop until the value ran
    // out was a sixth of the report of 3,000,000 overlaps).
    void PutHex(std::uint64_t value) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        auto high = static_cast<std::uint32_t>(value >> 32);
        for (int k = static_cast<int>(std::bit_width(high) + 3) / 4 - 1; k >= 0; --k) {
            *at++ = kDigits[(high >> (4 * k)) & 0xF];
        }
        auto low = static_cast<std::uint32_t>(value);
        for (int k = 0; k < 8; ++k) {
            at[7 - k] = kDigits[(low >> (4 * k)) & 0xF];
        }
        at += 8;
    }

    // An entry's stored name: the whole field is copied, and the buffer
    // moves on by the name's length. On a terminal textout masks the name,
    // on the stream itself, after what the buffer holds.
    void PutName(const char (&name)[kCdfNameSize + 1]) {
        if (!out.terminal) {
            std::memcpy(at, name, sizeof name);
            at += std::strlen(name);
            return;
        }
        Flush();
        textout::WriteName(out, name);
    }

    void Flush() {
        std::fwrite(buffer.get(), 1, static_cast<std::size_t>(at - buffer.get()), out.stream);
        at = buffer.get();
    }
};

// "0000002A-00000034": where the entry's data begins and ends.
void PutRange(Lines &lines, const CdfEntry &entry) {
    lines.PutHex(entry.offset);
    lines.Put('-');
    lines.PutHex(std::uint64_t{entry.offset} + entry.size);
}

struct TextReport {
    const CheckReport *report;
    Lines lines;
    const char *prefix;
    std::size_t prefix_length;
    bool (*wanted)(FindingKind);
    std::uint64_t printed = 0;
};

// "entry 3 (NAME)".
void PutEntry(Lines &lines, std::uint32_t index, const CdfEntry &entry) {
    lines.Put("entry ");
    lines.PutDecimal(index);
    lines.Put(" (");
    lines.PutName(entry.name);
    lines.Put(')');
}

// The lines about the directory's end, seldom more than one: by format.
void PutEndFinding(Lines &lines, const CheckReport &report, const Finding &f,
                   const CdfEntry &first) {
    char text[200];
    switch (f.kind) {
    case FindingKind::kCutRecord:
        std::snprintf(text, sizeof text,
                      "record %" PRIu32 " at %08" PRIX64
                      ": cut off by the end of the archive (%" PRIu64 " of 34 bytes)",
                      report.entries, f.position, f.length);
        lines.PutText(text);
        break;
    case FindingKind::kHiddenRecords:
        std::snprintf(text, sizeof text,
                      "records %" PRIu32 " to %" PRIu64 " at %08" PRIX64
                      ": behind the end of the directory; they would be "
                      "entries but for the offset %08" PRIX32 " of ",
                      report.entries, report.entries + f.length - 1, f.position,
                      first.offset);
        lines.PutText(text);
        PutEntry(lines, f.first, first);
        break;
    case FindingKind::kPositionLimit:
        std::snprintf(text, sizeof text,
                      "record %" PRIu32 " at %08" PRIX64
                      ": the directory reaches the 32-bit position limit",
                      report.entries, f.position);
        lines.PutText(text);
        break;
    default: // kShortArchive
        std::snprintf(text, sizeof text,
                      "the archive holds %" PRIu64 " %s, fewer than the 8 that "
                      "come before the directory: it is no archive",
                      f.length, f.length == 1 ? "byte" : "bytes");
        lines.PutText(text);
        break;
    }
}

void PrintFinding(const Finding &f, const CdfEntry &first, const CdfEntry &second,
                  void *context) {
    auto *text = static_cast<TextReport *>(context);
    if (!text->wanted(f.kind)) {
        return;
    }
    const CheckReport &report = *text->report;
    Lines &lines = text->lines;
    ++text->printed;
    lines.StartLine(text->prefix_length);
    lines.PutText(text->prefix);
    switch (f.kind) {
    case FindingKind::kDataPastEnd:
        PutEntry(lines, f.first, first);
        lines.Put(": data ");
        PutRange(lines, first);
        lines.Put(" ends ");
        lines.PutBytes(std::uint64_t{first.offset} + first.size - report.archive_length);
        lines.Put(" past the end of the archive, whose size is ");
        lines.PutBytes(report.archive_length);
        break;
    case FindingKind::kOverlapsDirectory:
        PutEntry(lines, f.first, first);
        lines.Put(": data ");
        PutRange(lines, first);
        lines.Put(" overlaps the directory (00000008-");
        lines.PutHex(report.directory_end);
        lines.Put(')');
        break;
    case FindingKind::kOverlapsEntry:
        PutEntry(lines, f.first, first);
        lines.Put(" and ");
        PutEntry(lines, f.second, second);
        lines.Put(": data overlap (");
        PutRange(lines, first);
        lines.Put(" and ");
        PutRange(lines, second);
        lines.Put(')');
        break;
    case FindingKind::kNamesEqual:
        PutEntry(lines, f.first, first);
        lines.Put(" and ");
        PutEntry(lines, f.second, second);
        lines.Put(": names equal ignoring case; a lookup by name finds entry ");
        lines.PutDecimal(f.first);
        break;
    case FindingKind::kNameNotExtractable:
        PutEntry(lines, f.first, first);
        lines.Put(": cannot be extracted: ");
        lines.PutText(ProblemText(f.name_problem));
        break;
    case FindingKind::kNameUnterminated:
        PutEntry(lines, f.first, first);
        lines.Put(": the name fills its 13-byte field without a zero byte");
        break;
    default:
        PutEndFinding(lines, report, f, first);
        break;
    }
    lines.Put('\n');
}

} // namespace

std::uint64_t PrintFindings(std::FILE *out, const char *prefix, std::FILE *archive,
                            CheckReport &report, bool (*wanted)(FindingKind)) {
    TextReport text{&report, Lines{textout::Bind(out)}, prefix, std::strlen(prefix), wanted};
    ForEachFinding(archive, report, PrintFinding, &text);
    text.lines.Flush();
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

// cdf check [--json] ARCHIVE: reports what would surprise a reader of the
// archive, with entry indices. The findings come from check_analysis.cpp.
#include <array>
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
#include "cli/common.h"
#include "report/json_text.h"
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
    case FindingKind::kDirectoryEnd:
        return "directory_end";
    case FindingKind::kNotArchive:
        return "not_an_archive";
    case FindingKind::kUnusedBytes:
        return "unused_bytes";
    case FindingKind::kBytesAfterData:
        return "bytes_after_data";
    }
    return "unknown";
}

const char *WarningKey(PortabilityKind kind) {
    switch (kind) {
    case PortabilityKind::kWindowsName:
        return "windows_name";
    case PortabilityKind::kNotUtf8:
        return "not_utf8";
    case PortabilityKind::kShownDifferently:
        return "shown_differently";
    }
    return "unknown";
}

const char *WindowsProblemKey(CdfWindowsNameProblem problem) {
    switch (problem) {
    case CdfWindowsNameProblem::kNone:
        return "none";
    case CdfWindowsNameProblem::kDevice:
        return "device_name";
    case CdfWindowsNameProblem::kTrailingFullStop:
        return "trailing_full_stop";
    case CdfWindowsNameProblem::kTrailingSpace:
        return "trailing_space";
    case CdfWindowsNameProblem::kForbiddenCharacter:
        return "forbidden_character";
    }
    return "none";
}

const char *WindowsProblemText(CdfWindowsNameProblem problem) {
    switch (problem) {
    case CdfWindowsNameProblem::kNone:
        return "";
    case CdfWindowsNameProblem::kDevice:
        return "Windows will not extract it: the name is a device name";
    case CdfWindowsNameProblem::kTrailingFullStop:
        return "Windows will not extract it: the name ends in a full stop";
    case CdfWindowsNameProblem::kTrailingSpace:
        return "Windows will not extract it: the name ends in a space";
    case CdfWindowsNameProblem::kForbiddenCharacter:
        return "Windows will not extract it: the name holds a character that Windows "
               "forbids in file names";
    }
    return "";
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

// The report's lines, put together in a buffer of our own and written a
// buffer at a time: the stdio calls for each piece of a line (a format
// string per line before that) were half of the report of 3,000,000
// overlaps, and std::string's appends (each a call into the library, with a
// strlen for a C string) some 40 % of its JSON. A line (a finding) first makes room for the longest
// there is, so that its pieces are copied without a check each, the fixed
// ones by their known length; only PutText checks.
struct Lines {
    static constexpr std::size_t kSize = 1 << 16;
    textout::TextOut out;
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kSize);
    char *at = buffer.get();

    // Room for `longest` bytes (at most kSize).
    void Room(std::size_t longest) {
        if (longest > static_cast<std::size_t>(buffer.get() + kSize - at)) {
            Flush();
        }
    }

    template <std::size_t N>
    void Put(const char (&literal)[N]) {
        std::memcpy(at, literal, N - 1);
        at += N - 1;
    }

    void Put(char c) { *at++ = c; }

    // Text of any length; what it takes of the room comes out of the
    // bound that the caller made room for.
    void PutText(std::string_view text) {
        if (text.size() > static_cast<std::size_t>(buffer.get() + kSize - at)) {
            Flush();
            if (text.size() > kSize) {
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
    // the low eight all at once, a digit in each byte of a word (a loop
    // until the value ran out was a sixth of the report of 3,000,000
    // overlaps, a loop of eight digits a tenth).
    void PutHex(std::uint64_t value) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        char *p = at; // not `at` itself, which every char store might change
        auto high = static_cast<std::uint32_t>(value >> 32);
        for (int k = static_cast<int>(std::bit_width(high) + 3) / 4 - 1; k >= 0; --k) {
            *p++ = kDigits[(high >> (4 * k)) & 0xF];
        }
        // Byte k of `digits` takes bits 4k to 4k + 3 of the low word.
        std::uint64_t digits = value & 0xFFFFFFFF;
        digits = (digits | digits << 16) & 0x0000FFFF0000FFFFULL;
        digits = (digits | digits << 8) & 0x00FF00FF00FF00FFULL;
        digits = (digits | digits << 4) & 0x0F0F0F0F0F0F0F0FULL;
        // '0' + d, and 'A' - '0' - 10 more where d is 10 or more.
        std::uint64_t letters = ((digits + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
        digits += 0x3030303030303030ULL + letters * ('A' - '0' - 10);
        // The highest digit first; stores of fixed shifts, which the
        // compiler merges into one.
        p[0] = static_cast<char>(digits >> 56);
        p[1] = static_cast<char>(digits >> 48);
        p[2] = static_cast<char>(digits >> 40);
        p[3] = static_cast<char>(digits >> 32);
        p[4] = static_cast<char>(digits >> 24);
        p[5] = static_cast<char>(digits >> 16);
        p[6] = static_cast<char>(digits >> 8);
        p[7] = static_cast<char>(digits);
        at = p + 8;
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

// The same for bytes of the archive, which may lie past 32 bits.
void PutRange(Lines &lines, const ByteRange &range) {
    lines.PutHex(range.position);
    lines.Put('-');
    lines.PutHex(range.position + range.length);
}

// The ranges of unused bytes that a line of the text report shows; --json
// gives them all.
constexpr std::size_t kRangesShown = 10;

// Bytes in a line of the text report, besides its prefix: two entries of
// 32 at most, two ranges of 17 or 18 (or kRangesShown ranges of 20 at
// most), the words and up to 60 more digits.
constexpr std::size_t kLongestLine = 512;

// The pieces of the lines about two entries that come from the first entry
// alone, kept from one line to the next: the pairs come grouped by their
// first entry (one entry overlaps thousands in a damaged directory), and
// each line then copies two pieces instead of writing out the first
// entry's index, name and range. `head` runs from the line's start to the
// second entry's index, `middle` from the end of the second entry's name
// to its range (or to the line's end). Not on a terminal, where the names
// are masked on the stream itself.
// The finding and first entry that pieces were made for.
struct PiecesOf {
    bool held = false;
    FindingKind kind = FindingKind::kOverlapsEntry;
    std::uint32_t first = 0;
    CdfEntry entry{}; // its name, offset and size

    bool Fit(FindingKind of, std::uint32_t index, const CdfEntry &e) const {
        return held && kind == of && first == index && entry.offset == e.offset &&
               entry.size == e.size && std::memcmp(entry.name, e.name, sizeof e.name) == 0;
    }

    void Hold(FindingKind of, std::uint32_t index, const CdfEntry &e) {
        held = true;
        kind = of;
        first = index;
        entry = e;
    }
};

struct PairPieces {
    PiecesOf of;
    std::array<char, 64> head{};
    std::size_t head_size = 0;
    std::array<char, 128> middle{};
    std::size_t middle_size = 0;
};

struct TextReport {
    const CheckReport *report;
    Lines lines;
    std::string_view prefix;
    bool (*wanted)(FindingKind);
    std::uint64_t printed = 0;
    PairPieces pieces;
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
    case FindingKind::kShortArchive:
        std::snprintf(text, sizeof text,
                      "the archive holds %" PRIu64 " %s, fewer than the 8 that "
                      "come before the directory: it is no archive",
                      f.length, f.length == 1 ? "byte" : "bytes");
        lines.PutText(text);
        break;
    case FindingKind::kDirectoryEnd:
        std::snprintf(text, sizeof text,
                      "record %" PRIu32 " at %08" PRIX64
                      ": the directory ends here: its name begins with byte %02X, "
                      "not an ASCII letter or digit",
                      report.entries, f.position, f.byte);
        lines.PutText(text);
        break;
    case FindingKind::kNotArchive:
        lines.Put("no entries, and ");
        lines.PutBytes(f.length);
        lines.Put(" that no entry uses: not a CDF archive, or a damaged one");
        break;
    case FindingKind::kUnusedBytes: {
        lines.PutBytes(f.length);
        lines.Put(" that no entry uses: ");
        std::size_t shown = std::min(report.unused.size(), kRangesShown);
        for (std::size_t i = 0; i < shown; ++i) {
            if (i > 0) {
                lines.Put(", ");
            }
            PutRange(lines, report.unused[i]);
        }
        if (shown < report.unused.size()) {
            lines.Put(", and ");
            lines.PutDecimal(report.unused.size() - shown);
            lines.Put(" more ranges");
        }
        break;
    }
    default: // kBytesAfterData
        lines.PutBytes(f.length);
        lines.Put(" after the last entry's data: ");
        PutRange(lines, ByteRange{f.position, f.length});
        break;
    }
}

// The line about two entries of kind kOverlapsEntry or kNamesEqual, but
// for its line end, with the first entry's pieces copied where they are
// held, and made and kept where they are not.
void PutPair(TextReport &text, const Finding &f, const CdfEntry &first, const CdfEntry &second) {
    Lines &lines = text.lines;
    PairPieces &pieces = text.pieces;
    bool overlap = f.kind == FindingKind::kOverlapsEntry;
    if (pieces.of.Fit(f.kind, f.first, first)) {
        std::memcpy(lines.at, pieces.head.data(), pieces.head_size);
        lines.at += pieces.head_size;
        lines.PutDecimal(f.second);
        lines.Put(" (");
        lines.PutName(second.name);
        std::memcpy(lines.at, pieces.middle.data(), pieces.middle_size);
        lines.at += pieces.middle_size;
        if (overlap) {
            PutRange(lines, second);
            lines.Put(')');
        }
        return;
    }
    char *head = lines.at;
    PutEntry(lines, f.first, first);
    lines.Put(" and entry ");
    auto head_size = static_cast<std::size_t>(lines.at - head);
    lines.PutDecimal(f.second);
    lines.Put(" (");
    lines.PutName(second.name);
    char *middle = lines.at;
    if (overlap) {
        lines.Put("): data overlap (");
        PutRange(lines, first);
        lines.Put(" and ");
    } else {
        lines.Put("): names equal ignoring case; a lookup by name finds entry ");
        lines.PutDecimal(f.first);
    }
    auto middle_size = static_cast<std::size_t>(lines.at - middle);
    if (overlap) {
        PutRange(lines, second);
        lines.Put(')');
    }
    if (!lines.out.terminal && head_size <= pieces.head.size() &&
        middle_size <= pieces.middle.size()) {
        pieces.of.Hold(f.kind, f.first, first);
        std::memcpy(pieces.head.data(), head, head_size);
        pieces.head_size = head_size;
        std::memcpy(pieces.middle.data(), middle, middle_size);
        pieces.middle_size = middle_size;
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
    lines.PutText(text->prefix);
    lines.Room(kLongestLine);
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
    case FindingKind::kNamesEqual:
        PutPair(*text, f, first, second);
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

// The name as the format's Windows programs show it; `masked`, with each
// byte that reads as a control shown as '?' (Windows-1252 has no layout
// controls), for a terminal.
std::string WindowsText(const char *name, bool masked) {
    std::string bytes(name);
    if (masked) {
        for (char &c : bytes) {
            if (CdfIsControl(CdfWindows1252Char(static_cast<unsigned char>(c)))) {
                c = kCdfMaskByte;
            }
        }
    }
    return CdfNameAsWindows1252Text(bytes.c_str());
}

// The words of one portability warning, after "warning: ".
std::string PortabilityWords(PortabilityKind kind, const NamePortability &warnings,
                             const char *name, bool masked) {
    switch (kind) {
    case PortabilityKind::kWindowsName:
        return WindowsProblemText(warnings.windows);
    case PortabilityKind::kNotUtf8:
        return "the name is not valid UTF-8: systems that read names as UTF-8 show it "
               "otherwise";
    case PortabilityKind::kShownDifferently:
        return "Windows programs of this format show the name as " + WindowsText(name, masked);
    }
    return "";
}

void PrintWarnings(std::uint32_t index, const CdfEntry &entry, const NamePortability &warnings,
                   void *context) {
    Lines &lines = *static_cast<Lines *>(context);
    for (PortabilityKind kind : kPortabilityKinds) {
        if (warnings.Has(kind)) {
            lines.Room(kLongestLine);
            PutEntry(lines, index, entry);
            lines.Put(": warning: ");
            lines.PutText(PortabilityWords(kind, warnings, entry.name, lines.out.terminal));
            lines.Put('\n');
        }
    }
}

} // namespace

void WarnAboutPortability(const std::string &subject, const char *shown, const char *name) {
    NamePortability warnings = PortabilityOf(name);
    bool masked = textout::IsTerminal(stderr);
    for (PortabilityKind kind : kPortabilityKinds) {
        if (warnings.Has(kind)) {
            ComplainAboutName(subject, shown,
                              "warning: " + PortabilityWords(kind, warnings, name, masked));
        }
    }
}

std::uint64_t PrintFindings(std::FILE *out, const char *prefix, std::FILE *archive,
                            CheckReport &report, bool (*wanted)(FindingKind)) {
    TextReport text{&report, Lines{textout::Bind(out)}, prefix, wanted, 0, {}};
    ForEachFinding(archive, report, PrintFinding, &text);
    text.lines.Flush();
    return text.printed;
}

namespace {

bool EveryKind(FindingKind) { return true; }

// The damage, then the portability warnings, then the counts of both.
void PrintText(std::FILE *archive, CheckReport &report) {
    std::uint64_t printed = PrintFindings(stdout, "", archive, report, EveryKind);
    Lines warnings{textout::Bind(stdout)};
    ForEachWarning(archive, report, PrintWarnings, &warnings);
    warnings.Flush();
    std::printf("%" PRIu32 " %s, ", report.entries,
                report.entries == 1 ? "entry" : "entries");
    if (printed == 0) {
        std::fputs("no problems found", stdout);
    } else {
        std::printf("%" PRIu64 " %s found", printed,
                    printed == 1 ? "problem" : "problems");
    }
    if (report.warnings > 0) {
        std::printf(", %" PRIu64 " portability %s", report.warnings,
                    report.warnings == 1 ? "warning" : "warnings");
    }
    std::fputc('\n', stdout);
}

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

// The JSON report is written a finding at a time, laid out as a JSON
// library's dump with an indent of two spaces would lay it out.
// A JSON finding about two entries from its start to the second entry's
// object, kept from one finding to the next as PairPieces are.
struct JsonPairHead {
    PiecesOf of;
    std::array<char, 1024> text{};
    std::size_t size = 0;
};

struct JsonReport {
    const CheckReport *report;
    Lines out;
    bool any = false;
    JsonPairHead pair_head;
};

// Bytes in one finding: two entries of 420 at most (a name of 13 bytes is
// text of 39 at most, escaped 236 at most, and 26 in hexadecimal), the kind
// and the other fields.
constexpr std::size_t kLongestFinding = 2048;
// Bytes in one range of unused bytes.
constexpr std::size_t kLongestRange = 128;

void PutJsonName(JsonReport &json, const CdfEntry &entry) {
    json.out.at = PutJsonString(json.out.at, CdfNameAsText(entry.name));
    json.out.Put(",\n          \"name_hex\": \"");
    json.out.at = PutNameAsHex(json.out.at, entry.name);
}

void PutEntryObject(JsonReport &json, std::uint32_t index, const CdfEntry &entry) {
    Lines &out = json.out;
    out.Put("        {\n          \"index\": ");
    out.PutDecimal(index);
    out.Put(",\n          \"name\": ");
    PutJsonName(json, entry);
    out.Put("\",\n          \"offset\": ");
    out.PutDecimal(entry.offset);
    out.Put(",\n          \"size\": ");
    out.PutDecimal(entry.size);
    out.Put("\n        }");
}

void PutEntries(JsonReport &json, const Finding &f, const CdfEntry &first,
                const CdfEntry *second) {
    json.out.Put(",\n      \"entries\": [\n");
    PutEntryObject(json, f.first, first);
    if (second != nullptr) {
        json.out.Put(",\n");
        PutEntryObject(json, f.second, *second);
    }
    json.out.Put("\n      ]");
}

void PutNumberField(Lines &out, const char *key, std::uint64_t value) {
    out.Put(",\n      \"");
    out.PutText(key);
    out.Put("\": ");
    out.PutDecimal(value);
}

// A finding of kind kOverlapsEntry or kNamesEqual, the first entry's part
// copied where it is held, and made and kept where it is not.
void PutJsonPair(JsonReport &json, const Finding &f, const CdfEntry &first,
                 const CdfEntry &second) {
    Lines &out = json.out;
    JsonPairHead &head = json.pair_head;
    if (head.of.Fit(f.kind, f.first, first)) {
        std::memcpy(out.at, head.text.data(), head.size);
        out.at += head.size;
    } else {
        char *start = out.at;
        out.Put("\n    {\n      \"kind\": \"");
        out.PutText(KindName(f.kind));
        out.Put("\",\n      \"entries\": [\n");
        PutEntryObject(json, f.first, first);
        out.Put(",\n");
        auto size = static_cast<std::size_t>(out.at - start);
        if (size <= head.text.size()) {
            head.of.Hold(f.kind, f.first, first);
            std::memcpy(head.text.data(), start, size);
            head.size = size;
        }
    }
    PutEntryObject(json, f.second, second);
    out.Put("\n      ]\n    }");
}

void WriteJsonFinding(const Finding &f, const CdfEntry &first,
                      const CdfEntry &second, void *context) {
    auto *json = static_cast<JsonReport *>(context);
    const CheckReport &report = *json->report;
    Lines &out = json->out;
    out.Room(kLongestFinding);
    if (json->any) {
        out.Put(',');
    }
    json->any = true;
    if (f.kind == FindingKind::kOverlapsEntry || f.kind == FindingKind::kNamesEqual) {
        PutJsonPair(*json, f, first, second);
        return;
    }
    out.Put("\n    {\n      \"kind\": \"");
    out.PutText(KindName(f.kind));
    out.Put('"');
    switch (f.kind) {
    case FindingKind::kCutRecord:
        PutNumberField(out, "index", report.entries);
        PutNumberField(out, "position", f.position);
        PutNumberField(out, "length", f.length);
        break;
    case FindingKind::kHiddenRecords:
        PutEntries(*json, f, first, nullptr);
        PutNumberField(out, "index", report.entries);
        PutNumberField(out, "position", f.position);
        PutNumberField(out, "count", f.length);
        break;
    case FindingKind::kPositionLimit:
        PutNumberField(out, "index", report.entries);
        PutNumberField(out, "position", f.position);
        break;
    case FindingKind::kShortArchive:
        PutNumberField(out, "length", f.length);
        break;
    case FindingKind::kDirectoryEnd:
        PutNumberField(out, "index", report.entries);
        PutNumberField(out, "position", f.position);
        out.Put(",\n      \"rule\": \"name_start\"");
        PutNumberField(out, "byte", f.byte);
        break;
    case FindingKind::kNotArchive:
    case FindingKind::kBytesAfterData:
        PutNumberField(out, "position", f.position);
        PutNumberField(out, "length", f.length);
        break;
    case FindingKind::kUnusedBytes:
        PutNumberField(out, "length", f.length);
        out.Put(",\n      \"ranges\": [");
        for (std::size_t i = 0; i < report.unused.size(); ++i) {
            out.Room(kLongestRange);
            if (i > 0) {
                out.Put(',');
            }
            out.Put("\n        {\n          \"position\": ");
            out.PutDecimal(report.unused[i].position);
            out.Put(",\n          \"length\": ");
            out.PutDecimal(report.unused[i].length);
            out.Put("\n        }");
        }
        out.Put("\n      ]");
        break;
    case FindingKind::kNameNotExtractable:
        PutEntries(*json, f, first, nullptr);
        out.Put(",\n      \"reason\": \"");
        out.PutText(ProblemKey(f.name_problem));
        out.Put('"');
        break;
    default:
        PutEntries(*json, f, first, nullptr);
        break;
    }
    out.Put("\n    }");
}

// One entry's portability warnings: the entry, and each warning's kind
// with what it needs.
void WriteJsonWarnings(std::uint32_t index, const CdfEntry &entry,
                       const NamePortability &warnings, void *context) {
    auto *json = static_cast<JsonReport *>(context);
    Lines &out = json->out;
    out.Room(kLongestFinding);
    if (json->any) {
        out.Put(',');
    }
    json->any = true;
    out.Put("\n    {\n      \"index\": ");
    out.PutDecimal(index);
    out.Put(",\n      \"name\": ");
    out.at = PutJsonString(out.at, CdfNameAsText(entry.name));
    out.Put(",\n      \"name_hex\": \"");
    out.at = PutNameAsHex(out.at, entry.name);
    out.Put("\",\n      \"warnings\": [");
    bool first = true;
    for (PortabilityKind kind : kPortabilityKinds) {
        if (!warnings.Has(kind)) {
            continue;
        }
        if (!first) {
            out.Put(',');
        }
        first = false;
        out.Put("\n        {\n          \"kind\": \"");
        out.PutText(WarningKey(kind));
        out.Put('"');
        if (kind == PortabilityKind::kWindowsName) {
            out.Put(",\n          \"reason\": \"");
            out.PutText(WindowsProblemKey(warnings.windows));
            out.Put('"');
        } else if (kind == PortabilityKind::kShownDifferently) {
            out.Put(",\n          \"windows_text\": ");
            out.at = PutJsonString(out.at, CdfNameAsWindows1252Text(entry.name));
        }
        out.Put("\n        }");
    }
    out.Put("\n      ]\n    }");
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
    JsonReport json{&report, Lines{textout::Bind(stdout)}, false, {}};
    ForEachFinding(archive, report, WriteJsonFinding, &json);
    json.out.Room(64);
    if (json.any) {
        json.out.Put("\n  ");
    }
    json.out.Put(']');
    if (report.warnings > 0) {
        // Only where there are any: the report of an archive without them
        // is as it always was.
        json.out.Put(",\n  \"portability\": [");
        json.any = false;
        ForEachWarning(archive, report, WriteJsonWarnings, &json);
        json.out.Room(64);
        json.out.Put("\n  ]");
    }
    json.out.Put("\n}\n");
    json.out.Flush();
}

int RunCheck(const CheckOptions &options) {
    std::FILE *archive = OpenArchiveOrComplain(options.archive);
    if (archive == nullptr) {
        return kStatusUsage;
    }
    std::uint64_t length = 0;
    bool known = CdfArchiveLength(archive, length);
    CheckReport report = AnalyzeArchive(archive, known, length);
    // The report puts its lines together in a buffer of its own (Lines): a
    // stdio buffer as well would copy every byte once more, a tenth of the
    // JSON report of 3,000,000 overlaps. On a terminal textout writes the
    // names onto the stream itself, a byte at a time, so it keeps a buffer.
    static char buffer[1 << 16];
    if (textout::IsTerminal(stdout)) {
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    } else {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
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
    Operands operands(check);
    operands.Required("archive", options->archive, "The archive");
    check->callback([options, operands] {
        operands.Take();
        EndWith(RunCheck(*options));
    });
}

} // namespace cdfcli

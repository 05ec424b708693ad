// cdf list [-l] [--json] ARCHIVE [NAME|PATTERN...] [--exclude PATTERN]: the
// entries' names in directory order, one a line, of every entry or of those
// that the names and patterns choose (selection.h); -l adds index, data
// offset and size in aligned columns and a total line; --json prints an
// array of one object per entry.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "cdf_archive.h"
#include "check.h"
#include "commands.h"
#include "cli/common.h"
#include "report/json_text.h"
#include "cli/selection.h"
#include "text_out.h"

namespace cdfcli {

namespace {

struct ListOptions {
    std::string archive;
    std::vector<std::string> names;
    std::vector<std::string> exclusions;
    bool long_format = false;
    bool json = false;
};

using Printer = void (*)(const CdfEntry &entry, std::uint32_t index, void *context);

struct Listing {
    Selection *selection;
    Printer print;
    textout::TextOut out; // standard output
    int index_width;
    std::uint64_t length; // the archive's length, when known
    bool length_known;
    std::uint32_t index = 0; // of the entry met next
    std::uint32_t shown = 0;
    std::uint64_t total = 0;
    std::string line{}; // the JSON line being built
};

// The scan's visitor: prints the entries that the selection chooses.
void Visit(const CdfEntry &entry, void *context) {
    auto *listing = static_cast<Listing *>(context);
    std::uint32_t index = listing->index++;
    if (listing->selection->Offer(entry) != Selection::kNotChosen) {
        listing->print(entry, index, listing);
        ++listing->shown;
        listing->total += entry.size;
    }
}

int Digits(std::uint64_t value) {
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

void PrintPlain(const CdfEntry &entry, std::uint32_t, void *context) {
    auto *listing = static_cast<Listing *>(context);
    textout::WriteName(listing->out, entry.name);
    std::putc('\n', stdout);
}

// Offsets as eight hexadecimal digits, sizes in a column wide enough for
// any 32-bit number: every row lines up without a first pass for widths.
void PrintLong(const CdfEntry &entry, std::uint32_t index, void *context) {
    auto *listing = static_cast<Listing *>(context);
    std::printf("%*" PRIu32 "  %08" PRIX32 "  %10" PRIu32 "  ",
                listing->index_width, index, entry.offset, entry.size);
    textout::WriteName(listing->out, entry.name);
    std::putc('\n', stdout);
}

// One line of the JSON array, written as it is built: one object per
// entry, in a buffer that keeps its capacity from line to line. (Building
// and dumping a library object per entry cost 62 times the plain listing.)
void PrintJson(const CdfEntry &entry, std::uint32_t index, void *context) {
    auto *listing = static_cast<Listing *>(context);
    bool in_archive = listing->length_known &&
                      std::uint64_t{entry.offset} + entry.size <= listing->length;
    std::string &line = listing->line;
    line.assign(listing->shown == 0 ? "\n  {\"index\":" : ",\n  {\"index\":");
    AppendJsonNumber(line, index);
    line += ",\"name\":";
    AppendJsonString(line, CdfNameAsText(entry.name));
    line += ",\"name_hex\":\"";
    AppendNameAsHex(line, entry.name);
    line += "\",\"offset\":";
    AppendJsonNumber(line, entry.offset);
    line += ",\"size\":";
    AppendJsonNumber(line, entry.size);
    line += in_archive ? ",\"in_archive\":true" : ",\"in_archive\":false";
    line += IsPlainFileName(entry.name) ? ",\"extractable\":true" : ",\"extractable\":false";
    line += IsPortableName(entry.name) ? ",\"portable\":true}" : ",\"portable\":false}";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

int RunList(ListOptions &options) {
    std::FILE *archive = OpenArchiveOrStandardInput(options.archive);
    if (archive == nullptr) {
        return kStatusUsage;
    }
    Selection selection(options.names, options.exclusions);
    Listing listing{&selection, PrintPlain, textout::Bind(stdout), 5, 0, false};
    listing.length_known = CdfArchiveLength(archive, listing.length);
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    if (options.json) {
        std::fputs("[", stdout);
        listing.print = PrintJson;
        ScanDirectory(archive, Visit, &listing);
        std::fputs(listing.shown == 0 ? "]\n" : "\n]\n", stdout);
    } else if (options.long_format) {
        // A scan without a visitor costs little; it gives the index column
        // its width.
        std::uint32_t entries = ScanDirectory(archive, nullptr, nullptr);
        listing.index_width =
            std::max(listing.index_width, Digits(entries > 0 ? entries - 1 : 0));
        std::printf("%*s  %-8s  %10s  %s\n", listing.index_width, "index",
                    "offset", "size", "name");
        listing.print = PrintLong;
        ScanDirectory(archive, Visit, &listing);
        std::printf("%" PRIu32 " %s, %" PRIu64 " %s\n", listing.shown,
                    listing.shown == 1 ? "entry" : "entries", listing.total,
                    listing.total == 1 ? "byte" : "bytes");
    } else {
        ScanDirectory(archive, Visit, &listing);
    }
    std::fclose(archive);
    bool delivered = FlushStandardOutput();
    bool all = ReportMisses(options.archive, selection);
    return delivered && all ? kStatusOk : kStatusProblems;
}

} // namespace

void AddListCommand(CLI::App &app) {
    auto options = std::make_shared<ListOptions>();
    CLI::App *list = app.add_subcommand(
        "list", "List the entries of an archive in directory order.");
    list->add_flag("-l,--long", options->long_format,
                   "Show each entry's index, data offset (hex) and size "
                   "(bytes), and a total");
    list->add_flag("--json", options->json,
                   "Print one JSON array of objects {index, name, name_hex, "
                   "offset, size, in_archive, extractable, portable}");
    Operands operands(list);
    operands.Required("archive", options->archive, "The archive; - reads it from standard input")
        .Rest("names", options->names,
              "List only these entries: names, matched ignoring ASCII "
              "case (the first entry of a name), or patterns with *, ? "
              "and [...]",
              false);
    AddExcludeOption(list, options->exclusions,
                     "Leave out the entries this name or pattern matches");
    list->callback([options, operands] {
        operands.Take();
        EndWith(RunList(*options));
    });
}

} // namespace cdfcli

// cdf extract ARCHIVE [NAME...] [-C DIR] [-k] [-v]: every entry in directory
// order, or the entries that the names match (ASCII case folded, the first
// entry of a name wins), found in one pass over the directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "cdf_archive.h"
#include "commands.h"
#include "common.h"
#include "progress.h"
#include "terminal.h"

namespace cdfcli {

namespace {

struct ExtractOptions {
    std::string archive;
    std::vector<std::string> names;
    std::string directory;
    bool keep = false;
    bool verbose = false;
    bool progress = false;
    bool no_progress = false;
};

const char *Reason(CdfExtractResult result) {
    switch (result) {
    case kCdfExtracted:
        return "extracted";
    case kCdfBadName:
        return "not extracted: not a plain file name";
    case kCdfDataOutside:
        return "not extracted: its data does not lie wholly in the archive";
    case kCdfIsArchive:
        return "not extracted: the name stands for the archive itself";
    case kCdfNotRegular:
        return "not extracted: something other than a regular file has the name";
    case kCdfNotWritable:
        return "not extracted: the existing file may not be written";
    case kCdfExists:
        return "kept: the file exists";
    case kCdfCreateFailed:
        return "not extracted: the file cannot be created";
    case kCdfWriteFailed:
        return "not extracted: the file cannot be written";
    }
    return "not extracted";
}

struct Totals {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

void AddToTotals(const CdfEntry &entry, void *context) {
    auto *totals = static_cast<Totals *>(context);
    ++totals->entries;
    totals->bytes += entry.size;
}

// The wanted names, each with the first entry that matches it.
struct Wanted {
    std::unordered_map<std::string, std::size_t> slot_of; // folded name
    std::vector<CdfEntry> found;                           // per slot
    std::vector<bool> matched;                             // per slot
    std::vector<std::uint32_t> index;                      // per slot
    std::uint32_t next_index = 0;
    std::size_t unmatched = 0;
};

void MatchEntry(const CdfEntry &entry, void *context) {
    auto *wanted = static_cast<Wanted *>(context);
    std::uint32_t index = wanted->next_index++;
    if (wanted->unmatched == 0) {
        return;
    }
    auto it = wanted->slot_of.find(CdfFoldedName(entry.name));
    if (it != wanted->slot_of.end() && !wanted->matched[it->second]) {
        wanted->matched[it->second] = true;
        wanted->found[it->second] = entry;
        wanted->index[it->second] = index;
        --wanted->unmatched;
    }
}

class Extraction {
public:
    Extraction(const ExtractOptions &options, std::FILE *archive)
        : options_(options), archive_(archive),
          terminal_out_(IsTerminal(stdout)) {}

    // Extracts one entry, reporting a failure; false when it failed.
    bool One(const CdfEntry &entry, Progress &progress) {
        CdfExtractResult result = ExtractEntryWithResult(
            archive_, entry,
            options_.keep ? kCdfKeepExisting : kCdfReplaceExisting);
        if (result == kCdfExtracted && options_.verbose) {
            PrintName(stdout, entry.name, terminal_out_);
            std::putc('\n', stdout);
        }
        if (result != kCdfExtracted) {
            progress.Clear();
            std::fflush(stdout);
            ComplainAboutName(options_.archive, entry.name, Reason(result));
        }
        progress.Advance(entry.size);
        return result == kCdfExtracted;
    }

private:
    const ExtractOptions &options_;
    std::FILE *archive_;
    bool terminal_out_;
};

ProgressMode ModeOf(const ExtractOptions &options) {
    if (options.no_progress) {
        return ProgressMode::kNever;
    }
    return options.progress ? ProgressMode::kAlways : ProgressMode::kAuto;
}

bool ExtractAll(const ExtractOptions &options, std::FILE *archive) {
    Totals totals;
    std::uint32_t count = ScanDirectory(archive, AddToTotals, &totals);
    Progress progress(ModeOf(options), totals.entries, totals.bytes);
    Extraction extraction(options, archive);
    bool all = true;
    CdfEntry entry{};
    // Extraction moves the stream, so the records are read back by index
    // rather than extracted from within the scan.
    for (std::uint32_t index = 0; index < count; ++index) {
        ReadEntry(archive, index, entry);
        all = extraction.One(entry, progress) && all;
    }
    return all;
}

bool ExtractNamed(const ExtractOptions &options, std::FILE *archive) {
    Wanted wanted;
    std::vector<std::size_t> slot_of_arg;
    for (const std::string &name : options.names) {
        auto [it, added] =
            wanted.slot_of.emplace(CdfFoldedName(name.c_str()), wanted.found.size());
        if (added) {
            wanted.found.emplace_back();
            wanted.matched.push_back(false);
            wanted.index.push_back(0);
        }
        slot_of_arg.push_back(it->second);
    }
    wanted.unmatched = wanted.found.size();
    ScanDirectory(archive, MatchEntry, &wanted);

    // The matched entries in directory order, each once.
    std::vector<std::size_t> order;
    Totals totals;
    for (std::size_t slot = 0; slot < wanted.found.size(); ++slot) {
        if (wanted.matched[slot]) {
            order.push_back(slot);
            ++totals.entries;
            totals.bytes += wanted.found[slot].size;
        }
    }
    std::sort(order.begin(), order.end(), [&wanted](std::size_t a, std::size_t b) {
        return wanted.index[a] < wanted.index[b];
    });
    // Two names that fold alike can still match the same entry.
    order.erase(std::unique(order.begin(), order.end(),
                            [&wanted](std::size_t a, std::size_t b) {
                                return wanted.index[a] == wanted.index[b];
                            }),
                order.end());
    bool all = true;
    {
        Progress progress(ModeOf(options), totals.entries, totals.bytes);
        Extraction extraction(options, archive);
        for (std::size_t slot : order) {
            all = extraction.One(wanted.found[slot], progress) && all;
        }
    }
    std::fflush(stdout);
    std::vector<bool> told(wanted.found.size(), false);
    for (std::size_t arg = 0; arg < options.names.size(); ++arg) {
        std::size_t slot = slot_of_arg[arg];
        if (!wanted.matched[slot] && !told[slot]) {
            told[slot] = true;
            ComplainAboutName(options.archive, options.names[arg].c_str(),
                              "no such entry");
            all = false;
        }
    }
    return all;
}

int RunExtract(const ExtractOptions &options) {
    std::FILE *archive = OpenArchiveOrComplain(options.archive);
    if (archive == nullptr) {
        return kStatusUsage;
    }
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
        Complain(options.directory,
                 std::string("cannot change to the directory: ") +
                     std::strerror(errno));
        std::fclose(archive);
        return kStatusUsage;
    }
    bool all = options.names.empty() ? ExtractAll(options, archive)
                                     : ExtractNamed(options, archive);
    std::fclose(archive);
    bool delivered = FlushStandardOutput();
    return all && delivered ? kStatusOk : kStatusProblems;
}

} // namespace

void AddExtractCommand(CLI::App &app) {
    auto options = std::make_shared<ExtractOptions>();
    CLI::App *extract = app.add_subcommand(
        "extract", "Extract every entry of an archive, or the named ones.");
    extract->add_option("archive", options->archive, "The archive")->required();
    extract->add_option("names", options->names,
                        "Entries to extract, matched ignoring ASCII case; the "
                        "first entry of a name wins (default: all)");
    extract->add_option("-C,--directory", options->directory,
                        "Extract into this existing directory");
    extract->add_flag("-k,--keep", options->keep,
                      "Keep every existing file (and report it)");
    extract->add_flag("-v,--verbose", options->verbose,
                      "Print each name as its file is written");
    CLI::Option *on = extract->add_flag(
        "--progress", options->progress,
        "Show the progress display even where standard error is no terminal");
    CLI::Option *off = extract->add_flag("--no-progress", options->no_progress,
                                         "Never show the progress display");
    on->excludes(off);
    extract->callback([options] { EndWith(RunExtract(*options)); });
}

} // namespace cdfcli

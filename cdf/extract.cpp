// cdf extract ARCHIVE [NAME|PATTERN...] [--exclude PATTERN] [-C DIR] [-O]
// [-k|--skip-existing] [-q|-v]: every entry in directory order, or the
// entries that the names and patterns choose (selection.h), found in one
// pass over the directory. With -O the entries' bytes go to standard output
// in the order of the arguments instead of into files. Either way an entry
// whose name an entry extracted before it has (ASCII case ignored) is
// skipped, as lookup by name would never find it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>


#include "cdf_archive.h"
#include "cdf_format.h"
#include "commands.h"
#include "cdf_platform.h"
#include "common.h"
#include "create_inputs.h"
#include "extract_pool.h"
#include "progress.h"
#include "selection.h"
#include "stdout_copy.h"
#include "text_out.h"

namespace cdfcli {

namespace {

// Files made at once by default: one for each processor, at least 4 and at
// most 8. One thread makes a small file in some 35 µs on ext4, most of it in
// the kernel's work on the folder; several threads overlap that work. With
// replacements from private folders, 8 threads were 1.3 to 1.8 times as
// fast as 4 on 8 processors over existing files (tmpfs, ext4), and as fast
// on 2 (measured in bench/README.md).
unsigned DefaultJobs() {
    return std::clamp(std::thread::hardware_concurrency(), 4u, 8u);
}
// Fewer entries than this are not worth the threads.
constexpr std::size_t kPoolMinimum = 64;

struct ExtractOptions {
    std::string archive;
    std::vector<std::string> names;
    std::vector<std::string> exclusions;
    std::vector<std::string> lists; // -T: files of names, one a line
    bool null_separated = false;
    std::string directory;
    bool to_stdout = false;
    bool force = false;
    bool keep = false;
    bool skip_existing = false;
    bool quiet = false;
    bool verbose = false;
    bool progress = false;
    bool no_progress = false;
    unsigned jobs = DefaultJobs();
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
    case kCdfMayBeArchive:
        return "not extracted: may be the archive itself: this file system cannot tell "
               "(FUSE); use -C to extract elsewhere or rename the entry";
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

constexpr const char *kDuplicate = "skipped: an earlier entry has the same name";

// An entry that the arguments chose.
struct Chosen {
    std::uint32_t index;
    std::size_t argument; // the first argument that chose it
    bool duplicate;       // an earlier chosen entry has its name
};

// The directory scan's visitor: chooses entries and sums what they hold.
struct Choice {
    Choice(Selection chooser, bool files)
        : selection(std::move(chooser)), into_files(files) {}
    Selection selection;
    bool into_files;
    std::vector<Chosen> chosen;
    std::unordered_set<std::string> names; // folded, of the chosen entries
    // For standard output, until OrderForStdout: each chosen entry's folded
    // name and size.
    std::vector<std::string> folded;
    std::vector<std::uint32_t> sizes;
    std::uint32_t next_index = 0;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

void ChooseEntry(const CdfEntry &entry, void *context) {
    auto *choice = static_cast<Choice *>(context);
    std::uint32_t index = choice->next_index++;
    std::size_t argument = choice->selection.Offer(entry);
    if (argument == Selection::kNotChosen) {
        return;
    }
    if (!choice->into_files) {
        // Told once the entries are in the order of the arguments.
        choice->chosen.push_back({index, argument, false});
        choice->folded.push_back(CdfFoldedName(entry.name));
        choice->sizes.push_back(entry.size);
        return;
    }
    bool duplicate = !choice->names.insert(CdfFoldedName(entry.name)).second;
    choice->chosen.push_back({index, argument, duplicate});
    if (!duplicate) {
        ++choice->entries;
        choice->bytes += entry.size;
    }
}

// For standard output: the chosen entries in the order of the arguments (a
// pattern's in directory order), each whose name an entry written before
// it has skipped, as into files.
void OrderForStdout(Choice &choice) {
    std::vector<std::size_t> order(choice.chosen.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&choice](std::size_t a, std::size_t b) {
        return choice.chosen[a].argument < choice.chosen[b].argument;
    });
    std::vector<Chosen> ordered;
    ordered.reserve(order.size());
    for (std::size_t i : order) {
        Chosen chosen = choice.chosen[i];
        chosen.duplicate = !choice.names.insert(std::move(choice.folded[i])).second;
        if (!chosen.duplicate) {
            ++choice.entries;
            choice.bytes += choice.sizes[i];
        }
        ordered.push_back(chosen);
    }
    choice.chosen = std::move(ordered);
    choice.folded.clear();
    choice.sizes.clear();
}

ProgressMode ModeOf(const ExtractOptions &options) {
    if (options.no_progress || options.quiet) {
        return ProgressMode::kNever;
    }
    return options.progress ? ProgressMode::kAlways : ProgressMode::kAuto;
}

class Extraction {
public:
    Extraction(const ExtractOptions &options, std::FILE *archive, Progress &progress)
        : options_(options), archive_(archive), progress_(progress),
          names_out_(textout::Bind(options.to_stdout ? stderr : stdout)) {
        archive_known_ = CdfArchiveLength(archive, archive_length_);
    }

    // Extracts one entry, reporting a failure; false when it failed.
    bool One(const CdfEntry &entry) {
        if (!options_.to_stdout) {
            return Finish(entry, Make(archive_, entry, &progress_));
        }
        bool done = ToStdout(entry);
        progress_.Advance(entry.size);
        return done;
    }

    // Makes the file of `entry` with its data read through `stream` (the
    // archive's own, or a thread's); shows nothing but, on the main thread,
    // the `progress` of a large entry's copy. The outcome keeps the
    // system's reason for a failure, which is the making thread's own.
    ItemOutcome Make(std::FILE *stream, const CdfEntry &entry,
                     Progress *progress = nullptr) const {
        errno = 0;
        CdfExtractResult result = ExtractEntryWithProgress(
            stream, entry,
            options_.keep || options_.skip_existing ? kCdfKeepExisting : kCdfReplaceExisting,
            progress != nullptr ? Copied : nullptr, progress);
        return {result, errno};
    }

    static void Copied(std::uint64_t bytes, void *progress) {
        static_cast<Progress *>(progress)->Partial(bytes);
    }

    // Tells what became of a file that Make made; false when it failed.
    bool Finish(const CdfEntry &entry, ItemOutcome outcome) {
        bool done = true;
        CdfExtractResult result = outcome.result;
        if (result == kCdfExists && options_.skip_existing) {
            // kept without a word
        } else if (result != kCdfExtracted) {
            std::string why = Reason(result);
            if ((result == kCdfCreateFailed || result == kCdfWriteFailed) &&
                outcome.error != 0) {
                why += std::string(": ") + std::strerror(outcome.error);
            }
            Report(entry, why);
            done = false;
        } else {
            Tell(entry);
        }
        progress_.Advance(entry.size);
        return done;
    }

    void Skip(const CdfEntry &entry, const char *why) {
        Report(entry, why);
    }

    // False once standard output is a pipe whose reader went away, or a
    // write to it failed.
    bool OutputOpen() const { return !output_closed_; }

private:
    bool ToStdout(const CdfEntry &entry) {
        if (archive_known_ &&
            std::uint64_t{entry.offset} + entry.size > archive_length_) {
            Report(entry, "not written: its data does not lie wholly in the archive");
            return false;
        }
        int error = 0;
        StdoutCopy copy = CopyToStandardOutput(
            fileno(archive_), entry.offset, entry.size,
            [this](std::uint64_t bytes) { progress_.Partial(bytes); }, error);
        switch (copy) {
        case StdoutCopy::kCopied:
            Tell(entry);
            return true;
        case StdoutCopy::kArchiveEnded:
            Report(entry, "not written whole: the archive ended inside its data");
            return false;
        case StdoutCopy::kFailed:
            Report(entry, std::string("not written whole: ") + std::strerror(error));
            return false;
        case StdoutCopy::kWriteFailed:
            // The next entry would fail alike: one message, and the run
            // stops, as when the reader went away.
            progress_.Clear();
            Complain("standard output", std::strerror(error));
            output_closed_ = true;
            return false;
        case StdoutCopy::kReaderGone:
            output_closed_ = true;
            return false;
        }
        return false;
    }

    // The name of an entry done, for -v.
    void Tell(const CdfEntry &entry) {
        if (!options_.verbose) {
            return;
        }
        if (names_out_.terminal) {
            progress_.Clear(); // the line may be on the same terminal
        }
        textout::WriteName(names_out_, entry.name);
        std::putc('\n', names_out_.stream);
    }

    void Report(const CdfEntry &entry, const std::string &why) {
        progress_.Clear();
        std::fflush(stdout);
        ComplainAboutName(options_.archive, entry.name, why);
    }

    const ExtractOptions &options_;
    std::FILE *archive_;
    Progress &progress_;
    textout::TextOut names_out_; // where -v writes
    bool archive_known_ = false;
    std::uint64_t archive_length_ = 0;
    bool output_closed_ = false;
};

// Whether the chosen entries are made on several threads.
bool UsePool(const ExtractOptions &options, const Choice &choice) {
    return !options.to_stdout && options.jobs > 1 && choice.entries >= kPoolMinimum &&
           NamesAreDistinctFilesIn(".");
}

// Makes the files on the pool's threads, each reading its records and data
// through its own stream, while this thread tells the user about them in
// directory order. False, with nothing done, when the pool cannot start.
bool ExtractInThreads(const ExtractOptions &options, std::FILE *archive,
                      const Choice &choice, Extraction &extraction, bool &all) {
    const std::vector<Chosen> &chosen = choice.chosen;
    auto make = [&chosen, &extraction](std::FILE *stream, std::size_t item) {
        if (chosen[item].duplicate) {
            return ItemOutcome{kCdfExtracted, 0}; // skipped: nothing to make
        }
        CdfEntry entry{};
        ReadEntry(stream, chosen[item].index, entry);
        return extraction.Make(stream, entry);
    };
    auto report = [&chosen, &extraction, &all, archive](std::size_t item,
                                                        ItemOutcome outcome) {
        CdfEntry entry{};
        ReadEntry(archive, chosen[item].index, entry);
        if (chosen[item].duplicate) {
            extraction.Skip(entry, kDuplicate);
            all = false;
        } else {
            all = extraction.Finish(entry, outcome) && all;
        }
        return true;
    };
    return ExtractInPool(archive, options.jobs, chosen.size(), make, report);
}

// Extracts what was chosen, in `order`; false when any of it failed.
bool ExtractChosen(const ExtractOptions &options, std::FILE *archive,
                   const Choice &choice) {
    Progress progress(ModeOf(options), choice.entries, choice.bytes);
    Extraction extraction(options, archive, progress);
    bool all = true;
    if (UsePool(options, choice) &&
        ExtractInThreads(options, archive, choice, extraction, all)) {
        return all;
    }
    CdfEntry entry{};
    // Extraction moves the stream, so the records are read back by index
    // rather than extracted from within the scan.
    for (const Chosen &chosen : choice.chosen) {
        ReadEntry(archive, chosen.index, entry);
        if (chosen.duplicate) {
            extraction.Skip(entry, kDuplicate);
            all = false;
            continue;
        }
        all = extraction.One(entry) && all;
        if (!extraction.OutputOpen()) {
            break;
        }
    }
    return all;
}

// Extracts the chosen entries; false when any failed. `chooser` keeps
// which arguments chose nothing.
bool Extract(const ExtractOptions &options, std::FILE *archive,
             std::optional<Selection> &chooser) {
    Choice choice(Selection(options.names, options.exclusions), !options.to_stdout);
    ScanDirectory(archive, ChooseEntry, &choice);
    if (options.to_stdout) {
        OrderForStdout(choice);
    }
    bool all = ExtractChosen(options, archive, choice);
    chooser.emplace(std::move(choice.selection));
    return all;
}

int RunExtract(ExtractOptions &options) {
    if (options.to_stdout && !options.force && textout::IsTerminal(stdout)) {
        Complain("standard output",
                 "is a terminal; --force writes the entries' bytes to it");
        return kStatusUsage;
    }
    if (options.archive == "-" &&
        std::find(options.lists.begin(), options.lists.end(), "-") != options.lists.end()) {
        Complain("standard input", "cannot hold both the archive and a -T list");
        return kStatusUsage;
    }
    if (!ReadLists(options.lists, options.null_separated, options.names)) {
        return kStatusUsage;
    }
    std::FILE *archive = OpenArchiveOrStandardInput(options.archive);
    if (archive == nullptr) {
        return kStatusUsage;
    }
    if (!options.directory.empty() && !cdf_platform::ChangeDirectory(options.directory)) {
        Complain(options.directory,
                 std::string("cannot change to the directory: ") +
                     std::strerror(errno));
        std::fclose(archive);
        return kStatusUsage;
    }
    std::optional<Selection> selection;
    bool all = Extract(options, archive, selection);
    std::fclose(archive);
    bool delivered = FlushStandardOutput();
    all = ReportMisses(options.archive, *selection) && all;
    return all && delivered ? kStatusOk : kStatusProblems;
}

} // namespace

void AddExtractCommand(CLI::App &app) {
    auto options = std::make_shared<ExtractOptions>();
    CLI::App *extract = app.add_subcommand(
        "extract", "Extract every entry of an archive, or the chosen ones.");
    Operands operands(extract);
    operands.Required("archive", options->archive, "The archive; - reads it from standard input")
        .Rest("names", options->names,
              "Entries to extract: names, matched ignoring ASCII case "
              "(the first entry of a name wins), or patterns with *, ? "
              "and [...] (default: all)",
              false);
    AddExcludeOption(extract, options->exclusions,
                     "Leave out the entries this name or pattern matches");
    AddListOptions(extract, options->lists, options->null_separated,
                   "Also extract the entries that the names and patterns in this file "
                   "(- for standard input), one a line, choose");
    extract->add_option("-C,--directory", options->directory,
                        "Extract into this existing directory");
    CLI::Option *to_stdout = extract->add_flag(
        "-O,--to-stdout", options->to_stdout,
        "Write the entries' bytes to standard output, in the order of the "
        "arguments, instead of into files");
    extract->add_flag("--force", options->force,
                      "With -O, write to standard output even when it is a terminal")
        ->needs(to_stdout);
    CLI::Option *keep = extract->add_flag(
        "-k,--keep", options->keep, "Keep every existing file, and report it (status 1)");
    CLI::Option *skip = extract->add_flag(
        "--skip-existing", options->skip_existing,
        "Keep every existing file without a word (status 0)");
    keep->excludes(skip);
    CLI::Option *quiet = extract->add_flag("-q,--quiet", options->quiet,
                                           "Print nothing but errors");
    CLI::Option *verbose = extract->add_flag(
        "-v,--verbose", options->verbose,
        "Print each name as its file is written (with -O, on standard error)");
    quiet->excludes(verbose);
    CLI::Option *on = extract->add_flag(
        "--progress", options->progress,
        "Show the progress display even where standard error is no terminal");
    CLI::Option *off = extract->add_flag("--no-progress", options->no_progress,
                                         "Never show the progress display");
    on->excludes(off);
    quiet->excludes(on);
    extract->add_option("-j,--jobs", options->jobs,
                        "Make up to this many files at once (default " +
                            std::to_string(DefaultJobs()) +
                            "); 1 makes them one after another in directory order. "
                            "Messages and names come in directory order either way")
        ->check(CLI::Range(1u, 64u));
    extract->callback([options, operands] {
        operands.Take();
        EndWith(RunExtract(*options));
    });
}

} // namespace cdfcli

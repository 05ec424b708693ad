// cdf extract ARCHIVE [NAME|PATTERN...] [--exclude PATTERN] [-T LIST] [-C DIR]
// [-O [--force]] [-k|--skip-existing] [-q|-v] [-j JOBS]: every entry in
// directory order, or the entries that the names and patterns choose
// (selection.h), found in one pass over the directory. With -O the entries'
// bytes go to standard output in the order of the arguments instead of into
// files. Either way an entry whose name an entry extracted before it has
// (ASCII case ignored) is skipped, as lookup by name would never find it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>


#include "cdf_archive.h"
#include "cdf_format.h"
#include "commands.h"
#include "system/system.h"
#include "cli/common.h"
#include "writing/create_inputs.h"
#include "extract_pool.h"
#include "report/progress.h"
#include "cli/selection.h"
#include "system/stdout_copy.h"
#include "text_out.h"

namespace cdfcli {

// The pool of threads is the library's.
using namespace cdf_pool;

namespace {

// Files made at once by default (extract_pool.h).
unsigned DefaultJobs() { return DefaultPoolThreads(); }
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

// An entry that the arguments chose, for -O in the order of the arguments.
struct Chosen {
    std::uint32_t index;
    std::uint32_t argument; // the first argument that chose it
    bool duplicate;         // an entry written before it has its name
};

// The entries the arguments chose, without a list of them: a bit for each
// record of the directory, and the few chosen entries whose name a chosen
// entry before them has (skipped, as lookup by name would never find
// them). Only -O with several arguments, whose order is that of the
// arguments, keeps a list.
struct Choice {
    Choice(Selection chooser, bool files, bool by_argument)
        : selection(std::move(chooser)), into_files(files), in_argument_order(by_argument) {}
    Selection selection;
    bool into_files;
    bool in_argument_order;
    std::vector<std::uint64_t> bits;        // bit i % 64 of word i / 64: entry i chosen
    std::vector<Chosen> ordered;            // in_argument_order only
    std::vector<std::uint32_t> duplicates;  // indexes, ascending
    std::uint32_t next_index = 0;           // the records seen, after the scan
    std::uint64_t items = 0;                // chosen entries, duplicates too
    std::uint64_t entries = 0;              // ... and without them
    std::uint64_t bytes = 0;

    bool Has(std::uint32_t index) const {
        return index / 64 < bits.size() && (bits[index / 64] >> (index % 64) & 1) != 0;
    }
};

void ChooseEntry(const CdfEntry &entry, void *context) {
    auto *choice = static_cast<Choice *>(context);
    std::uint32_t index = choice->next_index++;
    std::size_t argument = choice->selection.Offer(entry);
    if (argument == Selection::kNotChosen) {
        return;
    }
    if (index / 64 >= choice->bits.size()) {
        choice->bits.resize(index / 64 + 1);
    }
    choice->bits[index / 64] |= std::uint64_t{1} << (index % 64);
    if (choice->in_argument_order) {
        choice->ordered.push_back({index, static_cast<std::uint32_t>(argument), false});
    }
    ++choice->items;
    ++choice->entries;
    choice->bytes += entry.size;
}

// Hashes of folded names, for finding the names met twice: open addressing,
// 0 standing for an empty slot.
class HashSet {
public:
    explicit HashSet(std::size_t expected) {
        std::size_t size = 16;
        while (3 * size < 4 * expected) {
            size *= 2;
        }
        slots_.assign(size, 0);
    }
    // Adds `hash`; false when it was there already.
    bool Insert(std::uint64_t hash) {
        hash = hash == 0 ? 1 : hash;
        if (4 * (used_ + 1) > 3 * slots_.size()) {
            Grow();
        }
        std::size_t mask = slots_.size() - 1;
        for (std::size_t at = (hash ^ hash >> 29) & mask;; at = (at + 1) & mask) {
            if (slots_[at] == hash) {
                return false;
            }
            if (slots_[at] == 0) {
                slots_[at] = hash;
                ++used_;
                return true;
            }
        }
    }

private:
    void Grow() {
        std::vector<std::uint64_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        used_ = 0;
        for (std::uint64_t hash : old) {
            if (hash != 0) {
                Insert(hash);
            }
        }
    }
    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;
};

// Names hashed per pass over the directory when looking for names met
// twice: the pass's set takes 2 MB however many entries there are (a
// table of 2^18 hashes, three quarters full at 196,608: room for a part
// that the hashes make larger than the others).
constexpr std::uint64_t kNamesPerPass = 172032;

struct SuspectPass {
    const Choice *choice;
    HashSet *seen;
    std::uint64_t passes;
    std::uint64_t pass;
    std::vector<std::uint32_t> *suspects;
    std::uint32_t next_index;
};

void HashChosenName(const CdfEntry &entry, void *context) {
    auto *pass = static_cast<SuspectPass *>(context);
    std::uint32_t index = pass->next_index++;
    if (!pass->choice->Has(index)) {
        return;
    }
    std::uint64_t hash = CdfFoldedNameHash(entry.name);
    if ((hash >> 40) % pass->passes == pass->pass && !pass->seen->Insert(hash)) {
        pass->suspects->push_back(index);
    }
}

struct DuplicatePass {
    Choice *choice;
    std::unordered_set<std::uint64_t> hashes;         // of the suspects' names
    std::unordered_map<std::string, bool> names;      // folded; met yet
    std::uint32_t next_index;
};

void FindDuplicate(const CdfEntry &entry, void *context) {
    auto *pass = static_cast<DuplicatePass *>(context);
    std::uint32_t index = pass->next_index++;
    if (!pass->choice->Has(index) ||
        pass->hashes.count(CdfFoldedNameHash(entry.name)) == 0) {
        return;
    }
    auto found = pass->names.find(CdfFoldedName(entry.name));
    if (found == pass->names.end()) {
        return;
    }
    if (found->second) {
        pass->choice->duplicates.push_back(index);
        --pass->choice->entries;
        pass->choice->bytes -= entry.size;
    }
    found->second = true;
}

// Finds the chosen entries whose folded name a chosen entry before them has,
// in memory that does not grow with the entries: each pass over the
// directory hashes the names of a part of them (by their hash), and an
// entry whose hash is met again is a suspect; one more pass compares the
// suspects' names themselves, as two names may hash alike.
void FindDuplicates(std::FILE *archive, Choice &choice) {
    std::vector<std::uint32_t> suspects;
    std::uint64_t passes = (choice.items + kNamesPerPass - 1) / kNamesPerPass;
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        HashSet seen(std::min(choice.items, kNamesPerPass));
        SuspectPass visit{&choice, &seen, passes, pass, &suspects, 0};
        ScanDirectory(archive, HashChosenName, &visit);
    }
    if (suspects.empty()) {
        return;
    }
    std::sort(suspects.begin(), suspects.end());
    DuplicatePass find{&choice, {}, {}, 0};
    struct Names {
        const std::vector<std::uint32_t> &suspects;
        DuplicatePass &find;
        std::size_t next = 0;
        std::uint32_t index = 0;
    } names{suspects, find};
    ScanDirectory(
        archive,
        [](const CdfEntry &entry, void *context) {
            auto *walk = static_cast<Names *>(context);
            if (walk->next < walk->suspects.size() &&
                walk->suspects[walk->next] == walk->index++) {
                ++walk->next;
                walk->find.hashes.insert(CdfFoldedNameHash(entry.name));
                walk->find.names.emplace(CdfFoldedName(entry.name), false);
            }
        },
        &names);
    suspects = {};
    ScanDirectory(archive, FindDuplicate, &find);
}

// For -O in the order of the arguments: marks each entry whose name an
// entry before it in that order has (the list is held anyway).
void FindOrderedDuplicates(std::FILE *archive, Choice &choice) {
    std::unordered_set<std::string> names; // folded
    for (Chosen &chosen : choice.ordered) {
        CdfEntry entry{};
        ReadEntry(archive, chosen.index, entry);
        chosen.duplicate = !names.insert(CdfFoldedName(entry.name)).second;
        if (chosen.duplicate) {
            --choice.entries;
            choice.bytes -= entry.size;
        }
    }
}

// The chosen entries in the order of work, each read from the archive as
// it is wanted: in directory order a block of records at a time, in the
// order of the arguments one by one.
class ChosenEntries {
public:
    ChosenEntries(std::FILE *archive, const Choice &choice)
        : archive_(archive), choice_(choice) {}

    // The next entry, and whether an earlier one has its name; false after
    // the last.
    bool Next(CdfEntry &entry, bool &duplicate) {
        if (choice_.in_argument_order) {
            if (ordered_ == choice_.ordered.size()) {
                return false;
            }
            const Chosen &chosen = choice_.ordered[ordered_++];
            ReadEntry(archive_, chosen.index, entry);
            duplicate = chosen.duplicate;
            return true;
        }
        for (;; ++index_) {
            if (index_ >= choice_.next_index || index_ / 64 >= choice_.bits.size()) {
                return false;
            }
            if (index_ % 64 == 0 && choice_.bits[index_ / 64] == 0) {
                index_ += 63; // no entry of these 64 was chosen
                continue;
            }
            if (choice_.Has(index_)) {
                break;
            }
        }
        if (index_ < first_ || index_ >= first_ + count_) {
            first_ = index_;
            count_ = ReadEntries(archive_, first_, kBlock, block_.get());
            if (index_ >= first_ + count_) {
                // The archive shrank since the scan: as ReadEntry, an empty
                // entry.
                count_ = 0;
                block_[0] = CdfEntry{};
                entry = block_[0];
                duplicate = false;
                ++index_;
                return true;
            }
        }
        entry = block_[index_ - first_];
        while (duplicate_ < choice_.duplicates.size() &&
               choice_.duplicates[duplicate_] < index_) {
            ++duplicate_;
        }
        duplicate = duplicate_ < choice_.duplicates.size() &&
                    choice_.duplicates[duplicate_] == index_;
        ++index_;
        return true;
    }

private:
    static constexpr std::uint32_t kBlock = 2048;
    std::FILE *archive_;
    const Choice &choice_;
    std::unique_ptr<CdfEntry[]> block_ = std::make_unique<CdfEntry[]>(kBlock);
    std::uint32_t first_ = 0; // the index of block_[0]
    std::uint32_t count_ = 0; // records in block_
    std::uint32_t index_ = 0;
    std::size_t ordered_ = 0;
    std::size_t duplicate_ = 0;
};

ProgressMode ModeOf(const ExtractOptions &options) {
    return ProgressModeOf(options.progress, options.no_progress || options.quiet);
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
            return Finish(entry, Make(archive_, entry, &progress_, &archive_file_));
        }
        bool done = ToStdout(entry);
        progress_.Advance(entry.size);
        return done;
    }

    // Makes the file of `entry` with its data read through `stream` (the
    // archive's own, or a thread's); shows nothing but, on the main thread,
    // the `progress` of a large entry's copy. The outcome keeps the
    // system's reason for a failure, which is the making thread's own.
    // `file`, when given, is what is kept of `stream` from one entry to the
    // next.
    ItemOutcome Make(std::FILE *stream, const CdfEntry &entry, Progress *progress = nullptr,
                     CdfArchiveFile *file = nullptr) const {
        errno = 0;
        CdfExtractMode mode =
            options_.keep || options_.skip_existing ? kCdfKeepExisting : kCdfReplaceExisting;
        CdfCopyProgress copied = progress != nullptr ? Copied : nullptr;
        CdfExtractResult result =
            file != nullptr
                ? ExtractEntryWithProgress(stream, entry, mode, copied, progress, *file)
                : ExtractEntryWithProgress(stream, entry, mode, copied, progress);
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
            Report(entry, SystemReason("not written whole", error));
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
    CdfArchiveFile archive_file_; // the archive's stream, as this thread extracts from it
    bool output_closed_ = false;
};

// Whether the chosen entries are made on several threads.
bool UsePool(const ExtractOptions &options, const Choice &choice) {
    return !options.to_stdout && options.jobs > 1 && choice.entries >= kPoolMinimum &&
           NamesAreDistinctFilesIn(".");
}

// Makes the files on the pool's threads, each reading its entry's data
// through its own stream, while this thread reads the records and tells the
// user about them in directory order. False, with nothing done, when the
// pool cannot start.
bool ExtractInThreads(const ExtractOptions &options, std::FILE *archive,
                      const Choice &choice, Extraction &extraction, bool &all) {
    struct Slot {
        CdfEntry entry;
        bool duplicate;
    };
    std::vector<Slot> slots(kPoolWindow);
    ChosenEntries walk(archive, choice);
    auto prepare = [&slots, &walk](std::size_t item) {
        Slot &slot = slots[item % kPoolWindow];
        if (!walk.Next(slot.entry, slot.duplicate)) {
            slot = Slot{CdfEntry{}, true}; // cannot be: the items were counted
        }
    };
    auto make = [&slots, &extraction](std::FILE *stream, std::size_t item) {
        const Slot &slot = slots[item % kPoolWindow];
        if (slot.duplicate) {
            return ItemOutcome{kCdfExtracted, 0}; // skipped: nothing to make
        }
        return extraction.Make(stream, slot.entry);
    };
    auto report = [&slots, &extraction, &all](std::size_t item, ItemOutcome outcome) {
        const Slot &slot = slots[item % kPoolWindow];
        if (slot.duplicate) {
            extraction.Skip(slot.entry, kDuplicate);
            all = false;
        } else {
            all = extraction.Finish(slot.entry, outcome) && all;
        }
        return true;
    };
    return ExtractInPool(archive, options.jobs, choice.items, prepare, make, report);
}

// Extracts what was chosen, in the order of work; false when any of it
// failed.
bool ExtractChosen(const ExtractOptions &options, std::FILE *archive,
                   const Choice &choice) {
    Progress progress(ModeOf(options), choice.entries, choice.bytes);
    Extraction extraction(options, archive, progress);
    bool all = true;
    if (UsePool(options, choice) &&
        ExtractInThreads(options, archive, choice, extraction, all)) {
        return all;
    }
    ChosenEntries walk(archive, choice);
    CdfEntry entry{};
    bool duplicate = false;
    while (walk.Next(entry, duplicate)) {
        if (duplicate) {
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
    // -O writes in the order of the arguments, a pattern's entries in
    // directory order; with one argument or none that is directory order.
    Choice choice(Selection(options.names, options.exclusions), !options.to_stdout,
                  options.to_stdout && options.names.size() > 1);
    ScanDirectory(archive, ChooseEntry, &choice);
    if (choice.in_argument_order) {
        std::stable_sort(choice.ordered.begin(), choice.ordered.end(),
                         [](const Chosen &a, const Chosen &b) {
                             return a.argument < b.argument;
                         });
        FindOrderedDuplicates(archive, choice);
    } else {
        FindDuplicates(archive, choice);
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
    if (!options.directory.empty() && !cdf_system::ChangeDirectory(options.directory)) {
        Complain(options.directory, SystemReason("cannot change to the directory", errno));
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
    quiet->excludes(AddProgressOptions(extract, options->progress, options->no_progress));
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

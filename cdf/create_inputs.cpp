/*
 * Turns the file arguments and the -T lists into one flat list of candidates, each with the facts
 * of its file, and replaces a folder by what lies directly inside it. The order is that of the
 * arguments, then of the lists, with a folder's entries in the folder's place. A failure is
 * reported and makes the result false, but the rest is still gathered, so that one run tells of
 * every problem. OpenInputFolder must come first, since paths are looked up from the base it sets.
 */
#include "create_inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "extract_pool.h"

namespace cdfcli {

namespace {

std::string Reason(const char *what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// The paths of one list, one per line (or per NUL); empty ones are skipped.
bool ReadList(const std::string &list, char separator,
              std::vector<std::string> &paths) {
    // The list's own path does not start from the -C folder; only the paths read from it do.
    std::FILE *in = list == "-" ? stdin : std::fopen(list.c_str(), "rb");
    if (in == nullptr) {
        Complain(list, Reason("cannot read the list", errno));
        return false;
    }
    std::string line;
    errno = 0;
    while (cdf_platform::ReadListLine(in, separator, line)) {
        if (!line.empty()) {
            paths.push_back(line);
        }
    }
    // Taken before fclose, which may change errno. Paths read before a failure stay in `paths`.
    int error = errno;
    bool failed = std::ferror(in) != 0;
    if (in != stdin) {
        std::fclose(in);
    }
    if (failed) {
        Complain(list, Reason("cannot read the list", error));
    }
    return !failed;
}

// Fewer paths than this are looked at on this thread alone.
constexpr std::size_t kLookInPoolMinimum = 64;

// Looks at candidates[first..] (FactsAt), on the pool's threads when there
// are many: each look is a system call that costs more than all else done
// for the path, and threads overlap them.
void LookAt(const cdf_platform::Folder &base, std::vector<Candidate> &candidates,
            std::size_t first) {
    std::size_t count = candidates.size() - first;
    // Each call writes only its own candidate and the vector does not grow meanwhile, so the
    // threads need no lock. A failed look is no failed item: its error stays in candidate.info for
    // whoever checks the candidate later.
    auto look = [&base, &candidates, first](std::FILE *, std::size_t item) {
        Candidate &candidate = candidates[first + item];
        candidate.info = cdf_platform::FactsAt(base, candidate.path);
        return ItemOutcome{kCdfExtracted, 0};
    };
    // 63 candidates go straight to the loop below, 64 try the pool first. When the pool does not
    // do the work, the loop does it all on this thread.
    if (count >= kLookInPoolMinimum &&
        ExtractInPool(nullptr, DefaultPoolThreads(), count, [](std::size_t) {}, look,
                      [](std::size_t, ItemOutcome) { return true; })) {
        return;
    }
    for (std::size_t item = 0; item < count; ++item) {
        look(nullptr, item);
    }
}

// The entries directly inside the folder `path`, sorted by name. Folders
// and special files among them are kept, to be refused with the others.
bool AddFolder(const std::string &subject, const cdf_platform::Folder &base,
               const std::string &path, std::vector<Candidate> &candidates) {
    std::vector<std::string> names;
    int error = 0;
    bool listed = cdf_platform::ListFolder(base, path, names, error);
    // Names listed before an error are still added and looked at below, so their own problems can
    // be told too; the result is false either way.
    if (!listed && names.empty()) {
        ComplainAboutName(subject, path.c_str(), Reason("cannot read the folder", error));
        return false;
    }
    // The system lists a folder in no fixed order; sorting by bytes makes the order of the entries
    // repeatable.
    std::sort(names.begin(), names.end());
    // Only the new candidates are looked at: with 5 there already and 3 names, items 5 to 7.
    std::size_t first = candidates.size();
    for (const std::string &name : names) {
        candidates.push_back(Candidate{cdf_platform::PathInFolder(path, name), {}});
    }
    LookAt(base, candidates, first);
    if (!listed) {
        ComplainAboutName(subject, path.c_str(), Reason("cannot read the folder", error));
        return false;
    }
    return true;
}

} // namespace

bool GatherCandidates(const std::string &subject, const InputSources &sources,
                      const cdf_platform::Folder &base, std::vector<Candidate> &candidates) {
    std::vector<std::string> paths = sources.files;
    bool ok = true;
    for (const std::string &list : sources.lists) {
        // ReadList stands before `&& ok` so that a later list is read even after one has failed;
        // AddFolder below is called in the same way.
        ok = ReadList(list, sources.null_separated ? '\0' : '\n', paths) && ok;
    }
    // Kept apart from `candidates`, so that folders can be expanded in place: b, a folder d
    // holding y and x, then a gives b, x and y of d, then a.
    std::vector<Candidate> given;
    given.reserve(paths.size());
    for (std::string &path : paths) {
        given.push_back(Candidate{std::move(path), {}});
    }
    paths = {};
    LookAt(base, given, 0);
    candidates.reserve(given.size());
    for (Candidate &candidate : given) {
        // A path that could not be looked at is no folder here; it stays a candidate and carries
        // its error along. Folders found inside a folder never come through this loop, so
        // expansion stops at one level.
        if (candidate.info.error == 0 &&
            candidate.info.kind == cdf_platform::FileKind::kDirectory) {
            ok = AddFolder(subject, base, candidate.path, candidates) && ok;
        } else {
            candidates.push_back(std::move(candidate));
        }
    }
    return ok;
}

void AddInputOptions(CLI::App *command, Operands &operands, InputSources &sources,
                     const char *verb) {
    operands.Rest("files", sources.files,
                  "The files; each becomes an entry named by its base name. A "
                  "folder stands for the files directly inside it, by name",
                  false);
    // Each -T takes one value, so a path after it remains a file argument, and repeated uses add
    // up instead of replacing one another.
    command->add_option("-T,--files-from", sources.lists,
                        std::string("Also ") + verb +
                            " the paths listed in this file (- for standard input), one a line")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command->add_flag("--null", sources.null_separated,
                      "The -T lists end each path with a NUL byte, not a line end");
    command->add_option("-C,--directory", sources.directory,
                        "Take the files' paths relative to this folder");
}

bool OpenInputFolder(const InputSources &sources, cdf_platform::Folder &base) {
    // Without -C the base stays a default Folder, and that counts as success.
    base = cdf_platform::Folder{};
    if (sources.directory.empty()) {
        return true;
    }
    if (!cdf_platform::OpenFolder(sources.directory, base)) {
        Complain(sources.directory,
                 std::string("cannot change to the directory: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// RunCreate calls this after each successful OpenInputFolder, with or without -C, so it must
// accept a default Folder too.
void CloseInputFolder(cdf_platform::Folder &base) { cdf_platform::CloseFolder(base); }

} // namespace cdfcli

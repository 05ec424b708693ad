#include "writing/create_inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/common.h"
#include "extract_pool.h"
#include "cli/selection.h"

namespace cdfcli {

// The pool of threads is the library's.
using namespace cdf_pool;

namespace {


// The paths of one list, one per line (or per NUL); empty ones are skipped.
// A list in UTF-16 is refused as such (its paths would be read byte by
// byte); a UTF-8 byte order mark before the first path is dropped. A line
// that ends in CR LF keeps its CR where paths may hold one (POSIX), and the
// first such line is pointed out, since the paths then match nothing.
bool ReadList(const std::string &list, char separator,
              std::vector<std::string> &paths) {
    std::FILE *in = list == "-" ? stdin : std::fopen(list.c_str(), "rb");
    if (in == nullptr) {
        Complain(list, SystemReason("cannot read the list", errno));
        return false;
    }
    const char *subject = list == "-" ? "standard input" : list.c_str();
    std::string line;
    std::uint64_t number = 0;
    std::uint64_t carriage_return = 0; // the first line that ends in CR
    const char *refusal = nullptr;
    errno = 0;
    while (refusal == nullptr && cdf_system::ReadListLine(in, separator, line)) {
        if (++number == 1) {
            if (line.rfind("\xFF\xFE", 0) == 0 || line.rfind("\xFE\xFF", 0) == 0) {
                refusal = "the list is UTF-16 text; give its paths as UTF-8";
                break;
            }
            if (line.rfind("\xEF\xBB\xBF", 0) == 0) {
                line.erase(0, 3);
            }
        }
        if (separator != '\0' && line.find('\0') != std::string::npos) {
            refusal = "the list holds a NUL byte: UTF-16 text, or a list for --null";
            break;
        }
        if (separator == '\n' && carriage_return == 0 && !line.empty() &&
            line.back() == '\r') {
            carriage_return = number;
        }
        if (!line.empty()) {
            paths.push_back(line);
        }
    }
    int error = errno;
    bool failed = std::ferror(in) != 0;
    if (in != stdin) {
        std::fclose(in);
    }
    if (refusal != nullptr) {
        Complain(subject, refusal);
        return false;
    }
    if (failed) {
        Complain(list, SystemReason("cannot read the list", error));
        return false;
    }
    if (carriage_return != 0) {
        Complain(subject, "line " + std::to_string(carriage_return) +
                              " ends in CR LF: the CR (\\r) is taken as the last "
                              "byte of its path; convert the list's line ends");
    }
    return true;
}

// Fewer paths than this are looked at on this thread alone.
constexpr std::size_t kLookInPoolMinimum = 64;

// Looks at candidates[first..] (FactsAt), on the pool's threads when there
// are many: each look is a system call that costs more than all else done
// for the path, and threads overlap them.
void LookAt(const cdf_system::Folder &base, std::vector<Candidate> &candidates,
            std::size_t first) {
    std::size_t count = candidates.size() - first;
    auto look = [&base, &candidates, first](std::FILE *, std::size_t item) {
        Candidate &candidate = candidates[first + item];
        candidate.info = cdf_system::FactsAt(base, candidate.path);
        return ItemOutcome{kCdfExtracted, 0};
    };
    if (count >= kLookInPoolMinimum &&
        ExtractInPool(nullptr, DefaultPoolThreads(), count, [](std::size_t) {}, look,
                      [](std::size_t, ItemOutcome) { return true; })) {
        return;
    }
    for (std::size_t item = 0; item < count; ++item) {
        look(nullptr, item);
    }
}

// The --exclude patterns, matched against the stored name that a file's
// name stands for, as patterns of names are matched against entries.
class Exclusions {
public:
    explicit Exclusions(const std::vector<std::string> &texts) {
        for (const std::string &text : texts) {
            patterns_.emplace_back(cdf_system::StoredNameOfTyped(text));
        }
    }
    bool Exclude(const std::string &path) const {
        if (patterns_.empty()) {
            return false;
        }
        std::string name = cdf_system::BaseName(path);
        std::string stored;
        if (cdf_system::StoredNameOfFile(name, stored)) {
            name = stored;
        }
        for (const NamePattern &pattern : patterns_) {
            if (pattern.Matches(name.c_str())) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<NamePattern> patterns_;
};

// The entries directly inside the folder `path`, sorted by name. Folders
// and special files among them are kept, to be refused with the others.
bool AddFolder(const std::string &subject, const cdf_system::Folder &base,
               const std::string &path, const Exclusions &exclusions,
               std::vector<Candidate> &candidates) {
    std::vector<std::string> names;
    int error = 0;
    bool listed = cdf_system::ListFolder(base, path, names, error);
    if (!listed && names.empty()) {
        ComplainAboutName(subject, path.c_str(), SystemReason("cannot read the folder", error));
        return false;
    }
    std::sort(names.begin(), names.end());
    std::size_t first = candidates.size();
    for (const std::string &name : names) {
        Candidate candidate{cdf_system::PathInFolder(path, name), {}, true};
        if (exclusions.Exclude(candidate.path)) {
            continue;
        }
        candidates.push_back(std::move(candidate));
    }
    LookAt(base, candidates, first);
    if (!listed) {
        ComplainAboutName(subject, path.c_str(), SystemReason("cannot read the folder", error));
        return false;
    }
    return true;
}

} // namespace

bool ReadLists(const std::vector<std::string> &lists, bool null_separated,
               std::vector<std::string> &lines) {
    bool ok = true;
    for (const std::string &list : lists) {
        ok = ReadList(list, null_separated ? '\0' : '\n', lines) && ok;
    }
    return ok;
}

void AddListOptions(CLI::App *command, std::vector<std::string> &lists,
                    bool &null_separated, const std::string &help) {
    command->add_option("-T,--files-from", lists, help)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command->add_flag("--null", null_separated,
                      "The -T lists end each line with a NUL byte, not a line end");
}

bool GatherCandidates(const std::string &subject, const InputSources &sources,
                      const cdf_system::Folder &base, std::vector<Candidate> &candidates) {
    std::vector<std::string> paths = sources.files;
    bool ok = ReadLists(sources.lists, sources.null_separated, paths);
    Exclusions exclusions(sources.exclusions);
    std::vector<Candidate> given;
    given.reserve(paths.size());
    for (std::string &path : paths) {
        Candidate candidate{std::move(path), {}};
        if (!exclusions.Exclude(candidate.path)) {
            given.push_back(std::move(candidate));
        }
    }
    paths = {};
    LookAt(base, given, 0);
    candidates.reserve(given.size());
    for (Candidate &candidate : given) {
        if (candidate.info.error == 0 &&
            candidate.info.kind == cdf_system::FileKind::kDirectory) {
            ok = AddFolder(subject, base, candidate.path, exclusions, candidates) && ok;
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
    AddListOptions(command, sources.lists, sources.null_separated,
                   std::string("Also ") + verb +
                       " the paths listed in this file (- for standard input), one a line");
    command->add_option("-C,--directory", sources.directory,
                        "Take the files' paths relative to this folder");
    AddExcludeOption(command, sources.exclusions,
                     "Leave out the files and folders whose names this name or "
                     "pattern matches (repeatable)");
    command->add_flag("--skip-unstorable", sources.skip_unstorable,
                      "Skip, and report (status 1), the items of a folder that no "
                      "entry can hold instead of refusing the run");
}

bool OpenInputFolder(const InputSources &sources, cdf_system::Folder &base) {
    base = cdf_system::Folder{};
    if (sources.directory.empty()) {
        return true;
    }
    if (!cdf_system::OpenFolder(sources.directory, base)) {
        Complain(sources.directory,
                 std::string("cannot change to the directory: ") + std::strerror(errno));
        return false;
    }
    return true;
}

void CloseInputFolder(cdf_system::Folder &base) { cdf_system::CloseFolder(base); }

} // namespace cdfcli

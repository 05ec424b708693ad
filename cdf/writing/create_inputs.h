// The paths that `cdf create` packs, in order: the FILE arguments, then the
// lines of each -T list. A folder among them stands for the entries
// directly inside it, sorted by name (byte order), so that the same inputs
// always give the same archive. Every path is taken relative to the -C
// folder, when one is given; a path or folder item whose name an --exclude
// pattern matches is left out.
#ifndef CDF_CREATE_INPUTS_H
#define CDF_CREATE_INPUTS_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "system/system.h"
#include "cli/operands.h"

namespace cdfcli {

struct InputSources {
    std::vector<std::string> files;
    std::string directory;          // -C: where the paths start, or ""
    std::vector<std::string> lists; // -T: a file of paths, or "-" for stdin
    bool null_separated = false;    // --null: the lists end paths with NUL
    // --exclude: patterns of the names (base names) of paths and folder
    // items that are left out.
    std::vector<std::string> exclusions;
    bool skip_unstorable = false; // --skip-unstorable (TakeMember)
};

// One path to pack, with what the system said of it.
struct Candidate {
    std::string path; // as given, or folder/name for a folder's entries
    cdf_system::FileFacts info;
    bool in_folder = false; // found inside a folder given
};

// Appends the lines of each file of `lists` ("-" standard input) to
// `lines`: one a line, or ended by NUL bytes with `null_separated`; empty
// ones skipped. False after a message when a list cannot be read or is
// UTF-16 text.
bool ReadLists(const std::vector<std::string> &lists, bool null_separated,
               std::vector<std::string> &lines);

// Adds -T LIST (repeatable, described by `help`) and --null to `command`.
void AddListOptions(CLI::App *command, std::vector<std::string> &lists,
                    bool &null_separated, const std::string &help);

// Gathers the paths of `sources`, relative to the folder `base`, each
// looked at once. False after a message
// (under `subject`) when a list or a folder cannot be read.
bool GatherCandidates(const std::string &subject, const InputSources &sources,
                      const cdf_system::Folder &base, std::vector<Candidate> &candidates);

// Adds the FILE arguments, -T, --null, -C, --exclude and --skip-unstorable
// to `command`, which `verb`s the files ("pack", "add").
void AddInputOptions(CLI::App *command, Operands &operands, InputSources &sources,
                     const char *verb);

// Opens the -C folder of `sources` into `base` (the working directory
// without one). False after a message when it cannot be entered.
bool OpenInputFolder(const InputSources &sources, cdf_system::Folder &base);

// Closes what OpenInputFolder opened.
void CloseInputFolder(cdf_system::Folder &base);

} // namespace cdfcli

#endif

// What `cdf check` finds in an archive: the analysis alone, apart from how
// it is reported, so that the fuzz target runs exactly what the command
// runs.
#ifndef CDF_CHECK_ANALYSIS_H
#define CDF_CHECK_ANALYSIS_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "cdf_format.h"

namespace cdfcli {

enum class FindingKind {
    kDataPastEnd,        // entry `first`: data ends past the archive's end
    kOverlapsDirectory,  // entry `first`: data overlaps the directory
    kOverlapsEntry,      // entries `first` and `second`: their data overlap
    kNamesEqual,         // entries `first` < `second`: names equal ignoring
                         // case; a lookup by name finds `first`
    kNameNotExtractable, // entry `first`: see `name_problem`
    kNameUnterminated,   // entry `first`: the name fills its field, no zero
    kCutRecord,          // the record at `position`: only `length` bytes
    kHiddenRecords,      // `length` records from `position` would have been
                         // entries; entry `first`'s offset ended the scan
    kPositionLimit,      // the scan reached the 32-bit position limit
};

// Why a name is not a plain file name: the format's own reasons.
using NameProblem = CdfNameProblem;

struct Finding {
    FindingKind kind;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    NameProblem name_problem = NameProblem::kNone;
};

struct CheckReport {
    std::uint32_t entries = 0;
    std::uint64_t directory_end = 8; // the first byte behind the directory
    bool length_known = false;
    std::uint64_t archive_length = 0;
    std::vector<Finding> findings; // in the order of FindingKind, then index
};

// Examines the archive. `length_known` and `length` give the archive's
// length where it is known (a regular file); without it, nothing is said
// about data past the end. Holds 20 bytes per entry while it runs.
CheckReport AnalyzeArchive(std::FILE *archive, bool length_known,
                           std::uint64_t length);

} // namespace cdfcli

#endif

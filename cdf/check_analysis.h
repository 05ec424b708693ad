// What `cdf check` finds in an archive: the analysis alone, apart from how
// it is reported, so that the fuzz target runs exactly what the command
// runs.
#ifndef CDF_CHECK_ANALYSIS_H
#define CDF_CHECK_ANALYSIS_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "cdf_archive.h"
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
    kShortArchive,       // the file holds `length` bytes, fewer than the 8
                         // that come before the directory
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

inline constexpr std::uint32_t kNoPair = 0xFFFFFFFF; // never an index

struct CheckReport {
    std::uint32_t entries = 0;
    std::uint64_t directory_end = 8; // the first byte behind the directory
    bool length_known = false;
    std::uint64_t archive_length = 0;
    std::uint64_t problems = 0; // the findings ForEachFinding reports
    std::uint32_t kind_counts[10] = {}; // by FindingKind
    // For each entry, by index, the other entry of the pair found for it,
    // or kNoPair: the one whose data overlap its own (the entry reaching
    // furthest among those that begin before it, or where it begins, in
    // index order), and the first entry of its name (always an earlier
    // one). Each pair is reported once, as (lower index, higher index).
    std::vector<std::uint32_t> overlap_with;
    std::vector<std::uint32_t> same_name_as;
    std::vector<Finding> end_findings; // about where the directory ends
};

// Examines the archive. `length_known` and `length` give the archive's
// length where it is known (a regular file); without it, nothing is said
// about data past the end. Holds at most 20 bytes per entry while it
// sorts, 8 in the report; reads the directory three times, and the records
// of names with equal hashes once more.
CheckReport AnalyzeArchive(std::FILE *archive, bool length_known,
                           std::uint64_t length);

// Called by ForEachFinding with each finding and, for the kinds about
// entries, the heads of the entries `first` and `second` (the latter only
// for the kinds about two entries).
using FindingVisitor = void (*)(const Finding &finding, const CdfEntry &first,
                                const CdfEntry &second, void *context);

// Reports the findings of `report` in the order of FindingKind, then of
// `first`, then of `second`, reading the entries it names from `archive`
// again; may be called again. Holds up to 14 more bytes per entry while it
// reports the pairs.
void ForEachFinding(std::FILE *archive, CheckReport &report,
                    FindingVisitor visitor, void *context);

} // namespace cdfcli

#endif

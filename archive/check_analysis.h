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

namespace cdf_check {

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
    kDirectoryEnd,       // the record at `position` ended the directory,
                         // as its name's first byte `byte` is no letter or
                         // digit, and a whole record's room lies there
                         // before any data
    kNotArchive,         // no entries, and the `length` bytes from
                         // `position` (8) that no entry uses
    kUnusedBytes,        // `length` bytes that no entry's data and no
                         // record uses, before the end of the last data:
                         // the report's `unused` ranges
    kBytesAfterData,     // the `length` bytes from `position`, behind the
                         // last entry's data
};
inline constexpr int kFindingKinds = static_cast<int>(FindingKind::kBytesAfterData) + 1;

// Why a name is not a plain file name: the format's own reasons.
using NameProblem = CdfNameProblem;

struct Finding {
    FindingKind kind;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    NameProblem name_problem = NameProblem::kNone;
    unsigned char byte = 0;
};

// Bytes of the archive: `length` of them from `position`.
struct ByteRange {
    std::uint64_t position;
    std::uint64_t length;
};

// What makes a name travel badly, apart from damage: warnings that leave
// the archive sound.
enum class PortabilityKind {
    kWindowsName,      // Windows will not extract it (`windows`); only for
                       // names that this platform extracts
    kNotUtf8,          // the name is not valid UTF-8
    kShownDifferently, // valid UTF-8 beyond ASCII: the format's Windows
                       // programs read it as Windows-1252, as other text
};

struct NamePortability {
    CdfWindowsNameProblem windows = CdfWindowsNameProblem::kNone;
    bool not_utf8 = false;
    bool shown_differently = false;

    bool Has(PortabilityKind kind) const {
        switch (kind) {
        case PortabilityKind::kWindowsName:
            return windows != CdfWindowsNameProblem::kNone;
        case PortabilityKind::kNotUtf8:
            return not_utf8;
        case PortabilityKind::kShownDifferently:
            return shown_differently;
        }
        return false;
    }
    std::uint32_t Count() const {
        return (windows != CdfWindowsNameProblem::kNone ? 1u : 0u) + (not_utf8 ? 1u : 0u) +
               (shown_differently ? 1u : 0u);
    }
};

inline constexpr PortabilityKind kPortabilityKinds[] = {
    PortabilityKind::kWindowsName, PortabilityKind::kNotUtf8,
    PortabilityKind::kShownDifferently};

// The portability warnings of an entry or file named `name`; where the
// caller knows already whether the name is a plain file name here
// (IsPlainFileName), it says so in `extractable`.
NamePortability PortabilityOf(const char *name);
NamePortability PortabilityOf(const char *name, bool extractable);

// True when every platform extracts `name` and shows it alike: it is a
// plain file name here and has no portability warning.
bool IsPortableName(const char *name);

inline constexpr std::uint32_t kNoPair = 0xFFFFFFFF; // never an index

struct CheckReport {
    std::uint32_t entries = 0;
    std::uint64_t directory_end = 8; // the first byte behind the directory
    bool length_known = false;
    std::uint64_t archive_length = 0;
    std::uint64_t problems = 0; // the findings ForEachFinding reports
    std::uint32_t kind_counts[kFindingKinds] = {}; // by FindingKind
    std::uint64_t warnings = 0; // portability warnings, not problems
    // For each entry, by index, the other entry of the pair found for it,
    // or kNoPair: the one whose data overlap its own (of the entries before
    // it in the order of offset, then index, the first of those reaching
    // furthest), and the first entry of its name (always an earlier one).
    // Each pair is reported once, as (lower index, higher index).
    std::vector<std::uint32_t> overlap_with;
    std::vector<std::uint32_t> same_name_as;
    std::vector<Finding> end_findings; // about where the directory ends,
                                       // and bytes no entry uses
    std::vector<ByteRange> unused;     // of kUnusedBytes, coalesced, in order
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
// again; may be called again. Holds about 12 more bytes per entry while it
// reports the pairs.
void ForEachFinding(std::FILE *archive, CheckReport &report,
                    FindingVisitor visitor, void *context);

// Called by ForEachWarning for each entry with portability warnings.
using WarningVisitor = void (*)(std::uint32_t index, const CdfEntry &entry,
                                const NamePortability &warnings, void *context);

// Reports the entries of `report` that have portability warnings, in index
// order, reading the directory again.
void ForEachWarning(std::FILE *archive, const CheckReport &report,
                    WarningVisitor visitor, void *context);

} // namespace cdf_check

#endif

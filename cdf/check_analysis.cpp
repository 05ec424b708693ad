#include "check_analysis.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <sys/types.h>

#include "cdf_archive.h"

namespace cdfcli {

namespace {

// What the analysis keeps of each entry: 20 bytes.
struct Slot {
    std::uint32_t hash_low; // of the name folded as NamesEqualNoCase folds
    std::uint32_t hash_high;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t index;
};
static_assert(sizeof(Slot) == 20);

struct Scan {
    std::vector<Slot> slots;
    std::vector<Finding> findings;
    std::uint32_t min = 0xFFFFFFFF; // the smallest offset, as the scan keeps it
};

void Visit(const CdfEntry &entry, void *context) {
    auto *scan = static_cast<Scan *>(context);
    auto index = static_cast<std::uint32_t>(scan->slots.size());
    std::uint64_t hash = CdfFoldedNameHash(entry.name);
    scan->slots.push_back({static_cast<std::uint32_t>(hash),
                           static_cast<std::uint32_t>(hash >> 32), entry.offset,
                           entry.size, index});
    scan->min = std::min(scan->min, entry.offset);
    NameProblem problem = CdfNameProblemOf(entry.name);
    if (problem != NameProblem::kNone) {
        Finding finding{FindingKind::kNameNotExtractable, index};
        finding.name_problem = problem;
        scan->findings.push_back(finding);
    }
    if (std::strlen(entry.name) == kCdfNameSize) {
        scan->findings.push_back({FindingKind::kNameUnterminated, index});
    }
}

// Up to one record's bytes at `position`; how many were read.
std::size_t ReadRecordAt(std::FILE *archive, std::uint64_t position,
                         unsigned char (&record)[kCdfRecordSize]) {
    if (position > static_cast<std::uint64_t>(INT64_MAX) ||
        fseeko(archive, static_cast<off_t>(position), SEEK_SET) != 0) {
        return 0;
    }
    return std::fread(record, 1, sizeof record, archive);
}

// Why the scan stopped where it did, when that says something is wrong.
void ExamineDirectoryEnd(std::FILE *archive, const Scan &scan,
                         CheckReport &report) {
    std::uint64_t pos = report.directory_end;
    unsigned char record[kCdfRecordSize];
    std::size_t got = ReadRecordAt(archive, pos, record);
    if (got == 0 || !CdfIsNameStart(record[0])) {
        return;
    }
    if (pos < scan.min) {
        if (got < kCdfRecordSize) {
            Finding finding{FindingKind::kCutRecord};
            finding.position = pos;
            finding.length = got;
            report.findings.push_back(finding);
        } else if (CdfJudgeRecord(record[0], pos, scan.min) == kCdfRecordPastLimit) {
            Finding finding{FindingKind::kPositionLimit};
            finding.position = pos;
            report.findings.push_back(finding);
        }
        return;
    }
    if (scan.min == pos || got < kCdfRecordSize) {
        return; // the data begins right behind the directory, as it should
    }
    // An offset inside the directory ended it. The records behind would
    // have been entries if the scan had gone on with the offsets that lie
    // at or behind the stop only.
    std::uint64_t min = 0xFFFFFFFF;
    std::uint32_t culprit = 0;
    bool culprit_found = false;
    for (const Slot &slot : scan.slots) {
        if (slot.offset >= pos) {
            min = std::min<std::uint64_t>(min, slot.offset);
        } else if (slot.offset == scan.min && !culprit_found) {
            culprit = slot.index;
            culprit_found = true;
        }
    }
    std::uint64_t hidden = 0;
    for (std::uint64_t at = pos;; at += kCdfRecordSize) {
        if (at != pos && ReadRecordAt(archive, at, record) < kCdfRecordSize) {
            break;
        }
        if (CdfJudgeRecord(record[0], at, min) != kCdfRecordInDirectory) {
            break;
        }
        ++hidden;
        min = std::min<std::uint64_t>(min, CdfGetLe32(record + kCdfOffsetOffset));
    }
    if (hidden > 0) {
        Finding finding{FindingKind::kHiddenRecords, culprit};
        finding.position = pos;
        finding.length = hidden;
        report.findings.push_back(finding);
    }
}

void FindDataProblems(std::vector<Slot> &slots, CheckReport &report) {
    for (const Slot &slot : slots) {
        std::uint64_t end = std::uint64_t{slot.offset} + slot.size;
        if (report.length_known && end > report.archive_length) {
            report.findings.push_back({FindingKind::kDataPastEnd, slot.index});
        }
        if (slot.size > 0 && slot.offset < report.directory_end &&
            end > kCdfDirectoryOffset && report.entries > 0) {
            report.findings.push_back({FindingKind::kOverlapsDirectory, slot.index});
        }
    }
    // Sorted by offset, each entry is compared with the one that reaches
    // furthest of those that begin before it or where it begins: it overlaps
    // some earlier one exactly when it begins before that one ends.
    std::sort(slots.begin(), slots.end(), [](const Slot &a, const Slot &b) {
        return std::tie(a.offset, a.index) < std::tie(b.offset, b.index);
    });
    std::uint64_t reach_end = 0;
    std::uint32_t reach = 0;
    for (const Slot &slot : slots) {
        if (slot.size == 0) {
            continue; // no byte of its own to share
        }
        std::uint64_t end = std::uint64_t{slot.offset} + slot.size;
        if (slot.offset < reach_end) {
            Finding finding{FindingKind::kOverlapsEntry, std::min(reach, slot.index),
                            std::max(reach, slot.index)};
            report.findings.push_back(finding);
        }
        if (end > reach_end) {
            reach_end = end;
            reach = slot.index;
        }
    }
}

void FindEqualNames(std::FILE *archive, std::vector<Slot> &slots,
                    CheckReport &report) {
    std::sort(slots.begin(), slots.end(), [](const Slot &a, const Slot &b) {
        return std::tie(a.hash_high, a.hash_low, a.index) <
               std::tie(b.hash_high, b.hash_low, b.index);
    });
    // Within a run of equal hashes, in index order, each name is compared
    // with the first entry of every distinct name seen so far in the run.
    std::vector<CdfEntry> firsts;
    for (std::size_t begin = 0; begin < slots.size();) {
        std::size_t end = begin + 1;
        while (end < slots.size() && slots[end].hash_high == slots[begin].hash_high &&
               slots[end].hash_low == slots[begin].hash_low) {
            ++end;
        }
        if (end - begin > 1) {
            firsts.clear();
            std::vector<std::uint32_t> first_index;
            for (std::size_t k = begin; k < end; ++k) {
                CdfEntry entry{};
                ReadEntry(archive, slots[k].index, entry);
                std::size_t match = 0;
                while (match < firsts.size() &&
                       !NamesEqualNoCase(firsts[match].name, entry.name)) {
                    ++match;
                }
                if (match == firsts.size()) {
                    firsts.push_back(entry);
                    first_index.push_back(slots[k].index);
                } else {
                    report.findings.push_back({FindingKind::kNamesEqual,
                                               first_index[match],
                                               slots[k].index});
                }
            }
        }
        begin = end;
    }
}

} // namespace

CheckReport AnalyzeArchive(std::FILE *archive, bool length_known,
                           std::uint64_t length) {
    CheckReport report;
    report.length_known = length_known;
    report.archive_length = length_known ? length : 0;
    Scan scan;
    report.entries = ScanDirectory(archive, Visit, &scan);
    report.directory_end = CdfRecordPosition(report.entries);
    report.findings = std::move(scan.findings);
    ExamineDirectoryEnd(archive, scan, report);
    FindDataProblems(scan.slots, report);
    FindEqualNames(archive, scan.slots, report);
    std::stable_sort(report.findings.begin(), report.findings.end(),
                     [](const Finding &a, const Finding &b) {
                         return std::tie(a.kind, a.first, a.second) <
                                std::tie(b.kind, b.first, b.second);
                     });
    return report;
}

} // namespace cdfcli

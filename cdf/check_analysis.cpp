#include "check_analysis.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include <sys/types.h>

namespace cdfcli {

namespace {

static_assert(sizeof(CheckSlot) == 20);

// Entries read by index through a small direct-mapped cache of directory
// blocks: the findings name entries in an order of their own, and one
// stream seek per entry cost the report of 3,000,000 overlaps 20 s. The
// cache's size is fixed (about 600 KB), whatever the directory's.
struct EntryCache {
    static constexpr std::uint32_t kRecords = 64; // per block
    static constexpr std::uint32_t kBlocks = 256;
    std::FILE *archive;
    std::vector<CdfEntry> entries = std::vector<CdfEntry>(kRecords * kBlocks);
    std::vector<std::uint32_t> held = std::vector<std::uint32_t>(kBlocks, kNoPair);

    explicit EntryCache(std::FILE *stream) : archive(stream) {}

    // The head of entry `index`; a record that can no longer be read gives
    // an empty name and zero offset and size, as ReadEntry does.
    CdfEntry Get(std::uint32_t index) {
        std::uint32_t block = index / kRecords;
        std::uint32_t slot = block % kBlocks;
        CdfEntry *first = entries.data() + std::size_t{slot} * kRecords;
        if (held[slot] != block) {
            std::uint32_t got = ReadEntries(archive, block * kRecords, kRecords, first);
            for (std::uint32_t i = got; i < kRecords; ++i) {
                first[i] = CdfEntry{};
            }
            held[slot] = block;
        }
        return first[index % kRecords];
    }
};

struct Scan {
    CheckReport *report;
    std::uint32_t counted; // entries found by the first scan
    std::uint32_t min = kCdfNoOffsetYet; // the smallest offset, as the scan keeps it
};

// Two 32-bit fields as one key that sorts by `high`, then `low`: the sorts
// of millions of slots compare one word instead of a tuple.
std::uint64_t Key(std::uint32_t high, std::uint32_t low) {
    return std::uint64_t{high} << 32 | low;
}

bool IsUnterminated(const CdfEntry &entry) {
    return std::strlen(entry.name) == kCdfNameSize;
}

bool PassesEnd(const CheckReport &report, std::uint32_t offset, std::uint32_t size) {
    return report.length_known &&
           std::uint64_t{offset} + size > report.archive_length;
}

bool OverlapsDirectory(const CheckReport &report, std::uint32_t offset,
                       std::uint32_t size) {
    return size > 0 && offset < report.directory_end &&
           std::uint64_t{offset} + size > kCdfDirectoryOffset &&
           report.entries > 0;
}

void Count(CheckReport &report, FindingKind kind) {
    ++report.kind_counts[static_cast<int>(kind)];
    ++report.problems;
}

void Visit(const CdfEntry &entry, void *context) {
    auto *scan = static_cast<Scan *>(context);
    std::vector<CheckSlot> &slots = scan->report->slots;
    if (slots.size() >= scan->counted) {
        return; // the directory grew since it was counted
    }
    auto index = static_cast<std::uint32_t>(slots.size());
    std::uint64_t hash = CdfFoldedNameHash(entry.name);
    slots.push_back({{static_cast<std::uint32_t>(hash),
                      static_cast<std::uint32_t>(hash >> 32)},
                     {entry.offset, entry.size},
                     index});
    scan->min = std::min(scan->min, entry.offset);
    if (CdfNameProblemOf(entry.name) != NameProblem::kNone) {
        Count(*scan->report, FindingKind::kNameNotExtractable);
    }
    if (IsUnterminated(entry)) {
        Count(*scan->report, FindingKind::kNameUnterminated);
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
// Runs while the slots still hold each entry's offset, in index order.
void ExamineDirectoryEnd(std::FILE *archive, const Scan &scan,
                         CheckReport &report) {
    if (report.length_known && report.archive_length < kCdfDirectoryOffset) {
        Finding finding{FindingKind::kShortArchive};
        finding.length = report.archive_length;
        report.end_findings.push_back(finding);
        return;
    }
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
            report.end_findings.push_back(finding);
        } else if (CdfJudgeRecord(record[0], pos, scan.min) == kCdfRecordPastLimit) {
            Finding finding{FindingKind::kPositionLimit};
            finding.position = pos;
            report.end_findings.push_back(finding);
        }
        return;
    }
    if (scan.min == pos || got < kCdfRecordSize) {
        return; // the data begins right behind the directory, as it should
    }
    // An offset inside the directory ended it. The records behind would
    // have been entries if the scan had gone on with the offsets that lie
    // at or behind the stop only.
    std::uint64_t min = kCdfNoOffsetYet;
    std::uint32_t culprit = 0;
    bool culprit_found = false;
    for (const CheckSlot &slot : report.slots) {
        std::uint32_t offset = slot.overlap[0];
        if (offset >= pos) {
            min = std::min<std::uint64_t>(min, offset);
        } else if (offset == scan.min && !culprit_found) {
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
        report.end_findings.push_back(finding);
    }
}

void CountDataProblems(CheckReport &report) {
    for (const CheckSlot &slot : report.slots) {
        if (PassesEnd(report, slot.overlap[0], slot.overlap[1])) {
            Count(report, FindingKind::kDataPastEnd);
        }
        if (OverlapsDirectory(report, slot.overlap[0], slot.overlap[1])) {
            Count(report, FindingKind::kOverlapsDirectory);
        }
    }
}

// Sorted by offset, each entry is compared with the one that reaches
// furthest of those that begin before it or where it begins: it overlaps
// some earlier one exactly when it begins before that one ends. Each slot's
// offset and size give way to its pair once the sweep has passed it.
void PairOverlaps(CheckReport &report) {
    std::vector<CheckSlot> &slots = report.slots;
    // Empty entries have no byte of their own to share: only the others are
    // sorted (all of a listing's empty entries cost no sort at all).
    auto sized = std::partition(slots.begin(), slots.end(),
                                [](const CheckSlot &s) { return s.overlap[1] > 0; });
    std::sort(slots.begin(), sized, [](const CheckSlot &a, const CheckSlot &b) {
        return Key(a.overlap[0], a.index) < Key(b.overlap[0], b.index);
    });
    std::uint64_t reach_end = 0;
    std::uint32_t reach = 0;
    for (auto slot = slots.begin(); slot != slots.end(); ++slot) {
        std::uint32_t offset = slot->overlap[0];
        std::uint32_t size = slot->overlap[1];
        slot->overlap[0] = slot->overlap[1] = kNoPair;
        if (slot >= sized) {
            continue;
        }
        std::uint64_t end = std::uint64_t{offset} + size;
        if (offset < reach_end) {
            slot->overlap[0] = std::min(reach, slot->index);
            slot->overlap[1] = std::max(reach, slot->index);
            Count(report, FindingKind::kOverlapsEntry);
        }
        if (end > reach_end) {
            reach_end = end;
            reach = slot->index;
        }
    }
}

// Within a run of equal hashes, in index order, each name is compared with
// the first entry of every distinct name seen so far in the run. The hash
// gives way to the pair once the run is known.
void PairEqualNames(EntryCache &cache, CheckReport &report) {
    std::vector<CheckSlot> &slots = report.slots;
    auto hash = [](const CheckSlot &s) { return Key(s.equal_name[1], s.equal_name[0]); };
    std::sort(slots.begin(), slots.end(), [&hash](const CheckSlot &a, const CheckSlot &b) {
        return hash(a) != hash(b) ? hash(a) < hash(b) : a.index < b.index;
    });
    std::vector<std::array<char, kCdfNameSize + 1>> names;
    std::vector<std::uint32_t> first_index;
    for (std::size_t begin = 0; begin < slots.size();) {
        std::size_t end = begin + 1;
        while (end < slots.size() && hash(slots[end]) == hash(slots[begin])) {
            ++end;
        }
        names.clear();
        first_index.clear();
        for (std::size_t k = begin; k < end; ++k) {
            CheckSlot &slot = slots[k];
            slot.equal_name[0] = slot.equal_name[1] = kNoPair;
            if (end - begin == 1) {
                break;
            }
            CdfEntry entry = cache.Get(slot.index);
            std::size_t match = 0;
            while (match < names.size() &&
                   !NamesEqualNoCase(names[match].data(), entry.name)) {
                ++match;
            }
            if (match == names.size()) {
                names.emplace_back();
                std::memcpy(names.back().data(), entry.name, sizeof entry.name);
                first_index.push_back(slot.index);
            } else {
                slot.equal_name[0] = first_index[match];
                slot.equal_name[1] = slot.index;
                Count(report, FindingKind::kNamesEqual);
            }
        }
        begin = end;
    }
}

struct Rescan {
    const CheckReport *report;
    FindingKind kind;
    FindingVisitor visitor;
    void *context;
    std::uint32_t index = 0;
};

// The findings of one kind that a record alone shows, in index order.
void VisitAgain(const CdfEntry &entry, void *context) {
    auto *rescan = static_cast<Rescan *>(context);
    const CheckReport &report = *rescan->report;
    std::uint32_t index = rescan->index++;
    if (index >= report.entries) {
        return;
    }
    Finding finding{rescan->kind, index};
    bool found = false;
    switch (rescan->kind) {
    case FindingKind::kDataPastEnd:
        found = PassesEnd(report, entry.offset, entry.size);
        break;
    case FindingKind::kOverlapsDirectory:
        found = OverlapsDirectory(report, entry.offset, entry.size);
        break;
    case FindingKind::kNameNotExtractable:
        finding.name_problem = CdfNameProblemOf(entry.name);
        found = finding.name_problem != NameProblem::kNone;
        break;
    case FindingKind::kNameUnterminated:
        found = IsUnterminated(entry);
        break;
    default:
        break;
    }
    if (found) {
        rescan->visitor(finding, entry, entry, rescan->context);
    }
}

// Name, offset and size of one entry, as a chunk of pairs keeps them.
struct Head {
    std::uint32_t offset;
    std::uint32_t size;
    char name[kCdfNameSize + 1];
};
static_assert(sizeof(Head) == 24);

// Fills `heads[position]` with entry `index` for each key (index << 32 |
// position) of `order`, which is sorted: one pass over the directory, each
// read taking the records from one wanted index up to the last wanted one
// that the read can hold.
void ReadHeads(std::FILE *archive, const std::vector<std::uint64_t> &order,
               std::vector<Head> &heads) {
    constexpr std::uint32_t kSpan = 2048; // ReadEntries' largest read
    std::vector<CdfEntry> block(kSpan);
    std::uint32_t block_first = 0;
    std::uint32_t block_count = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        auto index = static_cast<std::uint32_t>(order[k] >> 32);
        if (index < block_first || index - block_first >= block_count) {
            std::size_t last = k;
            while (last + 1 < order.size() && (order[last + 1] >> 32) - index < kSpan) {
                ++last;
            }
            block_first = index;
            block_count = ReadEntries(
                archive, index, static_cast<std::uint32_t>((order[last] >> 32) - index + 1),
                block.data());
        }
        CdfEntry entry{};
        if (index - block_first < block_count) {
            entry = block[index - block_first];
        }
        Head &head = heads[static_cast<std::uint32_t>(order[k])];
        head.offset = entry.offset;
        head.size = entry.size;
        std::memcpy(head.name, entry.name, sizeof head.name);
    }
}

CdfEntry EntryOf(const Head &head) {
    CdfEntry entry{};
    std::memcpy(entry.name, head.name, sizeof entry.name);
    entry.offset = head.offset;
    entry.size = head.size;
    return entry;
}

// The pairs of `slots`, `member` of each, in the order of first and second.
// The first entries ascend, and come through the cache of blocks; the
// second ones are all over the directory (one seek for each cost 20 s for
// 3,000,000 overlaps, and the cache misses on nearly every one when the
// first entries stride through the directory). So the pairs are reported a
// chunk at a time (1/32 of the entries: 1 byte per entry while it lasts),
// the second entries of a chunk read in index order in one pass.
void VisitPairs(std::FILE *archive, EntryCache &cache, std::vector<CheckSlot> &slots,
                std::uint32_t (CheckSlot::*member)[2], FindingKind kind,
                FindingVisitor visitor, void *context) {
    auto pair_key = [member](const CheckSlot &s) { return Key((s.*member)[0], (s.*member)[1]); };
    std::sort(slots.begin(), slots.end(), [&pair_key](const CheckSlot &a, const CheckSlot &b) {
        return pair_key(a) < pair_key(b);
    });
    // The slots without a pair sort last.
    auto pairs = static_cast<std::size_t>(
        std::partition_point(slots.begin(), slots.end(),
                             [member](const CheckSlot &s) { return (s.*member)[0] != kNoPair; }) -
        slots.begin());
    std::size_t chunk = std::max<std::size_t>(16384, slots.size() / 32);
    std::vector<std::uint64_t> order;
    std::vector<Head> seconds;
    for (std::size_t begin = 0; begin < pairs; begin += chunk) {
        std::size_t end = std::min(pairs, begin + chunk);
        order.clear();
        for (std::size_t k = begin; k < end; ++k) {
            order.push_back(Key((slots[k].*member)[1], static_cast<std::uint32_t>(k - begin)));
        }
        std::sort(order.begin(), order.end());
        seconds.resize(end - begin);
        ReadHeads(archive, order, seconds);
        for (std::size_t k = begin; k < end; ++k) {
            const std::uint32_t(&pair)[2] = slots[k].*member;
            visitor(Finding{kind, pair[0], pair[1]}, cache.Get(pair[0]),
                    EntryOf(seconds[k - begin]), context);
        }
    }
}

} // namespace

CheckReport AnalyzeArchive(std::FILE *archive, bool length_known,
                           std::uint64_t length) {
    CheckReport report;
    report.length_known = length_known;
    report.archive_length = length_known ? length : 0;
    // Counted first, so that the table is allocated once at its size: grown
    // by doubling, it would briefly hold up to 60 bytes per entry.
    Scan scan{&report, ScanDirectory(archive, nullptr, nullptr)};
    report.slots.reserve(scan.counted);
    ScanDirectory(archive, Visit, &scan);
    report.entries = static_cast<std::uint32_t>(report.slots.size());
    report.directory_end = CdfRecordPosition(report.entries);
    ExamineDirectoryEnd(archive, scan, report);
    for (const Finding &f : report.end_findings) {
        Count(report, f.kind);
    }
    CountDataProblems(report);
    PairOverlaps(report);
    EntryCache cache(archive);
    PairEqualNames(cache, report);
    return report;
}

void ForEachFinding(std::FILE *archive, CheckReport &report,
                    FindingVisitor visitor, void *context) {
    EntryCache cache(archive);
    for (FindingKind kind :
         {FindingKind::kDataPastEnd, FindingKind::kOverlapsDirectory,
          FindingKind::kOverlapsEntry, FindingKind::kNamesEqual,
          FindingKind::kNameNotExtractable, FindingKind::kNameUnterminated}) {
        if (report.kind_counts[static_cast<int>(kind)] == 0) {
            continue;
        }
        if (kind == FindingKind::kOverlapsEntry) {
            VisitPairs(archive, cache, report.slots, &CheckSlot::overlap, kind, visitor,
                       context);
        } else if (kind == FindingKind::kNamesEqual) {
            VisitPairs(archive, cache, report.slots, &CheckSlot::equal_name, kind,
                       visitor, context);
        } else {
            Rescan rescan{&report, kind, visitor, context};
            ScanDirectory(archive, VisitAgain, &rescan);
        }
    }
    for (const Finding &f : report.end_findings) {
        CdfEntry entry = f.kind == FindingKind::kHiddenRecords ? cache.Get(f.first)
                                                                : CdfEntry{};
        visitor(f, entry, entry, context);
    }
}

} // namespace cdfcli

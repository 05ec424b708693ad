#include "check_analysis.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include <sys/types.h>

#include "archive_source.h"

namespace cdf_check {

namespace {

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
    const CdfEntry &Get(std::uint32_t index) {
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
    std::vector<std::uint64_t> *starts; // Key(offset, index) of each entry
    std::uint32_t counted; // entries found by the first scan
    std::uint32_t min = kCdfNoOffsetYet; // the smallest offset, as the scan keeps it
};

// Asks the processor to bring the cache line of `data` into its cache,
// where the compiler can: for tables read all over by an order of their
// own, a few steps ahead.
void Prefetch(const void *data) {
#if defined(__GNUC__)
    __builtin_prefetch(data);
#else
    (void)data;
#endif
}

// The number of bits set in `word`, without the library call that
// std::popcount becomes on processors the build does not assume to count
// bits themselves (a fiftieth of the check of 1,000,000 overlaps).
std::uint32_t BitsSet(std::uint64_t word) {
    word -= (word >> 1) & 0x5555555555555555ULL;
    word = (word & 0x3333333333333333ULL) + ((word >> 2) & 0x3333333333333333ULL);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::uint32_t>((word * 0x0101010101010101ULL) >> 56);
}

// Two 32-bit fields as one key that sorts by `high`, then `low`.
std::uint64_t Key(std::uint32_t high, std::uint32_t low) {
    return std::uint64_t{high} << 32 | low;
}

std::uint32_t High(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
std::uint32_t Low(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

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

// Eight bytes from `p` as a little-endian word.
std::uint64_t Word(const unsigned char *p) {
    return CdfGetLe32(p) | std::uint64_t{CdfGetLe32(p + 4)} << 32;
}

// The bytes of a word below byte `n` (0 to 7).
std::uint64_t Below(std::uint64_t word, unsigned n) {
    return word & ((std::uint64_t{1} << (8 * n)) - 1);
}

// The name in a 13-byte name field: its bytes as two little-endian words,
// those from its zero byte on cleared (what the field holds behind the
// name counts for nothing), and its length.
struct NameWords {
    std::uint64_t low;
    std::uint64_t high;
    unsigned length;
};

NameWords WordsOf(const unsigned char *field) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    NameWords words{Word(field), 0, 0};
    // Bytes 8 to 12, and zero bytes above, the first of which ends a name
    // that fills the field.
    std::uint64_t high = CdfGetLe32(field + 8) | std::uint64_t{field[12]} << 32;
    // The high bit of the first zero byte of a word (and perhaps of bytes
    // above it) is set in `zeros`.
    std::uint64_t zeros = (words.low - kOnes) & ~words.low & kHigh;
    if (zeros != 0) {
        words.length = static_cast<unsigned>(std::countr_zero(zeros)) / 8;
        words.low = Below(words.low, words.length);
    } else {
        zeros = (high - kOnes) & ~high & kHigh;
        unsigned in_high = static_cast<unsigned>(std::countr_zero(zeros)) / 8;
        words.high = Below(high, in_high);
        words.length = 8 + in_high;
    }
    return words;
}

const unsigned char *FieldOf(const CdfEntry &entry) {
    return reinterpret_cast<const unsigned char *>(entry.name);
}

// A hash of a name folded by CdfFoldWord, two words at a time: names that
// NamesEqualNoCase finds equal hash alike. (CdfFoldedNameHash, a byte at a
// time, took three quarters of a scan of 3,000,000 names.)
std::uint64_t FoldedNameHash(const NameWords &words) {
    // Both words into one, then mixed so that every bit of the result
    // depends on every bit of the name.
    std::uint64_t x = CdfFoldWord(words.low) * 0x9E3779B97F4A7C15ULL ^ CdfFoldWord(words.high);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// PortabilityOf for a name of `length` bytes, which says whether any of
// them lies beyond ASCII.
NamePortability PortabilityOfLength(const char *name, bool extractable, std::size_t length,
                                    bool beyond_ascii) {
    NamePortability warnings;
    if (extractable) {
        warnings.windows = CdfWindowsNameProblemOf(name);
    }
    if (beyond_ascii) {
        bool utf8 = CdfIsValidUtf8(name, length);
        warnings.not_utf8 = !utf8;
        warnings.shown_differently = utf8;
    }
    return warnings;
}

// Keeps each entry's offset (in `starts`) and size (in `overlap_with`,
// until the sweep of PairOverlaps puts the pair there), in index order.
void Visit(const CdfEntry &entry, void *context) {
    auto *scan = static_cast<Scan *>(context);
    std::vector<std::uint32_t> &sizes = scan->report->overlap_with;
    if (sizes.size() >= scan->counted) {
        return; // the directory grew since it was counted
    }
    auto index = static_cast<std::uint32_t>(sizes.size());
    sizes.push_back(entry.size);
    scan->starts->push_back(Key(entry.offset, index));
    scan->min = std::min(scan->min, entry.offset);
    bool extractable = CdfNameProblemOf(entry.name) == NameProblem::kNone;
    if (!extractable) {
        Count(*scan->report, FindingKind::kNameNotExtractable);
    }
    // The name's length and its bytes beyond ASCII, two words at a time
    // (a byte at a time, twice, they were a tenth of this scan).
    NameWords words = WordsOf(FieldOf(entry));
    if (words.length == kCdfNameSize) {
        Count(*scan->report, FindingKind::kNameUnterminated);
    }
    bool beyond_ascii = ((words.low | words.high) & 0x8080808080808080ULL) != 0;
    scan->report->warnings +=
        PortabilityOfLength(entry.name, extractable, words.length, beyond_ascii).Count();
}

// Sorts `keys` by the field (key >> shift) - base, below 2^bits in every
// key, keeping the order of the keys whose fields are equal: keys
// (x << 32 | index) made in index order come out in the order of x, then
// index. A radix sort over a second buffer as large as `keys`, in as few
// rounds of at most 11 bits as the field needs, all of one width, that
// skips the rounds in which every key has the same digit. (std::sort of the
// 3,000,000 entries of a damaged directory took 0.23 s a sort, and the
// report needed three.) `other` is that buffer, kept by the caller from one
// sort to the next: fresh memory costs a page fault for every 512 keys.
void SortByField(std::vector<std::uint64_t> &keys, std::vector<std::uint64_t> &other,
                 unsigned shift, unsigned bits, std::uint64_t base) {
    constexpr unsigned kMostBits = 11;
    if (bits == 0) {
        return; // one field for all
    }
    unsigned rounds = (bits + kMostBits - 1) / kMostBits;
    unsigned width = (bits + rounds - 1) / rounds;
    std::uint32_t digits = 1u << width;
    std::uint64_t mask = digits - 1;
    std::vector<std::uint32_t> counts(std::size_t{rounds} * digits);
    for (std::uint64_t key : keys) {
        std::uint64_t field = (key >> shift) - base;
        for (unsigned round = 0; round < rounds; ++round) {
            ++counts[round * digits + ((field >> (round * width)) & mask)];
        }
    }
    for (unsigned round = 0; round < rounds; ++round) {
        std::uint32_t *count = counts.data() + std::size_t{round} * digits;
        if (std::find(count, count + digits, keys.size()) != count + digits) {
            continue; // one digit for all: the round would change nothing
        }
        std::uint32_t at = 0;
        for (std::uint32_t d = 0; d < digits; ++d) {
            at += std::exchange(count[d], at);
        }
        other.resize(keys.size());
        for (std::uint64_t key : keys) {
            other[count[(((key >> shift) - base) >> (round * width)) & mask]++] = key;
        }
        keys.swap(other);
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

// The smallest data offset at or behind `pos`, kCdfNoOffsetYet when there is
// none; `min` is the smallest of all.
std::uint64_t NextOffset(const std::vector<std::uint64_t> &starts, std::uint32_t min,
                         std::uint64_t pos) {
    if (pos <= min) {
        return min;
    }
    std::uint64_t next = kCdfNoOffsetYet;
    for (std::uint64_t start : starts) {
        if (High(start) >= pos) {
            next = std::min<std::uint64_t>(next, High(start));
        }
    }
    return next;
}

// Why the scan stopped where it did, when that says something is wrong.
// Runs while `scan.starts` holds each entry's offset, in index order.
void ExamineDirectoryEnd(std::FILE *archive, const Scan &scan,
                         CheckReport &report) {
    const std::vector<std::uint64_t> &starts = *scan.starts;
    if (report.length_known && report.archive_length < kCdfDirectoryOffset) {
        Finding finding{FindingKind::kShortArchive};
        finding.length = report.archive_length;
        report.end_findings.push_back(finding);
        return;
    }
    std::uint64_t pos = report.directory_end;
    unsigned char record[kCdfRecordSize];
    std::size_t got = ReadRecordAt(archive, pos, record);
    if (got == 0) {
        return;
    }
    if (!CdfIsNameStart(record[0])) {
        // Said only where a whole record lies in the file before the next
        // data: right in front of the data, as in an archive that `cdf
        // create` writes, it is the data's first byte.
        if (got == kCdfRecordSize && pos + kCdfRecordSize <= NextOffset(starts, scan.min, pos)) {
            Finding finding{FindingKind::kDirectoryEnd};
            finding.position = pos;
            finding.byte = record[0];
            report.end_findings.push_back(finding);
        }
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
    for (std::uint64_t start : starts) {
        std::uint32_t offset = High(start);
        if (offset >= pos) {
            min = std::min<std::uint64_t>(min, offset);
        } else if (offset == scan.min && !culprit_found) {
            culprit = Low(start);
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

// `starts` and the sizes in `overlap_with` are in index order.
void CountDataProblems(CheckReport &report, const std::vector<std::uint64_t> &starts) {
    for (std::uint64_t start : starts) {
        std::uint32_t size = report.overlap_with[Low(start)];
        if (PassesEnd(report, High(start), size)) {
            Count(report, FindingKind::kDataPastEnd);
        }
        if (OverlapsDirectory(report, High(start), size)) {
            Count(report, FindingKind::kOverlapsDirectory);
        }
    }
}

// Bytes behind the directory that no entry's data uses: the gaps before the
// end of the last data (kUnusedBytes, with their ranges) and the bytes after
// it (kBytesAfterData), or, with no entry at all, every byte behind the 8 of
// the preamble (kNotArchive). Known only with the archive's length.
// `data_end` is where the last data ends, or the directory's end.
void FindUnusedBytes(CheckReport &report, std::uint64_t data_end) {
    if (!report.length_known || report.archive_length <= report.directory_end) {
        return;
    }
    // Longer than the 8 bytes before the directory (a shorter file is
    // kShortArchive): no archive at all without an entry.
    if (!CdfIsArchiveShape(report.entries, report.archive_length)) {
        Finding finding{FindingKind::kNotArchive};
        finding.position = kCdfDirectoryOffset;
        finding.length = report.archive_length - kCdfDirectoryOffset;
        report.end_findings.push_back(finding);
        return;
    }
    if (!report.unused.empty()) {
        Finding finding{FindingKind::kUnusedBytes};
        for (const ByteRange &range : report.unused) {
            finding.length += range.length;
        }
        report.end_findings.push_back(finding);
    }
    if (data_end < report.archive_length) {
        Finding finding{FindingKind::kBytesAfterData};
        finding.position = data_end;
        finding.length = report.archive_length - data_end;
        report.end_findings.push_back(finding);
    }
}

// Sorted by offset, each entry is compared with the one that reaches
// furthest of those that begin before it or where it begins: it overlaps
// some earlier one exactly when it begins before that one ends. Each entry's
// size in `overlap_with` gives way to its pair once the sweep has passed it.
// The same sweep finds the bytes between the directory and the last data
// that no data covers (into `report.unused`); returns where the last data
// ends, or the directory's end.
std::uint64_t PairOverlaps(CheckReport &report, std::vector<std::uint64_t> &starts,
                           std::vector<std::uint64_t> &scratch) {
    std::vector<std::uint32_t> &with = report.overlap_with;
    // Empty entries have no byte of their own to share: only the others are
    // sorted (all of a listing's empty entries cost no sort at all).
    std::size_t sized = 0;
    std::uint32_t lowest = kCdfNoOffsetYet;
    std::uint32_t highest = 0;
    for (std::uint64_t start : starts) {
        if (with[Low(start)] > 0) {
            starts[sized++] = start;
            lowest = std::min(lowest, High(start));
            highest = std::max(highest, High(start));
        } else {
            with[Low(start)] = kNoPair;
        }
    }
    starts.resize(sized);
    // By the distance from the lowest offset: the offsets of most archives
    // span far fewer than 32 bits.
    if (sized > 0) {
        SortByField(starts, scratch, 32, static_cast<unsigned>(std::bit_width(highest - lowest)),
                    lowest);
    }
    std::uint64_t reach_end = 0;
    std::uint32_t reach = 0;
    std::uint64_t covered = report.directory_end; // and every byte before
    std::uint64_t limit = report.length_known ? report.archive_length : 0;
    // The sizes are read in the order of offset: each entry's some steps
    // ahead is asked for (a third of the sweep of 3,000,000 entries at
    // 1000 offsets waited for them).
    constexpr std::size_t kAhead = 32;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        if (k + kAhead < starts.size()) {
            Prefetch(&with[Low(starts[k + kAhead])]);
        }
        std::uint64_t start = starts[k];
        std::uint32_t offset = High(start);
        std::uint32_t index = Low(start);
        std::uint64_t end = std::uint64_t{offset} + with[index];
        with[index] = kNoPair;
        if (offset < reach_end) {
            with[index] = reach;
            Count(report, FindingKind::kOverlapsEntry);
        }
        if (end > reach_end) {
            reach_end = end;
            reach = index;
        }
        if (offset > covered && covered < limit) {
            report.unused.push_back({covered, std::min<std::uint64_t>(offset, limit) - covered});
        }
        covered = std::max(covered, end);
    }
    return covered;
}

// Bits of the hash that the names' sort orders by: runs of keys alike in
// them hold one key or a few, which are sorted by what is left of the hash.
constexpr unsigned kNameSortBits = 20;

// Names of one hash compared in turn at most; more of them (which names
// chosen to share a hash could make) are sorted instead, so that no group
// costs more than its sort.
constexpr std::size_t kNamesComparedInTurn = 32;

// The names of equal hashes sorted by their folded bytes, in index order
// among equal ones: each marked with the first of its run.
void SortNames(EntryCache &cache, CheckReport &report, const std::uint64_t *keys,
               std::size_t count, std::uint64_t index_mask) {
    std::vector<std::pair<std::string, std::uint32_t>> folded(count);
    for (std::size_t k = 0; k < count; ++k) {
        auto index = static_cast<std::uint32_t>(keys[k] & index_mask);
        folded[k] = {CdfFoldedName(cache.Get(index).name), index};
    }
    std::sort(folded.begin(), folded.end());
    for (std::size_t first = 0, k = 1; k < count; ++k) {
        if (folded[k].first != folded[first].first) {
            first = k;
        } else {
            report.same_name_as[folded[k].second] = folded[first].second;
            Count(report, FindingKind::kNamesEqual);
        }
    }
}

// The names of equal hashes, in index order, are read back and compared:
// each with the first entry of every distinct name seen so far among them.
void CompareNames(EntryCache &cache, CheckReport &report, const std::uint64_t *keys,
                  std::size_t count, std::uint64_t index_mask) {
    if (count > kNamesComparedInTurn) {
        SortNames(cache, report, keys, count, index_mask);
        return;
    }
    std::vector<std::array<char, kCdfNameSize + 1>> names;
    std::vector<std::uint32_t> first_index;
    for (std::size_t k = 0; k < count; ++k) {
        auto index = static_cast<std::uint32_t>(keys[k] & index_mask);
        CdfEntry entry = cache.Get(index);
        std::size_t match = 0;
        while (match < names.size() && !NamesEqualNoCase(names[match].data(), entry.name)) {
            ++match;
        }
        if (match == names.size()) {
            names.emplace_back();
            std::memcpy(names.back().data(), entry.name, sizeof entry.name);
            first_index.push_back(index);
        } else {
            report.same_name_as[index] = first_index[match];
            Count(report, FindingKind::kNamesEqual);
        }
    }
}

// Whether two of the `count` keys have equal hashes: a look at each pair
// where they are few, as they nearly always are (a sort of each run of two
// or three took 30 ms for 3,000,000 names), else true.
bool HasEqualHashes(const std::uint64_t *keys, std::size_t count, std::uint64_t index_mask) {
    if (count > 8) {
        return true;
    }
    for (std::size_t i = 1; i < count; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if ((keys[i] ^ keys[j]) <= index_mask) {
                return true;
            }
        }
    }
    return false;
}

// Each entry's key: its folded name's hash in the high bits, its index in
// as few low bits as the indices need, so that the hash keeps 42 bits or
// more (of 3,000,000 names some thousand share 32 bits of a hash, and each
// of those is read back; hardly one pair shares 42). The records are read
// by index, the directory's extent known. The keys are sorted by their
// kNameSortBits highest bits, in two rounds, and each run of keys alike in
// those by the whole key: equal hashes, in index order.
// `keys` and `scratch` are buffers of the caller's, with room for a key of
// each entry; both are given back empty.
void PairEqualNames(std::FILE *archive, EntryCache &cache, CheckReport &report,
                    std::vector<std::uint64_t> &keys, std::vector<std::uint64_t> &scratch) {
    std::uint32_t entries = report.entries;
    if (entries == 0) {
        report.same_name_as.clear();
        return;
    }
    auto index_bits = static_cast<unsigned>(std::bit_width(entries - 1));
    std::uint64_t index_mask = (std::uint64_t{1} << index_bits) - 1;
    keys.clear();
    keys.reserve(entries);
    cdf_source::Source source;
    source.stream = archive;
    constexpr std::uint32_t kBlock = 2048;
    std::vector<unsigned char> block(std::size_t{kBlock} * kCdfRecordSize);
    for (std::uint32_t first = 0; first < entries; first += kBlock) {
        std::uint32_t want = std::min(kBlock, entries - first);
        long long got = cdf_source::Read(source, block.data(), std::size_t{want} * kCdfRecordSize,
                                         CdfRecordPosition(first));
        auto records = static_cast<std::uint32_t>(std::max<long long>(got, 0) / kCdfRecordSize);
        for (std::uint32_t i = 0; i < records; ++i) {
            std::uint64_t hash =
                FoldedNameHash(WordsOf(block.data() + std::size_t{i} * kCdfRecordSize));
            keys.push_back((hash & ~index_mask) | (first + i));
        }
        if (records < want) {
            break; // the archive ended sooner than it did before
        }
    }
    SortByField(keys, scratch, 64 - kNameSortBits, kNameSortBits, 0);
    std::vector<std::uint64_t>().swap(scratch); // before the pairs' table comes
    report.same_name_as.assign(entries, kNoPair);
    for (std::size_t begin = 0; begin < keys.size();) {
        std::size_t end = begin + 1;
        while (end < keys.size() && (keys[end] ^ keys[begin]) >> (64 - kNameSortBits) == 0) {
            ++end;
        }
        if (end - begin > 1 && HasEqualHashes(keys.data() + begin, end - begin, index_mask)) {
            std::sort(keys.begin() + static_cast<std::ptrdiff_t>(begin),
                      keys.begin() + static_cast<std::ptrdiff_t>(end));
            for (std::size_t from = begin; from < end;) {
                std::size_t to = from + 1;
                while (to < end && (keys[to] ^ keys[from]) <= index_mask) {
                    ++to;
                }
                if (to - from > 1) {
                    CompareNames(cache, report, keys.data() + from, to - from, index_mask);
                }
                from = to;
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

// The pairs of one kind, {entry, partner[entry]} for each entry that has a
// partner, grouped by their first (lower) entry without a sort: `later`
// holds the entries j whose partner is below them, in the order of
// partner[j], then j, so that the group of f is a run of entries whose
// partner is f. Entry f's own partner, when it comes after f, is the one
// other pair of f. (A table of where each group begins, 4 bytes per entry,
// went into larger chunks of the report instead: 3 passes over the
// directory in place of 5.) A bit for each of `later` marks the last of its
// group, so that the walk reads the partner of one entry a group.
struct PairGroups {
    const std::vector<std::uint32_t> *partner;
    std::vector<std::uint32_t> later;
    std::vector<std::uint64_t> last; // bit k % 64 of word k / 64: later[k]

    bool Last(std::size_t k) const { return (last[k / 64] >> k % 64 & 1) != 0; }
};

PairGroups GroupPairs(const std::vector<std::uint32_t> &partner) {
    auto n = static_cast<std::uint32_t>(partner.size());
    PairGroups groups{&partner, {}, {}};
    // Where each group begins, while `later` is filled.
    std::vector<std::uint32_t> begin(std::size_t{n} + 1, 0);
    for (std::uint32_t j = 0; j < n; ++j) {
        if (partner[j] < j) { // kNoPair is never below an index
            ++begin[partner[j] + 1];
        }
    }
    for (std::uint32_t f = 0; f < n; ++f) {
        begin[f + 1] += begin[f];
    }
    groups.later.resize(begin[n]);
    groups.last.assign((std::size_t{begin[n]} + 63) / 64, 0);
    for (std::uint32_t f = 0; f < n; ++f) {
        if (begin[f + 1] > begin[f]) {
            std::uint32_t k = begin[f + 1] - 1;
            groups.last[k / 64] |= std::uint64_t{1} << k % 64;
        }
    }
    // Filled in index order, so each group's entries ascend.
    for (std::uint32_t j = 0; j < n; ++j) {
        if (partner[j] < j) {
            groups.later[begin[partner[j]]++] = j;
        }
    }
    return groups;
}

// Walks the pairs of `groups` in the order of first, then second: within
// the group of f, f's own later partner takes its place among the others.
struct PairWalk {
    const PairGroups *groups;
    std::uint32_t first = 0;
    std::uint32_t at = 0;          // the next of `later`
    std::uint32_t owner = kNoPair; // the first entry of the group of `at`
    bool own_done = false;

    explicit PairWalk(const PairGroups *of) : groups(of) {
        if (!groups->later.empty()) {
            owner = (*groups->partner)[groups->later[0]];
        }
    }

    bool Next(std::uint32_t &pair_first, std::uint32_t &pair_second) {
        const std::vector<std::uint32_t> &partner = *groups->partner;
        const std::vector<std::uint32_t> &later = groups->later;
        while (first < partner.size()) {
            std::uint32_t own = partner[first];
            bool has_own = !own_done && own != kNoPair && own > first;
            bool has_later = owner == first; // kNoPair past the last group
            if (has_own && (!has_later || own < later[at])) {
                own_done = true;
                pair_first = first;
                pair_second = own;
                return true;
            }
            if (has_later) {
                pair_first = first;
                pair_second = later[at];
                if (groups->Last(at)) {
                    owner = at + 1 < later.size() ? partner[later[at + 1]] : kNoPair;
                }
                ++at;
                return true;
            }
            ++first;
            own_done = false;
        }
        return false;
    }
};

// Name, offset and size of one entry, as a chunk of pairs keeps them: the
// first kCdfHeadSize bytes of its record, decoded when they are reported
// (all zero for a record that could not be read: an empty name, offset and
// size 0, as ReadEntry gives). Copied whole from the block that was read,
// they cost no wait for the stores of a decoded entry.
struct Head {
    unsigned char bytes[24];
};
static_assert(sizeof(Head) >= kCdfHeadSize);

// The heads of the entries a chunk of pairs wants, read in one pass over
// the directory in index order: a bit per entry says which are wanted, and
// a wanted entry's head is kept at the number of wanted entries before it.
struct WantedHeads {
    std::vector<std::uint64_t> wanted; // bit i % 64 of word i / 64: entry i
    std::vector<std::uint32_t> before; // wanted entries before each word
    std::vector<Head> heads;

    explicit WantedHeads(std::uint32_t entries)
        : wanted((std::size_t{entries} + 63) / 64), before(wanted.size()) {}

    void Want(std::uint32_t index) { wanted[index / 64] |= std::uint64_t{1} << index % 64; }

    std::uint32_t Rank(std::uint32_t index) const {
        std::uint64_t lower = wanted[index / 64] & ((std::uint64_t{1} << index % 64) - 1);
        return before[index / 64] + BitsSet(lower);
    }

    const Head &At(std::uint32_t index) const { return heads[Rank(index)]; }

    // The last wanted entry below `limit`, where the caller knows of one.
    std::uint32_t LastWanted(std::uint64_t limit) const {
        std::uint64_t last = std::min<std::uint64_t>(limit, std::uint64_t{wanted.size()} * 64) - 1;
        for (;;) {
            std::uint64_t word = wanted[last / 64] & (~std::uint64_t{0} >> (63 - last % 64));
            if (word != 0) {
                return static_cast<std::uint32_t>(last / 64 * 64 + 63 -
                                                  static_cast<unsigned>(std::countl_zero(word)));
            }
            last = last / 64 * 64 - 1;
        }
    }

    // Each read takes the records from one wanted entry up to the last
    // wanted one that the read can hold.
    void Read(std::FILE *archive);

    void Clear() { std::fill(wanted.begin(), wanted.end(), 0); }
};

void WantedHeads::Read(std::FILE *archive) {
    // Records a read takes at most: where a chunk wants one record in a
    // few, the reads cover all of the directory, and only the wanted
    // records are decoded.
    constexpr std::uint32_t kSpan = 2048;
    std::uint32_t total = 0;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        before[w] = total;
        total += BitsSet(wanted[w]);
    }
    heads.resize(total);
    cdf_source::Source source;
    source.stream = archive;
    std::vector<unsigned char> block(std::size_t{kSpan} * kCdfRecordSize);
    std::uint32_t block_first = 0;
    std::uint32_t block_count = 0;
    std::uint32_t next = 0; // of `heads`
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        for (std::uint64_t bits = wanted[w]; bits != 0; bits &= bits - 1) {
            auto index = static_cast<std::uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(bits)));
            if (index - block_first >= block_count) { // the indices ascend
                std::uint32_t last = LastWanted(std::uint64_t{index} + kSpan);
                long long got = cdf_source::Read(source, block.data(),
                                                 std::size_t{last - index + 1} * kCdfRecordSize,
                                                 CdfRecordPosition(index));
                block_first = index;
                block_count = static_cast<std::uint32_t>(std::max<long long>(got, 0) / kCdfRecordSize);
            }
            Head &head = heads[next++];
            if (index - block_first < block_count) {
                std::memcpy(head.bytes,
                            block.data() + std::size_t{index - block_first} * kCdfRecordSize,
                            sizeof head.bytes);
            } else {
                head = Head{};
            }
        }
    }
}

// Pairs that the report of a chunk reads ahead.
constexpr std::size_t kPrefetch = 16;

// The cache lines of `head`: one or two.
void Prefetch(const Head *head) {
    Prefetch(head->bytes);
    Prefetch(head->bytes + sizeof head->bytes - 1);
}

// The pairs of `partner` in the order of first and second. The first
// entries ascend, and come through the cache of blocks; the second ones are
// all over the directory (one seek for each cost 20 s for 3,000,000
// overlaps). So the pairs are reported a chunk at a time, the second
// entries of a chunk read in one pass over the directory. A chunk holds a
// third of the entries, 8 bytes per entry (16,384 at least): with the
// report's 8 bytes per entry and the groups' 4 that stays under 24 bytes
// per entry in all (the program itself takes some 4.5 MB), in 3 passes.
// (Chunks of 1/32, a pass each, were a fifth of the report of 3,000,000
// overlaps.)
void VisitPairs(std::FILE *archive, EntryCache &cache, const std::vector<std::uint32_t> &partner,
                FindingKind kind, FindingVisitor visitor, void *context) {
    PairGroups groups = GroupPairs(partner);
    auto entries = static_cast<std::uint32_t>(partner.size());
    std::size_t chunk = std::max<std::size_t>(16384, (std::size_t{entries} + 2) / 3);
    WantedHeads seconds(entries);
    // At its largest from the start: grown, it would briefly be there twice.
    seconds.heads.reserve(std::min<std::size_t>(chunk, entries));
    PairWalk walk(&groups);
    // The pairs walked but not yet reported, with their second entries'
    // heads, which lie all over the chunk's table: each is asked for when
    // its pair is walked, kPrefetch pairs before it is reported (without
    // that, the waits for them were a third of the report of 3,000,000
    // overlaps).
    struct Walked {
        std::uint32_t first;
        std::uint32_t second;
        const Head *head;
    };
    std::array<Walked, kPrefetch> ring{};
    for (;;) {
        PairWalk start = walk;
        std::size_t taken = 0;
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        while (taken < chunk && walk.Next(first, second)) {
            seconds.Want(second);
            ++taken;
        }
        if (taken == 0) {
            return;
        }
        seconds.Read(archive);
        walk = start;
        for (std::size_t k = 0; k < taken + kPrefetch; ++k) {
            Walked &slot = ring[k % kPrefetch];
            if (k >= kPrefetch) {
                CdfEntry entry{};
                CdfDecodeHead(slot.head->bytes, entry);
                visitor(Finding{kind, slot.first, slot.second}, cache.Get(slot.first), entry,
                        context);
            }
            if (k < taken) {
                walk.Next(slot.first, slot.second);
                slot.head = &seconds.At(slot.second);
                Prefetch(slot.head);
            }
        }
        seconds.Clear();
    }
}

struct WarningScan {
    const CheckReport *report;
    WarningVisitor visitor;
    void *context;
    std::uint32_t index = 0;
};

void VisitForWarnings(const CdfEntry &entry, void *context) {
    auto *scan = static_cast<WarningScan *>(context);
    std::uint32_t index = scan->index++;
    if (index >= scan->report->entries) {
        return;
    }
    NamePortability warnings = PortabilityOf(entry.name);
    if (warnings.Count() > 0) {
        scan->visitor(index, entry, warnings, scan->context);
    }
}

} // namespace

NamePortability PortabilityOf(const char *name) {
    return PortabilityOf(name, IsPlainFileName(name));
}

NamePortability PortabilityOf(const char *name, bool extractable) {
    std::size_t n = 0;
    unsigned bits = 0; // of all the bytes: the high bit says whether any is beyond ASCII
    for (; name[n] != '\0'; ++n) {
        bits |= static_cast<unsigned char>(name[n]);
    }
    return PortabilityOfLength(name, extractable, n, (bits & 0x80) != 0);
}

bool IsPortableName(const char *name) {
    return IsPlainFileName(name) && PortabilityOf(name).Count() == 0;
}

CheckReport AnalyzeArchive(std::FILE *archive, bool length_known,
                           std::uint64_t length) {
    CheckReport report;
    report.length_known = length_known;
    report.archive_length = length_known ? length : 0;
    // The entries' offsets, then the names' keys, in one buffer; and the
    // second buffer of the sorts.
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> scratch;
    {
        // Counted first, so that the tables are allocated once at their
        // size: grown by doubling, they would briefly hold half as much again.
        Scan scan{&report, &starts, ScanDirectory(archive, nullptr, nullptr)};
        starts.reserve(scan.counted);
        report.overlap_with.reserve(scan.counted);
        ScanDirectory(archive, Visit, &scan);
        report.entries = static_cast<std::uint32_t>(starts.size());
        report.directory_end = CdfRecordPosition(report.entries);
        ExamineDirectoryEnd(archive, scan, report);
        CountDataProblems(report, starts);
        FindUnusedBytes(report, PairOverlaps(report, starts, scratch));
        for (const Finding &f : report.end_findings) {
            Count(report, f.kind);
        }
    }
    EntryCache cache(archive);
    PairEqualNames(archive, cache, report, starts, scratch);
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
            VisitPairs(archive, cache, report.overlap_with, kind, visitor, context);
        } else if (kind == FindingKind::kNamesEqual) {
            VisitPairs(archive, cache, report.same_name_as, kind, visitor, context);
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

} // namespace cdf_check

namespace cdf_check {

void ForEachWarning(std::FILE *archive, const CheckReport &report, WarningVisitor visitor,
                    void *context) {
    if (report.warnings == 0) {
        return;
    }
    WarningScan scan{&report, visitor, context};
    ScanDirectory(archive, VisitForWarnings, &scan);
}

} // namespace cdf_check

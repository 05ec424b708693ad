// libFuzzer target: the analysis of `cdf check` over arbitrary archive
// bytes, each finding checked against the bytes themselves.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "cdf_archive.h"
#include "cdf_format.h"
#include "check_analysis.h"

namespace {

// Runs the archive analysis on an in-memory copy of the input and gathers its findings through a
// callback. Entry heads are then decoded straight from the raw bytes, so each checked finding is
// compared with something the analysis did not compute. A second stage works the other way round:
// simple models of covered bytes and of entry pairs show that nothing was left out. The entry
// count must be checked against the input size before any head is decoded, since decoding has no
// bounds of its own.
struct Head {
    char name[14];
    // Held in 64 bits, though the record stores 32, so that offset + size cannot wrap in the range
    // checks.
    std::uint64_t offset;
    std::uint64_t size;
};

// Each byte is widened before its shift, so a high top byte never reaches the sign bit of an int.
// Bytes 01 02 00 00 give 513.
std::uint32_t Le32At(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Record 1 starts at 8 + 34 = 42, with its offset field at 55 and its size field at 59. The caller
// must know that the record lies in the data.
Head HeadAt(const std::uint8_t *data, std::size_t index) {
    const std::uint8_t *record = data + 8 + 34 * index;
    // The zeroed fourteenth byte ends the name even when all 13 stored bytes are nonzero; the
    // strlen and name comparisons below depend on it.
    Head head{};
    std::memcpy(head.name, record, 13);
    head.offset = Le32At(record + 13);
    head.size = Le32At(record + 17);
    return head;
}

// Aborting makes libFuzzer report the input as a crash, and unlike assert it still works when
// NDEBUG is defined.
void Check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0; // a memory stream needs at least one byte
    }
    // fmemopen takes a non-const buffer, while libFuzzer's data must not be modified.
    std::vector<std::uint8_t> copy(data, data + size);
    std::FILE *archive = fmemopen(copy.data(), size, "rb");
    if (archive == nullptr) {
        return 0;
    }
    cdf_check::CheckReport report = cdf_check::AnalyzeArchive(archive, true, size);
    std::vector<cdf_check::Finding> findings;
    cdf_check::ForEachFinding(
        archive, report,
        [](const cdf_check::Finding &f, const CdfEntry &, const CdfEntry &, void *context) {
            static_cast<std::vector<cdf_check::Finding> *>(context)->push_back(f);
        },
        &findings);
    std::fclose(archive);
    Check(findings.size() == report.problems, "as many findings as counted");
    // Strict order between neighbours proves both sorting and uniqueness, since a repeated triple
    // would compare equal and fail.
    for (std::size_t i = 1; i < findings.size(); ++i) {
        const cdf_check::Finding &a = findings[i - 1];
        const cdf_check::Finding &b = findings[i];
        Check(std::tie(a.kind, a.first, a.second) < std::tie(b.kind, b.first, b.second),
              "findings come once each, in the order of kind and entries");
    }

    using cdf_check::FindingKind;
    std::uint32_t n = report.entries;
    // Guards the HeadAt calls below: two entries need 76 bytes. Zero entries are exempt because
    // the file may be shorter than 8 bytes.
    Check(n == 0 || 8 + 34 * std::uint64_t{n} <= size, "every entry's record lies in the file");
    Check(report.directory_end == 8 + 34 * std::uint64_t{n}, "directory end");
    std::vector<Head> heads;
    for (std::uint32_t i = 0; i < n; ++i) {
        heads.push_back(HeadAt(data, i));
    }
    std::size_t overlaps = 0;
    std::vector<bool> past_end(n, false);
    std::uint64_t unused_total = 0;
    bool not_archive = false;
    // The starting kind serves as "none seen"; it changes only when a bytes-after-data finding is
    // stored.
    cdf_check::Finding after{FindingKind::kShortArchive};
    for (const cdf_check::Finding &f : findings) {
        switch (f.kind) {
        case FindingKind::kOverlapsEntry: {
            Check(f.first < f.second && f.second < n, "overlap indices");
            const Head &a = heads[f.first];
            const Head &b = heads[f.second];
            // Ranges are half-open, so 100..110 and 110..120 merely touch. The size tests matter:
            // an empty entry at 105 would otherwise count as overlapping 100..110.
            Check(a.size > 0 && b.size > 0 && a.offset < b.offset + b.size &&
                      b.offset < a.offset + a.size,
                  "a reported overlap is real");
            ++overlaps;
            break;
        }
        case FindingKind::kOverlapsDirectory: {
            Check(f.first < n, "index");
            const Head &a = heads[f.first];
            // The directory range begins at 8, so with one entry (end 42) data at offset 0
            // overlaps it with size 9 but not with size 8.
            Check(a.size > 0 && a.offset < report.directory_end && a.offset + a.size > 8,
                  "a reported overlap with the directory is real");
            break;
        }
        case FindingKind::kDataPastEnd:
            Check(f.first < n && heads[f.first].offset + heads[f.first].size > size,
                  "data past the end is past the end");
            past_end[f.first] = true;
            break;
        case FindingKind::kNamesEqual:
            Check(f.first < f.second && f.second < n &&
                      NamesEqualNoCase(heads[f.first].name, heads[f.second].name),
                  "names reported equal are equal");
            // With entries 0, 1 and 2 all equal, the pairs (0,1) and (0,2) pass, but (1,2) fails
            // because entry 0 matches first.
            for (std::uint32_t k = 0; k < f.first; ++k) {
                Check(!NamesEqualNoCase(heads[k].name, heads[f.first].name),
                      "the first of equal names is the one a lookup finds");
            }
            break;
        case FindingKind::kNameNotExtractable:
            Check(f.first < n && !IsPlainFileName(heads[f.first].name),
                  "a refused name is refused by extraction");
            break;
        case FindingKind::kNameUnterminated:
            Check(f.first < n && std::strlen(heads[f.first].name) == 13,
                  "an unterminated name fills its field");
            break;
        case FindingKind::kCutRecord:
            // Length is in bytes here: one entry in a 60-byte file leaves 18 bytes at position 42.
            Check(f.position == report.directory_end && f.length > 0 && f.length < 34 &&
                      f.position + f.length == size,
                  "a cut record ends the file");
            break;
        case FindingKind::kHiddenRecords:
            // Length counts whole records here, not bytes, hence the factor of 34.
            Check(f.position == report.directory_end && f.length > 0 &&
                      f.position + 34 * f.length <= size && f.first < n &&
                      heads[f.first].offset < f.position,
                  "records behind the directory lie in the file, behind an early offset");
            break;
        case FindingKind::kPositionLimit:
            Check(false, "no input of this size reaches 4 GiB");
            break;
        case FindingKind::kShortArchive:
            Check(size < 8 && f.length == size && n == 0, "only a file shorter than 8 bytes is short");
            break;
        case FindingKind::kDirectoryEnd:
            // The size test must precede the read of data[f.position], which could otherwise run
            // past the input.
            Check(f.position == report.directory_end && f.position + 34 <= size &&
                      f.byte == data[f.position] && !CdfIsNameStart(f.byte),
                  "the record that ended the directory lies whole in the file, unnamed");
            break;
        case FindingKind::kNotArchive:
            Check(n == 0 && size > 8 && f.position == 8 && f.length == size - 8,
                  "a file of no entries is no archive when it is longer than 8 bytes");
            not_archive = true;
            break;
        case FindingKind::kUnusedBytes:
            unused_total = f.length;
            break;
        case FindingKind::kBytesAfterData:
            after = f;
            break;
        }
    }
    Check(not_archive == (n == 0 && size > 8),
          "every file longer than 8 bytes without an entry is called no archive");
    // The bytes that no data covers, against a model of one flag per byte:
    // the runs below the end of the last data are the unused ranges, and
    // every byte from there on is after the data.
    std::vector<bool> covered(size, false);
    // Starting at the directory's end keeps data_end from falling below it when entries point to
    // earlier offsets.
    std::uint64_t data_end = report.directory_end;
    for (const Head &head : heads) {
        for (std::uint64_t b = head.offset; b < head.offset + head.size && b < size; ++b) {
            covered[b] = true;
        }
        // An empty entry covers nothing, so a far offset in it must not turn the bytes before it
        // into unused ones.
        if (head.size > 0) {
            data_end = std::max(data_end, head.offset + head.size);
        }
    }
    std::vector<cdf_check::ByteRange> runs;
    // With one entry, data at 50..60 and a size of 70, bytes 42 to 49 form the run {42, 8}, and
    // the last 10 bytes count as after the data. The clamp to size keeps the index valid when data
    // runs past the end.
    for (std::uint64_t b = report.directory_end; n > 0 && b < std::min<std::uint64_t>(data_end, size); ++b) {
        if (covered[b]) {
            continue;
        }
        if (!runs.empty() && runs.back().position + runs.back().length == b) {
            ++runs.back().length;
        } else {
            runs.push_back({b, 1});
        }
    }
    Check(runs.size() == report.unused.size(), "as many unused ranges as the model has");
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < runs.size() && i < report.unused.size(); ++i) {
        Check(runs[i].position == report.unused[i].position &&
                  runs[i].length == report.unused[i].length,
              "the unused ranges are the model's");
        total += runs[i].length;
    }
    Check(unused_total == total, "the unused bytes are counted");
    // False when data reaches or passes the end, which also keeps size - data_end below from being
    // evaluated when it would wrap.
    bool any_after = n > 0 && data_end < size;
    Check(any_after == (after.kind == FindingKind::kBytesAfterData) &&
              (!any_after || (after.position == data_end && after.length == size - data_end)),
          "the bytes after the data are reported exactly when there are some");
    // Completeness against a model small enough to compare all pairs: some
    // overlap is reported whenever one exists, and every entry whose data
    // runs past the end is reported.
    bool any = false;
    // Only the existence of an overlap is compared, not the number of pairs, so the search stops
    // at the first.
    for (std::uint32_t i = 0; i < n && !any; ++i) {
        for (std::uint32_t j = i + 1; j < n && !any; ++j) {
            const Head &a = heads[i];
            const Head &b = heads[j];
            any = a.size > 0 && b.size > 0 && a.offset < b.offset + b.size &&
                  b.offset < a.offset + a.size;
        }
    }
    Check(any == (overlaps > 0), "an overlap is reported exactly when one exists");
    for (std::uint32_t i = 0; i < n; ++i) {
        // Equality also rejects a missed entry, which the per-finding check above cannot notice.
        // Data ending exactly at size is not past the end.
        Check(past_end[i] == (heads[i].offset + heads[i].size > size),
              "every entry whose data runs past the end is reported");
    }
    return 0;
}

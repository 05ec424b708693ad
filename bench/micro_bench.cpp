// Micro benchmarks of the reader's directory work: the scan, a listing's
// record reads and a lookup that has to walk the whole directory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cdf_archive.h"
#include "cdf_builder.h"

namespace {

// An archive of `count` empty entries on disk, removed when done.
class ArchiveFile {
public:
    // mkstemp makes an empty file only to reserve a unique name. Its descriptor is closed at once,
    // because WriteBytes and OpenArchive both go by path.
    explicit ArchiveFile(std::uint32_t count) {
        char pattern[] = "/tmp/cdfbench-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) {
            close(fd);
        }
        path_ = pattern;
        std::vector<cdftest::File> files;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Adding 10000000 and dropping the first digit pads the number to seven digits: 42
            // becomes "10000042", then "0000042", so the name is F0000042.DAT.
            files.push_back({"F" + std::to_string(10000000 + i).substr(1) + ".DAT", ""});
        }
        last_ = files.empty() ? "" : files.back().name;
        cdftest::WriteBytes(path_, cdftest::PackFiles(files));
        stream_ = OpenArchive(path_.c_str());
    }
    // The stream is closed before its file is removed.
    ~ArchiveFile() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
        std::remove(path_.c_str());
    }
    // A copy would close the same stream and remove the same file a second time.
    ArchiveFile(const ArchiveFile &) = delete;
    ArchiveFile &operator=(const ArchiveFile &) = delete;

    std::FILE *stream() const { return stream_; }
    const std::string &last() const { return last_; }

private:
    std::string path_;
    std::string last_;
    std::FILE *stream_ = nullptr;
};

// The archive is built before the loop, so that writing and opening it are not timed.
void BM_ScanDirectory(benchmark::State &state) {
    ArchiveFile archive(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ScanDirectory(archive.stream(), nullptr, nullptr));
    }
    // Items are directory entries, so the rates for 1000 and 1000000 entries can be compared
    // directly.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanDirectory)->Arg(1000)->Arg(100000)->Arg(1000000);

// What a listing does: one ReadEntry per index, in order.
void BM_ReadEveryEntry(benchmark::State &state) {
    ArchiveFile archive(static_cast<std::uint32_t>(state.range(0)));
    // The scan's count bounds the indexes read below; it is taken once, outside the timed loop.
    std::uint32_t count = ScanDirectory(archive.stream(), nullptr, nullptr);
    CdfEntry entry{};
    for (auto _ : state) {
        for (std::uint32_t index = 0; index < count; ++index) {
            ReadEntry(archive.stream(), index, entry);
            benchmark::DoNotOptimize(entry.name[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadEveryEntry)->Arg(1000)->Arg(100000)->Arg(1000000);

// A lookup of the last entry reads the whole directory.
void BM_FindLastEntry(benchmark::State &state) {
    ArchiveFile archive(static_cast<std::uint32_t>(state.range(0)));
    std::uint32_t count = ScanDirectory(archive.stream(), nullptr, nullptr);
    CdfEntry entry{};
    for (auto _ : state) {
        bool found = FindEntry(archive.stream(), count, archive.last().c_str(), entry);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindLastEntry)->Arg(1000)->Arg(100000)->Arg(1000000);

// The first two names are equal once case is ignored, the third differs in its eighth character,
// and "G" differs at the first. One iteration is four comparisons, so the reported time covers all
// four.
void BM_NamesEqualNoCase(benchmark::State &state) {
    const char *names[] = {"F0000042.DAT", "f0000042.dat", "F0000043.DAT", "G"};
    for (auto _ : state) {
        for (const char *other : names) {
            benchmark::DoNotOptimize(NamesEqualNoCase("f0000042.DAT", other));
        }
    }
}
BENCHMARK(BM_NamesEqualNoCase);

} // namespace

BENCHMARK_MAIN();

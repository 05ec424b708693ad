// Extraction of many entries on a small pool of threads, with everything the
// user sees kept in directory order on the calling thread.
#ifndef CDF_EXTRACT_POOL_H
#define CDF_EXTRACT_POOL_H

#include <cstddef>
#include <cstdio>
#include <functional>

#include "cdf_archive.h"

namespace cdf_pool {

// What became of one work item: the extraction's result, and errno as the
// thread that made it saw it then.
struct ItemOutcome {
    CdfExtractResult result;
    int error;
};

// Items a pool works ahead of its report, at most: item k is handed to a
// thread only once item k - kPoolWindow has been reported, so a caller can
// keep what it needs of an item in slot k % kPoolWindow of a ring. A caller
// may ask for a smaller window (a power of two), whose slots then serve.
constexpr std::size_t kPoolWindow = 4096;

// Threads for a pool by default: one for each processor, at least 4 and at
// most 8. One thread makes a small file in some 35 µs on ext4, most of it
// in the kernel's work on the folder; several threads overlap that work.
// With replacements from private folders, 8 threads were 1.3 to 1.8 times
// as fast as 4 on 8 processors over existing files (tmpfs, ext4), and as
// fast on 2 (measured in bench/README.md).
unsigned DefaultPoolThreads();

// Readies work item `item` before it is handed to a thread, on the calling
// thread, in the order of the items.
using PrepareItem = std::function<void(std::size_t item)>;
// Makes the file of work item `item` from the stream given, which belongs
// to the calling thread alone.
using ExtractItem = std::function<ItemOutcome(std::FILE *archive, std::size_t item)>;
// Tells the user what became of `item`; false stops the work.
using ReportItem = std::function<bool(std::size_t item, ItemOutcome outcome)>;

// Whether the folder `directory` ("." for the working one) is on a file
// system where entries of different names never share a file: case
// sensitive and without folding (ext4, tmpfs, XFS, btrfs, without the
// case-folding attribute). Only there may entries be made in any order:
// elsewhere two names can meet in one file, and the later entry must win.
bool NamesAreDistinctFilesIn(const char *directory);

// Runs `extract` for the items 0 to count - 1 on `jobs` threads, each with a
// stream of its own on the archive (opened anew through /proc, so that no
// two threads share a file position; null for each when `archive` is), and `prepare` before and `report`
// after each of them here, in the order of the items, `report` as soon as
// the item and all before it are done; the memory it takes does not grow
// with `count` (kPoolWindow). A
// stop signal (SIGINT, SIGTERM, SIGHUP) is held back while the threads run:
// they finish the entries they are making and take no more, and the signal
// then takes its course. False, with nothing done, when the threads or their
// streams cannot be had; the caller then works alone.
bool ExtractInPool(std::FILE *archive, unsigned jobs, std::size_t count,
                   const PrepareItem &prepare, const ExtractItem &extract,
                   const ReportItem &report, std::size_t window = kPoolWindow);

} // namespace cdf_pool

#endif

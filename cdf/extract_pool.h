// Extraction of many entries on a small pool of threads, with everything the
// user sees kept in directory order on the calling thread.
#ifndef CDF_EXTRACT_POOL_H
#define CDF_EXTRACT_POOL_H

#include <cstddef>
#include <cstdio>
#include <functional>

#include "cdf_archive.h"

namespace cdfcli {

// What became of one work item: the extraction's result, and errno as the
// thread that made it saw it then.
struct ItemOutcome {
    CdfExtractResult result;
    int error;
};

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
// two threads share a file position), and `report` for each of them here,
// in the order of the items, as soon as it and all before it are done. A
// stop signal (SIGINT, SIGTERM, SIGHUP) is held back while the threads run:
// they finish the entries they are making and take no more, and the signal
// then takes its course. False, with nothing done, when the threads or their
// streams cannot be had; the caller then works alone.
bool ExtractInPool(std::FILE *archive, unsigned jobs, std::size_t count,
                   const ExtractItem &extract, const ReportItem &report);

} // namespace cdfcli

#endif

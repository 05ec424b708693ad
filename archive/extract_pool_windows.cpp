// Extraction on Windows takes no pool of threads: names that differ only
// in case meet in one file on its file systems, so entries are made one
// after another, in directory order, as the later one of a name must win.
#include "extract_pool.h"

namespace cdf_pool {

bool NamesAreDistinctFilesIn(const char *) { return false; }

unsigned DefaultPoolThreads() { return 1; }

bool ExtractInPool(std::FILE *, unsigned, std::size_t, const PrepareItem &,
                   const ExtractItem &, const ReportItem &, std::size_t) {
    return false;
}

} // namespace cdf_pool

// What the sources of the C interface (cdfarchive.cpp, cdfarchive_writer.cpp)
// share beneath cdfarchive.h: the open archive, and the rule for errno.
#ifndef CDF_CDFARCHIVE_INTERNAL_H
#define CDF_CDFARCHIVE_INTERNAL_H

#include <cstdint>

#include "archive_source.h"
#include "cdfarchive.h"

struct cdf_archive {
    cdf_source::Source source;
    std::uint64_t length = 0;
    bool length_known = false; // a file or memory, not a device
    std::uint32_t count = 0;
    std::uint64_t serial = 0; // one of its own in the process, for each stream opened
};

namespace cdf_c {

// Returns `status`, with errno 0 unless the system gave its reason (the
// codes that cdfarchive.h marks "errno").
cdf_status_t Fail(cdf_status_t status);

#ifdef _WIN32
// Opens the file at the UTF-8 `path` for binary reading with the C
// library: a descriptor, or -1 with errno set.
int OpenUtf8(const char *path);
#endif

} // namespace cdf_c

#endif

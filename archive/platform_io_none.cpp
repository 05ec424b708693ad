// Output files in a build without them (CDF_FILE_OUTPUT off, as in a
// browser's build): no output file can be made, so extraction into a
// folder fails before anything is read, and the C interface answers
// CDF_ERR_UNSUPPORTED for it. Entries are still read, copied to callbacks
// and written into new archives in memory.
#include <cerrno>

#include "platform_io.h"

namespace cdf_platform_io {

struct OutputFile {};

OutputFile *CreateOutput(std::FILE *, CdfArchiveFile *, const char *, const char *, std::uint32_t,
                         CdfExtractMode, CdfExtractResult &result) {
    errno = ENOSYS;
    result = kCdfCreateFailed;
    return nullptr;
}

bool WriteOutput(OutputFile *, const unsigned char *, std::size_t) { return false; }

CopyResult CopyDirect(std::FILE *, std::uint32_t, std::uint32_t, OutputFile *, CopyStep, void *) {
    return kCopyUnsupported;
}

CdfExtractResult CommitOutput(OutputFile *out) {
    delete out;
    return kCdfCreateFailed;
}

void AbandonOutput(OutputFile *out) { delete out; }

} // namespace cdf_platform_io

// What the page takes of cdf_platform.h: names typed into the page (its
// filter box) are UTF-8 text, taken as the bytes of a stored name as they
// are, as on POSIX systems.
#include "cdf_platform.h"

namespace cdf_platform {

std::string StoredNameOfTyped(const std::string &typed) { return typed; }

} // namespace cdf_platform

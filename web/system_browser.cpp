// What the page takes of system/system.h: names typed into the page (its
// filter box) are UTF-8 text, taken as the bytes of a stored name as they
// are, as on POSIX systems.
#include "system/system.h"

namespace cdf_system {

std::string StoredNameOfTyped(const std::string &typed) { return typed; }

} // namespace cdf_system

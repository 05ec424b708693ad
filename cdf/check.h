// The words of `cdf check` for its findings, for the commands that refuse
// to change an archive with some of them.
#ifndef CDF_CHECK_H
#define CDF_CHECK_H

#include <cstdint>
#include <cstdio>

#include "check_analysis.h"

namespace cdfcli {

// Writes each finding of `report` whose kind `wanted` accepts to `out`, as
// `cdf check` prints it, one line each after `prefix`; names are masked
// when `out` is a terminal. Returns how many were written.
std::uint64_t PrintFindings(std::FILE *out, const char *prefix, std::FILE *archive,
                            CheckReport &report, bool (*wanted)(FindingKind));

} // namespace cdfcli

#endif

// The words of `cdf check` for one problem, for the commands that refuse
// to change an archive with that problem.
#ifndef CDF_CHECK_H
#define CDF_CHECK_H

#include <cstdio>

#include "check_analysis.h"

namespace cdfcli {

// Writes `finding` of `report` on `archive` to `out` as `cdf check` prints
// it, one line; names are masked when `out` is a terminal.
void PrintFinding(std::FILE *out, const CheckReport &report, std::FILE *archive,
                  const Finding &finding);

} // namespace cdfcli

#endif

// The words of `cdf check` for its findings, for the commands that refuse
// to change an archive with some of them, and for its portability warnings,
// which the commands that store names give too.
#ifndef CDF_CHECK_H
#define CDF_CHECK_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "check_analysis.h"

namespace cdfcli {

// The analysis is the library's; the commands name its parts as their own.
using namespace cdf_check;

// Writes each finding of `report` whose kind `wanted` accepts to `out`, as
// `cdf check` prints it, one line each after `prefix`; names are masked
// when `out` is a terminal. Returns how many were written.
std::uint64_t PrintFindings(std::FILE *out, const char *prefix, std::FILE *archive,
                            CheckReport &report, bool (*wanted)(FindingKind));

// Writes the portability warnings of `name`, a name that is being stored,
// to standard error as `cdf check` words them: "cdf: SUBJECT: SHOWN:
// warning: ...". They are no errors: nothing is refused for them.
void WarnAboutPortability(const std::string &subject, const char *shown, const char *name);

} // namespace cdfcli

#endif

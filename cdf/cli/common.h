// What the commands of cdf share: exit statuses, messages on standard error,
// names as text, and the end of a run's output.
#ifndef CDF_COMMON_H
#define CDF_COMMON_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "cdf_archive.h"
#include "diagnostics.h"

namespace cdfcli {

inline constexpr int kStatusOk = 0;
inline constexpr int kStatusProblems = 1; // found problems, or part not done
inline constexpr int kStatusUsage = 2;    // usage error, archive not opened

// Messages on standard error, "cdf: SUBJECT: WHAT", from textout/.
using textout::Complain;
using textout::ComplainAboutName;
using textout::ShownOnErrors;

// Reports why the archive `path` could not be opened, as OpenArchiveFile
// (cdf_archive.h) says with `status` and `error`; false for a status that
// is none of its.
bool ComplainAboutOpen(const std::string &path, cdf_status_t status, int error);

// Opens `path` as an archive; on failure reports why and returns null.
std::FILE *OpenArchiveOrComplain(const std::string &path);

// As OpenArchiveOrComplain, but a `path` of "-" stands for standard input
// (copied into a temporary file where it is no regular file), and becomes
// "standard input" for the messages.
std::FILE *OpenArchiveOrStandardInput(std::string &path);

// Why `name` cannot be the name of an entry of an archive that cdf writes,
// or null: it must fit the field with its zero byte, begin with an ASCII
// letter or digit, and be a plain file name, so that every reader finds and
// extracts it.
const char *NameRefusal(const std::string &name);

// The stored bytes of `name` (at most the 13 of a name field) as lower-case
// hexadecimal, two digits a byte; appended to `out`, or written at `out`
// (26 bytes at most), returning where the digits end.
void AppendNameAsHex(std::string &out, const char *name);
char *PutNameAsHex(char *out, const char *name);

// The message "WHAT: REASON" for a call that failed with the system's error
// number `error` (strerror's text).
std::string SystemReason(const char *what, int error);

// Flushes standard output; false, after a message, when what was written
// could not all be delivered. A reader that went away (a closed pipe) is
// not reported.
bool FlushStandardOutput();

} // namespace cdfcli

#endif

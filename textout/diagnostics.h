// Messages on standard error in the form "cdf: SUBJECT: WHAT", standard
// error bound once (text_out.h): where it is a terminal, the subject (a path
// as typed, the archive's, a folder's, an input's) and names are masked.
#ifndef CDF_TEXTOUT_DIAGNOSTICS_H
#define CDF_TEXTOUT_DIAGNOSTICS_H

#include <string>
#include <vector>

namespace textout {

// Writes "cdf: SUBJECT: WHAT" and a line end to standard error.
void Complain(const std::string &subject, const std::string &what);

// Writes "cdf: SUBJECT: NAME: WHAT", NAME an entry's stored name (or an
// input's path) masked as the subject is.
void ComplainAboutName(const std::string &subject, const char *name,
                       const std::string &what);

// A path for the WHAT of a message, masked as a subject is.
std::string ShownOnErrors(const std::string &path);

// While `kept` is not null, each message is also appended to it as its
// text, "SUBJECT: WHAT" or "SUBJECT: NAME: WHAT", unmasked and without the
// program's name, each part as UTF-8 text (CdfNameAsText), for a report in
// JSON. Null stops it.
void KeepMessages(std::vector<std::string> *kept);

} // namespace textout

#endif

// Messages on standard error in the form "cdf: SUBJECT: WHAT", standard
// error bound once (text_out.h): where it is a terminal, the subject (a path
// as typed, the archive's, a folder's, an input's) and names are masked.
#ifndef CDF_TEXTOUT_DIAGNOSTICS_H
#define CDF_TEXTOUT_DIAGNOSTICS_H

#include <string>

namespace textout {

// Writes "cdf: SUBJECT: WHAT" and a line end to standard error.
void Complain(const std::string &subject, const std::string &what);

// Writes "cdf: SUBJECT: NAME: WHAT", NAME an entry's stored name (or an
// input's path) masked as the subject is.
void ComplainAboutName(const std::string &subject, const char *name,
                       const std::string &what);

// A path for the WHAT of a message, masked as a subject is.
std::string ShownOnErrors(const std::string &path);

} // namespace textout

#endif

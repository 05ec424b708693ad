// JSON text as cdf writes it: strings escaped by one rule, numbers in
// decimal, appended to a buffer that the caller writes out. Listing and
// check build their output from these, a line at a time.
#ifndef CDF_JSON_TEXT_H
#define CDF_JSON_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace cdfcli {

// Appends `text`, which is valid UTF-8, as a quoted JSON string. The quote,
// the backslash and the controls below U+0020 are escaped as JSON requires
// (\b, \t, \n, \f, \r, or \u00XX); so are the other characters that the
// format's rules call controls (CdfIsControl: DEL and C1) or layout
// controls (CdfIsLayoutControl: the bidirectional marks, embeddings,
// overrides and isolates, the line and paragraph separators), as \uXXXX, so
// that the text is the same value for any parser and harmless on any
// terminal. Every other character is written as its own UTF-8 bytes.
void AppendJsonString(std::string &out, std::string_view text);

// The same, written at `out`, which has room for 6 * text.size() + 2 bytes;
// returns where the string ends.
char *PutJsonString(char *out, std::string_view text);

// Appends `value` in decimal.
void AppendJsonNumber(std::string &out, std::uint64_t value);

} // namespace cdfcli

#endif

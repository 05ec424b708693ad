// Entry names on Windows. A stored name is bytes of an older code page,
// read as Windows-1252: an entry named with byte 0xE9 is the file "é".
// Windows programs show names, and take them typed, as text of the
// process's ANSI code page (UTF-8 under the programs' manifest). Names of
// plain ASCII are the same in every form.
#ifndef CDF_WINDOWS_NAMES_H
#define CDF_WINDOWS_NAMES_H

#include <cstddef>

#include "cdf_archive.h"

// Room for a stored name as text: up to three bytes of UTF-8 for each of
// its 13 bytes, and the terminating zero.
inline constexpr std::size_t kCdfNameTextSize = 3 * kCdfNameSize + 1;

// The stored name in UTF-16, for the file system's wide functions. False
// when it does not fit `count` characters, terminating zero included.
bool StoredNameToWide(const char *stored, wchar_t *wide, int count);

// The stored name as ANSI text, as a list or a console shows it, into
// `text` of kCdfNameTextSize bytes. A name that the ANSI code page cannot
// show whole is left as it is stored.
void StoredNameToText(const char *stored, char *text);

// Turns a name typed as ANSI text into the stored bytes it stands for, in
// place (they are never longer). Text with a character that Windows-1252
// lacks is left as typed: it can only match a name of those very bytes.
void TextToStoredName(char *text);

#endif

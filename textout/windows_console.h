// Text on a Windows console, for text_out.cpp. Text reaches a console
// through WriteConsoleW, as characters: the bytes the C library would write
// are read by the console in its own code page (an OEM one, not the ANSI
// code page), and some C libraries convert them once more on the way.
#ifndef CDF_TEXTOUT_WINDOWS_CONSOLE_H
#define CDF_TEXTOUT_WINDOWS_CONSOLE_H

#include <cstdio>

namespace textout {

// True when `stream` is a console (not a file, a pipe or the NUL device).
bool IsConsole(std::FILE *stream);

// Writes a stored name, read as Windows-1252, or text of the ANSI code page
// to the console behind `out`, after what the stream holds; each control
// character shows as '?'. False when it cannot: the caller then writes the
// bytes.
bool WriteStoredNameToConsole(std::FILE *out, const char *name);
bool WriteTextToConsole(std::FILE *out, const char *text);

} // namespace textout

#endif

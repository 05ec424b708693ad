// Console helpers shared by varno and cdf: printing stored names safely on a
// terminal, and standard descriptors that are never left closed.
#ifndef CDF_CONSOLE_TERMINAL_H
#define CDF_CONSOLE_TERMINAL_H

#include <cstdio>

// True when `stream` is connected to a terminal.
bool IsTerminal(std::FILE *stream);

// Writes `name`; on a terminal every control byte (0x00-0x1F, 0x7F-0x9F) as '?'.
void PrintName(std::FILE *out, const char *name, bool terminal);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later takes one of their numbers and
// receives text meant for standard output or error.
void ReopenClosedStandardStreams();

#endif

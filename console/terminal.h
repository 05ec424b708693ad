// Console output shared by the command-line programs: names printed so that a
// hostile one cannot drive a terminal, and standard descriptors that are
// never left closed for a file to take.
#ifndef CDF_TERMINAL_H
#define CDF_TERMINAL_H

#include <cstdio>

// True when `stream` is a terminal (on Windows, a console).
bool IsTerminal(std::FILE *stream);

// Writes `name` to `out`. On a terminal every control byte (0x00-0x1F and
// 0x7F-0x9F) is written as '?', so a name cannot clear the screen, set the
// title or move the cursor; into a pipe or a file the bytes go as they are.
void PrintName(std::FILE *out, const char *name, bool terminal);

// Opens descriptors 0, 1 and 2 on the null device where the process started
// with them closed, so that no file opened later takes their place and
// receives text meant for standard output. They are opened for reading only:
// writing to a standard stream that was closed still fails.
void ReopenClosedStandardStreams();

#endif

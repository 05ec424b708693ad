// VARNO.EXE on Windows: entry names typed on the command line, and names
// and paths shown on a console. Stored names are Windows-1252 bytes; the
// program's own text (its arguments) is in the ANSI code page, UTF-8 under
// the program's manifest.
#ifndef VARNO_WINDOWS_CONSOLE_H
#define VARNO_WINDOWS_CONSOLE_H

#include <cstdio>

// Called first by main. Turns each entry name argument (argv[2] on) into the
// stored bytes it stands for, so "café" finds the entry stored as caf\xE9.
// True when standard output is a console.
bool StartWindowsConsole(int argc, char **argv);

// Writes a stored entry name to `out`. On a console (`console` true) it
// shows as its Windows-1252 reading, every control character as '?'; into
// a file or a pipe it goes as the stored bytes.
void PrintStoredName(std::FILE *out, const char *name, bool console);

// Writes text of the ANSI code page (a path as typed) to `out`; on a
// console every control character shows as '?'.
void PrintText(std::FILE *out, const char *text, bool console);

#endif

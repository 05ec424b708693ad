// VARNO.EXE on Windows: entry names typed on the command line, and names
// shown on a console. Stored names are Windows-1252 bytes; the program's
// text (its arguments, and what a console shows) is in the ANSI code page,
// UTF-8 under the program's manifest.
#ifndef VARNO_WINDOWS_CONSOLE_H
#define VARNO_WINDOWS_CONSOLE_H

#include <cstdio>

// Called first by main. Turns each entry name argument (argv[2] on) into the
// stored bytes it stands for, so "café" finds the entry stored as caf\xE9.
// When standard output is a console, the console shows the program's text
// in the ANSI code page for the rest of the run.
void StartWindowsConsole(int argc, char **argv);

// Writes a stored entry name to `out`. On a console it shows as its
// Windows-1252 reading, with every control character as '?'; into a file
// or a pipe it goes as the stored bytes.
void PrintStoredName(std::FILE *out, const char *name);

#endif

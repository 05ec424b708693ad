// What the program start and the Extract dialog of varnow share.
#ifndef VARNOW_H
#define VARNOW_H

#include <windows.h>

#include <string>
#include <vector>

// Size of the archive path buffer, terminating zero included: the longest
// path the platform can open, so that any file the chooser shows can be
// chosen. On Windows that is the long-path-aware limit of 32,767 characters
// (the program declares itself long-path aware in its manifest); on Linux
// PATH_MAX, which counts the zero.
#ifdef _WIN32
#define ARCHIVE_PATH_SIZE 32768
#else
#include <climits>
#define ARCHIVE_PATH_SIZE PATH_MAX
#endif

// The message for an archive that cannot be opened for reading.
inline constexpr char kArchiveInputFailure[] = "Couldn't open file\nfor input!!!\n";

// Full path of the archive chosen last; the Extract dialog opens it.
extern char g_archivePath[ARCHIVE_PATH_SIZE];

// Asks for an archive with the file-open dialog. Returns 0 with the path in
// `path` when a file was chosen, 1 when the dialog was cancelled or failed.
int ChooseArchive(char *path, const char *filter, DWORD size);

// The arguments of a command line as a Windows program's start-up splits
// them: separated by spaces and tabs outside double quotes; 2n backslashes
// before a quote stand for n and the quote opens or closes a quoted part,
// 2n + 1 for n and a quote; "" inside quotes for one quote; other
// backslashes for themselves.
std::vector<std::string> SplitCommandLine(const char *commandLine);

// Takes the archive that `commandLine` names, its one argument, into `path`
// (ARCHIVE_PATH_SIZE bytes) as a full path and makes its folder the working
// directory, as the chooser leaves it. False, with `path` empty, for a
// command line of no or several arguments, or of a file that cannot be
// opened as an archive or whose folder cannot be entered.
bool TakeArchiveArgument(const char *commandLine, char *path);

// Dialog procedure of the Extract dialog, exported under this name.
extern "C" INT_PTR CALLBACK EXTRACTDLGPROC(HWND dialog, UINT message,
                                          WPARAM wParam, LPARAM lParam);

#endif

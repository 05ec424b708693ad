// What the program start and the Extract dialog of varnow share.
#ifndef VARNOW_H
#define VARNOW_H

#include <windows.h>

// Size of the archive path buffer, terminating zero included: on Windows the
// longest path the system accepts once long paths are enabled.
#if defined(_WIN32)
#define ARCHIVE_PATH_SIZE 32768
#else
#define ARCHIVE_PATH_SIZE 256
#endif

// Full path of the archive chosen last; the Extract dialog opens it.
extern char g_archivePath[ARCHIVE_PATH_SIZE];

// Asks for an archive with the file-open dialog. Returns 0 with the path in
// `path` when a file was chosen, 1 when the dialog was cancelled or failed.
int ChooseArchive(char *path, const char *filter, DWORD size);

// Dialog procedure of the Extract dialog, exported under this name.
extern "C" INT_PTR CALLBACK EXTRACTDLGPROC(HWND dialog, UINT message,
                                          WPARAM wParam, LPARAM lParam);

#endif

// Where the program's windows stand and the icon they show, where the
// platform leaves that to the program: on Windows, message boxes stand
// centred on the screen and the file-open dialog shows the system's icon;
// here both follow the program. (The platform of the Linux build does so
// by itself.)
#ifndef VARNOW_WINDOW_LOOK_H
#define VARNOW_WINDOW_LOOK_H

#include <windows.h>
#include <commdlg.h>

// MessageBox, the box centred over `owner` (over the screen without one)
// and kept within the owner's screen.
int MessageBoxOver(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// GetOpenFileName, the dialog showing the program's icon (resource 1) in
// its title bar and task bar.
BOOL GetOpenFileNameWithIcon(LPOPENFILENAME request);

// Gives `window` the program's icon, large and small.
void ShowProgramIcon(HWND window);

#endif

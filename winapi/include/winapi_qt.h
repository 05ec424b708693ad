// The Qt side of the window handles, for the platform itself, its tests
// and its benchmarks. Programs written against windows.h never need it.
#ifndef CDF_WINAPI_QT_H
#define CDF_WINAPI_QT_H

#include <windows.h>

#include <string>

class QWidget;

namespace winapi {

// The handle of a widget; only handles of dialogs and their controls mean
// anything to the platform's functions.
HWND HandleOf(QWidget *widget);

// The widget of a live dialog or of one of its controls, else null.
QWidget *WidgetOf(HWND handle);

// The command line that WinMain gets for the arguments argv[1..argc) of
// main: each argument in double quotes, a quote inside it and the
// backslashes before a quote escaped, so that splitting it as a Windows
// program does gives back the arguments byte for byte.
std::string CommandLineOf(int argc, char **argv);

} // namespace winapi

#endif

// The Qt side of the window handles, for the platform itself, its tests
// and its benchmarks. Programs written against windows.h never need it.
#ifndef CDF_PLATFORM_QT_H
#define CDF_PLATFORM_QT_H

#include <windows.h>

class QWidget;

namespace platform {

// The handle of a widget; only handles of dialogs and their controls mean
// anything to the platform's functions.
HWND HandleOf(QWidget *widget);

// The widget of a live dialog or of one of its controls, else null.
QWidget *WidgetOf(HWND handle);

} // namespace platform

#endif

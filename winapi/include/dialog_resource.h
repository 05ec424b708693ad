// Dialog templates as the resource generator (winapi/rcgen) writes them
// from a program's resource script. Coordinates are in dialog units.
#ifndef CDF_WINAPI_DIALOG_RESOURCE_H
#define CDF_WINAPI_DIALOG_RESOURCE_H

#include <cstddef>

#include <windows.h>

// One control of a dialog template.
struct ControlResource {
    const char *className; // "BUTTON" or "LISTBOX"
    const char *text;
    int id;
    int x, y, cx, cy;
    DWORD style;
};

// One dialog template: the window, its font and its controls in order.
struct DialogResource {
    int id;
    const char *caption;
    const char *fontName;
    int pointSize;
    int x, y, cx, cy;
    DWORD style;
    const ControlResource *controls;
    std::size_t controlCount;
};

// The program's dialog templates, defined by the generated source of its
// resource script and looked up by DialogBox.
extern const DialogResource g_dialogResources[];
extern const std::size_t g_dialogResourceCount;

#endif

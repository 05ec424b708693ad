// The windows of the program under test as the Windows test programs read
// them: their class, their text, the file-open dialog's name box.
#ifndef CDF_WIN_UI_H
#define CDF_WIN_UI_H

#include <windows.h>

#include <string>

namespace wincheck {

constexpr int kFileName = 0x47C; // the file-open dialog's name box, as the platform numbers it

inline std::string ClassOf(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

// The text of a window of this process.
inline std::string TextOf(HWND window) {
    char text[512] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// The edit field of the file-open dialog's name box, which may sit inside
// combo boxes.
inline HWND FileNameEdit(HWND chooser) {
    HWND box = GetDlgItem(chooser, kFileName);
    while (box != nullptr && ClassOf(box) != "Edit") {
        HWND inner = GetWindow(box, GW_CHILD);
        while (inner != nullptr && GetDlgCtrlID(inner) != kFileName) {
            inner = GetWindow(inner, GW_HWNDNEXT);
        }
        box = inner;
    }
    return box;
}

} // namespace wincheck

#endif

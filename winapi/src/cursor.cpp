// Cursors: the program's SetCursor becomes Qt's override cursor, which
// shows over every window of the program until it is set back.
#include <windows.h>

#include <QCursor>
#include <QGuiApplication>

#include "gui_thread.h"

namespace {

struct SystemCursor {
    ULONG_PTR number;
    Qt::CursorShape shape;
};

const SystemCursor kSystemCursors[] = {
    {32512, Qt::ArrowCursor},   // IDC_ARROW
    {32513, Qt::IBeamCursor},   // IDC_IBEAM
    {32514, Qt::WaitCursor},    // IDC_WAIT
    {32515, Qt::CrossCursor},   // IDC_CROSS
};

// A cursor handle is its entry in the table.
HCURSOR HandleOf(const SystemCursor &cursor) {
    return reinterpret_cast<HCURSOR>(const_cast<SystemCursor *>(&cursor));
}

const SystemCursor *CursorOf(HCURSOR handle) {
    for (const SystemCursor &cursor : kSystemCursors) {
        if (HandleOf(cursor) == handle) {
            return &cursor;
        }
    }
    return nullptr;
}

// What SetCursor last showed: the arrow to begin with.
HCURSOR g_current = HandleOf(kSystemCursors[0]);

// SetCursor, on the GUI thread.
HCURSOR Show(HCURSOR cursor) {
    HCURSOR previous = g_current;
    const SystemCursor *shown = CursorOf(cursor);
    bool overridden = CursorOf(previous) != &kSystemCursors[0];
    // The arrow is the windows' own cursor: no override. Any other is one.
    if (shown == &kSystemCursors[0]) {
        if (overridden) {
            QGuiApplication::restoreOverrideCursor();
        }
    } else {
        Qt::CursorShape shape = shown != nullptr ? shown->shape : Qt::BlankCursor;
        if (overridden) {
            QGuiApplication::changeOverrideCursor(shape);
        } else {
            QGuiApplication::setOverrideCursor(shape);
        }
    }
    g_current = cursor;
    return previous;
}

} // namespace

HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name) {
    if (instance != nullptr || !IS_INTRESOURCE(name)) {
        return nullptr; // the program has no cursor resources
    }
    for (const SystemCursor &cursor : kSystemCursors) {
        if (cursor.number == reinterpret_cast<ULONG_PTR>(name)) {
            return HandleOf(cursor);
        }
    }
    return nullptr;
}

HCURSOR SetCursor(HCURSOR cursor) {
    HCURSOR previous = nullptr;
    winapi::OnGuiThread([&] { previous = Show(cursor); });
    return previous;
}

HCURSOR GetCursor() {
    HCURSOR current = nullptr;
    winapi::OnGuiThread([&] { current = g_current; });
    return current;
}

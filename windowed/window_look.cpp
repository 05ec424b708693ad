#include "window_look.h"

#if defined(_WIN32)
#include <algorithm>
#endif

#if defined(_WIN32)

namespace {

// What the hook of the call in progress does with the first window that
// this thread activates: the box or the dialog that the call shows. One
// call at a time, on the program's one thread.
HWND g_owner;
bool g_centre;
bool g_done;

void CentreOver(HWND window, HWND owner) {
    RECT box;
    if (!GetWindowRect(window, &box)) {
        return;
    }
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    HMONITOR on = MonitorFromWindow(owner != nullptr ? owner : window, MONITOR_DEFAULTTOPRIMARY);
    if (!GetMonitorInfo(on, &monitor)) {
        return;
    }
    RECT area = monitor.rcWork;
    RECT over = area;
    if (owner != nullptr && !GetWindowRect(owner, &over)) {
        over = area;
    }
    LONG width = box.right - box.left;
    LONG height = box.bottom - box.top;
    LONG x = over.left + (over.right - over.left - width) / 2;
    LONG y = over.top + (over.bottom - over.top - height) / 2;
    x = std::max(area.left, std::min(x, area.right - width));
    y = std::max(area.top, std::min(y, area.bottom - height));
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CALLBACK OnFirstActivation(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && !g_done) {
        g_done = true;
        auto window = reinterpret_cast<HWND>(wParam);
        if (g_centre) {
            CentreOver(window, g_owner);
        } else {
            ShowProgramIcon(window);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Runs `call` with the hook in place; without a hook, as it is.
template <typename Call> auto WithHook(HWND owner, bool centre, Call call) {
    g_owner = owner;
    g_centre = centre;
    g_done = false;
    HHOOK hook = SetWindowsHookExA(WH_CBT, OnFirstActivation, nullptr, GetCurrentThreadId());
    auto result = call();
    if (hook != nullptr) {
        UnhookWindowsHookEx(hook);
    }
    return result;
}

} // namespace

int MessageBoxOver(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    return WithHook(owner, true, [&] { return MessageBoxA(owner, text, caption, type); });
}

BOOL GetOpenFileNameWithIcon(LPOPENFILENAME request) {
    return WithHook(nullptr, false, [&] { return GetOpenFileNameA(request); });
}

void ShowProgramIcon(HWND window) {
    HINSTANCE program = GetModuleHandle(nullptr);
    for (int kind : {ICON_BIG, ICON_SMALL}) {
        int side = GetSystemMetrics(kind == ICON_BIG ? SM_CXICON : SM_CXSMICON);
        HANDLE icon = LoadImage(program, MAKEINTRESOURCE(1), IMAGE_ICON, side, side,
                                LR_DEFAULTCOLOR | LR_SHARED);
        if (icon != nullptr) {
            SendMessage(window, WM_SETICON, static_cast<WPARAM>(kind),
                        reinterpret_cast<LPARAM>(icon));
        }
    }
}

#else

int MessageBoxOver(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    return MessageBox(owner, text, caption, type);
}

BOOL GetOpenFileNameWithIcon(LPOPENFILENAME request) { return GetOpenFileName(request); }

void ShowProgramIcon(HWND) {}

#endif

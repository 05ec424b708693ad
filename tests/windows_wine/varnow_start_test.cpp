// The program start of VARNOW.EXE (WinMain, the chooser and the Extract
// dialog, from their own sources) run in this process under Wine, for what
// only the program's thread can arrange or see: the archive's folder
// removed the moment the file-open dialog has closed, before WinMain enters
// it; the icon the dialog shows (Wine answers WM_GETICON to the program's
// own process only). A second thread plays the user. It runs with the programs' manifest: its
// narrow names are UTF-8.
#include <windows.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>

#include "cdf_builder.h"
#include "resource.h"
#include "varnow.h"
#include "win_check.h"
#include "win_files.h"
#include "win_ui.h"

using wincheck::Check;
using wincheck::CheckEq;
using wincheck::ClassOf;
using wincheck::FileNameEdit;
using wincheck::TextOf;
using Files = std::map<std::string, std::string>;

namespace {

constexpr DWORD kPatience = 15000; // ms to wait for a window

DWORD g_programThread;
HWND g_chooser;
std::string g_start;
std::string g_folder;
std::string g_archive;

// A visible top-level window of the program's thread titled `title`.
HWND WaitForWindow(const char *title) {
    struct Search {
        const char *title;
        HWND found;
    };
    for (DWORD waited = 0; waited < kPatience; waited += 20) {
        Search search = {title, nullptr};
        EnumThreadWindows(
            g_programThread,
            [](HWND window, LPARAM data) {
                auto *s = reinterpret_cast<Search *>(data);
                if (IsWindowVisible(window) && TextOf(window) == s->title) {
                    s->found = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) {
            return search.found;
        }
        Sleep(20);
    }
    return nullptr;
}

// The text of a message box: its static control that shows no icon.
std::string BoxText(HWND box) {
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (ClassOf(child) == "Static" &&
            (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
            return TextOf(child);
        }
    }
    return "";
}

// The title bar and the task bar of `window` show the program's icon
// (resource 1, which this test carries as the program does), in both sizes.
void CheckIcons(HWND window, const std::string &whose) {
    for (WPARAM kind : {WPARAM{ICON_BIG}, WPARAM{ICON_SMALL}}) {
        auto icon = reinterpret_cast<HICON>(SendMessageA(window, WM_GETICON, kind, 0));
        ICONINFO info = {};
        BITMAP image = {};
        if (Check(icon != nullptr && GetIconInfo(icon, &info) != 0 &&
                      GetObjectA(info.hbmColor, sizeof image, &image) != 0,
                  (whose + (kind == ICON_BIG ? " large icon" : " small icon")).c_str())) {
            int side = GetSystemMetrics(kind == ICON_BIG ? SM_CXICON : SM_CXSMICON);
            CheckEq(image.bmWidth, static_cast<LONG>(side), (whose + " icon's width").c_str());
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
        }
    }
}

POINT Centre(const RECT &r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// Two points at most 2 pixels apart each way.
void CheckNear(POINT a, POINT b, const std::string &what) {
    bool within = a.x - b.x <= 2 && b.x - a.x <= 2 && a.y - b.y <= 2 && b.y - a.y <= 2;
    Check(within, (what + ": " + std::to_string(a.x) + "," + std::to_string(a.y) + " and " +
                 std::to_string(b.x) + "," + std::to_string(b.y))
                    .c_str());
}

// Once the chooser is gone, and before GetOpenFileName has returned, the
// folder goes, with the archive in it.
LRESULT CALLBACK WatchWindows(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_DESTROYWND && reinterpret_cast<HWND>(wParam) == g_chooser &&
        g_chooser != nullptr) {
        g_chooser = nullptr;
        SetCurrentDirectoryA(g_start.c_str());
        Check(DeleteFileA(g_archive.c_str()) != 0, "the archive is removed");
        Check(RemoveDirectoryA(g_folder.c_str()) != 0, "its folder is removed");
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

DWORD WINAPI PlayTheUser(void *) {
    HWND chooser = WaitForWindow("OPEN CDF File");
    if (!Check(chooser != nullptr, "the chooser shows")) {
        return 1;
    }
    g_chooser = chooser;
    // The chooser shows the program's icon, not the system's.
    CheckIcons(chooser, "the chooser's");
    SendMessageA(FileNameEdit(chooser), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(g_archive.c_str()));
    PostMessageA(GetDlgItem(chooser, IDOK), BM_CLICK, 0, 0);
    HWND box = WaitForWindow("Error");
    RECT boxPlace = {};
    if (Check(box != nullptr, "a message box shows")) {
        CheckEq(BoxText(box), "Couldn't open file\nfor input!!!\n", "its text");
        GetWindowRect(box, &boxPlace);
        PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    }
    HWND dialog = WaitForWindow("EXTRACT");
    if (!Check(dialog != nullptr, "the Extract dialog shows")) {
        return 1;
    }
    // The dialog stands centred in the work area, and the box shown before
    // it stood centred over it.
    RECT place = {};
    RECT area = {};
    GetWindowRect(dialog, &place);
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    CheckNear(Centre(place), Centre(area), "the dialog's centre and the work area's");
    CheckNear(Centre(boxPlace), Centre(place), "the box's centre and the dialog's");
    CheckEq(SendDlgItemMessageA(dialog, IDC_ENTRY_LIST, LB_GETCOUNT, 0, 0), LRESULT{0},
            "list items");
    CheckIcons(dialog, "the dialog's");
    SendMessageA(GetDlgItem(dialog, IDC_EXTRACT_ALL), BM_CLICK, 0, 0);
    PostMessageA(GetDlgItem(dialog, IDC_EXIT), BM_CLICK, 0, 0);
    return 0;
}

} // namespace

int main() {
    wincheck::g_context = "folder removed after the choice";
    wincheck::ScratchDir dir;
    g_start = dir / "start";
    g_folder = dir / "\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2"; // Архив
    g_archive = g_folder + "\\A.CDF";
    CreateDirectoryA(g_start.c_str(), nullptr);
    CreateDirectoryA(g_folder.c_str(), nullptr);
    Check(cdftest::WriteBytes(g_archive, cdftest::PackFiles({{"HELLO.TXT", "hello"}})),
          "archive written");
    SetCurrentDirectoryA(g_start.c_str());

    g_programThread = GetCurrentThreadId();
    HHOOK hook = SetWindowsHookExA(WH_CBT, WatchWindows, nullptr, g_programThread);
    Check(hook != nullptr, "window hook");
    HANDLE user = CreateThread(nullptr, 0, PlayTheUser, nullptr, 0, nullptr);
    char commandLine[] = "";
    CheckEq(WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWDEFAULT), 0,
            "WinMain's result");
    WaitForSingleObject(user, kPatience);
    CloseHandle(user);
    UnhookWindowsHookEx(hook);

    char current[MAX_PATH] = {};
    GetCurrentDirectoryA(sizeof current, current);
    CheckEq(std::string(current), g_start, "the working directory");
    CheckEq(wincheck::FilesIn(g_start), Files{}, "files in the starting folder");
    CheckEq(wincheck::FilesIn(dir.path()), Files{{"start", wincheck::kNotRegular}},
            "files beside it");
    SetCurrentDirectoryA(dir.path().c_str());
    wincheck::g_context.clear();
    return wincheck::Finish("varnow_start_test");
}

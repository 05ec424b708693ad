// Entry names between VARNO.EXE's command line, its console and the stored
// bytes.
#include "windows_console.h"

#include <windows.h>

#include <cstdlib>
#include <io.h>

#include "windows_names.h"

namespace {

UINT g_consoleCodePage = 0; // the console's own, restored at the end; 0: unchanged

void RestoreConsoleCodePage() {
    if (g_consoleCodePage != 0) {
        SetConsoleOutputCP(g_consoleCodePage);
        g_consoleCodePage = 0;
    }
}

BOOL WINAPI RestoreOnBreak(DWORD) {
    RestoreConsoleCodePage();
    return FALSE; // the default handler then ends the program
}

bool IsConsole(std::FILE *stream) {
    DWORD mode = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool IsControl(wchar_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

} // namespace

void StartWindowsConsole(int argc, char **argv) {
    for (int arg = 2; arg < argc; ++arg) {
        TextToStoredName(argv[arg]);
    }
    UINT ansi = GetACP();
    UINT shown = GetConsoleOutputCP();
    if (IsConsole(stdout) && shown != ansi && SetConsoleOutputCP(ansi) != 0) {
        g_consoleCodePage = shown;
        std::atexit(RestoreConsoleCodePage);
        SetConsoleCtrlHandler(RestoreOnBreak, TRUE);
    }
}

void PrintStoredName(std::FILE *out, const char *name) {
    wchar_t wide[kCdfNameTextSize];
    if (!IsConsole(out) || !StoredNameToWide(name, wide, static_cast<int>(kCdfNameTextSize))) {
        std::fputs(name, out);
        return;
    }
    // A hostile name cannot move the cursor or retitle the window.
    for (wchar_t *c = wide; *c != L'\0'; ++c) {
        if (IsControl(*c)) {
            *c = L'?';
        }
    }
    char text[kCdfNameTextSize];
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, nullptr, nullptr) == 0) {
        std::fputs(name, out);
        return;
    }
    std::fputs(text, out);
}

// Entry names between VARNO.EXE's command line, its console and the stored
// bytes.
//
// Text reaches a console through WriteConsoleW, as characters: the bytes
// the C library would write are read by the console in its own code page
// (an OEM one, not the ANSI code page), and some C libraries convert them
// once more on the way.
#include "windows_console.h"

#include <windows.h>

#include <io.h>
#include <string>

#include "windows_names.h"

namespace {

bool IsConsole(std::FILE *stream) {
    DWORD mode = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Writes `text` of `code_page` to the console behind `out`, after what the
// stream holds; a control character shows as '?', so that a hostile name
// cannot move the cursor or retitle the window. False when it cannot.
bool WriteToConsole(std::FILE *out, const char *text, UINT code_page) {
    int count = MultiByteToWideChar(code_page, 0, text, -1, nullptr, 0);
    if (count <= 0) {
        return false;
    }
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(code_page, 0, text, -1, wide.data(), count);
    wide.pop_back(); // the terminating zero
    for (wchar_t &c : wide) {
        if (CdfIsControl(static_cast<std::uint32_t>(c))) {
            c = static_cast<wchar_t>(kCdfMaskByte);
        }
    }
    std::fflush(out);
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
    DWORD written = 0;
    return WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written,
                         nullptr) != 0 &&
           written == wide.size();
}

} // namespace

bool StartWindowsConsole(int argc, char **argv) {
    for (int arg = 2; arg < argc; ++arg) {
        TextToStoredName(argv[arg]);
    }
    return IsConsole(stdout);
}

void PrintStoredName(std::FILE *out, const char *name, bool console) {
    if (!console || !WriteToConsole(out, name, 1252)) {
        std::fputs(name, out);
    }
}

void PrintText(std::FILE *out, const char *text, bool console) {
    if (!console || !WriteToConsole(out, text, CP_ACP)) {
        std::fputs(text, out);
    }
}

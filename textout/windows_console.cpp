/*
 * Writes text to a Windows console as UTF-16: both writers convert their bytes, then share
 * WriteWide, which masks and writes. On false, Write in text_out.cpp falls back to fputs.
 */
#include "windows_console.h"

#include <windows.h>

#include <io.h>
#include <string>

#include "cdf_format.h"
#include "windows_names.h"

namespace textout {

namespace {

HANDLE HandleOf(std::FILE *stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// Writes `wide` (terminating zero dropped) with every control character
// masked, so that a hostile name cannot move the cursor or retitle the
// window.
bool WriteWide(std::FILE *out, std::wstring wide) {
    for (wchar_t &c : wide) {
        if (CdfIsControl(static_cast<std::uint32_t>(c))) {
            c = static_cast<wchar_t>(kCdfMaskByte);
        }
    }
    // WriteConsoleW bypasses the stream's buffer, so without this flush text buffered earlier,
    // such as a message's prefix, could appear after the name.
    std::fflush(out);
    DWORD written = 0;
    return WriteConsoleW(HandleOf(out), wide.data(), static_cast<DWORD>(wide.size()),
                         &written, nullptr) != 0 &&
           written == wide.size();
}

} // namespace

bool IsConsole(std::FILE *stream) {
    DWORD mode = 0;
    HANDLE handle = HandleOf(stream);
    // GetConsoleMode fails on a pipe or file, which tells them from a console.
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool WriteStoredNameToConsole(std::FILE *out, const char *name) {
    wchar_t wide[kCdfNameTextSize];
    if (!StoredNameToWide(name, wide, static_cast<int>(kCdfNameTextSize))) {
        return false;
    }
    return WriteWide(out, std::wstring(wide));
}

bool WriteTextToConsole(std::FILE *out, const char *text) {
    // Length -1 counts the terminating zero too: an empty text gives 1, so 0 can only mean
    // failure.
    int count = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (count <= 0) {
        return false;
    }
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), count);
    wide.pop_back(); // the terminating zero
    return WriteWide(out, std::move(wide));
}

} // namespace textout

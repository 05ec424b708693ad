// Entry names between their stored bytes (Windows-1252, by the format's own
// table) and the text of the ANSI code page, by way of UTF-16.
#include "windows_names.h"

#include <windows.h>

#include <cstring>

namespace {

bool IsAscii(const char *text) {
    for (; *text != '\0'; ++text) {
        if (static_cast<unsigned char>(*text) >= 0x80) {
            return false;
        }
    }
    return true;
}

// The stored byte that stands for `c`, or false when no byte of
// Windows-1252 does.
bool StoredByteOf(wchar_t c, char &byte) {
    for (unsigned value = 0; value <= 0xFF; ++value) {
        if (CdfWindows1252Char(static_cast<unsigned char>(value)) == c) {
            byte = static_cast<char>(value);
            return true;
        }
    }
    return false;
}

} // namespace

bool StoredNameToWide(const char *stored, wchar_t *wide, int count) {
    std::size_t length = std::strlen(stored);
    if (length >= static_cast<std::size_t>(count)) {
        return false;
    }
    for (std::size_t i = 0; i <= length; ++i) {
        wide[i] = static_cast<wchar_t>(
            CdfWindows1252Char(static_cast<unsigned char>(stored[i])));
    }
    return true;
}

void StoredNameToText(const char *stored, char *text) {
    std::size_t length = std::strlen(stored);
    if (length >= kCdfNameTextSize) {
        return; // never so for a name of the directory
    }
    std::memcpy(text, stored, length + 1);
    if (IsAscii(stored)) {
        return;
    }
    wchar_t wide[kCdfNameTextSize];
    char converted[kCdfNameTextSize];
    BOOL lossy = FALSE;
    UINT ansi = GetACP();
    if (!StoredNameToWide(stored, wide, static_cast<int>(kCdfNameTextSize)) ||
        WideCharToMultiByte(ansi, ansi == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, -1,
                            converted, sizeof converted, nullptr,
                            ansi == CP_UTF8 ? nullptr : &lossy) == 0 ||
        lossy) {
        return;
    }
    std::memcpy(text, converted, std::strlen(converted) + 1);
}

void TextToStoredName(char *text) {
    std::size_t length = std::strlen(text);
    // Longer text holds more characters than a stored name has bytes: it
    // matches nothing either way.
    if (IsAscii(text) || length >= kCdfNameTextSize) {
        return;
    }
    // Each character came from at least one byte of the text and becomes one
    // stored byte, so the stored form fits where the text stood.
    wchar_t wide[kCdfNameTextSize];
    int count = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, wide,
                                    static_cast<int>(kCdfNameTextSize));
    if (count <= 0) {
        return;
    }
    char stored[kCdfNameTextSize];
    for (int i = 0; i < count; ++i) {
        if (!StoredByteOf(wide[i], stored[i])) {
            return;
        }
    }
    std::memcpy(text, stored, static_cast<std::size_t>(count));
}

// Entry names between their stored bytes (Windows-1252) and the text of
// the ANSI code page, by way of UTF-16.
#include "windows_names.h"

#include <windows.h>

#include <cstring>

namespace {

constexpr UINT kStoredCodePage = 1252;

bool IsAscii(const char *text) {
    for (; *text != '\0'; ++text) {
        if (static_cast<unsigned char>(*text) >= 0x80) {
            return false;
        }
    }
    return true;
}

} // namespace

bool StoredNameToWide(const char *stored, wchar_t *wide, int count) {
    return MultiByteToWideChar(kStoredCodePage, 0, stored, -1, wide, count) > 0;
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
    char stored[kCdfNameTextSize];
    BOOL lossy = FALSE;
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, wide,
                            static_cast<int>(kCdfNameTextSize)) > 0 &&
        WideCharToMultiByte(kStoredCodePage, WC_NO_BEST_FIT_CHARS, wide, -1, stored,
                            sizeof stored, nullptr, &lossy) > 0 &&
        !lossy) {
        std::memcpy(text, stored, std::strlen(stored) + 1);
    }
}

// Programs started as processes of their own by the Windows test programs:
// UTF-8 names turned wide for the wide API, command lines, waiting for an
// exit, the text left on a console, and the console cases run in a helper
// (the test program started again on a console of its own).
#ifndef CDF_WIN_RUN_H
#define CDF_WIN_RUN_H

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "win_check.h"

namespace wincheck {

// `text` (UTF-8) as UTF-16, for the wide API, which takes paths of any length.
inline std::wstring Wide(const std::string &text) {
    std::wstring wide(text.size() + 1, L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(),
                                static_cast<int>(wide.size()));
    wide.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    return wide;
}

inline bool MakeFolder(const std::string &path) {
    return CreateDirectoryW(Wide(path).c_str(), nullptr) != 0;
}

// `exe` and `args`, each in quotes.
inline std::wstring CommandLine(const std::string &exe, const std::vector<std::string> &args) {
    std::wstring line = L"\"" + Wide(exe) + L"\"";
    for (const std::string &arg : args) {
        line += L" \"" + Wide(arg) + L"\"";
    }
    return line;
}

// Waits up to `patience` ms for `process` to end (checking `what` and
// ending it when it does not), closes its handles and returns its exit code.
inline long WaitForExit(PROCESS_INFORMATION &process, DWORD patience, const char *what) {
    if (WaitForSingleObject(process.hProcess, patience) != WAIT_OBJECT_0) {
        Check(false, what);
        TerminateProcess(process.hProcess, 99);
    }
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<long>(code);
}

// This program's console screen, cleared, with the cursor at its top; a
// child started with `inheritable` can take it as its standard handles.
// INVALID_HANDLE_VALUE when there is none.
inline HANDLE ClearedConsole(bool inheritable) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE,
                                inheritable ? &inherit : nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!Check(screen != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(screen, &info),
               "console screen")) {
        if (screen != INVALID_HANDLE_VALUE) {
            CloseHandle(screen);
        }
        return INVALID_HANDLE_VALUE;
    }
    DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD done = 0;
    FillConsoleOutputCharacterW(screen, L' ', cells, {0, 0}, &done);
    SetConsoleCursorPosition(screen, {0, 0});
    return screen;
}

// The lines of `screen` above its cursor, as UTF-8, trailing blanks dropped.
inline std::vector<std::string> ConsoleLines(HANDLE screen) {
    std::vector<std::string> lines;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen, &info)) {
        return lines;
    }
    for (SHORT row = 0; row < info.dwCursorPosition.Y; ++row) {
        std::wstring text(static_cast<std::size_t>(info.dwSize.X), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, text.data(), static_cast<DWORD>(text.size()),
                                    {0, row}, &read);
        text.resize(text.find_last_not_of(L' ') + 1);
        char narrow[512] = {};
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, narrow, sizeof narrow, nullptr,
                            nullptr);
        lines.push_back(narrow);
    }
    return lines;
}

// The console cases run in a helper: this program started again, as
//   SELF --on-console MESSAGES EXE
// on a console of its own without a window (a console that a test started
// without one could make for itself needs a window, whose host can keep the
// test waiting for seconds). The helper's check messages go to the file
// MESSAGES, shown here when its checks failed.
constexpr const char *kOnConsole = "--on-console";

inline void ConsoleCasesInAHelper(const std::string &self, const std::string &exe,
                                  const std::string &messages, DWORD patience) {
    g_context = "console";
    std::wstring line = CommandLine(self, {kOnConsole, messages, exe});
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!Check(CreateProcessW(Wide(self).c_str(), line.data(), nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process) != 0,
               "helper started")) {
        return;
    }
    long status = WaitForExit(process, patience, "the helper ends in time");
    std::string text;
    cdftest::ReadBytes(messages, text);
    if (!CheckEq(status, 0L, "the helper's checks")) {
        std::fprintf(stderr, "%s", text.c_str());
    }
}

// Whether this program was started as the helper.
inline bool IsConsoleHelper(int argc, char **argv) {
    return argc == 4 && std::strcmp(argv[1], kOnConsole) == 0;
}

// The helper's side: runs `cases` on EXE with the check messages in
// MESSAGES and returns its exit status.
inline int ConsoleHelperMain(char **argv, const char *program,
                             void (*cases)(const std::string &exe)) {
    if (std::freopen(argv[2], "w", stderr) == nullptr) {
        return 2;
    }
    cases(argv[3]);
    g_context.clear();
    return Finish(program);
}

} // namespace wincheck

#endif

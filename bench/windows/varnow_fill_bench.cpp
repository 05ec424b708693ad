// How long VARNOW.EXE takes to show an archive of many entries, under Wine:
// it starts the program, types the archive's path into the chooser and
// times from the click on Open until the Extract dialog is on screen with
// every name in its list.
//
//   varnow_fill_bench VARNOW.EXE [ENTRIES [RUNS]]
//
// prints each run's milliseconds and their median. ENTRIES defaults to
// 100,000 names in random order (8.3 names, as a large archive might hold),
// RUNS to 5.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cdf_builder.h"

namespace {

// Bounds each wait separately, not the run as a whole.
constexpr DWORD kPatience = 120000; // ms
constexpr int kFileName = 0x47C;    // the chooser's name box, as the platform numbers it
constexpr int kExit = 104;
constexpr int kEntryList = 105;

// The fixed seed gives the same names for the same n, so that separate invocations time the same
// archive.
std::vector<cdftest::File> RandomEntries(std::size_t n) {
    std::mt19937 random(12345);
    const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<cdftest::File> entries;
    for (std::size_t i = 0; i < n; ++i) {
        std::string name;
        for (int c = 0; c < 8; ++c) {
            name += kChars[random() % 36];
        }
        // The extension is not padded: entry 1042 gets ".42". With eight characters before the
        // dot, a name has at most twelve.
        name += "." + std::to_string(i % 1000);
        entries.push_back({name, ""});
    }
    return entries;
}

// Carries the wanted process and title into the EnumWindows callback and the match back out,
// through the one LPARAM the callback receives.
struct Search {
    DWORD process;
    const char *title;
    HWND found;
};

// Looks through the top-level windows for a visible one of this process with exactly this title;
// null when there is none at the moment.
HWND FindWindowOf(DWORD process, const char *title) {
    Search search = {process, title, nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) {
            auto *s = reinterpret_cast<Search *>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            char text[64] = {};
            GetWindowTextA(window, text, sizeof text);
            if (owner == s->process && IsWindowVisible(window) &&
                std::string(text) == s->title) {
                s->found = window;
                // FALSE ends the enumeration at the first match. EnumWindows itself then returns
                // FALSE too, so the result is taken from search.found.
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Looks again every 5 ms, so a window may be noticed up to about that much late. Only the sleeps
// are counted, which makes the real limit somewhat longer than kPatience.
HWND WaitForWindow(DWORD process, const char *title) {
    for (DWORD waited = 0; waited < kPatience; waited += 5) {
        if (HWND window = FindWindowOf(process, title)) {
            return window;
        }
        Sleep(5);
    }
    return nullptr;
}

// The control with the name box's number may be a container around the edit field. This goes down
// through children of the same number until one has the class "Edit", and gives null when a level
// has no such child.
HWND FileNameEdit(HWND chooser) {
    HWND box = GetDlgItem(chooser, kFileName);
    char name[32] = {};
    while (box != nullptr && (GetClassNameA(box, name, sizeof name), std::string(name) != "Edit")) {
        HWND inner = GetWindow(box, GW_CHILD);
        while (inner != nullptr && GetDlgCtrlID(inner) != kFileName) {
            inner = GetWindow(inner, GW_HWNDNEXT);
        }
        box = inner;
    }
    return box;
}

// Only the difference of two calls means anything: at 10,000,000 counts a second, 25,000 counts
// are 2.5 ms.
double Now() {
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// One run: milliseconds from Open until the full list shows, or -1.
double TimeOneRun(const std::string &exe, const std::string &folder, const std::string &archive,
                  LRESULT entries) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::string command = "\"" + exe + "\"";
    if (!CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &process)) {
        return -1;
    }
    double elapsed = -1;
    HWND chooser = WaitForWindow(process.dwProcessId, "OPEN CDF File");
    if (chooser != nullptr) {
        // SendMessage returns only after the text is set, so the path is in place before the
        // click.
        SendMessageA(FileNameEdit(chooser), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(archive.c_str()));
        double start = Now();
        // Posted rather than sent, so that the search for the dialog starts while the program is
        // still handling the click.
        PostMessageA(GetDlgItem(chooser, IDOK), BM_CLICK, 0, 0);
        HWND dialog = WaitForWindow(process.dwProcessId, "EXTRACT");
        DWORD_PTR count = 0;
        // The dialog can be visible before its list is full, so the clock runs on until the list
        // reports the expected number of entries.
        while (dialog != nullptr && static_cast<LRESULT>(count) < entries) {
            SendMessageTimeoutA(GetDlgItem(dialog, kEntryList), LB_GETCOUNT, 0, 0,
                                SMTO_NORMAL, kPatience, &count);
        }
        if (dialog != nullptr) {
            elapsed = Now() - start;
            PostMessageA(GetDlgItem(dialog, kExit), BM_CLICK, 0, 0);
        }
    }
    // Exit was clicked only if the dialog came up. Otherwise the program is still running, and is
    // ended here after the full wait, before the next run starts.
    if (WaitForSingleObject(process.hProcess, kPatience) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return elapsed;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: varnow_fill_bench VARNOW.EXE [ENTRIES [RUNS]]\n");
        return 2;
    }
    std::size_t entries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
    int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    // The process id keeps the folders of simultaneous benchmarks apart.
    std::string folder = std::string(temp) + "varnow-fill-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);
    std::string archive = folder + "\\MANY.CDF";
    if (!cdftest::WriteBytes(archive, cdftest::PackFiles(RandomEntries(entries)))) {
        std::fprintf(stderr, "cannot write %s\n", archive.c_str());
        return 1;
    }
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        double ms = TimeOneRun(argv[1], folder, archive, static_cast<LRESULT>(entries));
        std::printf("run %d: %.0f ms\n", run + 1, ms);
        std::fflush(stdout);
        // A failed run is printed as -1 but kept out of the median.
        if (ms >= 0) {
            times.push_back(ms);
        }
    }
    // The archive goes first, because RemoveDirectory removes only an empty folder.
    DeleteFileA(archive.c_str());
    RemoveDirectoryA(folder.c_str());
    if (times.empty()) {
        return 1;
    }
    // With five times the median is index 2, the middle one; with four it is also index 2, the
    // upper of the middle two.
    std::sort(times.begin(), times.end());
    std::printf("median of %zu runs, %zu entries: %.0f ms\n", times.size(), entries,
                times[times.size() / 2]);
    return 0;
}

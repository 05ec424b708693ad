// VARNOW.EXE as a whole, started as a process of its own under Wine and
// driven through its windows: the file-open dialog of the chooser, the
// Extract dialog on the chosen archive, the files it writes beside the
// archive, and how the program ends. It runs with the programs' manifest:
// its narrow names are UTF-8.
//
//   varnow_program_test VARNOW.EXE
//   varnow_program_test VARNOW.EXE --show ARCHIVE READY DONE
//
// The second form opens ARCHIVE in the Extract dialog, selects an entry,
// writes the dialog's place on the screen (WIDTHxHEIGHT+X+Y) to the file
// READY and leaves the dialog up until the file DONE exists; then it exits
// the program. The screenshot script uses it.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "win_check.h"
#include "win_files.h"
#include "win_run.h"
#include "win_ui.h"

using wincheck::Check;
using wincheck::CheckEq;
using wincheck::ClassOf;
using wincheck::FileNameEdit;
using wincheck::MakeFolder;
using Files = std::map<std::string, std::string>;

namespace {

constexpr DWORD kPatience = 15000; // ms to wait for a window or an exit

// Ids of the controls that the test touches: the file-open dialog's (as the
// platform numbers them; its name box is wincheck::kFileName) and the
// Extract dialog's.
constexpr int kFileType = 0x470;    // the file type list
constexpr int kReadOnly = 0x410;    // the read-only check box
constexpr int kExtract = 101;
constexpr int kExtractAll = 102;
constexpr int kClose = 103;
constexpr int kExit = 104;
constexpr int kEntryList = 105;

const std::string kBinary("\x00\x0A\x0D\x1A\xFF", 5);

std::string Text(HWND window) {
    char text[512] = {};
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                        SMTO_ABORTIFHUNG, 5000, nullptr);
    return text;
}

// The program under test, started in a folder of its choice.
class Program {
public:
    // `arguments` follow the program's quoted name on its command line.
    Program(const std::string &exe, const std::string &folder,
            const std::string &arguments = "") {
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        std::string command = "\"" + exe + "\"" + (arguments.empty() ? "" : " " + arguments);
        if (!CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                            nullptr, folder.c_str(), &startup, &process_)) {
            std::fprintf(stderr, "cannot start %s\n", exe.c_str());
            ExitProcess(2);
        }
    }
    ~Program() {
        if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.hProcess, 99);
        }
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // A visible top-level window of the program with this title, once one
    // shows; null when none shows in time or the program ends first.
    HWND WaitForWindow(const char *title) {
        for (DWORD waited = 0; waited < kPatience; waited += 20) {
            if (HWND window = Window(title)) {
                return window;
            }
            if (Ended()) {
                return nullptr;
            }
            Sleep(20);
        }
        return nullptr;
    }

    HWND Window(const char *title) const {
        struct Search {
            DWORD process;
            const char *title;
            HWND found;
        } search = {process_.dwProcessId, title, nullptr};
        EnumWindows(
            [](HWND window, LPARAM data) {
                Search *s = reinterpret_cast<Search *>(data);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                char text[128] = {};
                GetWindowTextA(window, text, sizeof text);
                if (owner == s->process && IsWindowVisible(window) &&
                    std::strcmp(text, s->title) == 0) {
                    s->found = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    bool Ended() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0; }

    // The exit code once the program has ended, or -1 when it does not end
    // in time.
    long ExitCode() {
        if (WaitForSingleObject(process_.hProcess, kPatience) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return static_cast<long>(code);
    }

private:
    PROCESS_INFORMATION process_ = {};
};

void Click(HWND dialog, int id) { PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

// Types `name` into the chooser and presses Open.
void Choose(HWND chooser, const std::string &name) {
    SendMessageA(FileNameEdit(chooser), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
    Click(chooser, IDOK);
}

// The list's items. Across processes the text comes back whole only in
// UTF-16 (Wine hands an ANSI caller the UTF-16 bytes), so it is read so and
// narrowed.
std::vector<std::string> ListItems(HWND dialog) {
    HWND list = GetDlgItem(dialog, kEntryList);
    std::vector<std::string> items;
    LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t text[64] = {};
        SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        char narrow[128] = {};
        WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr);
        items.push_back(narrow);
    }
    return items;
}

bool WaitForFiles(const std::string &folder, const Files &expected) {
    for (DWORD waited = 0; waited < kPatience; waited += 20) {
        if (wincheck::FilesIn(folder) == expected) {
            return true;
        }
        Sleep(20);
    }
    return false;
}

// Cancelling the first chooser ends the program at once with 0.
void CancelEndsTheProgram(const std::string &exe) {
    wincheck::g_context = "cancel";
    wincheck::ScratchDir dir;
    Program program(exe, dir.path());
    HWND chooser = program.WaitForWindow("OPEN CDF File");
    if (!Check(chooser != nullptr, "the chooser shows")) {
        return;
    }
    HWND type = GetDlgItem(chooser, kFileType);
    CheckEq(SendMessageA(type, CB_GETCOUNT, 0, 0), LRESULT{1}, "file types");
    CheckEq(Text(type), "CDF Files", "the file type");
    CheckEq(Text(FileNameEdit(chooser)), "", "the file name box");
    HWND readOnly = GetDlgItem(chooser, kReadOnly);
    Check(readOnly == nullptr || !IsWindowVisible(readOnly), "no read-only check box");
    Click(chooser, IDCANCEL);
    CheckEq(program.ExitCode(), 0L, "exit code");
}

// A chosen archive in another folder: its entries listed, Extract All writes
// them beside it; Close brings the chooser back in that folder, with an
// empty file name box; Exit ends the program with 0.
void ChooseExtractCloseExit(const std::string &exe) {
    wincheck::g_context = "choose, extract, close, exit";
    wincheck::ScratchDir dir;
    std::string start = dir / "start";
    std::string folder = dir / "archives";
    CreateDirectoryA(start.c_str(), nullptr);
    CreateDirectoryA(folder.c_str(), nullptr);
    std::string archive = folder + "\\A.CDF";
    std::string bytes = cdftest::PackFiles({{"HELLO.TXT", "hello\r\n"}, {"DATA.BIN", kBinary}});
    Check(cdftest::WriteBytes(archive, bytes), "archive written");

    Program program(exe, start);
    HWND chooser = program.WaitForWindow("OPEN CDF File");
    if (!Check(chooser != nullptr, "the chooser shows")) {
        return;
    }
    Choose(chooser, archive);
    HWND dialog = program.WaitForWindow("EXTRACT");
    if (!Check(dialog != nullptr, "the Extract dialog shows")) {
        return;
    }
    CheckEq(ListItems(dialog), std::vector<std::string>{"DATA.BIN", "HELLO.TXT"}, "list");
    Click(dialog, kExtractAll);
    Files written = {{"A.CDF", bytes}, {"HELLO.TXT", "hello\r\n"}, {"DATA.BIN", kBinary}};
    Check(WaitForFiles(folder, written), "the entries are written beside the archive");
    CheckEq(wincheck::FilesIn(start), Files{}, "files in the starting folder");

    Click(dialog, kClose);
    chooser = program.WaitForWindow("OPEN CDF File");
    if (!Check(chooser != nullptr, "the chooser shows again")) {
        return;
    }
    CheckEq(Text(FileNameEdit(chooser)), "", "the file name box the second time");
    // A name without a folder is found in the folder of the last choice.
    Choose(chooser, "A.CDF");
    dialog = program.WaitForWindow("EXTRACT");
    if (!Check(dialog != nullptr, "the Extract dialog shows again")) {
        return;
    }
    Click(dialog, kExit);
    CheckEq(program.ExitCode(), 0L, "exit code");
}

// The text of a message box of the program: its static control that
// shows no icon.
std::string BoxText(HWND box) {
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (ClassOf(child) == "Static" &&
            (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
            return Text(child);
        }
    }
    return "";
}

// "Open with" and a drop on VARNOW.EXE: the archive's path, quoted, on the
// command line, in a folder named in Cyrillic with a space. The Extract
// dialog comes first and writes beside the archive; Close brings the
// chooser in the archive's folder.
void ArchiveOnTheCommandLine(const std::string &exe) {
    wincheck::g_context = "archive on the command line";
    wincheck::ScratchDir dir;
    std::string start = dir / "start";
    std::string folder = dir / "\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2 z"; // Архив z
    MakeFolder(start);
    MakeFolder(folder);
    std::string archive = folder + "\\A B.CDF";
    std::string bytes = cdftest::PackFiles({{"HELLO.TXT", "hello\r\n"}, {"DATA.BIN", kBinary}});
    Check(cdftest::WriteBytes(archive, bytes), "archive written");

    Program program(exe, start, "\"" + archive + "\"");
    HWND dialog = program.WaitForWindow("EXTRACT");
    if (!Check(dialog != nullptr, "the Extract dialog shows")) {
        return;
    }
    Check(program.Window("OPEN CDF File") == nullptr, "no chooser beside it");
    CheckEq(ListItems(dialog), std::vector<std::string>{"DATA.BIN", "HELLO.TXT"}, "list");
    Click(dialog, kExtractAll);
    Check(WaitForFiles(folder, {{"A B.CDF", bytes}, {"HELLO.TXT", "hello\r\n"},
                                {"DATA.BIN", kBinary}}),
          "the entries are written beside the archive");
    CheckEq(wincheck::FilesIn(start), Files{}, "files in the starting folder");
    // Moved to a corner, the dialog keeps its failure's box centred over it.
    SetWindowPos(dialog, nullptr, 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    DeleteFileA((folder + "\\HELLO.TXT").c_str());
    MakeFolder(folder + "\\HELLO.TXT");
    Click(dialog, kExtractAll);
    HWND box = program.WaitForWindow("Error");
    if (Check(box != nullptr, "a box shows for the entry that cannot be written")) {
        RECT boxPlace = {};
        RECT place = {};
        GetWindowRect(box, &boxPlace);
        GetWindowRect(dialog, &place);
        LONG dx = (boxPlace.left + boxPlace.right) - (place.left + place.right);
        LONG dy = (boxPlace.top + boxPlace.bottom) - (place.top + place.bottom);
        Check(dx >= -4 && dx <= 4 && dy >= -4 && dy <= 4, "the box stands centred over the dialog");
        Click(box, IDOK);
    }
    RemoveDirectoryA((folder + "\\HELLO.TXT").c_str());
    Click(dialog, kClose);
    HWND chooser = program.WaitForWindow("OPEN CDF File");
    if (!Check(chooser != nullptr, "the chooser shows after Close")) {
        return;
    }
    CheckEq(Text(FileNameEdit(chooser)), "", "the file name box");
    // A bare name is found in the archive's folder.
    Choose(chooser, "A B.CDF");
    dialog = program.WaitForWindow("EXTRACT");
    if (!Check(dialog != nullptr, "the Extract dialog shows again")) {
        return;
    }
    Click(dialog, kExit);
    CheckEq(program.ExitCode(), 0L, "exit code");
}

// Two archives, or a missing one, on the command line: the input failure,
// then the chooser.
void NoArchiveOnTheCommandLine(const std::string &exe) {
    wincheck::ScratchDir dir;
    std::string archive = dir / "A.CDF";
    Check(cdftest::WriteBytes(archive, cdftest::PackFiles({{"HELLO.TXT", "hello"}})),
          "archive written");
    for (const std::string &arguments :
         {"\"" + archive + "\" \"" + archive + "\"", "\"" + (dir / "MISSING.CDF") + "\""}) {
        wincheck::g_context = "command line " + arguments;
        Program program(exe, dir.path(), arguments);
        HWND box = program.WaitForWindow("Error");
        if (!Check(box != nullptr, "a message box shows")) {
            continue;
        }
        Check(program.Window("OPEN CDF File") == nullptr, "the chooser waits for the box");
        CheckEq(BoxText(box), "Couldn't open file\nfor input!!!\n", "its text");
        Click(box, IDOK);
        HWND chooser = program.WaitForWindow("OPEN CDF File");
        if (!Check(chooser != nullptr, "the chooser shows")) {
            continue;
        }
        Click(chooser, IDCANCEL);
        CheckEq(program.ExitCode(), 0L, "exit code");
    }
}

std::size_t Utf16Length(const std::string &text) {
    int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    return length > 0 ? static_cast<std::size_t>(length - 1) : 0;
}

// Archives in folders named in Cyrillic and in Japanese, and at a path of
// more than 255 characters (the old limit of the path buffer; Wine's
// file-open dialog itself takes no more than MAX_PATH), chosen by their
// full path: an entry named with byte 0xE9 is listed as "café.TXT",
// extracted under that name by Extract, and all entries by Extract All,
// beside the archive.
void FoldersInAnyScriptAndLongPaths(const std::string &exe) {
    const std::size_t kLongPath = 259;
    wincheck::ScratchDir dir;
    std::string bytes = cdftest::PackFiles({{"HELLO.TXT", "hello"}, {"caf\xE9.TXT", "coffee"}});
    std::string deep = dir.path();
    while (deep.size() + 1 + 50 + std::strlen("\\A.CDF") < kLongPath) {
        deep += "\\" + std::string(50, static_cast<char>('a' + deep.size() % 26));
        MakeFolder(deep);
    }
    deep += "\\" + std::string(kLongPath - deep.size() - 1 - std::strlen("\\A.CDF"), 'z');
    MakeFolder(deep);
    // A path through Cyrillic, Japanese and emoji folders, 259 characters
    // long as Windows counts them (UTF-16 units) and many more bytes of
    // UTF-8: its folder must be cut by bytes. (Each name stays within the
    // 255 bytes that Linux file systems take.)
    std::string mixed = dir / "u";
    MakeFolder(mixed);
    mixed += "\\\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2"; // Архив
    MakeFolder(mixed);
    mixed += "\\\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"; // 日本語
    const std::string kEmoji = "\xF0\x9F\x93\xA6";   // 📦, two UTF-16 units
    const std::size_t kRoom = kLongPath - std::strlen("\\A.CDF");
    while (Utf16Length(mixed) + 1 + 2 * 50 + 1 < kRoom) {
        MakeFolder(mixed);
        mixed += "\\";
        for (int i = 0; i < 50; ++i) {
            mixed += kEmoji;
        }
    }
    MakeFolder(mixed);
    mixed += "\\";
    while (Utf16Length(mixed) + 2 <= kRoom) {
        mixed += kEmoji;
    }
    while (Utf16Length(mixed) < kRoom) {
        mixed += "z";
    }
    const std::string folders[] = {dir / "\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2", // Архив
                                   dir / "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",     // 日本語
                                   deep, mixed};
    for (const std::string &folder : folders) {
        wincheck::g_context = "folder " + folder.substr(dir.path().size());
        MakeFolder(folder);
        std::string archive = folder + "\\A.CDF";
        if (folder == deep) {
            CheckEq(archive.size(), kLongPath, "path length");
        }
        if (folder == mixed) {
            CheckEq(Utf16Length(archive), kLongPath, "path length in UTF-16 units");
        }
        Check(cdftest::WriteBytes(archive, bytes), "archive written");
        Program program(exe, dir.path());
        HWND chooser = program.WaitForWindow("OPEN CDF File");
        if (!Check(chooser != nullptr, "the chooser shows")) {
            continue;
        }
        Choose(chooser, archive);
        HWND dialog = program.WaitForWindow("EXTRACT");
        if (!Check(dialog != nullptr, "the Extract dialog shows")) {
            continue;
        }
        CheckEq(ListItems(dialog), std::vector<std::string>{"caf\xC3\xA9.TXT", "HELLO.TXT"},
                "list");
        SendDlgItemMessageA(dialog, kEntryList, LB_SETCURSEL, 0, 0);
        Click(dialog, kExtract);
        Check(WaitForFiles(folder, {{"A.CDF", bytes}, {"caf\xC3\xA9.TXT", "coffee"}}),
              "Extract writes the selected entry beside the archive");
        Click(dialog, kExtractAll);
        Check(WaitForFiles(folder, {{"A.CDF", bytes}, {"caf\xC3\xA9.TXT", "coffee"},
                                    {"HELLO.TXT", "hello"}}),
              "Extract All writes every entry beside the archive");
        Click(dialog, kExit);
        CheckEq(program.ExitCode(), 0L, "exit code");
    }
}

// Leaves the Extract dialog up on `archive` for a screenshot.
int Show(const std::string &exe, const std::string &archive, const std::string &ready,
         const std::string &done) {
    char folder[MAX_PATH];
    char *name = nullptr;
    GetFullPathNameA(archive.c_str(), sizeof folder, folder, &name);
    std::string file = name != nullptr ? name : archive;
    if (name != nullptr) {
        *name = '\0';
    }
    Program program(exe, folder);
    HWND chooser = program.WaitForWindow("OPEN CDF File");
    if (chooser == nullptr) {
        return 1;
    }
    // The full path: the dialog may open in the folder of an earlier run.
    Choose(chooser, std::string(folder) + file);
    HWND dialog = program.WaitForWindow("EXTRACT");
    if (dialog == nullptr) {
        return 1;
    }
    SendDlgItemMessageA(dialog, kEntryList, LB_SETCURSEL, 1, 0);
    SetForegroundWindow(dialog); // shown as the active window
    RECT place;
    GetWindowRect(dialog, &place);
    char geometry[64];
    std::snprintf(geometry, sizeof geometry, "%ldx%ld+%ld+%ld", place.right - place.left,
                  place.bottom - place.top, place.left, place.top);
    cdftest::WriteBytes(ready, geometry);
    while (GetFileAttributesA(done.c_str()) == INVALID_FILE_ATTRIBUTES) {
        Sleep(50);
    }
    Click(dialog, kExit);
    return program.ExitCode() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 6 && std::strcmp(argv[2], "--show") == 0) {
        return Show(argv[1], argv[3], argv[4], argv[5]);
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: varnow_program_test VARNOW.EXE [--show ARCHIVE READY DONE]\n");
        return 2;
    }
    CancelEndsTheProgram(argv[1]);
    ChooseExtractCloseExit(argv[1]);
    FoldersInAnyScriptAndLongPaths(argv[1]);
    ArchiveOnTheCommandLine(argv[1]);
    NoArchiveOnTheCommandLine(argv[1]);
    wincheck::g_context.clear();
    return wincheck::Finish("varnow_program_test");
}

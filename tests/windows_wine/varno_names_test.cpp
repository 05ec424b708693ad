// VARNO.EXE with the names a Windows user has: archives in folders named in
// any script and in paths longer than MAX_PATH, entry names with bytes
// 0x80-0xFF (read as Windows-1252) typed on the command line and shown on a
// console, device names. The program is started as a process of its own,
// with its output in a file or on a console of this test.
//
//   varno_names_test VARNO.EXE
//
// This test runs with the programs' manifest: its narrow names are UTF-8.
#include <windows.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "win_check.h"
#include "win_files.h"
#include "win_run.h"

using cdftest::PackFiles;
using wincheck::Check;
using wincheck::CheckEq;
using wincheck::CommandLine;
using wincheck::MakeFolder;
using wincheck::Wide;
using Files = std::map<std::string, std::string>;

namespace {

constexpr DWORD kPatience = 15000; // ms for one run

struct Run {
    long status = -1;
    std::string out; // standard output, when it went to a file
};

long Wait(PROCESS_INFORMATION &process) {
    return wincheck::WaitForExit(process, kPatience, "VARNO.EXE ends in time");
}

// Where the runs' standard output goes, a new file each time.
std::string g_outputs;
int g_runs = 0;

// Runs VARNO.EXE in `folder` with its standard output in a file.
Run RunVarno(const std::string &exe, const std::string &folder,
             const std::vector<std::string> &args) {
    Run run;
    std::string out_path = g_outputs + "\\stdout-" + std::to_string(++g_runs);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(Wide(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    if (!Check(out != INVALID_HANDLE_VALUE, "standard output file made")) {
        return run;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = out;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process = {};
    std::wstring line = CommandLine(exe, args);
    bool started = CreateProcessW(Wide(exe).c_str(), line.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW, nullptr, Wide(folder).c_str(), &startup,
                                  &process) != 0;
    CloseHandle(out);
    if (!Check(started, "VARNO.EXE started")) {
        return run;
    }
    run.status = Wait(process);
    cdftest::ReadBytes(out_path, run.out);
    return run;
}

// Runs VARNO.EXE in `folder` on this program's console, which it clears
// first, and returns the console's lines (trailing blanks dropped).
std::vector<std::string> RunOnConsole(const std::string &exe, const std::string &folder,
                                      const std::vector<std::string> &args) {
    HANDLE screen = wincheck::ClearedConsole(false);
    if (screen == INVALID_HANDLE_VALUE) {
        return {};
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::wstring line = CommandLine(exe, args);
    if (Check(CreateProcessW(Wide(exe).c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                             nullptr, Wide(folder).c_str(), &startup, &process) != 0,
              "VARNO.EXE started on the console")) {
        Wait(process);
    }
    std::vector<std::string> lines = wincheck::ConsoleLines(screen);
    CloseHandle(screen);
    return lines;
}

// Archives in folders named in Cyrillic, in Japanese and with an emoji,
// given by their full path: listed, and extracted into the folder.
void FoldersInAnyScript(const std::string &exe) {
    const std::string folders[] = {"\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2",   // Архив
                                   "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",       // 日本語
                                   "box \xF0\x9F\x93\xA6"};                       // box 📦
    std::string bytes = PackFiles({{"HELLO.TXT", "hello\r\n"}, {"DATA.BIN", "data"}});
    for (const std::string &name : folders) {
        wincheck::g_context = "folder " + name;
        wincheck::ScratchDir dir;
        std::string folder = dir / name;
        std::string archive = folder + "\\sample.cdf";
        Check(MakeFolder(folder) && cdftest::WriteBytes(archive, bytes), "archive written");
        Run list = RunVarno(exe, folder, {archive});
        CheckEq(list.out, std::string("\r\nNum Entrys: 2\r\nHELLO.TXT\r\nDATA.BIN\r\n"),
                "listing");
        CheckEq(list.status, 0L, "status of the listing");
        Run extract = RunVarno(exe, folder, {archive, "hello.txt"});
        CheckEq(extract.out,
                std::string("\r\nNum Entrys: 2\r\nFile: HELLO.TXT, offset: 4C, size: 7\r\n"),
                "extraction");
        CheckEq(extract.status, 0L, "status of the extraction");
        CheckEq(wincheck::FilesIn(folder), Files{{"sample.cdf", bytes}, {"HELLO.TXT", "hello\r\n"}},
                "files in the folder");
        // Not found where it is not.
        Run missing = RunVarno(exe, dir.path(), {name + "\\none.cdf"});
        CheckEq(missing.out,
                "Couldn't open " + name + "\\none.cdf file\r\nExiting!!!\r\n",
                "a missing archive, named as typed");
    }
}

// A chain of folders below `top` whose last holds `file` at a path of
// exactly `length` characters; the path, or "" when it cannot be made.
std::string DeepPath(const std::string &top, const std::string &file, std::size_t length) {
    std::string folder = top;
    for (char letter = 'a'; folder.size() + 1 + file.size() < length; ++letter) {
        std::size_t room = length - folder.size() - 1 - file.size();
        // Each part takes "\\" and at least one letter; none is left short.
        std::size_t part = room > 60 ? 50 : room - 1;
        folder += "\\" + std::string(part, letter);
        if (!MakeFolder(folder)) {
            return "";
        }
    }
    return folder + "\\" + file;
}

// An archive at a path of 300 characters: listed and extracted from.
void PathLongerThanMaxPath(const std::string &exe) {
    wincheck::g_context = "300-character path";
    wincheck::ScratchDir dir;
    std::string archive = DeepPath(dir.path(), "A.CDF", 300);
    CheckEq(archive.size(), std::size_t{300}, "path length");
    std::string bytes = PackFiles({{"LONG.TXT", "far down"}});
    Check(cdftest::WriteBytes(archive, bytes), "archive written");
    Run run = RunVarno(exe, dir.path(), {archive, "LONG.TXT"});
    CheckEq(run.out, std::string("\r\nNum Entrys: 1\r\nFile: LONG.TXT, offset: 2A, size: 8\r\n"),
            "extraction");
    std::string extracted;
    Check(cdftest::ReadBytes(dir / "LONG.TXT", extracted) && extracted == "far down",
          "extracted into the working folder");
}

// An entry named with byte 0xE9 is the file "café.TXT", found by that name
// typed on the command line; redirected output keeps the stored bytes.
void NamesReadAsWindows1252(const std::string &exe) {
    wincheck::g_context = "Windows-1252 names";
    wincheck::ScratchDir dir;
    std::string bytes = PackFiles({{"caf\xE9.TXT", "coffee"}, {"PLAIN.TXT", "plain"}});
    std::string archive = dir / "A.CDF";
    Check(cdftest::WriteBytes(archive, bytes), "archive written");
    Run list = RunVarno(exe, dir.path(), {"A.CDF"});
    CheckEq(list.out, std::string("\r\nNum Entrys: 2\r\ncaf\xE9.TXT\r\nPLAIN.TXT\r\n"),
            "listing into a file");
    Run extract = RunVarno(exe, dir.path(), {"A.CDF", "caf\xC3\xA9.txt"});
    CheckEq(extract.out, std::string("\r\nNum Entrys: 2\r\nFile: caf\xE9.TXT, offset: 4C, size: 6\r\n"),
            "extraction typed as UTF-8");
    CheckEq(wincheck::FilesIn(dir.path()), Files{{"A.CDF", bytes}, {"caf\xC3\xA9.TXT", "coffee"}},
            "files");
}

// On a console the names read as Windows-1252, control characters as '?';
// the path as typed shows whole.
void ShownOnAConsole(const std::string &exe) {
    wincheck::g_context = "console";
    wincheck::ScratchDir dir;
    std::string folder = dir / "\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2";
    std::string bytes = PackFiles({{"caf\xE9.TXT", "coffee"}, {"PRICE\x80.TXT", "euro"},
                                   {"A\x1B[2J\x07.TXT", "bell"}});
    Check(MakeFolder(folder) && cdftest::WriteBytes(folder + "\\A.CDF", bytes),
          "archive written");
    CheckEq(RunOnConsole(exe, folder, {"A.CDF"}),
            std::vector<std::string>{"", "Num Entrys: 3", "caf\xC3\xA9.TXT",
                                     "PRICE\xE2\x82\xAC.TXT", "A?[2J?.TXT"},
            "listing on the console");
    CheckEq(RunOnConsole(exe, folder, {"A.CDF", "caf\xC3\xA9.TXT"}),
            std::vector<std::string>{"", "Num Entrys: 3",
                                     "File: caf\xC3\xA9.TXT, offset: 6E, size: 6"},
            "extraction on the console");
    CheckEq(RunOnConsole(exe, dir.path(), {"\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2\\\x1B]0;x.cdf"}),
            std::vector<std::string>{"Couldn't open \xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2\\?]0;x.cdf file",
                                     "Exiting!!!"},
            "a missing archive on the console");
}

// COM0 and LPT0 are devices, like COM1 and LPT1: nothing is written.
void DeviceNamesRefused(const std::string &exe) {
    wincheck::g_context = "device names";
    wincheck::ScratchDir dir;
    std::string bytes = PackFiles({{"COM0.TXT", "c"}, {"lpt0", "l"}});
    Check(cdftest::WriteBytes(dir / "A.CDF", bytes), "archive written");
    for (const char *name : {"COM0.TXT", "lpt0"}) {
        Run run = RunVarno(exe, dir.path(), {"A.CDF", name});
        CheckEq(run.out,
                std::string("\r\nNum Entrys: 2\r\nFile: ") + name + ", offset: " +
                    (name[0] == 'C' ? "4C" : "4D") + ", size: 1\r\nCouldn't open " + name +
                    " file\r\nExiting!!!\r\n",
                name);
        CheckEq(run.status, 1L, "status");
    }
    CheckEq(wincheck::FilesIn(dir.path()), Files{{"A.CDF", bytes}}, "files");
}

} // namespace

int main(int argc, char **argv) {
    if (wincheck::IsConsoleHelper(argc, argv)) {
        return wincheck::ConsoleHelperMain(argv, "varno_names_test --on-console",
                                           ShownOnAConsole);
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: varno_names_test VARNO.EXE\n");
        return 2;
    }
    std::string exe = argv[1];
    wincheck::ScratchDir outputs;
    g_outputs = outputs.path();
    FoldersInAnyScript(exe);
    PathLongerThanMaxPath(exe);
    NamesReadAsWindows1252(exe);
    DeviceNamesRefused(exe);
    wincheck::ConsoleCasesInAHelper(argv[0], exe, g_outputs + "\\console-messages", kPatience);
    wincheck::g_context.clear();
    return wincheck::Finish("varno_names_test");
}

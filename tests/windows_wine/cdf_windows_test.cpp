// CDF.EXE as a Windows user runs it: archives made, listed, checked,
// extracted and changed in folders named in any script, read back by
// VARNO.EXE; names with bytes 0x80-0xFF as Windows-1252; the refusals of
// create and of the change commands, with nothing left behind; mount
// refused. Each program is started as a process of its own in a folder,
// with its standard output and standard error in files.
//
//   cdf_windows_test CDF.EXE VARNO.EXE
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

using cdftest::BuildArchive;
using cdftest::PackFiles;
using wincheck::Check;
using wincheck::CheckEq;
using wincheck::MakeFolder;
using wincheck::Wide;
using Files = std::map<std::string, std::string>;

namespace {

constexpr DWORD kPatience = 30000; // ms for one run

std::string g_cdf;
std::string g_varno;
std::string g_outputs; // where the runs' output files go
int g_runs = 0;

struct Run {
    long status = -1;
    std::string out;
    std::string err;
    bool operator==(const Run &) const = default;
};

std::string Shown(const Run &run) {
    return "status " + std::to_string(run.status) + ", out " + wincheck::Quoted(run.out) +
           ", err " + wincheck::Quoted(run.err);
}

HANDLE OutputFile(const std::string &path) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                       CREATE_ALWAYS, 0, nullptr);
}

// A started program and the files that take its output.
struct Started {
    PROCESS_INFORMATION process = {};
    bool started = false;
    std::string base;
};

// Starts `exe` in `folder` with `args`; standard input is the NUL device.
Started StartIn(const std::string &exe, const std::string &folder,
                const std::vector<std::string> &args) {
    Started child;
    child.base = g_outputs + "\\run-" + std::to_string(++g_runs);
    HANDLE out = OutputFile(child.base + ".out");
    HANDLE err = OutputFile(child.base + ".err");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, 0, nullptr);
    std::wstring line = wincheck::CommandLine(exe, args);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    child.started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                    CreateProcessW(Wide(exe).c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW, nullptr, Wide(folder).c_str(), &startup,
                                   &child.process) != 0;
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(in);
    Check(child.started, "program started");
    return child;
}

// Waits for a started program: its status and output.
Run Finish(Started &child) {
    Run run;
    if (!child.started) {
        return run;
    }
    run.status = wincheck::WaitForExit(child.process, kPatience, "program ends in time");
    cdftest::ReadBytes(child.base + ".out", run.out);
    cdftest::ReadBytes(child.base + ".err", run.err);
    return run;
}

// Runs `exe` in `folder` with `args`; standard input is the NUL device.
Run RunIn(const std::string &exe, const std::string &folder,
          const std::vector<std::string> &args) {
    Started child = StartIn(exe, folder, args);
    return Finish(child);
}

Run Cdf(const std::string &folder, const std::vector<std::string> &args) {
    return RunIn(g_cdf, folder, args);
}

// Runs CDF.EXE in `folder` with `args`, standard input a pipe that holds
// `input` (small enough for the pipe's buffer), standard output a pipe of
// which `read` bytes are read before its reading end is closed (before the
// run when 0), as `head -c` does; standard error to a file.
Run CdfBetweenPipes(const std::string &folder, const std::vector<std::string> &args,
                    const std::string &input, DWORD read = 0) {
    Run run;
    std::string base = g_outputs + "\\run-" + std::to_string(++g_runs);
    HANDLE err = OutputFile(base + ".err");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    bool piped = CreatePipe(&in_read, &in_write, &inherit, 1 << 16) != 0 &&
                 CreatePipe(&out_read, &out_write, &inherit, 0) != 0;
    if (!Check(piped, "pipes made")) {
        return run;
    }
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    DWORD written = 0;
    Check(WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written,
                    nullptr) != 0 && written == input.size(),
          "input written");
    CloseHandle(in_write);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    if (read == 0) {
        CloseHandle(out_read);
    }
    std::wstring line = wincheck::CommandLine(g_cdf, args);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    bool started = err != INVALID_HANDLE_VALUE &&
                   CreateProcessW(Wide(g_cdf).c_str(), line.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW, nullptr, Wide(folder).c_str(), &startup,
                                  &process) != 0;
    CloseHandle(err);
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (read != 0) {
        std::string head(read, '\0');
        DWORD got = 0;
        for (DWORD at = 0; at < read && ReadFile(out_read, head.data() + at, read - at, &got,
                                                 nullptr) != 0 && got > 0;) {
            at += got;
        }
        CloseHandle(out_read);
    }
    if (!Check(started, "program started")) {
        return run;
    }
    run.status = wincheck::WaitForExit(process, kPatience, "program ends in time");
    cdftest::ReadBytes(base + ".err", run.err);
    return run;
}

bool CheckRun(const Run &run, const Run &expected, const char *what) {
    if (run == expected) {
        return true;
    }
    return Check(false, (std::string(what) + "\n    is:       " + Shown(run) +
                         "\n    expected: " + Shown(expected))
                            .c_str());
}

bool WriteFiles(const std::string &folder, const Files &files) {
    bool ok = true;
    for (const auto &[name, bytes] : files) {
        ok = cdftest::WriteBytes(folder + "\\" + name, bytes) && ok;
    }
    return ok;
}

const Files kInputs = {{"HELLO.TXT", "hello\r\n"}, {"DATA.BIN", std::string("\0\n\r\x1A", 4)}};

// In folders named in Cyrillic, in Japanese and with an emoji: cdf create
// packs the files (given by full path, the archive named by full path), the
// archive holds exactly the bytes expected, VARNO.EXE lists and extracts
// it, and cdf list, list --json, check and extract (into a folder of the
// same script, by -C) agree.
void RoundTripInAnyScript() {
    const std::string scripts[] = {"\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2", // Архив
                                   "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",     // 日本語
                                   "box \xF0\x9F\x93\xA6"};                     // box 📦
    std::string bytes =
        PackFiles({{"DATA.BIN", kInputs.at("DATA.BIN")}, {"HELLO.TXT", "hello\r\n"}});
    for (const std::string &name : scripts) {
        wincheck::g_context = "folder " + name;
        wincheck::ScratchDir dir;
        std::string folder = dir / name;
        std::string archive = folder + "\\sample.cdf";
        std::string inputs = folder + "\\" + name + " in";
        Check(MakeFolder(folder) && MakeFolder(inputs) && WriteFiles(inputs, kInputs),
              "inputs written");
        // A folder stands for its files, sorted by name.
        CheckRun(Cdf(dir.path(), {"create", archive, inputs}), Run{0, "", ""}, "create");
        std::string written;
        Check(cdftest::ReadBytes(archive, written), "archive read");
        CheckEq(written, bytes, "archive bytes");
        CheckRun(RunIn(g_varno, folder, {archive}),
                 Run{0, "\r\nNum Entrys: 2\r\nDATA.BIN\r\nHELLO.TXT\r\n", ""},
                 "VARNO.EXE lists it");
        CheckRun(RunIn(g_varno, folder, {"sample.cdf", "hello.txt"}),
                 Run{0, "\r\nNum Entrys: 2\r\nFile: HELLO.TXT, offset: 50, size: 7\r\n", ""},
                 "VARNO.EXE extracts from it");
        CheckRun(Cdf(folder, {"list", "-l", archive}),
                 Run{0,
                     "index  offset          size  name\n"
                     "    0  0000004C           4  DATA.BIN\n"
                     "    1  00000050           7  HELLO.TXT\n"
                     "2 entries, 11 bytes\n",
                     ""},
                 "list -l");
        CheckRun(Cdf(folder, {"list", "--json", "sample.cdf"}),
                 Run{0,
                     "[\n  {\"index\":0,\"name\":\"DATA.BIN\",\"name_hex\":\"444154412e42494e\","
                     "\"offset\":76,\"size\":4,\"in_archive\":true,\"extractable\":true,"
                     "\"portable\":true},\n"
                     "  {\"index\":1,\"name\":\"HELLO.TXT\",\"name_hex\":\"48454c4c4f2e545854\","
                     "\"offset\":80,\"size\":7,\"in_archive\":true,\"extractable\":true,"
                     "\"portable\":true}\n]\n",
                     ""},
                 "list --json");
        CheckRun(Cdf(folder, {"check", archive}), Run{0, "2 entries, no problems found\n", ""},
                 "check");
        std::string out = folder + "\\" + name + " out";
        Check(MakeFolder(out), "output folder made");
        CheckRun(Cdf(dir.path(), {"extract", "-C", out, archive}), Run{0, "", ""}, "extract");
        CheckEq(wincheck::FilesIn(out), kInputs, "extracted files");
        CheckEq(wincheck::FilesIn(folder),
                Files{{"sample.cdf", bytes}, {"HELLO.TXT", "hello\r\n"},
                      {name + " in", cdftest::kNotRegular}, {name + " out", cdftest::kNotRegular}},
                "nothing else made beside the archive");
    }
}

// A file named "café.TXT" is stored as caf and byte 0xE9, found by that
// name typed, and extracted as "café.TXT" again; -O writes the bytes
// untranslated, in the order of the arguments.
void NamesAsWindows1252() {
    wincheck::g_context = "Windows-1252 names";
    wincheck::ScratchDir dir;
    Check(WriteFiles(dir.path(), {{"caf\xC3\xA9.TXT", "coffee\n"}, {"B.BIN", "\r\n\x1A"}}),
          "inputs written");
    // Stored as Windows-1252, which does not travel to systems of UTF-8
    // names: said, not refused.
    CheckRun(Cdf(dir.path(), {"create", "A.CDF", "caf\xC3\xA9.TXT", "B.BIN"}),
             Run{0, "",
                 "cdf: A.CDF: caf\xC3\xA9.TXT: warning: the name is not valid UTF-8: systems "
                 "that read names as UTF-8 show it otherwise\n"},
             "create");
    std::string bytes = PackFiles({{"caf\xE9.TXT", "coffee\n"}, {"B.BIN", "\r\n\x1A"}});
    std::string written;
    Check(cdftest::ReadBytes(dir / "A.CDF", written), "archive read");
    CheckEq(written, bytes, "the name stored as Windows-1252");
    // A device name is damage here, not a warning: Windows extracts no
    // entry of that name.
    std::string with_device = PackFiles({{"caf\xE9.TXT", "coffee\n"}, {"nul.txt", "n"}});
    Check(cdftest::WriteBytes(dir / "D.CDF", with_device), "archive with a device name written");
    CheckRun(Cdf(dir.path(), {"check", "D.CDF"}),
             Run{1,
                 "entry 1 (nul.txt): cannot be extracted: the name is reserved by the system\n"
                 "entry 0 (caf\xE9.TXT): warning: the name is not valid UTF-8: systems that read "
                 "names as UTF-8 show it otherwise\n"
                 "2 entries, 1 problem found, 1 portability warning\n",
                 ""},
             "check");
    CheckRun(Cdf(dir.path(), {"extract", "-O", "A.CDF", "b.bin", "CAF\xC3\xA9.txt"}),
             Run{0, "\r\n\x1A" "coffee\n", ""}, "extract -O, typed as UTF-8");
    std::string out = dir / "out";
    Check(MakeFolder(out), "output folder made");
    CheckRun(Cdf(out, {"extract", "..\\A.CDF", "caf\xC3\xA9.txt"}), Run{0, "", ""}, "extract");
    CheckEq(wincheck::FilesIn(out), Files{{"caf\xC3\xA9.TXT", "coffee\n"}}, "extracted file");
    CheckRun(Cdf(dir.path(), {"create", "-", "B.BIN"}),
             Run{0, PackFiles({{"B.BIN", "\r\n\x1A"}}), ""}, "create to standard output");
}

// What create refuses, each reported before anything is written: nothing
// is left in the folder but the inputs (and the archive as it was).
void CreateRefusals() {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        Run expected;
    };
    const std::string old_archive = PackFiles({{"OLD.TXT", "old"}});
    const Files inputs = {{"A.TXT", "a"},
                          {"_U.TXT", "u"},
                          {"LONGNAME1234.TXT", "l"},
                          {"X\xE6\x97\xA5.TXT", "j"},
                          {"OLD.CDF", old_archive}};
    const Case cases[] = {
        {"bad names",
         {"create", "NEW.CDF", "A.TXT", "_U.TXT", "LONGNAME1234.TXT", "X\xE6\x97\xA5.TXT"},
         {1, "",
          "cdf: NEW.CDF: X\xE6\x97\xA5.TXT: name has a character that Windows-1252 lacks\n"
          "cdf: NEW.CDF: _U.TXT: name does not begin with an ASCII letter or digit\n"
          "cdf: NEW.CDF: LONGNAME1234.TXT: name is longer than 12 bytes\n"}},
        {"names equal ignoring case",
         {"create", "NEW.CDF", "A.TXT", "sub\\a.txt"},
         {1, "", "cdf: NEW.CDF: sub\\a.txt: name equals that of A.TXT ignoring case\n"}},
        {"an existing archive", {"create", "OLD.CDF", "A.TXT"},
         {1, "", "cdf: OLD.CDF: exists; --force replaces it\n"}},
        {"the archive among the inputs",
         {"create", "--force", "OLD.CDF", "A.TXT", "old.cdf"},
         {1, "", "cdf: OLD.CDF: old.cdf: is the archive to be replaced; nothing written\n"}},
        {"a folder inside a folder", {"create", "NEW.CDF", "."},
         {1, "", ""}},
        {"a missing file", {"create", "NEW.CDF", "NONE.TXT"},
         {1, "", "cdf: NEW.CDF: NONE.TXT: cannot read: No such file or directory\n"}},
    };
    for (const Case &c : cases) {
        wincheck::g_context = std::string("create refuses ") + c.what;
        wincheck::ScratchDir dir;
        Check(WriteFiles(dir.path(), inputs) && MakeFolder(dir / "sub") &&
                  cdftest::WriteBytes(dir / "sub\\a.txt", "A"),
              "inputs written");
        Run run = Cdf(dir.path(), c.args);
        if (std::string(c.what) == "a folder inside a folder") {
            // The folder's entries are many; the sub-folder among them is
            // what matters here.
            CheckEq(run.status, 1L, "status");
            Check(run.err.find("cdf: NEW.CDF: .\\sub: is a directory\n") != std::string::npos,
                  "the sub-folder refused");
        } else {
            CheckRun(run, c.expected, "refusal");
        }
        Files after = inputs;
        after["sub"] = cdftest::kNotRegular;
        CheckEq(wincheck::FilesIn(dir.path()), after, "nothing written");
    }
}

// add, --replace, rename and remove: each result holds exactly the entries
// expected, read back by VARNO.EXE, and nothing else is left beside it; a
// refused change leaves the archive byte for byte as it was.
void ChangesReplaceTheArchive() {
    wincheck::g_context = "add, remove, rename";
    wincheck::ScratchDir dir;
    std::string archive = dir / "A.CDF";
    Check(cdftest::WriteBytes(archive, PackFiles({{"ONE.TXT", "1"}, {"TWO.TXT", "22"}})) &&
              WriteFiles(dir.path(), {{"NEW.TXT", "new"}, {"two.txt", "second"}}),
          "archive and files written");
    struct Step {
        std::vector<std::string> args;
        Run expected;
        std::vector<cdftest::File> entries; // what the archive holds after it
    };
    const Step steps[] = {
        {{"add", archive, "NEW.TXT"},
         {0, "", ""},
         {{"ONE.TXT", "1"}, {"TWO.TXT", "22"}, {"NEW.TXT", "new"}}},
        {{"add", archive, "two.txt"},
         {1, "", "cdf: " + archive +
                     ": two.txt: the archive holds an entry of this name; --replace replaces it\n"},
         {{"ONE.TXT", "1"}, {"TWO.TXT", "22"}, {"NEW.TXT", "new"}}},
        {{"add", "--replace", "-v", "A.CDF", "two.txt"},
         {0, "replaced TWO.TXT\n",
          "cdf: A.CDF: two.txt: replaces the entry whose name differs only in case; "
          "the entry keeps its stored name\n"},
         {{"ONE.TXT", "1"}, {"TWO.TXT", "second"}, {"NEW.TXT", "new"}}},
        {{"add", "A.CDF", "a.cdf"},
         {1, "", "cdf: A.CDF: a.cdf: is the archive itself\n"},
         {{"ONE.TXT", "1"}, {"TWO.TXT", "second"}, {"NEW.TXT", "new"}}},
        {{"rename", "A.CDF", "one.txt", "FIRST.TXT"},
         {0, "", ""},
         {{"FIRST.TXT", "1"}, {"TWO.TXT", "second"}, {"NEW.TXT", "new"}}},
        {{"rename", "A.CDF", "FIRST.TXT", "new.txt"},
         {1, "", "cdf: A.CDF: NEW.TXT: name equals that of entry new.txt ignoring case\n"},
         {{"FIRST.TXT", "1"}, {"TWO.TXT", "second"}, {"NEW.TXT", "new"}}},
        {{"remove", "A.CDF", "T*"},
         {0, "", ""},
         {{"FIRST.TXT", "1"}, {"NEW.TXT", "new"}}},
        {{"remove", "A.CDF", "NONE.TXT"},
         {1, "", "cdf: A.CDF: NONE.TXT: no such entry\n"},
         {{"FIRST.TXT", "1"}, {"NEW.TXT", "new"}}},
    };
    for (const Step &step : steps) {
        wincheck::g_context = "change: " + step.args[0] + " " + step.args.back();
        CheckRun(Cdf(dir.path(), step.args), step.expected, "run");
        CheckEq(wincheck::FilesIn(dir.path()),
                Files{{"A.CDF", PackFiles(step.entries)}, {"NEW.TXT", "new"},
                      {"two.txt", "second"}},
                "the archive holds what it must, nothing else is left");
    }
    wincheck::g_context = "change read back";
    std::string listing = "\r\nNum Entrys: 2\r\nFIRST.TXT\r\nNEW.TXT\r\n";
    CheckRun(RunIn(g_varno, dir.path(), {"A.CDF"}), Run{0, listing, ""}, "VARNO.EXE lists it");
    // A read-only archive is not replaced (Windows would refuse the
    // replacement too): it stays as it was, with nothing beside it.
    wincheck::g_context = "read-only archive";
    std::string kept = PackFiles({{"FIRST.TXT", "1"}, {"NEW.TXT", "new"}});
    Check(SetFileAttributesW(Wide(archive).c_str(), FILE_ATTRIBUTE_READONLY) != 0,
          "archive made read-only");
    CheckRun(Cdf(dir.path(), {"remove", "A.CDF", "NEW.TXT"}),
             Run{1, "", "cdf: A.CDF: is read-only; not changed\n"}, "remove refused");
    CheckRun(Cdf(dir.path(), {"add", "A.CDF", "two.txt"}),
             Run{1, "", "cdf: A.CDF: is read-only; not changed\n"}, "add refused");
    CheckRun(Cdf(dir.path(), {"create", "--force", "A.CDF", "NEW.TXT"}),
             Run{1, "", "cdf: A.CDF: is read-only; not replaced\n"}, "create --force refused");
    SetFileAttributesW(Wide(archive).c_str(), FILE_ATTRIBUTE_NORMAL);
    CheckEq(wincheck::FilesIn(dir.path()),
            Files{{"A.CDF", kept}, {"NEW.TXT", "new"}, {"two.txt", "second"}},
            "the archive as it was, nothing left");
}

// Changes of one archive started at once each apply to the result of the
// one before; while the lock beside the archive is held, a change waits,
// or with --no-wait fails at once.
void ChangesAtTheSameTimeAreAllKept() {
    wincheck::g_context = "changes at the same time";
    wincheck::ScratchDir dir;
    Files inputs;
    std::vector<cdftest::File> entries = {{"BASE.TXT", "base"}};
    for (int i = 0; i < 6; ++i) {
        inputs["F" + std::to_string(i) + ".TXT"] = std::to_string(i);
    }
    Check(cdftest::WriteBytes(dir / "A.CDF", PackFiles(entries)) &&
              WriteFiles(dir.path(), inputs),
          "archive and files written");
    std::vector<Started> runs;
    for (const auto &[name, bytes] : inputs) {
        runs.push_back(StartIn(g_cdf, dir.path(), {"add", "A.CDF", name}));
    }
    for (Started &run : runs) {
        CheckRun(Finish(run), Run{0, "", ""}, "each change succeeds");
    }
    Run listed = Cdf(dir.path(), {"list", "A.CDF"});
    for (const auto &[name, bytes] : inputs) {
        Check(listed.out.find(name + "\n") != std::string::npos, ("the archive holds " + name).c_str());
    }
    CheckEq(listed.out.size(), std::string("BASE.TXT\n").size() + inputs.size() * 7,
            "and nothing more");

    wincheck::g_context = "a change that holds the lock";
    HANDLE lock = CreateFileW(Wide(dir / ".A.CDF.cdf-lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                              0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    Check(lock != INVALID_HANDLE_VALUE, "the lock taken");
    std::string before;
    cdftest::ReadBytes(dir / "A.CDF", before);
    CheckRun(Cdf(dir.path(), {"remove", "--no-wait", "A.CDF", "F0.TXT"}),
             Run{1, "", "cdf: A.CDF: another change of this archive is in progress\n"},
             "--no-wait fails at once");
    Started waiting = StartIn(g_cdf, dir.path(), {"remove", "A.CDF", "F0.TXT"});
    Sleep(500);
    std::string now;
    cdftest::ReadBytes(dir / "A.CDF", now);
    Check(now == before, "a change waits while the lock is held");
    CloseHandle(lock);
    CheckRun(Finish(waiting), Run{0, "", ""}, "then it changes the archive");
    listed = Cdf(dir.path(), {"list", "A.CDF", "F0.TXT"});
    CheckRun(listed, Run{1, "", "cdf: A.CDF: F0.TXT: no such entry\n"}, "F0.TXT removed");
    Check(wincheck::FilesIn(dir.path()).count(".A.CDF.cdf-lock") == 0, "no lock file left");
}

// A -T list written on Windows ends its lines with CR LF; -C takes the
// paths from a folder of any script.
void ListsOfPaths() {
    wincheck::g_context = "-T list";
    wincheck::ScratchDir dir;
    std::string folder = dir / "\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2";
    Check(MakeFolder(folder) && WriteFiles(folder, {{"B.TXT", "b"}, {"A.TXT", "a"}}) &&
              cdftest::WriteBytes(dir / "LIST.TXT", "B.TXT\r\nA.TXT\r\n\r\n"),
          "files and list written");
    CheckRun(Cdf(dir.path(), {"create", "-C", folder, "-T", "LIST.TXT", "L.CDF"}),
             Run{0, "", ""}, "create -T");
    std::string written;
    Check(cdftest::ReadBytes(dir / "L.CDF", written), "archive read");
    CheckEq(written, PackFiles({{"B.TXT", "b"}, {"A.TXT", "a"}}), "archive bytes");
}

// -C takes a folder whose path is longer than MAX_PATH; -O stops at a
// reader that went away, without a message per entry; "-" reads the
// archive from a pipe.
void LongFoldersPipesAndStandardInput() {
    wincheck::g_context = "long -C, pipes";
    wincheck::ScratchDir dir;
    std::string deep = dir.path();
    for (char letter = 'a'; deep.size() < 300; ++letter) {
        deep += "\\" + std::string(60, letter);
        Check(MakeFolder(deep), "deep folder made");
    }
    std::string bytes = PackFiles({{"ONE.TXT", "1"}, {"TWO.TXT", "22"}});
    Check(cdftest::WriteBytes(dir / "A.CDF", bytes), "archive written");
    CheckRun(Cdf(dir.path(), {"extract", "-C", deep, "A.CDF"}), Run{0, "", ""},
             "extract -C into a 300-character path");
    std::string one, two;
    Check(cdftest::ReadBytes(deep + "\\ONE.TXT", one) &&
              cdftest::ReadBytes(deep + "\\TWO.TXT", two) && one == "1" && two == "22",
          "extracted there");

    std::vector<cdftest::File> many;
    for (int i = 0; i < 300; ++i) {
        many.push_back({"E" + std::to_string(i), std::string(1000, 'x')});
    }
    Check(cdftest::WriteBytes(dir / "MANY.CDF", PackFiles(many)), "archive written");
    CheckRun(CdfBetweenPipes(dir.path(), {"extract", "-O", "MANY.CDF"}, ""), Run{1, "", ""},
             "-O into a pipe nobody reads: no message");
    CheckRun(CdfBetweenPipes(dir.path(), {"extract", "-O", "MANY.CDF"}, "", 10), Run{1, "", ""},
             "-O into a pipe whose reader went away: no message");
    Run listed = CdfBetweenPipes(dir.path(), {"extract", "-O", "-", "ONE.TXT"}, bytes);
    CheckEq(listed.err, std::string(""), "archive from a pipe: no message");
    CheckEq(listed.status, 1L, "archive from a pipe: the reader went away");
    CheckRun(CdfBetweenPipes(dir.path(), {"list", "-", "THREE"}, bytes),
             Run{1, "", "cdf: standard input: THREE: no such entry\n"},
             "list of an archive from a pipe");
    CheckRun(Cdf(dir.path(), {"list", "-", "THREE"}),
             Run{1, "", "cdf: standard input: THREE: no such entry\n"},
             "list of the NUL device");
}

// An archive that is not sound is not changed, and check says why.
void UnsoundArchiveLeftAlone() {
    wincheck::g_context = "unsound archive";
    wincheck::ScratchDir dir;
    std::string bytes = BuildArchive({{"BIG.TXT", 42, 100, ""}}, "abc");
    Check(cdftest::WriteBytes(dir / "BAD.CDF", bytes) && WriteFiles(dir.path(), {{"A.TXT", "a"}}),
          "archive written");
    std::string problem =
        "entry 0 (BIG.TXT): data 0000002A-0000008E ends 97 bytes past the end of the archive, "
        "whose size is 45 bytes\n";
    CheckRun(Cdf(dir.path(), {"check", "BAD.CDF"}),
             Run{1, problem + "1 entry, 1 problem found\n", ""}, "check");
    CheckRun(Cdf(dir.path(), {"add", "BAD.CDF", "A.TXT"}),
             Run{1, "",
                 "cdf: BAD.CDF: " + problem +
                     "cdf: BAD.CDF: not changed: the archive is not sound (1 problem)\n"},
             "add refused");
    CheckEq(wincheck::FilesIn(dir.path()), Files{{"BAD.CDF", bytes}, {"A.TXT", "a"}},
            "archive unchanged, nothing left");
}

void MountRefused() {
    wincheck::g_context = "mount";
    wincheck::ScratchDir dir;
    Check(cdftest::WriteBytes(dir / "A.CDF", PackFiles({{"A.TXT", "a"}})), "archive written");
    CheckRun(Cdf(dir.path(), {"mount", "A.CDF", "M"}),
             Run{2, "", "cdf: mount: not available on this system\n"}, "mount");
    CheckEq(wincheck::FilesIn(dir.path()), Files{{"A.CDF", PackFiles({{"A.TXT", "a"}})}},
            "nothing made");
}

// Runs CDF.EXE in `folder` on this program's console, which it clears
// first, and returns the console's lines (trailing blanks dropped).
std::vector<std::string> RunOnConsole(const std::string &folder,
                                      const std::vector<std::string> &args) {
    // The console is the program's standard output and error: this
    // helper's own standard error is a file.
    HANDLE screen = wincheck::ClearedConsole(true);
    if (screen == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::wstring line = wincheck::CommandLine(g_cdf, args);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = screen;
    startup.hStdError = screen;
    PROCESS_INFORMATION process = {};
    if (Check(CreateProcessW(Wide(g_cdf).c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, Wide(folder).c_str(), &startup, &process) != 0,
              "CDF.EXE started on the console")) {
        wincheck::WaitForExit(process, kPatience, "CDF.EXE ends in time on the console");
    }
    std::vector<std::string> lines = wincheck::ConsoleLines(screen);
    CloseHandle(screen);
    return lines;
}

// On a console, names read as Windows-1252 and control characters show as
// '?', in the listing and in messages; a path in a message shows whole.
void ShownOnAConsole() {
    wincheck::g_context = "console";
    wincheck::ScratchDir dir;
    std::string folder = dir / "\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2";
    std::string bytes = PackFiles({{"caf\xE9.TXT", "coffee"}, {"A\x1B[2J\x07.TXT", "bell"}});
    Check(MakeFolder(folder) && cdftest::WriteBytes(folder + "\\A.CDF", bytes),
          "archive written");
    CheckEq(RunOnConsole(folder, {"list", "A.CDF"}),
            std::vector<std::string>{"caf\xC3\xA9.TXT", "A?[2J?.TXT"}, "listing on the console");
    CheckEq(RunOnConsole(dir.path(),
                         {"extract", "\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2\\A.CDF", "caf\xC3\xA9.txt",
                          "NONE\x1B"}),
            std::vector<std::string>{
                "cdf: \xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2\\A.CDF: NONE?: no such entry"},
            "a message on the console");
    CheckEq(wincheck::FilesIn(dir.path()),
            Files{{"\xD0\x90\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2", cdftest::kNotRegular},
                  {"caf\xC3\xA9.TXT", "coffee"}},
            "extracted as caf\xC3\xA9.TXT");
}

} // namespace

int main(int argc, char **argv) {
    if (wincheck::IsConsoleHelper(argc, argv)) {
        return wincheck::ConsoleHelperMain(argv, "cdf_windows_test --on-console",
                                           [](const std::string &cdf) {
                                               g_cdf = cdf;
                                               ShownOnAConsole();
                                           });
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: cdf_windows_test CDF.EXE VARNO.EXE\n");
        return 2;
    }
    g_cdf = argv[1];
    g_varno = argv[2];
    wincheck::ScratchDir outputs;
    g_outputs = outputs.path();
    RoundTripInAnyScript();
    NamesAsWindows1252();
    CreateRefusals();
    ChangesReplaceTheArchive();
    ChangesAtTheSameTimeAreAllKept();
    ListsOfPaths();
    UnsoundArchiveLeftAlone();
    LongFoldersPipesAndStandardInput();
    MountRefused();
    // The console cases, as varno_names_test runs them.
    wincheck::ConsoleCasesInAHelper(argv[0], g_cdf, g_outputs + "\\console-messages",
                                    4 * kPatience);
    wincheck::g_context.clear();
    return wincheck::Finish("cdf_windows_test");
}

// The built varno program, run in a fresh working directory per case: its
// whole standard output, its exit status and the files it leaves.
//
// With VARNO_WINDOWS_EXE naming VARNO.EXE, the same cases run that program
// under Wine instead, where standard output is a text stream that ends each
// line with CR LF.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "files.h"
#include "temp_dir.h"
#include "programs.h"

namespace fs = std::filesystem;
using cdftest::BuildArchive;
using cdftest::PackFiles;
using cdftest::Record;
using cdftest::RunResult;
using cdftest::RunVarno;

namespace {

// VARNO.EXE when the cases run under Wine, else null.
const char *WindowsExe() { return std::getenv("VARNO_WINDOWS_EXE"); }

// Standard output as the program under test writes `text`.
std::string AsWritten(const std::string &text) {
    if (WindowsExe() == nullptr) {
        return text;
    }
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

constexpr char kUsage[] = "Usage: VARNO.EXE <cdf file> \n"
                          "or     VARNO.EXE <cdf file> <file(s) to extract>\n"
                          "\n"
                          "Exiting!!!\n";

using Files = std::map<std::string, std::string>;

struct CliCase {
    const char *label;
    std::string archive;            // written to ../A.CDF beside the work dir
    std::vector<std::string> args;  // as typed
    std::string out;                // the whole standard output
    int status;
    Files files;                    // the work dir afterwards
    Files before = {};              // the work dir before the run
    std::vector<std::string> dirs = {}; // directories made before the run
    std::optional<rlim_t> file_size_limit = std::nullopt;
};

// A three-entry sample: names in mixed case, data with every awkward byte.
const std::string kBinary("\x00\x0A\x0D\x1A\xFF", 5);
std::string Sample() {
    return PackFiles({{"Hello.TXT", "hello\n"}, {"DATA.BIN", kBinary},
                      {"empty", ""}});
}

// An entry whose data starts at offset 676 (0x2A4).
std::string At676() {
    std::string prefix = BuildArchive({{"AT676", 676, 3, ""}});
    return prefix + std::string(676 - prefix.size(), '.') + "abc";
}

std::vector<CliCase> Cases() {
    const std::string count3 = "\nNum Entrys: 3\n";
    const std::string line0 = "File: Hello.TXT, offset: 6E, size: 6\n";
    const std::string line1 = "File: DATA.BIN, offset: 74, size: 5\n";
    const std::string line2 = "File: empty, offset: 79, size: 0\n";
    return {
        {"no arguments", Sample(), {}, kUsage, 1, {}},
        {"archive missing", Sample(), {"../missing.cdf"},
         "Couldn't open ../missing.cdf file\nExiting!!!\n", 1, {}},
        {"archive missing, extraction mode", Sample(), {"NO SUCH.CDF", "x"},
         "Couldn't open NO SUCH.CDF file\nExiting!!!\n", 1, {}},
        {"archive is a directory", Sample(), {"folder"},
         "Couldn't open folder file\nExiting!!!\n", 1, {}, {}, {"folder"}},
        {"listing", Sample(), {"../A.CDF"},
         count3 + "Hello.TXT\nDATA.BIN\nempty\n", 0, {}},
        {"listing shows duplicates in directory order",
         PackFiles({{"b", "1"}, {"A", "2"}, {"B", "3"}}), {"../A.CDF"},
         "\nNum Entrys: 3\nb\nA\nB\n", 0, {}},
        {"no entries, listing", BuildArchive({{"_x", 100, 0, ""}}),
         {"../A.CDF"}, "\nNum Entrys: 0\n", 0, {}},
        {"no entries, extraction", "", {"../A.CDF", "x", "y"},
         "\nNum Entrys: 0\n", 0, {}},
        {"extraction by name in another case", Sample(),
         {"../A.CDF", "hello.txt", "data.bin", "EMPTY"},
         count3 + line0 + line1 + line2, 0,
         {{"Hello.TXT", "hello\n"}, {"DATA.BIN", kBinary}, {"empty", ""}}},
        {"names in argument order, not directory order", Sample(),
         {"../A.CDF", "EMPTY", "HELLO.TXT"}, count3 + line2 + line0, 0,
         {{"Hello.TXT", "hello\n"}, {"empty", ""}}},
        // A file that "*.TXT" would match if the arguments were expanded.
        {"names that match nothing, wildcards and options included", Sample(),
         {"../A.CDF", "*", "*.TXT", "Hello", "Hello.TXT.", "-h", "/?", ""},
         count3, 0, {{"Hello.TXT", "old"}}, {{"Hello.TXT", "old"}}},
        {"the same name twice", Sample(), {"../A.CDF", "DATA.BIN", "data.bin"},
         count3 + line1 + line1, 0, {{"DATA.BIN", kBinary}}},
        {"an existing file is replaced", Sample(), {"../A.CDF", "Hello.TXT"},
         count3 + line0, 0, {{"Hello.TXT", "hello\n"}},
         {{"Hello.TXT", std::string(100, 'x')}}},
        {"offset and size in upper-case hex", At676(), {"../A.CDF", "at676"},
         "\nNum Entrys: 1\nFile: AT676, offset: 2A4, size: 3\n", 0,
         {{"AT676", "abc"}}},
        {"four names, the third cannot be created", Sample(),
         {"../A.CDF", "Hello.txt", "nothing", "Data.Bin", "empty"},
         count3 + line0 + line1 + "Couldn't open DATA.BIN file\nExiting!!!\n", 1,
         {{"Hello.TXT", "hello\n"}, {"DATA.BIN", cdftest::kNotRegular}}, {},
         {"DATA.BIN"}},
        {"a name that is no plain file name",
         PackFiles({{"A:B", "x"}, {"..", "y"}}), {"../A.CDF", "a:b"},
         "\nNum Entrys: 1\nFile: A:B, offset: 4C, size: 1\n"
         "Couldn't open A:B file\nExiting!!!\n", 1, {}},
        {"data past the end of the archive",
         BuildArchive({{"HUGE", 42, 0xFFFFFFFF, ""}}), {"../A.CDF", "huge"},
         "\nNum Entrys: 1\nFile: HUGE, offset: 2A, size: FFFFFFFF\n"
         "Couldn't open HUGE file\nExiting!!!\n", 1, {}},
        {"a file size limit", PackFiles({{"BIG", std::string(100000, 'b')}}),
         {"../A.CDF", "BIG"},
         "\nNum Entrys: 1\nFile: BIG, offset: 2A, size: 186A0\n"
         "Couldn't open BIG file\nExiting!!!\n", 1, {}, {}, {}, 4096},
    };
}

// Names that Windows would turn into a device or change: VARNO.EXE refuses
// them as it refuses any name that is no plain file name.
std::vector<CliCase> WindowsCases() {
    std::vector<CliCase> cases;
    for (std::string name : {"CON", "nul.txt", "Aux .c", "COM1", "lpt9.log",
                             "a.", "a "}) {
        std::string line = "File: " + name + ", offset: 2A, size: 4\n";
        cases.push_back({"refused on Windows", PackFiles({{name, "data"}}),
                         {"../A.CDF", name},
                         "\nNum Entrys: 1\n" + line + "Couldn't open " + name +
                             " file\nExiting!!!\n",
                         1, {}});
    }
    return cases;
}

TEST(Varno, OutputStatusAndFilesOfEachRun) {
    std::vector<CliCase> cases = Cases();
    if (WindowsExe() != nullptr) {
        std::vector<CliCase> more = WindowsCases();
        cases.insert(cases.end(), more.begin(), more.end());
    }
    for (const CliCase &c : cases) {
        SCOPED_TRACE(c.label);
        if (WindowsExe() != nullptr && c.file_size_limit) {
            // A Windows program has no such limit; under Wine the POSIX
            // signal for it ends the program before any write fails.
            std::printf("skipped under Wine: %s (file size limits are POSIX)\n",
                        c.label);
            continue;
        }
        cdftest::TempDir dir;
        fs::path work = dir.path() / "work";
        fs::create_directory(work);
        ASSERT_TRUE(cdftest::WriteBytes((dir.path() / "A.CDF").string(), c.archive));
        for (const auto &[name, bytes] : c.before) {
            ASSERT_TRUE(cdftest::WriteBytes((work / name).string(), bytes));
        }
        for (const std::string &name : c.dirs) {
            fs::create_directory(work / name);
        }
        cdftest::RunOptions options;
        options.file_size_limit = c.file_size_limit;
        RunResult run = RunVarno(work, c.args, options);
        EXPECT_EQ(run.out, AsWritten(c.out));
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, "");
        Files expected = c.files;
        for (const std::string &name : c.dirs) {
            expected.emplace(name, cdftest::kNotRegular);
        }
        EXPECT_EQ(cdftest::FilesIn(work), expected);
    }
}

TEST(Varno, CountLineShowsLargeCountsInFull) {
    cdftest::TempDir dir;
    std::vector<Record> records;
    std::string expected = "\nNum Entrys: 70000\n";
    for (int i = 0; i < 70000; ++i) {
        std::string name = "F" + std::to_string(i) + ".DAT";
        records.push_back({name, 0x7FFFFFFF, 0, ""});
        expected += name + "\n";
    }
    std::string archive = (dir.path() / "big.cdf").string();
    ASSERT_TRUE(cdftest::WriteBytes(archive, BuildArchive(records)));
    RunResult run = RunVarno(dir.path(), {archive});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, AsWritten(expected));
}

TEST(Varno, UnwritableStandardOutputFailsTheRun) {
    cdftest::TempDir dir;
    std::string archive = (dir.path() / "A.CDF").string();
    ASSERT_TRUE(cdftest::WriteBytes(archive, Sample()));
    cdftest::RunOptions options;
    options.stdout_to = cdftest::Output::kFile;
    options.stdout_path = "/dev/full";
    RunResult run = RunVarno(dir.path(), {archive}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
}

} // namespace

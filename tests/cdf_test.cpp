// The built cdf program, run in a fresh directory per case: its whole
// standard output and error, its exit status and the files it leaves; the
// bash completion driven through bash's completion variables.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdf_archive.h"
#include "cdf_builder.h"
#include "files.h"
#include "programs.h"
#include "temp_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;
using cdftest::BuildArchive;
using cdftest::PackFiles;
using cdftest::NamesIn;
using cdftest::Output;
using cdftest::Read;
using cdftest::Record;
using cdftest::RunCdf;
using cdftest::RunOptions;
using cdftest::RunResult;
using cdftest::Write;
using nlohmann::json;

namespace {

using Files = std::map<std::string, std::string>;

// The lines of `text`, each without its line end.
std::vector<std::string> Lines(const std::string &text) {
    // Text after the last line end is dropped: "a\nb" gives only {"a"}, and empty text gives no
    // lines. An empty line between two line ends is kept as an empty string, so the number of
    // lines is the number of '\n' bytes. Callers rely on this when they compare counts.
    std::vector<std::string> lines;
    std::size_t start = 0;
    // `end` is the position of the next line end and the step moves `start` just behind it. For
    // "ab\nc\n" the loop takes [0,2), then [3,4), and stops when find reports npos from position
    // 5.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// A scratch directory with the archive A.CDF in it and an empty folder
// "work" beside it, where the program runs.
class CdfTest : public ::testing::Test {
protected:
    // Tests look here for files that the program may have left outside its own folder. With the
    // archive made, a run that behaves leaves only A.CDF and "work" in it.
    fs::path Root() const { return dir_.path(); }
    fs::path Work() const { return dir_.path() / "work"; }
    fs::path Archive() const { return dir_.path() / "A.CDF"; }
    // The folder is made before each test body, since Cdf() runs the program in it. Tests that
    // empty it between cases remove it and make it again, and have to do so before the next run.
    void SetUp() override { fs::create_directory(Work()); }
    // This replaces what an earlier case wrote, so a loop over cases can call it once per archive.
    void WriteArchive(const std::string &bytes) { Write(Archive(), bytes); }

    // The program's current directory is Work(), so paths in `args` are relative to it: "../A.CDF"
    // is the file that Archive() names, and an extraction without -C puts its files straight into
    // Work(). The default options serve runs that need no terminal, input, signal or other user.
    RunResult Cdf(const std::vector<std::string> &args, const RunOptions &options = {}) {
        return RunCdf(Work(), args, options);
    }

private:
    // Googletest builds a new fixture object for each test, so each test has a directory of its
    // own and no file passes from one test to another. Cases inside one test do share it.
    cdftest::TempDir dir_;
};


// ---- the program as a whole ------------------------------------------------

TEST_F(CdfTest, VersionHelpAndUsageErrors) {
    // CDF_TEST_VERSION has to be a string literal, because the expected line is joined from
    // adjacent literals when the test is compiled.
    RunResult version = Cdf({"--version"});
    EXPECT_EQ(version.out, "cdf " CDF_TEST_VERSION "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);

    RunResult help = Cdf({"extract", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--keep"), std::string::npos) << help.out;

    // Each case is a command line and the whole of what it must print on standard error. Nothing
    // on standard output and status 2 are common to all of them and are checked in the loop.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The cases go from errors of the program ("cdf: ...", pointing to 'cdf --help') to errors of
    // one command ("cdf list: ...", pointing to that command's help). The last ones, where the
    // archive cannot be opened, give no hint about help but have the same status 2.
    const std::vector<Case> cases = {
        {{}, "cdf: A subcommand is required\nRun 'cdf --help' for more information.\n"},
        {{"unpack", "x"}, "cdf: unknown command: unpack\nRun 'cdf --help' for more information.\n"},
        {{"lst", "x.cdf"},
         "cdf: unknown command: lst (did you mean list?)\nRun 'cdf --help' for more information.\n"},
        {{"extarct"},
         "cdf: unknown command: extarct (did you mean extract?)\nRun 'cdf --help' for more information.\n"},
        {{"help", "chek"},
         "cdf: unknown command: chek (did you mean check?)\nRun 'cdf --help' for more information.\n"},
        // A usage error of a command names it and its help.
        {{"list"}, "cdf list: archive is required\nRun 'cdf list --help' for more information.\n"},
        {{"list", "--bogus", "x"},
         "cdf list: The following argument was not expected: --bogus\n"
         "Run 'cdf list --help' for more information.\n"},
        // A word taken for an option is told before a missing operand.
        {{"list", "-odd.cdf"},
         "cdf list: The following argument was not expected: -odd.cdf\n"
         "Run 'cdf list --help' for more information.\n"},
        {{"extract", "x", "--progress", "--no-progress"},
         "cdf extract: --progress excludes --no-progress\n"
         "Run 'cdf extract --help' for more information.\n"},
        // A flag takes no value.
        {{"list", "--long=3", "x"},
         "cdf list: --long takes no value\nRun 'cdf list --help' for more information.\n"},
        {{"list", "--long=0", "x"},
         "cdf list: --long takes no value\nRun 'cdf list --help' for more information.\n"},
        {{"add", "--replace=no", "x", "y"},
         "cdf add: --replace takes no value\nRun 'cdf add --help' for more information.\n"},
        {{"extract", "-O", "--force=1", "x"},
         "cdf extract: --force takes no value\nRun 'cdf extract --help' for more information.\n"},
        {{"list", "../missing.cdf"},
         "cdf: ../missing.cdf: cannot open: No such file or directory\n"},
        {{"check", "."}, "cdf: .: cannot open: is a directory\n"},
        {{"extract", "../missing.cdf"},
         "cdf: ../missing.cdf: cannot open: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        RunResult run = Cdf(c.args);
        // The first case has no arguments at all, so args[0] would read beyond an empty vector;
        // the label stands in for it.
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(run.err, c.err) << label;
        EXPECT_EQ(run.out, "") << label;
        EXPECT_EQ(run.status, 2) << label;
    }
}

TEST_F(CdfTest, HelpCommandAndHelpThatCannotBeWritten) {
    // The two ways to ask for help are compared with each other and not with a fixed text. The
    // wording of the help can change without touching this test, as long as both ways print the
    // same.
    for (const char *command : {"list", "extract", "check", "create"}) {
        RunResult asked = Cdf({"help", command});
        RunResult option = Cdf({command, "--help"});
        EXPECT_EQ(asked.out, option.out) << command;
        EXPECT_EQ(asked.status, 0) << command;
        EXPECT_EQ(asked.err, "") << command;
    }
    RunResult all = Cdf({"help"});
    EXPECT_EQ(all.out, Cdf({"--help"}).out);
    EXPECT_NE(all.out.find("extract"), std::string::npos) << all.out;

    // Help that does not reach its reader is a failure.
    for (const std::string args : {"--help", "help", "help list", "list --help", "--version"}) {
        // The word after the script becomes $0 in the shell, which passes the program's path
        // without quoting it into the script. exec puts cdf in the shell's place, so the status is
        // cdf's own. Every write to /dev/full fails with "No space left on device".
        RunResult full = cdftest::Run(
            {"sh", "-c", "exec \"$0\" " + args + " >/dev/full", cdftest::CdfPath()}, Work());
        EXPECT_EQ(full.err, "cdf: standard output: No space left on device\n") << args;
        // Output that cannot be written gives status 1, apart from the 2 of a usage error.
        EXPECT_EQ(full.status, 1) << args;
    }
}

TEST_F(CdfTest, ArchivesThatAreNoRegularFilesAreRefused) {
    // Nothing ever opens this fifo for writing. An ordinary open for reading would wait for a
    // writer, so a program that did not look at the kind of file first, or opened it without
    // waiting, would hang here.
    mkfifo((Work() / "fifo").c_str(), 0644);
    struct Case {
        std::string command;
        std::string archive;
    };
    for (const Case &c : std::vector<Case>{{"list", "/dev/null"},
                                           {"check", "/dev/zero"},
                                           {"extract", "fifo"},
                                           {"list", "/dev/stdin"}}) {
        // Every case gets a sound archive on a pipe as its standard input. For /dev/stdin this
        // shows that the refusal is about the kind of file and not about its bytes.
        RunOptions piped;
        piped.stdin_from = cdftest::Input::kPipe;
        piped.stdin_bytes = PackFiles({{"one", "1"}});
        RunResult run = Cdf({c.command, c.archive}, piped);
        EXPECT_EQ(run.out, "") << c.archive;
        EXPECT_EQ(run.err, "cdf: " + c.archive + ": cannot open: not a regular file\n") << c.archive;
        EXPECT_EQ(run.status, 2) << c.archive;
    }
}

TEST_F(CdfTest, ExtractSaysWhyAFileCannotBeMadeInTheSystemsWords) {
    // Mounting needs privileges, so without root or unshare the test is skipped and not failed.
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root and unshare";
    }
    // The sizes are chosen for the 64k mount below: "small" takes one byte and fits, while the
    // 200,000 bytes of BIG exceed 65,536. That case therefore expects a message for BIG alone, and
    // the read-only mount one for both.
    WriteArchive(PackFiles({{"small", "s"}, {"BIG", std::string(200000, 'b')}}));
    struct Case {
        std::string mount_options;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"size=64k", "cdf: ../A.CDF: BIG: not extracted: the file cannot be written: "
                     "No space left on device\n"},
        {"ro", "cdf: ../A.CDF: small: not extracted: the file cannot be created: "
               "Read-only file system\n"
               "cdf: ../A.CDF: BIG: not extracted: the file cannot be created: "
               "Read-only file system\n"},
    };
    for (const Case &c : cases) {
        // unshare --mount gives the shell its own mount namespace, so the tmpfs is seen by this
        // run only and goes when it ends. The shell's current directory still refers to the folder
        // beneath the new mount, hence "cd ." to enter the tmpfs. From there ".." leads back to
        // the real parent, where A.CDF is.
        RunResult run = cdftest::Run(
            {"unshare", "--mount", "sh", "-c",
             "mount -t tmpfs -o \"$1\" none . && cd . && exec \"$0\" extract ../A.CDF",
             cdftest::CdfPath(), c.mount_options},
            Work());
        // A message that starts with the name of either tool means that the environment does not
        // allow the mount. cdf was then never started, so there is nothing to judge. Position 0 is
        // required because cdf's own messages start with "cdf: ".
        if (run.err.find("unshare: ") == 0 || run.err.find("mount: ") == 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << run.err;
        }
        EXPECT_EQ(run.err, c.err) << c.mount_options;
        EXPECT_EQ(run.status, 1) << c.mount_options;
    }
}

TEST_F(CdfTest, ClosedStandardOutputIsReopenedNotReused) {
    // With descriptor 1 closed, a file that cdf opens would take its number;
    // the listing must not land in an extracted file.
    WriteArchive(PackFiles({{"one", "1"}}));
    // ">&-" closes descriptor 1 before cdf starts. With -v the name "one" has to be printed, so
    // the closed output matters and shows as "Bad file descriptor".
    RunResult run = cdftest::Run(
        {"sh", "-c", "exec \"$0\" extract -v ../A.CDF >&-", cdftest::CdfPath()}, Work());
    // The extraction is whole; the listing that could not be written fails
    // the run.
    EXPECT_EQ(run.err, "cdf: standard output: Bad file descriptor\n");
    EXPECT_EQ(run.status, 1);
    // The content is compared as well as the status: had the file "one" been given descriptor 1,
    // the listing would have been written into it.
    EXPECT_EQ(Read(Work() / "one"), "1");
}

// ---- list ------------------------------------------------------------------

// Names of every awkward kind: a control byte, Windows-1252 bytes that are
// no UTF-8, valid UTF-8, a C1 byte, a name extraction refuses.
std::string AwkwardNames() {
    // Five records end at 8 + 34 * 5 = 178, the offset of the first data byte. The data fills 178
    // to 184, so "a/b" at 500 lies outside the archive. The literal "A\x01" "B" is split because a
    // hexadecimal escape takes every hex digit that follows, and B is one; joined, it would be
    // another character.
    return BuildArchive({{"A\x01" "B", 178, 1, ""},
                         {"Caf\xE9", 179, 2, ""},
                         {"Caf\xC3\xA9", 181, 0, ""},
                         {"E\x80", 181, 3, ""},
                         {"a/b", 500, 3, ""}},
                        "1" "22" "333");
}

TEST_F(CdfTest, ListPrintsStoredBytesIntoAPipeAndMasksControlsOnATerminal) {
    // The entry at offset 500 is listed like the others and the status stays 0: list prints the
    // directory and leaves judging the data to check.
    WriteArchive(AwkwardNames());
    RunResult piped = Cdf({"list", "../A.CDF"});
    EXPECT_EQ(piped.out, "A\x01" "B\nCaf\xE9\nCaf\xC3\xA9\nE\x80\na/b\n");
    EXPECT_EQ(piped.status, 0);

    // Onto a terminal the bytes 01 and 80 become '?', one for one. E9 and the pair C3 A9 stay,
    // since neither holds a control byte: the C1 range ends at 9F.
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    RunResult shown = Cdf({"list", "../A.CDF"}, terminal);
    EXPECT_EQ(shown.out, "A?B\nCaf\xE9\nCaf\xC3\xA9\nE?\na/b\n");
    EXPECT_EQ(shown.status, 0);
}

// Paths in messages on standard error (the archive's, the -C folder's, the
// inputs of create) are masked as names are where standard error is a
// terminal, for every command; into a pipe they go as typed.
TEST_F(CdfTest, PathsInMessagesAreMaskedOnATerminal) {
    WriteArchive(PackFiles({{"one", "1"}}));
    // An escape sequence as a terminal would act on it: ESC, then text up to BEL, then the single
    // byte 9B. Of these only the three control bytes are masked; "]0;X" stays readable in the
    // masked form.
    const std::string escape = "\x1B]0;X\x07\x9B";
    // This file and the one called "one" in the oddly named folder have names that differ in case
    // only. The last case needs that to make create refuse them with both paths in its message.
    Write(Work() / "ONE", "o");
    fs::create_directory(Work() / ("s" + escape));
    Write(Work() / ("s" + escape) / "one", "o");
    const std::string masked = "?]0;X" "??"; // ESC, BEL and CSI shown as '?'
    const std::string missing = "no such " + escape;
    const std::string no_archive = ": cannot open: No such file or directory\n";
    struct Case {
        std::vector<std::string> args;
        std::string err; // as shown on a terminal
    };
    // Each case fails on purpose and puts the odd path in another place: the archive, the -C
    // folder, the output, a surplus argument, and an input named within a message about another.
    // The mount case fails at opening the archive and mounts nothing.
    const Case cases[] = {
        {{"list", "../" + escape + ".cdf"},
         "cdf: ../" + masked + ".cdf" + no_archive},
        {{"check", "../" + escape + ".cdf"},
         "cdf: ../" + masked + ".cdf" + no_archive},
        {{"extract", "../" + escape + ".cdf"},
         "cdf: ../" + masked + ".cdf" + no_archive},
        {{"mount", "../" + escape + ".cdf", "."},
         "cdf: ../" + masked + ".cdf" + no_archive},
        {{"extract", "../A.CDF", "-C", missing},
         "cdf: no such " + masked + ": cannot change to the directory: No such file or directory\n"},
        {{"create", missing + "/N.CDF", "ONE"},
         "cdf: no such " + masked + "/N.CDF: cannot create: No such file or directory\n"},
        {{"check", "../A.CDF", "../" + escape},
         "cdf check: The following argument was not expected: ../" + masked +
             "\nRun 'cdf check --help' for more information.\n"},
        {{"create", "../N.CDF", "s" + escape + "/one", "ONE"},
         "cdf: ../N.CDF: ONE: name equals that of s" + masked + "/one ignoring case\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunOptions terminal;
        terminal.stderr_to = Output::kTerminal;
        RunResult shown = Cdf(c.args, terminal);
        EXPECT_EQ(shown.err, c.err);
        // The same command is run again into a pipe. That is possible because every case is
        // refused before it writes anything, so the second run finds the same files.
        RunResult piped = Cdf(c.args);
        std::string typed = c.err;
        // The expected text for the pipe is made from the masked one by putting the raw bytes back
        // at each place. The loop ends because the replacement holds no '?', so no new match can
        // arise.
        for (std::size_t at; (at = typed.find(masked)) != std::string::npos;) {
            typed.replace(at, masked.size(), escape);
        }
        EXPECT_EQ(piped.err, typed);
        EXPECT_EQ(shown.status, piped.status);
        EXPECT_NE(shown.status, 0);
    }
}

TEST_F(CdfTest, LongListingHasAlignedColumnsAndATotal) {
    // Offsets are printed as eight hexadecimal digits and sizes in decimal. The total adds the
    // sizes the directory gives, 1 + 2 + 0 + 3 + 3 = 9 bytes, so the three bytes of "a/b" count
    // although they lie outside the archive.
    WriteArchive(AwkwardNames());
    RunResult run = Cdf({"list", "-l", "../A.CDF"});
    EXPECT_EQ(run.out, "index  offset          size  name\n"
                       "    0  000000B2           1  A\x01" "B\n"
                       "    1  000000B3           2  Caf\xE9\n"
                       "    2  000000B5           0  Caf\xC3\xA9\n"
                       "    3  000000B5           3  E\x80\n"
                       "    4  000001F4           3  a/b\n"
                       "5 entries, 9 bytes\n");
    EXPECT_EQ(run.status, 0);

    // Wider indices widen their column; one entry, one byte.
    std::vector<cdftest::File> files(100001, {"F", ""});
    // Index 100000 has six digits, one more than the column normally holds, so each line and the
    // heading move by one place. All entries share one offset, 8 + 34 * 100001 = 3400042 or
    // 0033E16A, because the empty ones point at the first data byte.
    files[100000] = {"LAST", "x"};
    WriteArchive(PackFiles(files));
    RunResult many = Cdf({"list", "--long", "../A.CDF"});
    const std::string tail = " 99999  0033E16A           0  F\n"
                             "100000  0033E16A           1  LAST\n"
                             "100001 entries, 1 byte\n";
    // The difference below is unsigned. On output shorter than the tail it would wrap and substr
    // would throw, so the test stops here with a clear failure.
    ASSERT_GT(many.out.size(), tail.size());
    EXPECT_EQ(many.out.substr(many.out.size() - tail.size()), tail);
    // The first 67 characters are the heading of 35 and the first row of 32, line ends included.
    // Together with the tail they check both ends of a listing of some 100,000 lines without
    // building all of it.
    EXPECT_EQ(many.out.substr(0, 67), " index  offset          size  name\n"
                                      "     0  0033E16A           0  F\n");
}

TEST_F(CdfTest, JsonListingParsesToEveryEntry) {
    WriteArchive(AwkwardNames());
    RunResult run = Cdf({"list", "--json", "../A.CDF"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Values are compared after parsing, so the order of keys and the spacing do not matter here.
    // Entries 1 and 2 have the same "name", since a name that is not UTF-8 is read as
    // Windows-1252; only "name_hex" (436166e9 and 436166c3a9) tells the stored bytes apart.
    json expected = json::parse(R"([
      {"index":0,"name":"A\u0001B","name_hex":"410142","offset":178,"size":1,"in_archive":true,"extractable":true,"portable":false},
      {"index":1,"name":"Café","name_hex":"436166e9","offset":179,"size":2,"in_archive":true,"extractable":true,"portable":false},
      {"index":2,"name":"Café","name_hex":"436166c3a9","offset":181,"size":0,"in_archive":true,"extractable":true,"portable":false},
      {"index":3,"name":"E€","name_hex":"4580","offset":181,"size":3,"in_archive":true,"extractable":true,"portable":false},
      {"index":4,"name":"a/b","name_hex":"612f62","offset":500,"size":3,"in_archive":false,"extractable":false,"portable":false}
    ])");
    EXPECT_EQ(json::parse(run.out), expected);

    // A file of zero bytes lists as an empty array with status 0. The check command, given the
    // same file, reports it as no archive.
    WriteArchive("");
    RunResult empty = Cdf({"list", "--json", "../A.CDF"});
    EXPECT_EQ(empty.out, "[]\n");
    EXPECT_EQ(empty.status, 0);
}

// DEL, the C1 controls and the bidirectional controls are written as
// escapes (the same JSON value), into a pipe and onto a terminal alike;
// characters next to them are written as their own bytes.
TEST_F(CdfTest, JsonListingEscapesEveryTerminalControl) {
    struct Case {
        std::string stored;
        std::string json; // the name as the listing writes it
    };
    // The cases stand in pairs at the edges of the escaped ranges: U+009F is escaped and U+00A0 is
    // not, U+200D is not and U+200E is, U+202E is and U+202F is not, U+2065 is not and U+2066 is.
    // A range that is wrong by one character fails one of them.
    const std::vector<Case> cases = {
        {"A\x7F" "B", R"("A\u007fB")"},
        {"C\x9D", R"("C\u009d")"}, // not UTF-8: the byte stands for U+009D
        {"D\x93", "\"D\xE2\x80\x9C\""},   // ... and this one for U+201C
        {"E\xC2\x80", R"("E\u0080")"},
        {"F\xC2\x9B" "2J", R"("F\u009b2J")"},
        {"G\xC2\x9F", R"("G\u009f")"},
        {"H\xC2\xA0", "\"H\xC2\xA0\""},
        {"I\xE2\x80\xA9", R"("I\u2029")"},
        {"Q\xE2\x80\x8D", "\"Q\xE2\x80\x8D\""},
        {"R\xE2\x80\x8E", R"("R\u200e")"},
        {"J\xE2\x80\xAA", R"("J\u202a")"},
        {"K\xE2\x80\xAE" "gpj", R"("K\u202egpj")"},
        {"L\xE2\x80\xAF", "\"L\xE2\x80\xAF\""},
        {"M\xE2\x81\xA5", "\"M\xE2\x81\xA5\""},
        {"N\xE2\x81\xA6" "x" "\xE2\x81\xA9", R"("N\u2066x\u2069")"},
        {"O\xE2\x81\xAA", "\"O\xE2\x81\xAA\""},
        {"P\x01\x1F\"\t", R"("P\u0001\u001f\"\t")"},
    };
    std::vector<Record> records;
    // The first byte behind the directory. With 17 cases it is 8 + 34 * 17 = 586, which is also
    // the size of the archive, as every entry is empty. An empty entry at the very end still
    // counts as lying in the archive.
    const auto data_at = static_cast<std::uint32_t>(8 + 34 * cases.size());
    for (const Case &c : cases) {
        records.push_back({c.stored, data_at, 0, ""});
    }
    WriteArchive(BuildArchive(records));
    std::string expected = "[";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string hex;
        for (char byte : cases[i].stored) {
            char two[3];
            // Without the cast a byte such as 9D would be a negative number where char is signed,
            // and would print as ffffff9d. The buffer holds two digits and the closing zero.
            std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(byte));
            hex += two;
        }
        expected += (i == 0 ? "\n  " : ",\n  ") + std::string("{\"index\":") +
                    std::to_string(i) + ",\"name\":" + cases[i].json + ",\"name_hex\":\"" + hex +
                    "\",\"offset\":" + std::to_string(data_at) +
                    ",\"size\":0,\"in_archive\":true,\"extractable\":true,\"portable\":" +
                    // Windows takes DEL in a name; every other name here
                    // holds bytes beyond ASCII or a control.
                    (i == 0 ? "true}" : "false}");
    }
    expected += "\n]\n";
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    // The same text is expected in both runs: for JSON the escaping does not depend on where the
    // output goes, unlike the plain listing.
    for (const RunOptions &options : {RunOptions{}, terminal}) {
        RunResult run = Cdf({"list", "--json", "../A.CDF"}, options);
        EXPECT_EQ(run.out, expected) << "terminal: " << (options.stdout_to == Output::kTerminal);
        EXPECT_EQ(run.status, 0);
        // The text must also be JSON that a parser accepts, with one element for each case.
        EXPECT_EQ(json::parse(run.out).size(), cases.size());
    }
}

// ---- check -----------------------------------------------------------------

struct CheckCase {
    // Printed with a failed comparison, so that the case can be found among the many in a table.
    const char *label;
    // The archive's whole bytes. They are written to A.CDF as they are, so a case may also hold a
    // damaged or truncated file.
    std::string archive;
    std::string out;
    // 0 when the archive is sound and 1 when at least one problem is reported; warnings about
    // portability alone leave it 0.
    int status;
};

// `bytes` with the byte at `at` set to `c`.
std::string WithByte(std::string bytes, std::size_t at, char c) {
    // `bytes` is a copy, so the caller's archive is unchanged. at() throws when the position is
    // not in the string, where [] would have no defined result, so a case with a wrong offset
    // fails at once.
    bytes.at(at) = c;
    return bytes;
}

// Twelve entries of one byte, each behind a byte that none uses: more
// ranges than a line of the report shows.
CheckCase ManyGaps() {
    // The directory of twelve ends at 8 + 34 * 12 = 416, or 000001A0. Entry i has its byte at 416
    // + 2 * i + 1 and leaves the one before it unused: entry 0 gives the range 000001A0-000001A1,
    // entry 1 gives 000001A2-000001A3.
    std::vector<Record> records;
    std::string data;
    std::string ranges;
    const std::uint32_t data_at = 8 + 34 * 12;
    for (std::uint32_t i = 0; i < 12; ++i) {
        records.push_back({"E" + std::to_string(i), data_at + 2 * i + 1, 1, ""});
        data += std::string(1, '\0') + "x";
        char range[40];
        // The longest text is ", " and two numbers of eight digits with a dash between them, 19
        // characters and the closing zero, well within the 40. The end of a range is the first
        // byte after it, as in every range of the report.
        std::snprintf(range, sizeof range, "%s%08X-%08X", i == 0 ? "" : ", ", data_at + 2 * i,
                      data_at + 2 * i + 1);
        // Only the first ten ranges are spelled out in the line. The other two are in its count of
        // 12 bytes and in "and 2 more ranges".
        ranges += i < 10 ? range : "";
    }
    return {"more gaps than a line shows", BuildArchive(records, data),
            "12 bytes that no entry uses: " + ranges + ", and 2 more ranges\n"
            "12 entries, 1 problem found\n",
            1};
}

// The offsets follow from the layout: 8 bytes, then 34 for each record, so the data of one entry
// starts at 42 (2A), of two at 76 (4C), of three at 110 (6E). An offset beyond that leaves a gap,
// a smaller one overlaps the directory. Ranges print in hexadecimal with their end excluded: one
// byte at 42 is 0000002A-0000002B.
std::vector<CheckCase> CheckCases() {
    // Sums can pass 32 bits: offset FFFFFFF0 and size 20 (hex) end at 100000010, which is
    // 4294967269 bytes past an archive of 43. Entries with equal names are each paired with the
    // first of that name, so Hello, HELLO and hello give two lines, both with entry 0. The case
    // "several at once" fixes the order of the kinds in the report.
    return {
        {"sound", PackFiles({{"A", "abc"}, {"B", "de"}, {"C", ""}}),
         "3 entries, no problems found\n", 0},
        {"no entries", std::string(8, '\0'), "0 entries, no problems found\n", 0},
        {"an empty file", "",
         "the archive holds 0 bytes, fewer than the 8 that come before the directory: it is "
         "no archive\n0 entries, 1 problem found\n",
         1},
        {"a file of 7 bytes", "CDF\x1A" "ABC",
         "the archive holds 7 bytes, fewer than the 8 that come before the directory: it is "
         "no archive\n0 entries, 1 problem found\n",
         1},
        {"one byte past the end", BuildArchive({{"A", 42, 1, ""}}, ""),
         "entry 0 (A): data 0000002A-0000002B ends 1 byte past the end of the archive, whose "
         "size is 42 bytes\n"
         "1 entry, 1 problem found\n",
         1},
        {"data past the end", BuildArchive({{"A", 42, 10, ""}}, "abc"),
         "entry 0 (A): data 0000002A-00000034 ends 7 bytes past the end of the archive, whose "
         "size is 45 bytes\n"
         "1 entry, 1 problem found\n",
         1},
        {"data past the 32-bit limit", BuildArchive({{"A", 0xFFFFFFF0, 0x20, ""}}, "-"),
         "entry 0 (A): data FFFFFFF0-100000010 ends 4294967269 bytes past the end of the "
         "archive, whose size is 43 bytes\n"
         "1 byte that no entry uses: 0000002A-0000002B\n"
         "1 entry, 2 problems found\n",
         1},
        {"data over the directory", BuildArchive({{"A", 76, 3, ""}, {"B", 50, 3, ""}}, "abc"),
         "entry 1 (B): data 00000032-00000035 overlaps the directory (00000008-0000004C)\n"
         "2 entries, 1 problem found\n",
         1},
        {"data of two entries overlap",
         BuildArchive({{"A", 110, 4, ""}, {"B", 112, 4, ""}, {"C", 110, 0, ""}}, "abcdef"),
         "entry 0 (A) and entry 1 (B): data overlap (0000006E-00000072 and 00000070-00000074)\n"
         "3 entries, 1 problem found\n",
         1},
        {"the same data twice",
         BuildArchive({{"A", 76, 2, ""}, {"B", 76, 2, ""}}, "ab"),
         "entry 0 (A) and entry 1 (B): data overlap (0000004C-0000004E and 0000004C-0000004E)\n"
         "2 entries, 1 problem found\n",
         1},
        {"names equal ignoring case",
         PackFiles({{"Hello", "1"}, {"x", "2"}, {"HELLO", "3"}, {"hello", "4"}, {"X", "5"}}),
         "entry 0 (Hello) and entry 2 (HELLO): names equal ignoring case; a lookup by name finds entry 0\n"
         "entry 0 (Hello) and entry 3 (hello): names equal ignoring case; a lookup by name finds entry 0\n"
         "entry 1 (x) and entry 4 (X): names equal ignoring case; a lookup by name finds entry 1\n"
         "5 entries, 3 problems found\n",
         1},
        {"names that cannot be extracted",
         PackFiles({{"a/b", "1"}, {"a\\b", "2"}, {"c:d", "3"}, {"ok", "4"}}),
         "entry 0 (a/b): cannot be extracted: the name holds a slash\n"
         "entry 1 (a\\b): cannot be extracted: the name holds a backslash\n"
         "entry 2 (c:d): cannot be extracted: the name holds a colon\n"
         "4 entries, 3 problems found\n",
         1},
        {"a name without its zero byte", PackFiles({{"ABCDEFGHIJKLM", "x"}}),
         "entry 0 (ABCDEFGHIJKLM): the name fills its 13-byte field without a zero byte\n"
         "1 entry, 1 problem found\n",
         1},
        {"a cut-off record", BuildArchive({{"A", 47, 0, ""}}, "Bxxxx"),
         "record 1 at 0000002A: cut off by the end of the archive (5 of 34 bytes)\n"
         "5 bytes after the last entry's data: 0000002A-0000002F\n"
         "1 entry, 2 problems found\n",
         1},
        {"records behind an early offset",
         BuildArchive({{"A", 0, 0, ""}, {"B", 110, 1, ""}, {"C", 111, 1, ""}}, "bc"),
         "records 1 to 2 at 0000002A: behind the end of the directory; they would be entries "
         "but for the offset 00000000 of entry 0 (A)\n"
         "70 bytes after the last entry's data: 0000002A-00000070\n"
         "1 entry, 2 problems found\n",
         1},
        {"several at once",
         BuildArchive({{"a:b", 76, 9, ""}, {"A:B", 76, 1, ""}}, "x"),
         "entry 0 (a:b): data 0000004C-00000055 ends 8 bytes past the end of the archive, whose "
         "size is 77 bytes\n"
         "entry 0 (a:b) and entry 1 (A:B): data overlap (0000004C-00000055 and 0000004C-0000004D)\n"
         "entry 0 (a:b) and entry 1 (A:B): names equal ignoring case; a lookup by name finds entry 0\n"
         "entry 0 (a:b): cannot be extracted: the name holds a colon\n"
         "entry 1 (A:B): cannot be extracted: the name holds a colon\n"
         "2 entries, 5 problems found\n",
         1},
        // The scan stops at the zero; the records and data behind it are
        // no entry's.
        {"a zero byte in the second record",
         WithByte(PackFiles({{"A", "abc"}, {"B", "de"}, {"C", "f"}}), 42, '\0'),
         "record 1 at 0000002A: the directory ends here: its name begins with byte 00, not an "
         "ASCII letter or digit\n"
         "68 bytes that no entry uses: 0000002A-0000006E\n"
         "3 bytes after the last entry's data: 00000071-00000074\n"
         "1 entry, 3 problems found\n",
         1},
        {"a record's room of zeros before the data",
         BuildArchive({{"A", 76, 1, ""}}, std::string(34, '\0') + "a"),
         "record 1 at 0000002A: the directory ends here: its name begins with byte 00, not an "
         "ASCII letter or digit\n"
         "34 bytes that no entry uses: 0000002A-0000004C\n"
         "1 entry, 2 problems found\n",
         1},
        // Less than a record's room in front of the data: no record there.
        {"gaps before and between the data",
         BuildArchive({{"A", 84, 1, ""}, {"B", 90, 2, ""}},
                      std::string(8, '\0') + "a" + std::string(5, '\0') + "bb"),
         "13 bytes that no entry uses: 0000004C-00000054, 00000055-0000005A\n"
         "2 entries, 1 problem found\n",
         1},
        {"empty entries use no bytes",
         BuildArchive({{"A", 76, 0, ""}, {"B", 77, 0, ""}}, "zz"),
         "2 bytes after the last entry's data: 0000004C-0000004E\n"
         "2 entries, 1 problem found\n",
         1},
        {"bytes after the data", PackFiles({{"A", "abc"}}) + "junk",
         "4 bytes after the last entry's data: 0000002D-00000031\n"
         "1 entry, 1 problem found\n",
         1},
        ManyGaps(),
        {"a zero at byte 8", WithByte(PackFiles({{"A", "abc"}, {"B", "de"}}), 8, '\0'),
         "record 0 at 00000008: the directory ends here: its name begins with byte 00, not an "
         "ASCII letter or digit\n"
         "no entries, and 73 bytes that no entry uses: not a CDF archive, or a damaged one\n"
         "0 entries, 2 problems found\n",
         1},
        {"a line of text", "hi there\n",
         "no entries, and 1 byte that no entry uses: not a CDF archive, or a damaged one\n"
         "0 entries, 1 problem found\n",
         1},
        {"a longer line of text", "just some words, 20b",
         "record 0 at 00000008: cut off by the end of the archive (12 of 34 bytes)\n"
         "no entries, and 12 bytes that no entry uses: not a CDF archive, or a damaged one\n"
         "0 entries, 2 problems found\n",
         1},
    };
}

TEST_F(CdfTest, CheckReportsEachKindOfProblem) {
    for (const CheckCase &c : CheckCases()) {
        // Each case replaces A.CDF, so the messages and offsets of a case depend on its own bytes
        // only. Problems are the result of check and go to standard output, while standard error
        // stays empty even for a file that is no archive.
        WriteArchive(c.archive);
        RunResult run = Cdf({"check", "../A.CDF"});
        EXPECT_EQ(run.out, c.out) << c.label;
        EXPECT_EQ(run.err, "") << c.label;
        EXPECT_EQ(run.status, c.status) << c.label;
    }
}

TEST_F(CdfTest, CheckJsonNamesTheEntries) {
    // One entry's problem: "entries" is an array of one, with every
    // compiler (the clang build runs this suite too).
    std::string one;
    // This archive is written out byte by byte instead of coming from the builder. It has the 8
    // bytes before the directory and one record of 34, 42 in all, and claims one byte of data at
    // offset 42, just where the file ends.
    const std::string hex =
        "0000000000000000410000000000000000000000002a0000000100000000000000000000000000000000";
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Two hexadecimal digits at a time become one byte; stoi is told base 16, so it reads them
        // without a prefix.
        one += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    WriteArchive(one);
    RunResult past = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(json::parse(past.out), json::parse(R"({
      "archive": "../A.CDF", "entries": 1, "directory_end": 42, "archive_size": 42,
      "sound": false,
      "problems": [{"kind": "data_past_end",
                    "entries": [{"index": 0, "name": "A", "name_hex": "41", "offset": 42, "size": 1}]}]})"));

    WriteArchive("CDF");
    // A file too short for the 8 leading bytes still reports a "directory_end" of 8, beyond its
    // "archive_size" of 3. The problem belongs to no entry, so the object has no "entries" key,
    // only the length found.
    RunResult short_file = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(short_file.status, 1);
    EXPECT_EQ(json::parse(short_file.out), json::parse(R"({
      "archive": "../A.CDF", "entries": 0, "directory_end": 8, "archive_size": 3,
      "sound": false, "problems": [{"kind": "short_archive", "length": 3}]})"));

    WriteArchive(BuildArchive({{"A", 0, 0, ""}, {"B", 110, 1, ""}, {"C", 111, 1, ""}}, "bc"));
    // Entry 0's offset of 0 ends the directory after one record, at 42. The records at 42 and 76
    // are reported by the place and number of the first and by their count. The 112 - 42 = 70
    // bytes from there to the end belong to no entry, so they appear as a second problem.
    RunResult hidden = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(hidden.status, 1);
    EXPECT_EQ(json::parse(hidden.out), json::parse(R"({
      "archive": "../A.CDF", "entries": 1, "directory_end": 42, "archive_size": 112,
      "sound": false,
      "problems": [{"kind": "records_behind_directory",
                    "entries": [{"index": 0, "name": "A", "name_hex": "41", "offset": 0, "size": 0}],
                    "index": 1, "position": 42, "count": 2},
                   {"kind": "bytes_after_data", "position": 42, "length": 70}]})"));

    WriteArchive(BuildArchive({{"a:b", 76, 9, ""}, {"A:B", 76, 1, ""}}, "x"));
    RunResult several = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(several.status, 1);
    // The two entries as every problem repeats them in full. A reader of the report needs no
    // second look at the listing, and the expected object below can name each where it occurs.
    json first = {{"index", 0}, {"name", "a:b"}, {"name_hex", "613a62"}, {"offset", 76}, {"size", 9}};
    json second = {{"index", 1}, {"name", "A:B"}, {"name_hex", "413a42"}, {"offset", 76}, {"size", 1}};
    json expected = {
        {"archive", "../A.CDF"}, {"entries", 2}, {"directory_end", 76},
        {"archive_size", 77}, {"sound", false},
        {"problems",
         {{{"kind", "data_past_end"}, {"entries", {first}}},
          {{"kind", "overlaps_entry"}, {"entries", {first, second}}},
          {{"kind", "names_equal_ignoring_case"}, {"entries", {first, second}}},
          {{"kind", "name_not_extractable"}, {"entries", {first}}, {"reason", "colon"}},
          {{"kind", "name_not_extractable"}, {"entries", {second}}, {"reason", "colon"}}}}};
    EXPECT_EQ(json::parse(several.out), expected);

    // Why the directory ended, and the bytes that no entry uses.
    WriteArchive(WithByte(PackFiles({{"A", "abc"}, {"B", "de"}, {"C", "f"}}), 42, 'A' - 1));
    // The byte put at 42 is 64, one below 'A', so it tests the edge of the rule for the first byte
    // of a name. One entry is left, with data at 110 to 113: 110 - 42 = 68 bytes are unused before
    // it and 116 - 113 = 3 follow it.
    RunResult stopped = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(json::parse(stopped.out), json::parse(R"({
      "archive": "../A.CDF", "entries": 1, "directory_end": 42, "archive_size": 116,
      "sound": false,
      "problems": [{"kind": "directory_end", "index": 1, "position": 42, "rule": "name_start",
                    "byte": 64},
                   {"kind": "unused_bytes", "length": 68, "ranges": [{"position": 42, "length": 68}]},
                   {"kind": "bytes_after_data", "position": 113, "length": 3}]})"));

    WriteArchive(WithByte(PackFiles({{"A", "abc"}, {"B", "de"}}), 8, '\0'));
    // With the very first record refused there is no entry to measure from. All 81 - 8 = 73 bytes
    // behind the leading 8 are then one "not_an_archive" problem, in place of separate ones for
    // unused and trailing bytes.
    RunResult not_archive = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(not_archive.status, 1);
    EXPECT_EQ(json::parse(not_archive.out), json::parse(R"({
      "archive": "../A.CDF", "entries": 0, "directory_end": 8, "archive_size": 81,
      "sound": false,
      "problems": [{"kind": "directory_end", "index": 0, "position": 8, "rule": "name_start",
                    "byte": 0},
                   {"kind": "not_an_archive", "position": 8, "length": 73}]})"));

    WriteArchive(PackFiles({{"A", "a"}}));
    RunResult sound = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(json::parse(sound.out)["sound"], true);
}

// The report's layout in full, with the archive's path and the names
// escaped by the listing's rule, into a pipe and onto a terminal.
TEST_F(CdfTest, CheckJsonEscapesControlsInNamesAndPath) {
    const fs::path odd = Root() / "B\xE2\x80\xAE.CDF";
    // Both entries start at 76 with sizes 2 and 1, which gives one overlap naming both. Each name
    // holds a control character, and so does the archive's file name, so one report shows the
    // escaping in all three places.
    Write(odd, BuildArchive({{"A\x7F" "B", 76, 2, ""}, {"Y\xC2\x9B", 76, 1, ""}}, "xy"));
    // Compared as text, since the indentation and the order of the keys are part of what is
    // tested. Only the second name has a warning: its bytes C2 9B are one control character as
    // UTF-8 but two visible ones as Windows-1252. DEL in the first name is accepted by Windows.
    const std::string expected = R"({
  "archive": "../B\u202e.CDF",
  "entries": 2,
  "directory_end": 76,
  "archive_size": 78,
  "sound": false,
  "problems": [
    {
      "kind": "overlaps_entry",
      "entries": [
        {
          "index": 0,
          "name": "A\u007fB",
          "name_hex": "417f42",
          "offset": 76,
          "size": 2
        },
        {
          "index": 1,
          "name": "Y\u009b",
          "name_hex": "59c29b",
          "offset": 76,
          "size": 1
        }
      ]
    }
  ],
  "portability": [
    {
      "index": 1,
      "name": "Y\u009b",
      "name_hex": "59c29b",
      "warnings": [
        {
          "kind": "shown_differently",
          "windows_text": "YÂ›"
        }
      ]
    }
  ]
}
)";
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    for (const RunOptions &options : {RunOptions{}, terminal}) {
        RunResult run = Cdf({"check", "--json", "../B\xE2\x80\xAE.CDF"}, options);
        EXPECT_EQ(run.out, expected) << "terminal: " << (options.stdout_to == Output::kTerminal);
        EXPECT_EQ(run.status, 1);
    }

    // Fields after the entries, and an empty list of problems.
    WriteArchive(BuildArchive({{"A", 0, 0, ""}, {"B", 110, 1, ""}, {"C", 111, 1, ""}}, "bc"));
    // Without warnings the "portability" key is absent, whereas "problems" is written even when it
    // is empty, as the next report shows.
    EXPECT_EQ(Cdf({"check", "--json", "../A.CDF"}).out, R"({
  "archive": "../A.CDF",
  "entries": 1,
  "directory_end": 42,
  "archive_size": 112,
  "sound": false,
  "problems": [
    {
      "kind": "records_behind_directory",
      "entries": [
        {
          "index": 0,
          "name": "A",
          "name_hex": "41",
          "offset": 0,
          "size": 0
        }
      ],
      "index": 1,
      "position": 42,
      "count": 2
    },
    {
      "kind": "bytes_after_data",
      "position": 42,
      "length": 70
    }
  ]
}
)");
    WriteArchive(std::string(8, '\0'));
    EXPECT_EQ(Cdf({"check", "--json", "../A.CDF"}).out, R"({
  "archive": "../A.CDF",
  "entries": 0,
  "directory_end": 8,
  "archive_size": 8,
  "sound": true,
  "problems": []
}
)");
    // Ranges of unused bytes, and warnings without problems.
    WriteArchive(BuildArchive({{"A", 84, 1, ""}, {"CON", 90, 2, ""}},
                              std::string(8, '\0') + "a" + std::string(5, '\0') + "bbzz"));
    // The data begins at 76 + 8 = 84, so 8 bytes are unused there and 5 more between 85 and 90, 13
    // in all in two ranges. The "zz" behind CON, from 92 to 94, is counted apart as bytes after
    // the data.
    EXPECT_EQ(Cdf({"check", "--json", "../A.CDF"}).out, R"({
  "archive": "../A.CDF",
  "entries": 2,
  "directory_end": 76,
  "archive_size": 94,
  "sound": false,
  "problems": [
    {
      "kind": "unused_bytes",
      "length": 13,
      "ranges": [
        {
          "position": 76,
          "length": 8
        },
        {
          "position": 85,
          "length": 5
        }
      ]
    },
    {
      "kind": "bytes_after_data",
      "position": 92,
      "length": 2
    }
  ],
  "portability": [
    {
      "index": 1,
      "name": "CON",
      "name_hex": "434f4e",
      "warnings": [
        {
          "kind": "windows_name",
          "reason": "device_name"
        }
      ]
    }
  ]
}
)");
    WriteArchive(PackFiles({{"CON", "a"}}));
    // A warning leaves "sound" true and the list of problems empty: "portability" does not bear on
    // either.
    EXPECT_EQ(Cdf({"check", "--json", "../A.CDF"}).out, R"({
  "archive": "../A.CDF",
  "entries": 1,
  "directory_end": 42,
  "archive_size": 43,
  "sound": true,
  "problems": [],
  "portability": [
    {
      "index": 0,
      "name": "CON",
      "name_hex": "434f4e",
      "warnings": [
        {
          "kind": "windows_name",
          "reason": "device_name"
        }
      ]
    }
  ]
}
)");
}

// Names that this platform extracts but others do not, or show otherwise:
// warnings apart from the problems, which leave the status 0. The Windows
// reading of a name is masked on a terminal by its characters.
TEST_F(CdfTest, CheckWarnsOfNamesThatDoNotTravel) {
    // The last two names give no warning and show that ordinary names, and DEL, pass. Some of the
    // others give two: LPT\xB9 is a device name and not UTF-8, and the one with a combining accent
    // ends in a full stop and is also shown differently.
    WriteArchive(PackFiles({{"CON", "1"},
                            {"nul.txt", "2"},
                            {"LPT\xB9", "3"},
                            {"a.", "4"},
                            {"b ", "5"},
                            {"x<y", "6"},
                            {"caf\xC3\xA9", "7"},
                            {"n\xE9", "8"},
                            {"e\xCC\x81.", "9"},
                            {"OK.TXT", "10"},
                            {"A\x7F" "B", "11"}}));
    // The parts that the lines share. Each expected line is "entry N (name)" followed by one of
    // them, with the name as the stored bytes.
    const std::string kWindows = ": warning: Windows will not extract it: the name ";
    const std::string kShown = ": warning: Windows programs of this format show the name as ";
    const std::string kNotUtf8 = ": warning: the name is not valid UTF-8: systems that read "
                                 "names as UTF-8 show it otherwise\n";
    // These lines are the same in both runs but for one stored name. The line that shows entry 8
    // as Windows reads it is added in each comparison, because masking treats the stored bytes and
    // that reading differently.
    std::string common =
        "entry 0 (CON)" + kWindows + "is a device name\n" +
        "entry 1 (nul.txt)" + kWindows + "is a device name\n" +
        "entry 2 (LPT\xB9)" + kWindows + "is a device name\n" +
        "entry 2 (LPT\xB9)" + kNotUtf8 +
        "entry 3 (a.)" + kWindows + "ends in a full stop\n" +
        "entry 4 (b )" + kWindows + "ends in a space\n" +
        "entry 5 (x<y)" + kWindows + "holds a character that Windows forbids in file names\n" +
        "entry 6 (caf\xC3\xA9)" + kShown + "caf\xC3\x83\xC2\xA9\n" +
        "entry 7 (n\xE9)" + kNotUtf8 +
        "entry 8 (e\xCC\x81.)" + kWindows + "ends in a full stop\n";
    // Nine names give the 11 warnings, two of them twice. That there are also 11 entries is a
    // coincidence.
    const std::string summary = "11 entries, no problems found, 11 portability warnings\n";
    RunResult piped = Cdf({"check", "../A.CDF"});
    EXPECT_EQ(piped.out, common + "entry 8 (e\xCC\x81.)" + kShown + "e\xC3\x8C\xC2\x81.\n" + summary);
    EXPECT_EQ(piped.status, 0);
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    RunResult shown = Cdf({"check", "../A.CDF"}, terminal);
    // The stored names byte by byte (0x81 is a C1 control); the reading by
    // characters: U+0081 is.
    std::string masked = common;
    // Both strings are four bytes long, so the text keeps its length. The new text no longer holds
    // byte 81, which ends the loop once every occurrence is changed.
    for (std::size_t at; (at = masked.find("e\xCC\x81.")) != std::string::npos;) {
        masked.replace(at, 4, "e\xCC?.");
    }
    // The reading "e\xC3\x8C\xC2\x81." is masked by characters: C2 81 is one control character and
    // becomes one '?', while C3 8C is a letter and stays, though 8C alone would be masked as a
    // byte of a stored name.
    EXPECT_EQ(shown.out, masked + "entry 8 (e\xCC?.)" + kShown + "e\xC3\x8C?.\n" + summary);
    EXPECT_EQ(shown.status, 0);

    RunResult json_run = Cdf({"check", "--json", "../A.CDF"});
    EXPECT_EQ(json_run.status, 0);
    json parsed = json::parse(json_run.out);
    EXPECT_EQ(parsed["sound"], true);
    EXPECT_EQ(parsed["problems"], json::array());
    // Builds one warning about a Windows rule; the reason is the word the report uses for it, not
    // the sentence of the text report.
    auto windows = [](const char *reason) {
        return json{{"kind", "windows_name"}, {"reason", reason}};
    };
    const json not_utf8 = {{"kind", "not_utf8"}};
    // json::array for every list: a braced list of one is the element
    // itself to clang.
    auto warned = [](int index, const char *name, const char *hex, json warnings) {
        // Builds the object of one entry. The index is passed in because entries without a warning
        // are left out of the list, so the position in the array need not be the entry's number.
        return json{{"index", index}, {"name", name}, {"name_hex", hex}, {"warnings", warnings}};
    };
    // Names that are not UTF-8 appear converted from Windows-1252: the byte B9 becomes C2 B9 in
    // "name", while "name_hex" keeps 4c5054b9. The order within an entry's warnings is fixed too:
    // the Windows rule first, then the encoding.
    EXPECT_EQ(parsed["portability"],
              json::array({warned(0, "CON", "434f4e", json::array({windows("device_name")})),
                           warned(1, "nul.txt", "6e756c2e747874", json::array({windows("device_name")})),
                           warned(2, "LPT\xC2\xB9", "4c5054b9", json::array({windows("device_name"), not_utf8})),
                           warned(3, "a.", "612e", json::array({windows("trailing_full_stop")})),
                           warned(4, "b ", "6220", json::array({windows("trailing_space")})),
                           warned(5, "x<y", "783c79", json::array({windows("forbidden_character")})),
                           warned(6, "caf\xC3\xA9", "636166c3a9",
                                  json::array({{{"kind", "shown_differently"},
                                                {"windows_text", "caf\xC3\x83\xC2\xA9"}}})),
                           warned(7, "n\xC3\xA9", "6ee9", json::array({not_utf8})),
                           warned(8, "e\xCC\x81.", "65cc812e",
                                  json::array({windows("trailing_full_stop"),
                                               {{"kind", "shown_differently"},
                                                {"windows_text", "e\xC3\x8C\xC2\x81."}}}))}));

    // With damage: the problems first, and the status they give. A name
    // that no platform extracts has no Windows warning of its own.
    WriteArchive(PackFiles({{"n\xE9/x", "1"}, {"A<B", "2"}}));
    // The slash in the first name is a problem and gives status 1. Its other warning, that it is
    // not UTF-8, still stands, so the count of warnings is 2: that one and the forbidden '<' of
    // the second name.
    RunResult both = Cdf({"check", "../A.CDF"});
    EXPECT_EQ(both.out, "entry 0 (n\xE9/x): cannot be extracted: the name holds a slash\n"
                        "entry 0 (n\xE9/x)" + kNotUtf8 + "entry 1 (A<B)" + kWindows +
                            "holds a character that Windows forbids in file names\n"
                            "2 entries, 1 problem found, 2 portability warnings\n");
    EXPECT_EQ(both.status, 1);
}

// More problems than the report handles in one chunk, whose second entries
// run backwards through the directory: every line in full, in order.
TEST_F(CdfTest, CheckReportsManyOverlapsAndEqualNamesInOrder) {
    // Entries i and 39999 - i share their data, and their names ignoring case.
    const std::uint32_t half = 20000;
    // The data starts behind 40,000 records, at 8 + 34 * 40000 = 1360008. Only 20,000 bytes of
    // data follow, as two entries share each byte.
    const auto data_at = static_cast<std::uint32_t>(8 + 34 * 2 * half);
    std::vector<Record> records;
    // Gives "n00007.x" or "N00007.X" for 7. The number is padded so that all names have eight
    // characters and two are equal ignoring case only when their numbers are equal.
    auto name = [](std::uint32_t i, bool upper) {
        char text[16];
        std::snprintf(text, sizeof text, upper ? "N%05u.X" : "n%05u.x", i);
        return std::string(text);
    };
    for (std::uint32_t i = 0; i < 2 * half; ++i) {
        // The second half counts back: i = 20000 gives 19999 and i = 39999 gives 0. The last entry
        // is thus the partner of the first, and the partners' numbers fall while the first
        // entries' rise.
        std::uint32_t k = i < half ? i : 2 * half - 1 - i;
        records.push_back({name(k, i >= half), data_at + k, 1, ""});
    }
    WriteArchive(BuildArchive(records, std::string(half, 'd')));
    std::string expected;
    char line[200];
    // All overlap lines come before all name lines, and each group is in order of the first entry.
    // An overlap has two equal ranges here, since both entries hold the same one byte.
    for (std::uint32_t i = 0; i < half; ++i) {
        std::snprintf(line, sizeof line,
                      "entry %u (%s) and entry %u (%s): data overlap (%08X-%08X and %08X-%08X)\n",
                      i, name(i, false).c_str(), 2 * half - 1 - i, name(i, true).c_str(), data_at + i,
                      data_at + i + 1, data_at + i, data_at + i + 1);
        expected += line;
    }
    for (std::uint32_t i = 0; i < half; ++i) {
        std::snprintf(line, sizeof line,
                      "entry %u (%s) and entry %u (%s): names equal ignoring case; a lookup by "
                      "name finds entry %u\n",
                      i, name(i, false).c_str(), 2 * half - 1 - i, name(i, true).c_str(), i);
        expected += line;
    }
    // 20,000 shared bytes and 20,000 shared names.
    expected += "40000 entries, 40000 problems found\n";
    RunResult run = Cdf({"check", "../A.CDF"});
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both texts of 40,001 lines
    // on a failure. The first 2000 characters are enough to see what went wrong.
    EXPECT_TRUE(run.out == expected) << run.out.substr(0, 2000);
    EXPECT_EQ(run.status, 1);
}

// Overlaps in the order of their entries, whatever the order of the
// offsets: entries that begin at one offset (each is paired with the first
// of those reaching furthest before it), an entry whose own pair comes
// between those of the later entries paired with it, and offsets that
// differ in their low, middle and high bits only.
TEST_F(CdfTest, CheckOrdersOverlapsByTheirEntries) {
    // In the first case B reaches 93 and is the first to do so, so C and D are both paired with it
    // and not with A. In the second, D lies before A by offset but after it in the directory: the
    // pair of A and D must be printed between those of A with C and A with E, by entry numbers.
    const std::vector<CheckCase> cases = {
        {"ties at one offset",
         BuildArchive({{"A", 144, 1, ""}, {"B", 144, 3, ""}, {"C", 144, 3, ""}, {"D", 144, 2, ""}},
                      "abc"),
         "entry 0 (A) and entry 1 (B): data overlap (00000090-00000091 and 00000090-00000093)\n"
         "entry 1 (B) and entry 2 (C): data overlap (00000090-00000093 and 00000090-00000093)\n"
         "entry 1 (B) and entry 3 (D): data overlap (00000090-00000093 and 00000090-00000092)\n"
         "4 entries, 3 problems found\n",
         1},
        {"a pair among the later ones",
         BuildArchive({{"A", 200, 10, ""}, {"B", 205, 1, ""}, {"C", 206, 1, ""},
                       {"D", 190, 11, ""}, {"E", 207, 1, ""}},
                      std::string(32, '-')),
         "entry 0 (A) and entry 1 (B): data overlap (000000C8-000000D2 and 000000CD-000000CE)\n"
         "entry 0 (A) and entry 2 (C): data overlap (000000C8-000000D2 and 000000CE-000000CF)\n"
         "entry 0 (A) and entry 3 (D): data overlap (000000C8-000000D2 and 000000BE-000000C9)\n"
         "entry 0 (A) and entry 4 (E): data overlap (000000C8-000000D2 and 000000CF-000000D0)\n"
         "12 bytes that no entry uses: 000000B2-000000BE\n"
         "5 entries, 5 problems found\n",
         1},
        {"offsets apart in every digit",
         BuildArchive({{"A", 0x40000000, 0x10, ""}, {"B", 0x100000, 0x3FF00010, ""},
                       {"C", 0x100, 0x100001, ""}},
                      "-"),
         "entry 0 (A): data 40000000-40000010 ends 1073741729 bytes past the end of the "
         "archive, whose size is 111 bytes\n"
         "entry 1 (B): data 00100000-40000010 ends 1073741729 bytes past the end of the "
         "archive, whose size is 111 bytes\n"
         "entry 2 (C): data 00000100-00100101 ends 1048722 bytes past the end of the archive, "
         "whose size is 111 bytes\n"
         "entry 0 (A) and entry 1 (B): data overlap (40000000-40000010 and 00100000-40000010)\n"
         "entry 1 (B) and entry 2 (C): data overlap (00100000-40000010 and 00000100-00100101)\n"
         "1 byte that no entry uses: 0000006E-0000006F\n"
         "3 entries, 6 problems found\n",
         1},
    };
    for (const CheckCase &c : cases) {
        WriteArchive(c.archive);
        RunResult run = Cdf({"check", "../A.CDF"});
        EXPECT_EQ(run.out, c.out) << c.label;
        EXPECT_EQ(run.status, c.status) << c.label;
    }
}

// The names in the text report go as stored into a pipe, and masked onto a
// terminal, in the lines of one entry and of two.
TEST_F(CdfTest, CheckMasksControlsInNamesOnATerminal) {
    // The data starts at 144, or 90 in hexadecimal, behind four records. Entries 0 and 1 share
    // that byte, 0 and 2 have equal names ignoring case, and 3 has a slash, so both the lines with
    // one name and those with two occur.
    WriteArchive(BuildArchive({{"A\x01" "B", 144, 2, ""},
                               {"C\x1B", 144, 1, ""},
                               {"a\x01" "b", 146, 1, ""},
                               {"d/\x7F", 147, 0, ""}},
                              "xyz"));
    const std::string kForbidden = ": warning: Windows will not extract it: the name holds a "
                                   "character that Windows forbids in file names\n";
    // Each row is a piece of the report as stored and as masked. An empty second part means that
    // the piece has nothing to mask and is the same in both, which keeps the pieces of fixed text
    // from being written twice.
    const std::string lines[][2] = {
        {"entry 0 (A\x01" "B) and entry 1 (C\x1B)", "entry 0 (A?B) and entry 1 (C?)"},
        {": data overlap (00000090-00000092 and 00000090-00000091)\n", ""},
        {"entry 0 (A\x01" "B) and entry 2 (a\x01" "b)", "entry 0 (A?B) and entry 2 (a?b)"},
        {": names equal ignoring case; a lookup by name finds entry 0\n", ""},
        {"entry 3 (d/\x7F)", "entry 3 (d/?)"},
        {": cannot be extracted: the name holds a slash\n", ""},
        {"entry 0 (A\x01" "B)", "entry 0 (A?B)"},
        {kForbidden, ""},
        {"entry 1 (C\x1B)", "entry 1 (C?)"},
        {kForbidden, ""},
        {"entry 2 (a\x01" "b)", "entry 2 (a?b)"},
        {kForbidden, ""},
        {"4 entries, 3 problems found, 3 portability warnings\n", ""},
    };
    std::string stored;
    std::string masked;
    for (const auto &line : lines) {
        stored += line[0];
        // Both reports are put together from the same rows, so they can differ only where a row
        // says so.
        masked += line[1].empty() ? line[0] : line[1];
    }
    RunResult piped = Cdf({"check", "../A.CDF"});
    EXPECT_EQ(piped.out, stored);
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    RunResult shown = Cdf({"check", "../A.CDF"}, terminal);
    EXPECT_EQ(shown.out, masked);
    EXPECT_EQ(shown.status, 1);
}

// ---- extract ---------------------------------------------------------------

// Good entries around one with an unsafe name and one whose data lies
// outside the archive.
std::string MixedArchive() {
    // Four records end at 144, and the data "1x22" runs from there to 148. "far" claims bytes at
    // 9000, beyond the end, and "bad/name" has sound data but a name that cannot be a plain file.
    // The good entries stand at both ends, so a run that stopped at a refusal would miss TWO.
    return BuildArchive({{"one", 144, 1, ""},
                         {"bad/name", 145, 1, ""},
                         {"far", 9000, 5, ""},
                         {"TWO", 146, 2, ""}},
                        "1x22");
}

TEST_F(CdfTest, ExtractAllReportsRefusedEntriesAndExtractsTheOthers) {
    WriteArchive(MixedArchive());
    // With -v only the names of files that were made are printed. The refusals go to standard
    // error in directory order, and one refusal is enough for status 1.
    RunResult run = Cdf({"extract", "-v", "../A.CDF"});
    EXPECT_EQ(run.out, "one\nTWO\n");
    EXPECT_EQ(run.err, "cdf: ../A.CDF: bad/name: not extracted: not a plain file name\n"
                       "cdf: ../A.CDF: far: not extracted: its data does not lie wholly in the archive\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(cdftest::FilesIn(Work()), (Files{{"one", "1"}, {"TWO", "22"}}));
    // The folder above is looked at too, to show that neither the slash in a name nor the refused
    // entry left anything outside "work".
    EXPECT_EQ(NamesIn(Root()), (std::set<std::string>{"A.CDF", "work"}));
}

TEST_F(CdfTest, ExtractNamedMatchesAsVarnoDoesInOnePass) {
    // Two entries have the same name in different case, so the cases can tell which one a lookup
    // takes: "first" must come out whichever spelling is asked for.
    WriteArchive(PackFiles({{"dup", "first"}, {"Other", "o"}, {"DUP", "second"}, {"last", "L"}}));
    struct Case {
        std::vector<std::string> names;
        Files files;
        std::string out;
        std::string err;
        int status;
    };
    // The file gets the name stored in the archive and not the one typed: asking for "DUP" makes
    // "dup". Output follows the directory, so "LAST", "other" prints Other first. Names not found
    // are reported in the order given, once each, spelled as first typed: "nothing" and "Nothing"
    // give one message.
    const std::vector<Case> cases = {
        {{"DUP"}, {{"dup", "first"}}, "dup\n", "", 0},
        {{"LAST", "other"}, {{"last", "L"}, {"Other", "o"}}, "Other\nlast\n", "", 0},
        {{"dup", "Dup", "dup"}, {{"dup", "first"}}, "dup\n", "", 0},
        {{"nothing", "last", "dupe", "Nothing"},
         {{"last", "L"}},
         "last\n",
         // Names that fold alike are one name.
         "cdf: ../A.CDF: nothing: no such entry\ncdf: ../A.CDF: dupe: no such entry\n",
         1},
    };
    for (const Case &c : cases) {
        // Files of the case before would still be there and would spoil the comparison with
        // c.files, so the folder starts empty each time.
        fs::remove_all(Work());
        fs::create_directory(Work());
        std::vector<std::string> args = {"extract", "../A.CDF", "-v"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        RunResult run = Cdf(args);
        EXPECT_EQ(run.out, c.out) << c.names[0];
        EXPECT_EQ(run.err, c.err) << c.names[0];
        EXPECT_EQ(run.status, c.status) << c.names[0];
        EXPECT_EQ(cdftest::FilesIn(Work()), c.files) << c.names[0];
    }
}

TEST_F(CdfTest, ExtractIntoAnotherDirectory) {
    WriteArchive(PackFiles({{"one", "1"}, {"two", "22"}}));
    fs::create_directory(Work() / "out");
    // The archive's path is taken from where the program was started and not from the -C folder:
    // seen from "out", "../A.CDF" would be a file in "work", which does not exist.
    RunResult run = Cdf({"extract", "-C", "out", "../A.CDF", "two"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(cdftest::FilesIn(Work() / "out"), (Files{{"two", "22"}}));
    EXPECT_EQ(NamesIn(Work()), (std::set<std::string>{"out"}));

    // A folder that is missing is not created. The run ends with status 2 before any entry is
    // tried, so even the names of "work" are unchanged.
    RunResult missing = Cdf({"extract", "../A.CDF", "--directory", "nowhere"});
    EXPECT_EQ(missing.err, "cdf: nowhere: cannot change to the directory: No such file or directory\n");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(NamesIn(Work()), (std::set<std::string>{"out"}));
}

TEST_F(CdfTest, KeepLeavesExistingFilesAndReportsThem) {
    WriteArchive(PackFiles({{"one", "1"}, {"two", "22"}}));
    // The old content differs from the entry's, so that a comparison of bytes shows whether the
    // file was kept or replaced.
    Write(Work() / "one", "old");
    RunResult run = Cdf({"extract", "-k", "../A.CDF"});
    EXPECT_EQ(run.err, "cdf: ../A.CDF: one: kept: the file exists\n");
    // Keeping a file counts as an entry not extracted and gives status 1, though the other entry
    // is written. --skip-existing is the option that keeps files with status 0.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(cdftest::FilesIn(Work()), (Files{{"one", "old"}, {"two", "22"}}));

    // Without -k the file is replaced.
    RunResult replaced = Cdf({"extract", "../A.CDF"});
    EXPECT_EQ(replaced.err, "");
    EXPECT_EQ(replaced.status, 0);
    EXPECT_EQ(cdftest::FilesIn(Work()), (Files{{"one", "1"}, {"two", "22"}}));
}

TEST_F(CdfTest, ExtractRefusesTheArchiveItselfAndWhatIsNoRegularFile) {
    // The archive holds an entry with the archive's own file name, and an entry whose name a
    // folder already has. Extracting the first would destroy the file that is being read.
    std::string bytes = PackFiles({{"SELF.CDF", "new"}, {"one", "1"}, {"two", "22"}});
    Write(Work() / "SELF.CDF", bytes);
    fs::create_directory(Work() / "one");
    RunResult run = Cdf({"extract", "SELF.CDF"});
    // The first name in a message is the archive's path, the second the entry's name, so SELF.CDF
    // stands there twice.
    EXPECT_EQ(run.err, "cdf: SELF.CDF: SELF.CDF: not extracted: the name stands for the archive itself\n"
                       "cdf: SELF.CDF: one: not extracted: something other than a regular file has the name\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Read(Work() / "SELF.CDF"), bytes);
    EXPECT_TRUE(fs::is_directory(Work() / "one"));
    // The entry behind the two refused ones is still extracted.
    EXPECT_EQ(Read(Work() / "two"), "22");
}

TEST_F(CdfTest, ExtractRefusesAReadOnlyFile) {
    // Root may write any file: the run is made as another user, who owns
    // the working directory and the read-only file in it.
    if (!cdftest::CanRunAs(cdftest::kNobody, cdftest::CdfPath())) {
        GTEST_SKIP() << "cannot run as another user";
    }
    WriteArchive(PackFiles({{"one", "1"}, {"two", "22"}}));
    // The file is made read-only after it is written, since its owner could not write it
    // afterwards.
    Write(Work() / "one", "old");
    fs::permissions(Work() / "one", fs::perms::owner_read);
    RunOptions as_nobody;
    // Only root can hand files to another user. Run by anyone else, the test keeps the present
    // user, who already owns the folder and is bound by the file's permissions.
    if (geteuid() == 0) {
        as_nobody.user = cdftest::kNobody;
        // The other user needs search permission on the scratch directory to reach "work" and the
        // archive beside it.
        fs::permissions(Root(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::others_exec);
        // The chosen user must own the folder to create "two" in it, and must own "one" so that
        // only its read-only mode stands in the way. If this fails the run would be refused for
        // another reason, hence ASSERT.
        ASSERT_EQ(chown(Work().c_str(), cdftest::kNobody, cdftest::kNobody), 0);
        ASSERT_EQ(chown((Work() / "one").c_str(), cdftest::kNobody, cdftest::kNobody), 0);
    }
    RunResult run = Cdf({"extract", "../A.CDF"}, as_nobody);
    EXPECT_EQ(run.err, "cdf: ../A.CDF: one: not extracted: the existing file may not be written\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(cdftest::FilesIn(Work()), (Files{{"one", "old"}, {"two", "22"}}));
}

// ---- choosing entries: names, patterns, exclusions --------------------------

// Names of every shape that the pattern rules tell apart.
std::string PatternArchive() {
    // Eight entries whose data has one byte each, but for the two of DATA10.BIN. The data starts
    // at 8 + 34 * 8 = 280 (118 in hexadecimal), from which the offsets in the long listing follow.
    return PackFiles({{"README.TXT", "r"},
                      {"Readme.Old", "o"},
                      {"notes.txt", "n"},
                      {"a[1]", "a"},
                      {"data1.bin", "1"},
                      {"data2.bin", "2"},
                      {"DATA10.BIN", "10"},
                      {"x*y", "x"}});
}

TEST_F(CdfTest, NamesAndPatternsChooseTheSameEntriesForListAndExtract) {
    WriteArchive(PatternArchive());
    struct Case {
        std::vector<std::string> args;
        // One line per name, and also the expected output of both commands: list prints it, and
        // extract prints it with -v.
        std::string names; // chosen, in directory order
        std::string err;
    };
    // Matching ignores case, so "[A-C]*" finds "a[1]" and "*.txt" finds README.TXT. As a pattern,
    // "a[1]" means "a1", which is not there; the bracket has to be escaped to be meant itself.
    // Several arguments join their choices in directory order, and each one that chose nothing has
    // its own message, which tells excluded from absent.
    const std::vector<Case> cases = {
        {{"readme.txt"}, "README.TXT\n", ""},
        {{"*.txt"}, "README.TXT\nnotes.txt\n", ""},
        {{"data?.bin"}, "data1.bin\ndata2.bin\n", ""},
        {{"DATA[0-9]*"}, "data1.bin\ndata2.bin\nDATA10.BIN\n", ""},
        {{"[A-C]*"}, "a[1]\n", ""},
        {{"[!dr]*"}, "notes.txt\na[1]\nx*y\n", ""},
        {{"--exclude", "R*", "[^a-m]*"}, "notes.txt\nx*y\n", ""},
        // A name without pattern bytes is a name; "[1]" is a set of one.
        {{"a[1]"}, "", "cdf: ../A.CDF: a[1]: no such entry\n"},
        {{"a\\[1]"}, "a[1]\n", ""},
        {{"x\\*Y"}, "x*y\n", ""},
        {{"x*y"}, "x*y\n", ""},
        {{"*", "--exclude", "*.bin", "--exclude", "readme.*"}, "notes.txt\na[1]\nx*y\n", ""},
        // An unclosed '[' is itself.
        {{"a[1", "*.doc", "notes.txt"},
         "notes.txt\n",
         "cdf: ../A.CDF: a[1: no such entry\ncdf: ../A.CDF: *.doc: no such entry\n"},
        // Inside a set too; "[\\]]" is the set of ']' alone.
        {{"a[[]1[\\]]"}, "a[1]\n", ""},
        {{"*[\\*]?"}, "x*y\n", ""},
        {{"[\\a-\\b]*"}, "a[1]\n", ""},
        // What was there but excluded is told apart from what was not.
        {{"notes.txt", "--exclude", "NOTES.TXT"},
         "",
         "cdf: ../A.CDF: notes.txt: no entry left after --exclude\n"},
        {{"*", "x*y", "*.doc", "--exclude", "*"},
         "",
         "cdf: ../A.CDF: *: no entry left after --exclude\n"
         "cdf: ../A.CDF: x*y: no entry left after --exclude\n"
         "cdf: ../A.CDF: *.doc: no such entry\n"},
        {{"--exclude", "*"}, "", ""},
    };
    for (const Case &c : cases) {
        std::string label = c.args[0];
        // Any message means status 1. --exclude "*" alone chooses nothing but has no argument that
        // failed, so it is silent and succeeds.
        int status = c.err.empty() ? 0 : 1;
        // The same arguments go to both commands with the same expectations, so the rules for
        // choosing cannot drift apart between them.
        std::vector<std::string> list = {"list", "../A.CDF"};
        list.insert(list.end(), c.args.begin(), c.args.end());
        RunResult listed = Cdf(list);
        EXPECT_EQ(listed.out, c.names) << label;
        EXPECT_EQ(listed.err, c.err) << label;
        EXPECT_EQ(listed.status, status) << label;

        fs::remove_all(Work());
        fs::create_directory(Work());
        std::vector<std::string> extract = {"extract", "-v", "../A.CDF"};
        extract.insert(extract.end(), c.args.begin(), c.args.end());
        RunResult extracted = Cdf(extract);
        EXPECT_EQ(extracted.out, c.names) << label;
        EXPECT_EQ(extracted.err, c.err) << label;
        EXPECT_EQ(extracted.status, status) << label;
        for (const std::string &line : Lines(c.names)) {
            EXPECT_TRUE(fs::is_regular_file(Work() / line)) << label << ": " << line;
        }
        // The number of files is compared as well, as the loop above would not notice a file too
        // many.
        EXPECT_EQ(NamesIn(Work()).size(), Lines(c.names).size()) << label;
    }
}

TEST_F(CdfTest, PatternsFilterTheLongAndJsonListings) {
    WriteArchive(PatternArchive());
    // "data*" finds three entries and the exclusion takes data2.bin away. The index column keeps
    // the numbers of the whole directory (4 and 6), and the total counts only what is shown: 1 + 2
    // = 3 bytes.
    RunResult long_list = Cdf({"list", "-l", "../A.CDF", "data*", "--exclude", "*2*"});
    EXPECT_EQ(long_list.out, "index  offset          size  name\n"
                             "    4  0000011C           1  data1.bin\n"
                             "    6  0000011E           2  DATA10.BIN\n"
                             "2 entries, 3 bytes\n");
    EXPECT_EQ(long_list.status, 0);
    // The output is complete JSON although one argument found nothing: the message goes to
    // standard error and the status is 1.
    RunResult json_list = Cdf({"list", "--json", "../A.CDF", "*.OLD", "nothing"});
    json entries = json::parse(json_list.out);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["index"], 1);
    EXPECT_EQ(entries[0]["name"], "Readme.Old");
    EXPECT_EQ(json_list.err, "cdf: ../A.CDF: nothing: no such entry\n");
    EXPECT_EQ(json_list.status, 1);
    RunResult none = Cdf({"list", "--json", "../A.CDF", "--exclude", "*"});
    EXPECT_EQ(none.out, "[]\n");
}

TEST_F(CdfTest, ExtractOfManyEntriesSkipsTheLaterOnesOfAName) {
    // Lookup by name, varno and the mount all give the first "dup"; a
    // later entry of the name must not replace its file.
    WriteArchive(PackFiles({{"dup", "first"}, {"Other", "o"}, {"DUP", "second"}, {"last", "L"}}));
    // No argument, a pattern, and a name followed by a pattern. In each the choice reaches both
    // "dup" and "DUP", unlike the name alone, which finds the first and gives status 0.
    for (const std::vector<std::string> &chosen :
         {std::vector<std::string>{}, {"d*"}, {"dup", "*"}}) {
        fs::remove_all(Work());
        fs::create_directory(Work());
        std::vector<std::string> args = {"extract", "-v", "../A.CDF"};
        args.insert(args.end(), chosen.begin(), chosen.end());
        RunResult run = Cdf(args);
        std::string label = chosen.empty() ? "(all)" : chosen.back();
        EXPECT_EQ(run.err, "cdf: ../A.CDF: DUP: skipped: an earlier entry has the same name\n")
            << label;
        EXPECT_EQ(run.status, 1) << label;
        EXPECT_EQ(Read(Work() / "dup"), "first") << label;
        // No second file with the other spelling may appear either, on a file system that tells
        // the two apart.
        EXPECT_EQ(NamesIn(Work()).count("DUP"), 0u) << label;
    }
}

// Many entries, made on several threads or on one: the same files, and the
// same names and messages in directory order, whatever fails on the way.
TEST_F(CdfTest, ExtractOnThreadsKeepsTheOrderAndPromisesOfOneThread) {
    // `out`, `err` and `expected` grow in the order of the entries while the archive is made. That
    // is the order the program must print in, however its threads finish.
    std::vector<cdftest::File> files;
    std::string out;
    std::string err;
    Files expected;
    for (unsigned i = 0; i < 400; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "E%03u", i);
        // Sizes vary from 0 to below 5000 and the byte follows the number, so a file with another
        // entry's data is noticed. Entry 3 holds 111 times 'd'.
        std::string data(i % 7 == 0 ? 0 : i * 37 % 5000, static_cast<char>('a' + i % 26));
        if (i == 123) {
            data.assign(300 * 1024, 'L'); // copied in the kernel
        }
        std::string stored = name;
        // Eight entries (10, 60, ... 360) have a slash and must be refused. Because the stored
        // name takes the place of the ordinary one, no file is expected for them.
        if (i % 50 == 10) {
            stored = "bad/" + std::to_string(i);
            err += "cdf: ../A.CDF: " + stored + ": not extracted: not a plain file name\n";
        } else if (i % 50 == 20) {
            // Entry 20 is stored as "e015", equal to E015 ignoring case, so it must be skipped
            // however soon its thread gets to it. No file of that spelling is expected.
            std::snprintf(name, sizeof name, "e%03u", i - 5); // entry i - 5's name
            stored = name;
            err += "cdf: ../A.CDF: " + stored +
                   ": skipped: an earlier entry has the same name\n";
        } else if (i == 222) {
            err += "cdf: ../A.CDF: E222: not extracted: something other than a regular file "
                   "has the name\n";
            // The folder E222 made before the run stays, and FilesIn reports it with this value in
            // place of contents.
            expected[stored] = cdftest::kNotRegular;
        } else {
            out += stored + "\n";
            expected[stored] = data;
        }
        files.push_back({stored, data});
    }
    WriteArchive(PackFiles(files));
    // One job gives the order that the others must match. The last run is made over the files of
    // the one before, so replacing files on threads is covered as well as creating them.
    const std::vector<std::pair<std::string, bool>> runs = {
        {"1", true}, {"4", true}, {"8", true}, {"4", false}}; // false: over the files
    for (const auto &[jobs, fresh] : runs) {
        if (fresh) {
            fs::remove_all(Work());
            fs::create_directory(Work());
            // Two things are in the way on purpose: a folder with an entry's name, which must be
            // refused, and an old file "E030", which must be replaced.
            fs::create_directory(Work() / "E222");
            Write(Work() / "E030", "old");
        }
        RunResult run = Cdf({"extract", "-v", "-j", jobs, "../A.CDF"});
        EXPECT_EQ(run.out, out) << jobs;
        EXPECT_EQ(run.err, err) << jobs;
        EXPECT_EQ(run.status, 1) << jobs;
        // EXPECT_TRUE keeps a failure from printing both maps, which hold several hundred thousand
        // bytes.
        EXPECT_TRUE(cdftest::FilesIn(Work()) == expected) << jobs;
    }
    // Zero threads is refused as a usage error, with the option named in the message.
    RunResult zero = Cdf({"extract", "-j", "0", "../A.CDF"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("--jobs"), std::string::npos) << zero.err;
}

// A stop signal during extraction on threads ends the run as it ends a
// process, once the files under way are whole: each name then holds its old
// bytes or the whole entry, and nothing else is left.
TEST_F(CdfTest, StopSignalsDuringThreadedExtractionLeaveWholeFilesOnly) {
    std::vector<cdftest::File> files;
    // Many small files make the run long enough to be stopped at any moment between two files.
    // Each entry is 64 times one letter, so a file cut short is seen by its content.
    for (unsigned i = 0; i < 20000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "S%05u", i);
        files.push_back({name, std::string(64, static_cast<char>('A' + i % 26))});
    }
    WriteArchive(PackFiles(files));
    // The seed is fixed, so the delays are the same each time with the same standard library, and
    // a failure can be tried again.
    std::mt19937 random(11);
    // Counts the runs that a signal ended. A run may be finished before its signal arrives.
    int stopped = 0;
    int round = 0;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGINT, SIGTERM, SIGHUP}) {
        // With the progress line shown, every other round: the signal still
        // waits for whole files, then erases the line.
        bool progress = round++ % 2 == 1;
        fs::remove_all(Work());
        fs::create_directory(Work());
        // Every other name has a file beforehand. For these, being replaced and being left alone
        // are both right, but nothing in between.
        for (std::size_t i = 0; i < files.size(); i += 2) {
            Write(Work() / files[i].name, "old");
        }
        RunOptions options;
        options.signal = signal_number;
        // Between 5 and 300 milliseconds after the start, to reach the beginning as well as the
        // middle of the extraction.
        options.signal_after_us = std::uniform_int_distribution<unsigned>(5000, 300000)(random);
        SCOPED_TRACE(::testing::Message() << "signal " << signal_number << " after "
                                          << options.signal_after_us << " us");
        RunResult run = Cdf({"extract", "-j", "4", progress ? "--progress" : "--no-progress",
                             "../A.CDF"},
                            options);
        // Status 0 means that the run was done first. Otherwise it must be reported as ended by
        // that very signal, 128 + 15 for SIGTERM for example, and not as an error of the program's
        // own.
        if (run.status != 0) {
            EXPECT_EQ(run.status, 128 + signal_number);
            ++stopped;
        }
        if (progress) {
            // Erased, unless the signal came before the line was drawn.
            EXPECT_TRUE(run.err.empty() ||
                        (run.err.size() >= 4 && run.err.substr(run.err.size() - 4) == "\r\x1b[K"))
                << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
        Files now = cdftest::FilesIn(Work());
        // Three states are allowed: the whole entry; "old", for an even number only; no file at
        // all, for an odd number and only when the run was stopped.
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto found = now.find(files[i].name);
            if (found == now.end()) {
                EXPECT_TRUE(i % 2 == 1 && run.status != 0) << files[i].name;
                continue;
            }
            if (found->second != files[i].data) {
                EXPECT_TRUE(i % 2 == 0 && found->second == "old") << files[i].name;
            }
            // What is accounted for is taken out, so that whatever is left at the end is a file
            // that no entry explains, such as a temporary one.
            now.erase(found);
        }
        // The message is only evaluated when the expectation fails, that is when the map is not
        // empty and begin() can be read.
        EXPECT_TRUE(now.empty()) << now.begin()->first;
    }
    // If every run had ended before its signal, nothing above would have tested a stop.
    EXPECT_GT(stopped, 0);
}

// ---- extract to standard output ----------------------------------------------

TEST_F(CdfTest, ToStdoutWritesTheBytesInTheOrderOfTheArguments) {
    std::mt19937 random(7);
    // Three MiB of random bytes: too much for a pipe to hold at once, and without a pattern, so
    // that a block written twice or out of place changes the comparison.
    std::string big(3 << 20, '\0');
    for (char &c : big) {
        c = static_cast<char>(random());
    }
    WriteArchive(PackFiles({{"one", "1111"}, {"two", "22"}, {"BIG", big},
                            {"dup", "first"}, {"DUP", "second"}, {"bad/name", "b"}}));
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    // As into files, an entry whose name one written before it has is
    // skipped: the first of the name in the order of the output.
    const std::string skipped_dup =
        "cdf: ../A.CDF: DUP: skipped: an earlier entry has the same name\n";
    // The output follows the arguments, not the directory: "two", "one" gives 22 before 1111. In
    // {"d*", "one", "*o*"} the last pattern also matches "one", which is already written, so it
    // adds only "two". Asking for "DUP" by name gives the first entry of that name and, alone, no
    // message about the second.
    const std::vector<Case> cases = {
        {{"two", "one"}, "221111", ""},
        {{}, "11112" "2" + big + "firstb", skipped_dup},
        {{"dup"}, "first", ""},
        {{"DUP"}, "first", ""},
        // Each entry once, where an argument first chose it.
        {{"d*", "one", "*o*"}, "first1111" "22", skipped_dup},
        {{"one", "*o*", "d*"}, "111122first", skipped_dup},
        {{"big", "--exclude", "o*"}, big, ""},
        {{"DUP", "*"}, "first" "1111" "22" + big + "b", skipped_dup},
        // No file is made, so a name that would be refused is written.
        {{"bad/name"}, "b", ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"extract", "-O", "../A.CDF"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult run = Cdf(args);
        std::string label = c.args.empty() ? "(all)" : c.args[0];
        // Sizes are printed in place of the contents, which run to three million bytes.
        EXPECT_TRUE(run.out == c.out) << label << ": " << run.out.size() << " bytes";
        EXPECT_EQ(run.err, c.err) << label;
        EXPECT_EQ(run.status, c.err.empty() ? 0 : 1) << label;
        // Nothing may be created in the folder, not even for the names that could be extracted.
        EXPECT_EQ(NamesIn(Work()), std::set<std::string>{}) << label;
    }

    // Appended to a file, where the kernel does not send files; with -v the
    // names go to standard error.
    RunResult appended = cdftest::Run(
        {"sh", "-c", "echo x >out; exec \"$0\" extract -Ov ../A.CDF two BIG >>out",
               cdftest::CdfPath()},
        Work());
    // The names must not mix with the data, which is on standard output here.
    EXPECT_EQ(appended.err, "two\nBIG\n");
    EXPECT_EQ(appended.status, 0);
    EXPECT_TRUE(Read(Work() / "out") == "x\n22" + big);

    // A reader that goes away ends the run without a message.
    RunResult gone = cdftest::Run(
        {"bash", "-c", "\"$0\" extract -O ../A.CDF BIG BIG BIG | head -c 1 >/dev/null; "
                       "echo ${PIPESTATUS[0]}",
                 cdftest::CdfPath()},
        Work());
    // head reads one byte and leaves. PIPESTATUS[0] is cdf's own status from the pipeline: an
    // ordinary 1, where death by the pipe signal would show as 141.
    EXPECT_EQ(gone.out, "1\n");
    EXPECT_EQ(gone.err, "");

    // A write that fails stops the run with one message: through the
    // kernel's copy, through the buffer (appending), and past a file size
    // limit.
    for (const char *script :
         {"exec \"$0\" extract -O ../A.CDF one BIG two BIG >/dev/full",
          "exec \"$0\" extract -O ../A.CDF one BIG two BIG >>/dev/full"}) {
        // One message is expected although several entries were still to be written: after the
        // first failed write, the rest are not tried.
        RunResult full = cdftest::Run({"sh", "-c", script, cdftest::CdfPath()}, Work());
        EXPECT_EQ(full.err, "cdf: standard output: No space left on device\n") << script;
        EXPECT_EQ(full.status, 1) << script;
    }
    RunOptions limited;
    limited.stdout_to = Output::kFile;
    limited.stdout_path = Root() / "limited";
    // The limit of 1 MiB lies within BIG. Exceeding it raises a signal that by default ends the
    // process, so the message and the status 1 also show that the program turns this into an
    // ordinary failed write.
    limited.file_size_limit = 1 << 20;
    RunResult cut = Cdf({"extract", "-O", "../A.CDF", "BIG", "one", "BIG"}, limited);
    EXPECT_EQ(cut.err, "cdf: standard output: File too large\n");
    EXPECT_EQ(cut.status, 1);
    // Everything up to the limit was written before the failure was reported.
    EXPECT_EQ(cut.out.size(), std::size_t{1} << 20);
}

// "-" reads the archive from standard input: a file as it is, a pipe
// through an unnamed temporary file.
TEST_F(CdfTest, ListAndExtractReadAnArchiveFromStandardInput) {
    const std::string archive = MixedArchive();
    WriteArchive(archive);
    RunOptions piped;
    piped.stdin_from = cdftest::Input::kPipe;
    piped.stdin_bytes = archive;
    // "*o" matches only TWO, which keeps its index 3. In messages "standard input" takes the place
    // of the archive's path, so the "-" that was typed does not appear.
    RunResult listed = Cdf({"list", "-l", "-", "*o", "six"}, piped);
    EXPECT_EQ(listed.out, "index  offset          size  name\n"
                          "    3  00000092           2  TWO\n"
                          "1 entry, 2 bytes\n");
    EXPECT_EQ(listed.err, "cdf: standard input: six: no such entry\n");
    EXPECT_EQ(listed.status, 1);
    // The data comes in the order of the arguments, 22 and then 1, which from a pipe is possible
    // only with a copy to go back in. "far" is reported as "not written" because no file was to be
    // made.
    RunResult to_stdout = Cdf({"extract", "-O", "-", "TWO", "far", "one"}, piped);
    EXPECT_EQ(to_stdout.out, "221");
    EXPECT_EQ(to_stdout.err, "cdf: standard input: far: not written: its data does not lie "
                             "wholly in the archive\n");
    EXPECT_EQ(to_stdout.status, 1);
    // Excluding the two entries that cannot be extracted leaves nothing to complain about, so the
    // status is 0.
    RunResult files = Cdf({"extract", "-v", "-", "--exclude", "far", "--exclude", "b*"}, piped);
    EXPECT_EQ(files.out, "one\nTWO\n");
    EXPECT_EQ(files.err, "");
    EXPECT_EQ(files.status, 0);
    EXPECT_EQ(cdftest::FilesIn(Work()), (Files{{"one", "1"}, {"TWO", "22"}}));
    // Where temporary files cannot be made, nothing is read.
    RunOptions nowhere = piped;
    // TMPDIR names a folder that does not exist, so the temporary copy cannot be made.
    nowhere.environment = {"TMPDIR=" + (Root() / "none").string()};
    RunResult unspooled = Cdf({"list", "-"}, nowhere);
    EXPECT_EQ(unspooled.out, "");
    EXPECT_EQ(unspooled.err, "cdf: standard input: cannot read it into a temporary file: "
                             "No such file or directory\n");
    EXPECT_EQ(unspooled.status, 2);

    // A regular file is read in place; nothing is left in TMPDIR either way.
    fs::create_directory(Root() / "tmp");
    // The first command has the file itself as its input, the second a pipe from cat. Their
    // outputs follow each other: four names, then TWO alone.
    RunResult redirected = cdftest::Run(
        {"sh", "-c", "TMPDIR=../tmp \"$0\" list - <../A.CDF && "
                     "cat ../A.CDF | TMPDIR=../tmp \"$0\" list - two",
         cdftest::CdfPath()},
        Work());
    EXPECT_EQ(redirected.out, "one\nbad/name\nfar\nTWO\nTWO\n");
    EXPECT_EQ(redirected.status, 0);
    // Looked at once both have ended: a copy left under any name would show up here.
    EXPECT_EQ(NamesIn(Root() / "tmp"), std::set<std::string>{});

    // Not from a terminal, and not with a list from there too.
    RunResult both = Cdf({"extract", "-", "-T", "-"}, piped);
    // Standard input can be read only once, so archive and list cannot both come from it. This is
    // refused before either is read.
    EXPECT_EQ(both.err, "cdf: standard input: cannot hold both the archive and a -T list\n");
    EXPECT_EQ(both.status, 2);
    RunOptions on_terminal;
    on_terminal.stdout_to = Output::kTerminal;
    // "<&1" makes the terminal on standard output the standard input too, which gives the program
    // a terminal to refuse.
    RunResult terminal = cdftest::Run(
        {"sh", "-c", "exec \"$0\" list - <&1", cdftest::CdfPath()}, Work(), on_terminal);
    EXPECT_EQ(terminal.err, "cdf: standard input: is a terminal; an archive is not read from it\n");
    EXPECT_EQ(terminal.status, 2);
}

TEST_F(CdfTest, ToStdoutRefusesATerminalUnlessForcedAndReportsWhatIsMissing) {
    WriteArchive(MixedArchive());
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    // Entries may hold any bytes, control sequences included, so writing them to a terminal has to
    // be asked for. Nothing is printed before the refusal.
    RunResult refused = Cdf({"extract", "-O", "../A.CDF", "one"}, terminal);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "cdf: standard output: is a terminal; --force writes the "
                           "entries' bytes to it\n");
    EXPECT_EQ(refused.status, 2);
    RunResult forced = Cdf({"extract", "-O", "--force", "../A.CDF", "TWO"}, terminal);
    EXPECT_EQ(forced.out, "22");
    EXPECT_EQ(forced.status, 0);

    // The entries that can be written still are, and the one outside the archive and the one not
    // found are each reported. Here the long spelling of -O is used.
    RunResult mixed = Cdf({"extract", "--to-stdout", "../A.CDF", "far", "one", "none"});
    EXPECT_EQ(mixed.out, "1");
    EXPECT_EQ(mixed.err, "cdf: ../A.CDF: far: not written: its data does not lie wholly in the archive\n"
                         "cdf: ../A.CDF: none: no such entry\n");
    EXPECT_EQ(mixed.status, 1);
}

// ---- skip modes and quiet ------------------------------------------------------

TEST_F(CdfTest, SkipExistingKeepsFilesQuietlyAndQuietPrintsOnlyErrors) {
    // `one` holds the content expected in the existing file after the run. It is "old" unless a
    // case says otherwise, since all but plain -q keep that file or are refused.
    struct Case {
        std::vector<std::string> options;
        std::string out;
        std::string err;
        int status;
        std::string one = "old"; // the file "one" afterwards
    };
    // -k and --skip-existing leave the same files, but only -k reports it and gives status 1. -q
    // silences names and not errors, so the message of -k still appears with it.
    const std::vector<Case> cases = {
        {{"--skip-existing", "-v"}, "TWO\n", "", 0},
        {{"-k", "-v"}, "TWO\n", "cdf: ../A.CDF: one: kept: the file exists\n", 1},
        {{"-q"}, "", "", 0, "1"},
        {{"-q", "-k"}, "", "cdf: ../A.CDF: one: kept: the file exists\n", 1},
        {{"-k", "--skip-existing"}, "",
         "cdf extract: --keep excludes --skip-existing\n"
         "Run 'cdf extract --help' for more information.\n", 2},
        {{"-q", "-v"}, "",
         "cdf extract: --quiet excludes --verbose\n"
         "Run 'cdf extract --help' for more information.\n", 2},
    };
    for (const Case &c : cases) {
        WriteArchive(PackFiles({{"one", "1"}, {"TWO", "22"}}));
        // The existing file has to be "old" again for each case: -q alone replaces it.
        fs::remove_all(Work());
        fs::create_directory(Work());
        Write(Work() / "one", "old");
        std::vector<std::string> args = {"extract", "../A.CDF"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult run = Cdf(args);
        EXPECT_EQ(run.out, c.out) << c.options[0];
        EXPECT_EQ(run.err, c.err) << c.options[0];
        EXPECT_EQ(run.status, c.status) << c.options[0];
        EXPECT_EQ(Read(Work() / "one"), c.one) << c.options[0];
    }
    // Errors still show with -q.
    WriteArchive(MixedArchive());
    RunResult quiet = Cdf({"extract", "-q", "--no-progress", "../A.CDF"});
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "cdf: ../A.CDF: bad/name: not extracted: not a plain file name\n"
                         "cdf: ../A.CDF: far: not extracted: its data does not lie wholly in the archive\n");
    EXPECT_EQ(quiet.status, 1);
}

// ---- progress --------------------------------------------------------------

// Lines of the progress display, each drawn over the last, then erased.
const std::regex kProgress(
    "(\r[0-9]+/[0-9]+ entries, [0-9.]+/[0-9.]+ MiB, [0-9.]+ MiB/s(, [0-9]+ s left)?\x1b\\[K)+"
    "\r\x1b\\[K");

TEST_F(CdfTest, ProgressShowsOnATerminalOnlyOnceExtractionTakesAWhile) {
    // 20,000 entries with -v into a pipe that is not read for 1.5 s: the
    // run takes longer than a second however fast the disk.
    std::vector<cdftest::File> files;
    // The names have six characters and a line end, so 20,000 of them make 140,000 bytes of
    // output. That is more than a pipe usually holds, so the program has to wait until the reader
    // starts.
    for (int i = 0; i < 20000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%05d", i);
        files.push_back({name, ""});
    }
    WriteArchive(PackFiles(files));
    RunOptions slow;
    slow.hold_stdout_ms = 1500;
    slow.stderr_to = Output::kTerminal;
    RunResult shown = Cdf({"extract", "-v", "../A.CDF"}, slow);
    EXPECT_EQ(shown.status, 0);
    // The whole of standard error must be progress lines and one erasure at the end; any other
    // text fails the match.
    EXPECT_TRUE(std::regex_match(shown.err, kProgress)) << shown.err;
    EXPECT_NE(shown.err.find("/20000 entries, "), std::string::npos);
    EXPECT_EQ(shown.out.size(), 20000u * 7);

    // As before, but with standard error in a pipe: the run is as slow, yet no line appears,
    // because there is no terminal to draw it on.
    RunOptions piped;
    piped.hold_stdout_ms = 1500;
    RunResult absent = Cdf({"extract", "-v", "../A.CDF"}, piped);
    EXPECT_EQ(absent.err, "");
    EXPECT_EQ(absent.status, 0);

    // --no-progress prevails on a terminal too, under the same delay that made the line appear
    // above.
    RunResult refused = Cdf({"extract", "-v", "--no-progress", "../A.CDF"}, slow);
    EXPECT_EQ(refused.err, "");
    EXPECT_EQ(refused.status, 0);
}

TEST_F(CdfTest, ForcedProgressShowsInAPipeAndMakesWayForMessages) {
    WriteArchive(MixedArchive());
    // --progress draws without a terminal and without waiting for the run to take long, which
    // makes the line appear even for four small entries.
    RunResult run = Cdf({"extract", "--progress", "../A.CDF"});
    EXPECT_EQ(run.status, 1);
    // Drawn at the first entry, erased before each message and at the end.
    std::regex expected(
        "\r1/4 entries, 0.0/0.0 MiB, [0-9.]+ MiB/s, [0-9]+ s left\x1b\\[K\r\x1b\\[K"
        "cdf: ../A.CDF: bad/name: not extracted: not a plain file name\n"
        "(.|\n)*cdf: ../A.CDF: far: not extracted: its data does not lie wholly in the archive\n"
        "(.|\n)*");
    EXPECT_TRUE(std::regex_match(run.err, expected)) << run.err;
}

// A stop signal erases the progress line before it ends the run.
TEST_F(CdfTest, StopSignalErasesTheProgressLine) {
    // BIG is 16 MiB, far more than a pipe holds. With the reader held back, the program is still
    // writing it when the signal comes.
    WriteArchive(PackFiles({{"one", "1"}, {"BIG", std::string(16 << 20, 'b')}}));
    RunOptions options;
    options.hold_stdout_ms = 1500; // the copy of BIG waits for its reader
    options.signal = SIGINT;
    // 0.3 seconds after the start and well before the reader begins at 1.5, so the signal arrives
    // while the copy waits.
    options.signal_after_us = 300000;
    RunResult run = Cdf({"extract", "-O", "--progress", "../A.CDF", "one", "BIG"}, options);
    EXPECT_EQ(run.status, 128 + SIGINT);
    // One or more drawn lines, each with its erase code, then a bare erasure as the very last
    // thing. The status 130, 128 + SIGINT, shows that the signal ended the run after that.
    std::regex expected("(\r[0-9]/2 entries, [^\r]*\x1b\\[K)+\r\x1b\\[K");
    EXPECT_TRUE(std::regex_match(run.err, expected)) << run.err;
}

TEST_F(CdfTest, ProgressMovesDuringALargeEntry) {
    // Forced, the line is drawn at once: while the one entry is copied, not
    // only once it is done.
    WriteArchive(PackFiles({{"BIG", std::string(24 << 20, 'b')}}));
    // No entry is done yet ("0/1") but some of its bytes are. The first digit must not be 0, so
    // the line has to be one drawn after at least 1 MiB.
    const std::regex during("\r0/1 entries, [1-9][0-9.]*/24\\.0 MiB, ");
    // Copying into a file and writing to standard output are separate cases, and each must report
    // its progress during the copy.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"extract", "--progress", "../A.CDF"},
          {"extract", "-O", "--progress", "../A.CDF"}}) {
        RunResult run = Cdf(args);
        EXPECT_EQ(run.status, 0) << args[1];
        EXPECT_TRUE(std::regex_search(run.err, during)) << args[1] << ": " << run.err;
    }
}

TEST_F(CdfTest, ProgressLineIsErasedBeforeANameOnTheSameTerminal) {
    WriteArchive(PackFiles({{"one", "1"}, {"two", "2"}, {"three", "3"}}));
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    // Standard error is joined to standard output, so names and progress reach the terminal as one
    // stream and their order can be checked.
    RunResult run = cdftest::Run(
        {"sh", "-c", "exec \"$0\" extract -v --progress ../A.CDF 2>&1", cdftest::CdfPath()},
        Work(), terminal);
    EXPECT_EQ(run.status, 0);
    // Drawn after the first entry; the next name starts on an erased line.
    std::regex expected("one\n\r1/3 entries, [^\x1b]*\x1b\\[K\r\x1b\\[Ktwo\nthree\n");
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
}

// ---- create ----------------------------------------------------------------

TEST_F(CdfTest, CreateWritesWhatTheScanReadsBack) {
    Write(Work() / "HELLO.TXT", "hello\n");
    Write(Work() / "EMPTY", "");
    fs::create_directory(Work() / "sub");
    // The length 5 is given because the data starts with a zero byte, at which a plain literal
    // would end. The bytes after it include both line end characters, which must be stored
    // unchanged.
    Write(Work() / "sub" / "Data.bin", std::string("\x00\x0A\x0D\x1A\xFF", 5));
    // An entry takes only the last part of its path: "sub/Data.bin" is stored as "Data.bin".
    RunResult run = Cdf({"create", "../NEW.CDF", "EMPTY", "HELLO.TXT", "sub/Data.bin"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // 8 zero bytes, the directory, the data in argument order; an empty
    // first entry points at the first data byte. The test builder lays
    // archives out by the same encoder, so they match byte for byte.
    const std::string zeros(8, '\0');
    const std::string created = Read(Root() / "NEW.CDF");
    EXPECT_EQ(created.substr(0, 8), zeros);
    EXPECT_EQ(created, PackFiles({{"EMPTY", ""}, {"HELLO.TXT", "hello\n"},
                                  {"Data.bin", std::string("\x00\x0A\x0D\x1A\xFF", 5)}}));
    // The archive is the only new name, so no temporary file is left beside it.
    EXPECT_EQ(NamesIn(Root()), (std::set<std::string>{"NEW.CDF", "work"}));
    RunResult check = Cdf({"check", "../NEW.CDF"});
    EXPECT_EQ(check.out, "3 entries, no problems found\n");

    // Only empty files: every offset is the end of the archive.
    RunResult empty = Cdf({"create", "../EMPTY.CDF", "EMPTY"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(Read(Root() / "EMPTY.CDF"), PackFiles({{"EMPTY", ""}}));
}

TEST_F(CdfTest, CreateRefusesBeforeWritingAnything) {
    // Files for every reason to refuse a name. "ThirteenBytes" has 13 characters, one too many,
    // while "TwelveBytes1" and "ThirteenByte" have just the 12 that are allowed.
    Write(Work() / "ok", "o");
    Write(Work() / "Ok2", "o");
    Write(Work() / "OK2x", "o");
    Write(Work() / "_under", "u");
    Write(Work() / "TwelveBytes1", "t");
    Write(Work() / "ThirteenByte", "t");
    Write(Work() / "ThirteenBytes", "t");
    Write(Work() / "back\\slash", "b");
    Write(Work() / "co:lon", "c");
    Write(Work() / "ok2", "o");
    fs::create_directory(Work() / "dir");
    fs::create_directory(Work() / "dir" / "sub");
    mkfifo((Work() / "dir" / "pipe").c_str(), 0644);
    mkfifo((Work() / "fifo").c_str(), 0644);
    struct Case {
        std::vector<std::string> files;
        std::string err;
    };
    // Every input that is refused is reported, not only the first, as with "back\slash" and
    // "co:lon". For equal names the message stands at the later one and quotes the earlier. Only
    // the last part of a path counts, so "dir/../ok2" collides like "ok2".
    const std::vector<Case> cases = {
        {{"ok", "ThirteenBytes"}, "cdf: ../NEW.CDF: ThirteenBytes: name is longer than 12 bytes\n"},
        {{"_under", "ok"},
         "cdf: ../NEW.CDF: _under: name does not begin with an ASCII letter or digit\n"},
        // A folder stands for what it holds, refused as the same paths
        // would be.
        {{"dir/", "ok"}, "cdf: ../NEW.CDF: dir/pipe: is not a regular file\n"
                         "cdf: ../NEW.CDF: dir/sub: is a directory\n"},
        {{"fifo"}, "cdf: ../NEW.CDF: fifo: is not a regular file\n"},
        {{"missing"}, "cdf: ../NEW.CDF: missing: cannot read: No such file or directory\n"},
        {{"back\\slash", "co:lon"},
         "cdf: ../NEW.CDF: back\\slash: name would not be extracted (it is not a plain file name)\n"
         "cdf: ../NEW.CDF: co:lon: name would not be extracted (it is not a plain file name)\n"},
        {{"Ok2", "ok", "ok2"}, "cdf: ../NEW.CDF: ok2: name equals that of Ok2 ignoring case\n"},
        {{"Ok2", "dir/../ok2"}, "cdf: ../NEW.CDF: dir/../ok2: name equals that of Ok2 ignoring case\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"create", "../NEW.CDF"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        RunResult run = Cdf(args);
        EXPECT_EQ(run.err, c.err) << c.files[0];
        EXPECT_EQ(run.status, 1) << c.files[0];
        // Neither the archive nor a temporary file may be there. All cases share the folder, so
        // one that left an archive would also disturb those after it.
        EXPECT_EQ(NamesIn(Root()), (std::set<std::string>{"work"})) << c.files[0];
    }
    // Twelve bytes is the longest name.
    RunResult longest = Cdf({"create", "../NEW.CDF", "TwelveBytes1", "ThirteenByte"});
    EXPECT_EQ(longest.err, "");
    EXPECT_EQ(longest.status, 0);
}

TEST_F(CdfTest, CreateReplacesAnArchiveOnlyWhenForcedAndNeverAnInput) {
    Write(Work() / "one", "1");
    Write(Work() / "OLD.CDF", "old");
    // Without --force an existing file is left alone, whatever it holds, and the status is 1.
    RunResult kept = Cdf({"create", "OLD.CDF", "one"});
    EXPECT_EQ(kept.err, "cdf: OLD.CDF: exists; --force replaces it\n");
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(Read(Work() / "OLD.CDF"), "old");

    // The input is recognised as the archive although it is spelled "./OLD.CDF", so it is the file
    // that is compared and not the text of the path. Replacing it would destroy data that was to
    // be packed.
    RunResult input = Cdf({"create", "--force", "OLD.CDF", "one", "./OLD.CDF"});
    EXPECT_EQ(input.err, "cdf: OLD.CDF: ./OLD.CDF: is the archive to be replaced; nothing written\n");
    EXPECT_EQ(input.status, 1);
    EXPECT_EQ(Read(Work() / "OLD.CDF"), "old");

    // Through a symbolic link to the archive, too.
    fs::create_symlink("OLD.CDF", Work() / "link");
    RunResult linked = Cdf({"create", "-f", "OLD.CDF", "link"});
    EXPECT_EQ(linked.err, "cdf: OLD.CDF: link: is the archive to be replaced; nothing written\n");
    EXPECT_EQ(Read(Work() / "OLD.CDF"), "old");

    fs::permissions(Work() / "OLD.CDF", fs::perms::owner_read | fs::perms::owner_write);
    RunResult forced = Cdf({"create", "-f", "OLD.CDF", "one"});
    EXPECT_EQ(forced.err, "");
    EXPECT_EQ(forced.status, 0);
    // Old content is gone completely. The first eight bytes are written out as zeros and the rest
    // is taken from the builder.
    EXPECT_EQ(Read(Work() / "OLD.CDF"), std::string(8, '\0') + PackFiles({{"one", "1"}}).substr(8));
    // The link and the input are still there, and no temporary file is.
    EXPECT_EQ(NamesIn(Work()), (std::set<std::string>{"OLD.CDF", "link", "one"}));

    fs::create_directory(Work() / "DIR.CDF");
    // --force replaces regular files only; a folder of that name is never removed for an archive.
    RunResult folder = Cdf({"create", "-f", "DIR.CDF", "one"});
    EXPECT_EQ(folder.err, "cdf: DIR.CDF: exists and is not a regular file; not replaced\n");
    EXPECT_EQ(folder.status, 1);

    RunResult nowhere = Cdf({"create", "no/such/A.CDF", "one"});
    EXPECT_EQ(nowhere.err, "cdf: no/such/A.CDF: cannot create: No such file or directory\n");
    EXPECT_EQ(nowhere.status, 1);
}

// The archive cdf create makes of `files`, in this order.
std::string Created(const std::vector<cdftest::File> &files) {
    // The first eight bytes are spelled out, so a comparison does not depend on what the builder
    // puts there. The builder must give at least eight bytes, else substr throws; with no files
    // the result is the eight zeros alone.
    return std::string(8, '\0') + PackFiles(files).substr(8);
}

TEST_F(CdfTest, CreateTakesFoldersListsAndAnotherDirectory) {
    fs::create_directory(Work() / "in");
    // The files are made in another order than the expected one, so a folder that is merely read
    // in the order it was filled would give itself away. By bytes, capitals come first: A.TXT,
    // b.txt, c, then the name with a line end.
    Write(Work() / "in" / "c", "cc");
    Write(Work() / "in" / "b.txt", "b");
    Write(Work() / "in" / "A.TXT", "a");
    Write(Work() / "in" / "x\ny", "nl");
    Write(Work() / "one", "1");
    const std::string sorted = Created({{"A.TXT", "a"}, {"b.txt", "b"}, {"c", "cc"}, {"x\ny", "nl"}});
    // The empty line in the middle stands for no path and is passed over.
    Write(Work() / "list", "c\n\nA.TXT\n");
    // Ten bytes with two zeros among them, so the length is given. Zero bytes end the paths here,
    // which lets one of them contain a line end.
    Write(Work() / "null", std::string("x\ny\0b.txt\0", 10));
    struct Case {
        std::vector<std::string> args;
        std::string archive;
        std::string stdin_bytes = "";
        std::string newline_path = ""; // the file "x\ny" as given, which is warned of
    };
    // -C changes where the listed files are looked for, not where the list itself is: "list" lies
    // in "work" and its paths in "in". Paths given directly come before those of lists, and lists
    // follow in the order given. The last path needs no terminator, as "c\0x\ny" shows.
    const std::vector<Case> cases = {
        // A folder gives the files inside it in byte order of their names.
        {{"in"}, sorted, "", "in/x\ny"},
        {{"one", "in/"}, Created({{"one", "1"}, {"A.TXT", "a"}, {"b.txt", "b"}, {"c", "cc"}, {"x\ny", "nl"}}), "", "in/x\ny"},
        {{"-C", "in", "-T", "list"}, Created({{"c", "cc"}, {"A.TXT", "a"}})},
        {{"-C", "in", "b.txt", "-T", "list"}, Created({{"b.txt", "b"}, {"c", "cc"}, {"A.TXT", "a"}})},
        {{"-C", "in", "--null", "-T", "null"}, Created({{"x\ny", "nl"}, {"b.txt", "b"}}), "", "x\ny"},
        {{"-C", "in", "--null", "-T", "-"}, Created({{"c", "cc"}, {"x\ny", "nl"}}), std::string("c\0x\ny", 5), "x\ny"},
        {{"-C", "in", "-T", "-", "-T", "list"}, Created({{"b.txt", "b"}, {"c", "cc"}, {"A.TXT", "a"}}), "b.txt\n"},
        {{"-C", "in", "."}, sorted, "", "./x\ny"},
    };
    for (const Case &c : cases) {
        std::string label = c.args.back();
        // Without --force create refuses an archive that exists, so the one of the case before
        // must go first.
        fs::remove(Root() / "NEW.CDF");
        std::vector<std::string> args = {"create", "../NEW.CDF"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        // A pipe is set up only for the cases that read a list from "-".
        if (!c.stdin_bytes.empty()) {
            options.stdin_from = cdftest::Input::kPipe;
            options.stdin_bytes = c.stdin_bytes;
        }
        RunResult run = Cdf(args, options);
        // The name with a line end is stored all the same. The message is only a warning and the
        // status stays 0.
        EXPECT_EQ(run.err, c.newline_path.empty()
                               ? ""
                               : "cdf: ../NEW.CDF: " + c.newline_path +
                                     ": warning: Windows will not extract it: the name holds a "
                                     "character that Windows forbids in file names\n")
            << label;
        EXPECT_EQ(run.status, 0) << label;
        EXPECT_EQ(Read(Root() / "NEW.CDF"), c.archive) << label;
    }
    // The same bytes again, whatever the files' times.
    fs::last_write_time(Work() / "in" / "c", fs::file_time_type::clock::now() - std::chrono::hours(5));
    RunResult again = Cdf({"create", "-f", "../NEW.CDF", "in"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(Read(Root() / "NEW.CDF"), sorted);

    struct Refusal {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    // A list that cannot be read and a file that is missing give 1, while a -C folder that is
    // missing and a command with nothing to pack give 2. In the third case "one" exists in "work"
    // but not in "in", where -C makes the program look.
    const std::vector<Refusal> refusals = {
        {{"-T", "missing.lst", "one"},
         "cdf: missing.lst: cannot read the list: No such file or directory\n", 1},
        {{"-C", "nowhere", "one"},
         "cdf: nowhere: cannot change to the directory: No such file or directory\n", 2},
        {{"-C", "in", "one"}, "cdf: ../NEW.CDF: one: cannot read: No such file or directory\n", 1},
        {{}, "cdf: create: nothing to pack: give files, folders or -T LIST\n", 2},
    };
    for (const Refusal &r : refusals) {
        fs::remove(Root() / "NEW.CDF");
        std::vector<std::string> args = {"create", "../NEW.CDF"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        RunResult run = Cdf(args);
        std::string label = r.args.empty() ? "(none)" : r.args[0];
        EXPECT_EQ(run.err, r.err) << label;
        EXPECT_EQ(run.status, r.status) << label;
        EXPECT_FALSE(fs::exists(Root() / "NEW.CDF")) << label;
    }
}

// --exclude leaves out paths and folder items by name; --skip-unstorable
// turns the refusal of a folder's items that no entry can hold into a
// skip (status 1); the archive itself in a folder given is left out with a
// note, so that packing the folder again works.
TEST_F(CdfTest, CreateAndAddExcludeSkipWhatCannotBeStoredAndLeaveOutTheArchive) {
    // One item for each reason that a folder's item cannot be stored: a folder, a fifo, a link to
    // nothing and a name of 14 bytes. Beside them are two files that can be.
    fs::create_directory(Work() / "d");
    fs::create_directory(Work() / "d" / "sub");
    Write(Work() / "d" / "a.txt", "a");
    Write(Work() / "d" / "B.LOG", "b");
    Write(Work() / "d" / "longer-than-12", "l");
    fs::create_symlink("nowhere", Work() / "d" / "dangling");
    ASSERT_EQ(mkfifo((Work() / "d" / "fifo").c_str(), 0600), 0);
    Write(Work() / "one.log", "1");
    // In a refusal the name that is too long comes last, after the items that are no readable
    // files. In the skipped form below, the items follow the byte order of their names.
    const std::string refused_items =
        "cdf: ../N.CDF: d/dangling: cannot read: No such file or directory\n"
        "cdf: ../N.CDF: d/fifo: is not a regular file\n"
        "cdf: ../N.CDF: d/sub: is a directory\n"
        "cdf: ../N.CDF: d/longer-than-12: name is longer than 12 bytes\n";
    const std::string skipped_items =
        "cdf: ../N.CDF: d/dangling: cannot read: No such file or directory; skipped\n"
        "cdf: ../N.CDF: d/fifo: is not a regular file; skipped\n"
        "cdf: ../N.CDF: d/longer-than-12: name is longer than 12 bytes; skipped\n"
        "cdf: ../N.CDF: d/sub: is a directory; skipped\n";
    struct Case {
        std::vector<std::string> args;
        std::string archive; // "" when none is written
        std::string err;
        int status;
    };
    // With "[fls]*" the fifo, the long name and the folder are excluded before they are judged, so
    // the status is 0 and nothing is said. Excluding all inputs gives an archive of no entries,
    // not an error. A path given directly is still refused with --skip-unstorable, as the last
    // case shows; the option is for what a folder holds.
    const std::vector<Case> cases = {
        {{"d"}, "", refused_items, 1},
        {{"d", "--skip-unstorable"}, Created({{"B.LOG", "b"}, {"a.txt", "a"}}), skipped_items, 1},
        // Patterns match names ignoring case, of folders and given paths too.
        {{"d", "one.log", "--exclude", "*.log", "--exclude", "[fls]*", "--exclude", "dang*"},
         Created({{"a.txt", "a"}}), "", 0},
        {{"d", "--exclude", "d"}, Created({}), "", 0},
        {{"-C", "d", "a.txt", "B.LOG", "--exclude", "b.log"}, Created({{"a.txt", "a"}}), "", 0},
        // What a path names is refused as before, skipped or not.
        {{"d/sub", "one.log", "--skip-unstorable", "--exclude", "*"}, Created({}), "", 0},
        {{"d/fifo", "one.log", "--skip-unstorable"}, "",
         "cdf: ../N.CDF: d/fifo: is not a regular file\n", 1},
    };
    for (const Case &c : cases) {
        std::string label = c.args.back();
        fs::remove(Root() / "N.CDF");
        std::vector<std::string> args = {"create", "../N.CDF"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult run = Cdf(args);
        EXPECT_EQ(run.err, c.err) << label;
        EXPECT_EQ(run.status, c.status) << label;
        // An empty string means that no archive may exist. It cannot be confused with an archive
        // of no entries, which has eight bytes.
        if (c.archive.empty()) {
            EXPECT_FALSE(fs::exists(Root() / "N.CDF")) << label;
        } else {
            EXPECT_EQ(Read(Root() / "N.CDF"), c.archive) << label;
        }
    }

    // Added the same way.
    ASSERT_EQ(Cdf({"create", "../N.CDF", "one.log"}).status, 0);
    // "B*" leaves out B.LOG, so a.txt is the only item that is added, behind the entry already
    // there. Items that were skipped make the status 1 although the archive is changed.
    RunResult added = Cdf({"add", "../N.CDF", "d", "--skip-unstorable", "--exclude", "B*"});
    EXPECT_EQ(added.err, skipped_items);
    EXPECT_EQ(added.status, 1);
    EXPECT_EQ(Read(Root() / "N.CDF"), Created({{"one.log", "1"}, {"a.txt", "a"}}));

    // The archive in the folder packed: left out each time, with a note.
    fs::remove_all(Work() / "d");
    fs::create_directory(Work() / "d");
    Write(Work() / "d" / "a.txt", "a");
    const std::string note = "cdf: d/ARC.CDF: d/ARC.CDF: file is the archive; not stored\n";
    // The archive does not exist yet when the folder is first packed, so there is nothing to leave
    // out and no note.
    RunResult first = Cdf({"create", "d/ARC.CDF", "d"});
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    RunResult again = Cdf({"create", "-f", "d/ARC.CDF", "d"});
    EXPECT_EQ(again.err, note);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(Read(Work() / "d" / "ARC.CDF"), Created({{"a.txt", "a"}}));
    Write(Work() / "d" / "b.txt", "b");
    // With -r the entry a.txt is replaced in place and b.txt is added behind it. The archive
    // itself is left out again.
    RunResult add = Cdf({"add", "-r", "d/ARC.CDF", "d"});
    EXPECT_EQ(add.err, note);
    EXPECT_EQ(add.status, 0);
    EXPECT_EQ(Read(Work() / "d" / "ARC.CDF"), Created({{"a.txt", "a"}, {"b.txt", "b"}}));
    // Named as a path, it is refused as before.
    RunResult named = Cdf({"create", "-f", "d/ARC.CDF", "d/ARC.CDF"});
    EXPECT_EQ(named.err, "cdf: d/ARC.CDF: d/ARC.CDF: is the archive to be replaced; nothing written\n");
    EXPECT_EQ(named.status, 1);
    // The shell creates d/OUT.CDF before cdf starts, so the folder already holds the file being
    // written. It is known by the file behind standard output, as no path of it is given.
    RunResult piped = cdftest::Run(
        {"sh", "-c", "exec \"$0\" create - d >d/OUT.CDF", cdftest::CdfPath()}, Work());
    EXPECT_EQ(piped.err, "cdf: standard output: d/OUT.CDF: file is the archive; not stored\n");
    EXPECT_EQ(piped.status, 0);
    // ARC.CDF is not the output this time and is stored like any other file.
    EXPECT_EQ(Read(Work() / "d" / "OUT.CDF"),
              Created({{"ARC.CDF", Read(Work() / "d" / "ARC.CDF")}, {"a.txt", "a"}, {"b.txt", "b"}}));
}

// extract and remove take names and patterns from -T lists as create takes
// paths; every list is read alike: CR LF pointed out, UTF-16 refused.
TEST_F(CdfTest, ListsOfNamesAndPathsForExtractRemoveAndCreate) {
    // One name holds a line end. It can be given only in a list with --null, and it takes up two
    // lines wherever names are printed.
    const std::string archive = PackFiles({{"one", "1"}, {"two", "22"}, {"x\ny", "n"}, {"b.txt", "b"}});
    Write(Work() / "names", "TWO\n\n*.txt\n");
    Write(Work() / "null", std::string("x\ny\0one\0", 8));
    Write(Work() / "crlf", "one\r\ntwo\r\n");
    // Lengths are given because the text contains zero bytes. These two files start with a byte
    // order mark, one for each byte order; the one after them has the same kind of text without a
    // mark.
    Write(Work() / "utf16", std::string("\xFF\xFEo\0n\0e\0\n\0", 10));
    Write(Work() / "utf16be", std::string("\xFE\xFF\0o\0n\0e\0\n", 10));
    Write(Work() / "nobom16", std::string("o\0n\0e\0\n\0", 8));
    Write(Work() / "bom8", "\xEF\xBB\xBFone\n");
    struct Case {
        std::vector<std::string> args;
        std::string chosen; // extracted, in directory order
        std::string err;
        int status;
        std::string stdin_bytes = "";
    };
    // The note comes once for the list, at the first such line, although two lines end that way.
    // The CR is kept as part of the name, so both names are then not found.
    const std::string crlf_note =
        "cdf: crlf: line 1 ends in CR LF: the CR (\\r) is taken as the last byte of its "
        "path; convert the list's line ends\n";
    // Names given directly and names from lists are joined, and an empty line is no name. A UTF-8
    // mark at the start is dropped, so "one" is found. A list that cannot be used gives status 2
    // and nothing is extracted, whereas names not found give 1.
    const std::vector<Case> cases = {
        {{"-T", "names"}, "two\nb.txt\n", "", 0},
        {{"one", "-T", "names"}, "one\ntwo\nb.txt\n", "", 0},
        {{"--null", "-T", "null"}, "one\nx\ny\n", "", 0},
        {{"-T", "-", "--exclude", "o*"}, "two\nb.txt\n", "", 0, "t*\nB.TXT\n"},
        {{"-T", "bom8"}, "one\n", "", 0},
        {{"-T", "crlf"}, "", crlf_note + "cdf: ../A.CDF: one\r: no such entry\n"
                                       "cdf: ../A.CDF: two\r: no such entry\n", 1},
        {{"-T", "utf16"}, "", "cdf: utf16: the list is UTF-16 text; give its paths as UTF-8\n", 2},
        {{"-T", "utf16be"}, "", "cdf: utf16be: the list is UTF-16 text; give its paths as UTF-8\n", 2},
        {{"-T", "nobom16"}, "",
         "cdf: nobom16: the list holds a NUL byte: UTF-16 text, or a list for --null\n", 2},
        {{"-T", "missing"}, "", "cdf: missing: cannot read the list: No such file or directory\n", 2},
    };
    for (const Case &c : cases) {
        std::string label = c.args.back();
        RunOptions options;
        if (!c.stdin_bytes.empty()) {
            options.stdin_from = cdftest::Input::kPipe;
            options.stdin_bytes = c.stdin_bytes;
        }
        fs::create_directory(Work() / "out");
        std::vector<std::string> extract = {"extract", "-v", "../A.CDF", "-C", "out"};
        extract.insert(extract.end(), c.args.begin(), c.args.end());
        // Written anew for each case, because remove changed the archive in the one before.
        WriteArchive(archive);
        RunResult extracted = Cdf(extract, options);
        EXPECT_EQ(extracted.out, c.chosen) << label;
        EXPECT_EQ(extracted.err, c.err) << label;
        EXPECT_EQ(extracted.status, c.status) << label;
        // The name with the line end counts as two lines but is one file. The bool is subtracted
        // as 0 or 1.
        bool two_lines = c.chosen.find("x\ny") != std::string::npos; // one name
        EXPECT_EQ(NamesIn(Work() / "out").size(), Lines(c.chosen).size() - two_lines) << label;
        fs::remove_all(Work() / "out");

        // remove takes what extract extracts, and with a refusal changes
        // nothing.
        std::vector<std::string> remove = {"remove", "-v", "../A.CDF"};
        // The same arguments now go to remove, without -C, so both commands are held to the same
        // choice, messages and status.
        remove.insert(remove.end(), c.args.begin(), c.args.end());
        RunResult removed = Cdf(remove, options);
        std::string said;
        for (const std::string &line : Lines(c.chosen)) {
            said += "removed " + line + "\n";
        }
        if (two_lines) {
            // The loop above split the one name into two lines. The 20 characters of those two
            // lines are put back into one message that itself contains the line end.
            said.replace(said.find("removed x\nremoved y\n"), 20, "removed x\ny\n");
        }
        EXPECT_EQ(removed.out, said) << label;
        EXPECT_EQ(removed.err, c.err) << label;
        EXPECT_EQ(removed.status, c.status) << label;
        // A removal is all or nothing: one name that is not found leaves every byte of the archive
        // as it was, even if other names were found.
        if (c.status != 0) {
            EXPECT_EQ(Read(Archive()), archive) << label;
        }
    }
    // Lists of create are read alike.
    RunResult created = Cdf({"create", "../N.CDF", "-T", "utf16"});
    EXPECT_EQ(created.err, "cdf: utf16: the list is UTF-16 text; give its paths as UTF-8\n");
    // For create an unusable list gives status 1, where extract and remove give 2.
    EXPECT_EQ(created.status, 1);
    EXPECT_FALSE(fs::exists(Root() / "N.CDF"));
    Write(Work() / "one", "1");
    RunResult cr = Cdf({"create", "../N.CDF", "-T", "crlf"});
    EXPECT_EQ(cr.err, crlf_note + "cdf: ../N.CDF: one\r: cannot read: No such file or directory\n"
                                  "cdf: ../N.CDF: two\r: cannot read: No such file or directory\n");
    EXPECT_EQ(cr.status, 1);
    // An empty list removes nothing; no names at all is a usage error.
    Write(Work() / "empty", "");
    // An empty list is an answer, with nothing in it, and succeeds. The run below gives no list
    // and no name and is a usage error.
    RunResult none = Cdf({"remove", "../A.CDF", "-T", "empty"});
    EXPECT_EQ(none.err, "");
    EXPECT_EQ(none.status, 0);
    RunResult nothing = Cdf({"remove", "../A.CDF"});
    EXPECT_EQ(nothing.err, "cdf: remove: nothing to remove: give names, patterns or -T LIST\n");
    EXPECT_EQ(nothing.status, 2);
}

// With --json a refused change prints one object that says so, with every
// message as text, and leaves the archive as it was.
TEST_F(CdfTest, ChangesInJsonPrintAnObjectForARefusal) {
    const std::string archive = PackFiles({{"one", "1"}, {"two", "22"}});
    // An input that "add" could read, but whose name the archive already has. The missing file in
    // the same case shows that all refusals are collected.
    Write(Work() / "one", "new");
    struct Case {
        std::vector<std::string> args;
        int status;
        // The messages as in the JSON object: valid UTF-8 and without the "cdf: " that starts each
        // line on standard error.
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {{"remove", "--json", "../A.CDF", "six", "caf\xE9"}, 1,
         {"../A.CDF: six: no such entry", "../A.CDF: caf\xC3\xA9: no such entry"}},
        {{"rename", "--json", "../A.CDF", "one", "a/b"}, 1,
         {"../A.CDF: a/b: name would not be extracted (it is not a plain file name)"}},
        {{"add", "--json", "../A.CDF", "one", "missing"}, 1,
         {"../A.CDF: one: the archive holds an entry of this name; --replace replaces it",
          "../A.CDF: missing: cannot read: No such file or directory"}},
        {{"remove", "--json", "../A.CDF"}, 2,
         {"remove: nothing to remove: give names, patterns or -T LIST"}},
    };
    for (const Case &c : cases) {
        std::string label = c.args[0];
        WriteArchive(archive);
        RunResult run = Cdf(c.args);
        json errors = json::array();
        std::string err;
        for (const std::string &error : c.errors) {
            errors.push_back(error);
            err += "cdf: " + error + "\n";
        }
        // "status" in the object repeats the exit status, 1 or 2, so a reader of the output alone
        // can tell a refused change from a wrong command line.
        EXPECT_EQ(json::parse(run.out),
                  (json{{"archive", "../A.CDF"}, {"changed", false}, {"status", c.status},
                        {"errors", errors}}))
            << label << ": " << run.out;
        // The object takes exactly one line with a line end, so a script can read it as a line.
        EXPECT_EQ(Lines(run.out).size(), 1u) << label;
        // On standard error the name appears as the bytes that were typed, E9, while the JSON has
        // it as C3 A9. The text built from c.errors does not fit for this case and is replaced.
        if (label == "remove" && c.status == 1) {
            // The bytes of a name that is no UTF-8, as Windows-1252.
            err = "cdf: ../A.CDF: six: no such entry\ncdf: ../A.CDF: caf\xE9: no such entry\n";
        }
        EXPECT_EQ(run.err, err) << label;
        EXPECT_EQ(run.status, c.status) << label;
        EXPECT_EQ(Read(Archive()), archive) << label;
    }
    // A change that is made prints its summary alone, even when it ends
    // with status 1.
    fs::create_directory(Work() / "d");
    fs::create_directory(Work() / "d" / "sub");
    Write(Work() / "d" / "three", "3");
    // The folder inside "d" is skipped, which gives status 1, but the file beside it is stored.
    // The object then lists what was added.
    RunResult skipped = Cdf({"add", "--json", "--skip-unstorable", "../A.CDF", "d"});
    EXPECT_EQ(json::parse(skipped.out)["added"], json::array({"three"})) << skipped.out;
    EXPECT_EQ(skipped.err, "cdf: ../A.CDF: d/sub: is a directory; skipped\n");
    EXPECT_EQ(skipped.status, 1);
}

TEST_F(CdfTest, CreateTakesAHundredThousandPathsFromAList) {
    // Far more than a command line holds.
    fs::create_directory(Work() / "many");
    std::string list;
    std::vector<cdftest::File> files;
    for (int i = 0; i < 100000; ++i) {
        // Padding to five digits makes the byte order of the names the same as their numeric
        // order. The folder given below, read in byte order, therefore yields the same archive as
        // the list.
        char name[16];
        std::snprintf(name, sizeof name, "F%05d", i);
        std::string data(1, static_cast<char>('a' + i % 26));
        Write(Work() / "many" / name, data);
        list += std::string("many/") + name + "\n";
        files.push_back({name, data});
    }
    Write(Work() / "list", list);
    RunResult run = Cdf({"create", "../NEW.CDF", "-T", "list"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // Compared within EXPECT_TRUE, so that a failure does not print archives of more than three
    // million bytes.
    EXPECT_TRUE(Read(Root() / "NEW.CDF") == Created(files));
    // The folder gives the same archive.
    RunResult folder = Cdf({"create", "-", "many"});
    EXPECT_TRUE(folder.out == Created(files));
}

TEST_F(CdfTest, CreateRefusesAFileWhoseSizeChangesWhileItIsRead) {
    // A file of /proc says it is empty and holds more.
    Write(Work() / "one", "1");
    RunResult run = Cdf({"create", "../NEW.CDF", "one", "/proc/self/stat"});
    EXPECT_EQ(run.err, "cdf: ../NEW.CDF: /proc/self/stat: changed size while it was read; "
                       "nothing written\n");
    EXPECT_EQ(run.status, 1);
    // The archive had been begun when the change was noticed, so this also shows that the
    // unfinished file is gone.
    EXPECT_EQ(NamesIn(Root()), (std::set<std::string>{"work"}));
}

TEST_F(CdfTest, CreateWritesToStandardOutputUnlessItIsATerminal) {
    Write(Work() / "one", "1");
    Write(Work() / "two", "22");
    RunResult piped = Cdf({"create", "-", "one", "two"});
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.status, 0);
    // The same bytes as into a file, and nothing else: any message would have to go to standard
    // error.
    EXPECT_EQ(piped.out, Created({{"one", "1"}, {"two", "22"}}));

    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    // An archive is binary data, so a terminal is refused before anything is written; the 2 is the
    // status of a usage error.
    RunResult refused = Cdf({"create", "-", "one"}, terminal);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "cdf: standard output: is a terminal; an archive is not written to it\n");
    EXPECT_EQ(refused.status, 2);

    // Into a file that is one of the inputs.
    RunResult itself = cdftest::Run(
        {"sh", "-c", "exec \"$0\" create - one two >>two", cdftest::CdfPath()}, Work());
    // ">>" is used and not ">", because the shell would empty "two" before the program could see
    // that it is both input and output. The last check shows that nothing was appended.
    EXPECT_EQ(itself.err, "cdf: standard output: two: is the file being written; nothing written\n");
    EXPECT_EQ(itself.status, 1);
    EXPECT_EQ(Read(Work() / "two"), "22");
}

// Random sets of files of every allowed name shape, packed by cdf create
// and read back by varno and by cdf extract.
TEST_F(CdfTest, RoundTripThroughVarnoAndCdf) {
    // The seed is fixed, so each run of the test makes the same names and data from this
    // generator's own numbers.
    std::mt19937 random(20240611);
    const std::string first =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The distribution is over int, since the standard does not define it for char. The result is
    // converted afterwards, and 255 becomes the byte FF.
    auto byte_in = [&random](int low, int high) {
        return static_cast<char>(std::uniform_int_distribution<int>(low, high)(random));
    };
    for (int round = 0; round < 4; ++round) {
        fs::remove_all(Work());
        fs::create_directories(Work() / "in");
        std::vector<cdftest::File> files;
        std::set<std::string> folded;
        while (files.size() < 40) {
            // An entry's name has to begin with an ASCII letter or digit. This also keeps "." and
            // ".." from being made.
            std::string name(1, first[random() % first.size()]);
            // From 1 to 12 bytes, the whole range that create accepts.
            std::size_t length = 1 + random() % 12;
            while (name.size() < length) {
                // Any byte a file name can hold but '/', ':', '\' and zero.
                char c = byte_in(1, 255);
                if (c != '/' && c != ':' && c != '\\') {
                    name += c;
                }
            }
            // The name as the format compares it: only ASCII a to z are folded, by subtracting
            // 0x20, so 'a' (61) becomes 'A' (41). Bytes beyond ASCII stay as they are.
            std::string key = name;
            for (char &c : key) {
                c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
            }
            // create would refuse two names with the same key, so such a name is dropped and
            // another one is made. The count of files does not grow, and the loop goes on until it
            // has 40.
            if (!folded.insert(key).second) {
                continue;
            }
            // Files 9, 19 and 29 can be up to 3 MiB and most others stay below 300 bytes. Files 0,
            // 13, 26 and 39 are then set to empty, which for 39 overrides the large size. The
            // first entry is thus an empty one in every round.
            std::size_t size = files.size() % 10 == 9 ? random() % (3 << 20) : random() % 300;
            if (files.size() % 13 == 0) {
                size = 0;
            }
            std::string data(size, '\0');
            for (char &c : data) {
                c = byte_in(0, 255);
            }
            files.push_back({name, data});
        }
        std::vector<std::string> args = {"create", "../A.CDF"};
        for (const cdftest::File &file : files) {
            Write(Work() / "in" / file.name, file.data);
            args.push_back("in/" + file.name);
        }
        // The archive of the round before lies outside "work" and is not removed with it, and
        // create would refuse to replace it.
        fs::remove(Archive());
        RunResult created = Cdf(args);
        ASSERT_EQ(created.status, 0) << created.err;

        // What varno prints when it is given only an archive: an empty line, the count and then
        // the names in directory order, as raw bytes.
        std::string listing = "\nNum Entrys: " + std::to_string(files.size()) + "\n";
        Files expected;
        std::vector<std::string> names;
        for (const cdftest::File &file : files) {
            listing += file.name + "\n";
            expected[file.name] = file.data;
            names.push_back(file.name);
        }
        fs::create_directory(Work() / "varno");
        // varno runs one folder deeper than cdf, hence the two steps up to the archive.
        RunResult listed = cdftest::RunVarno(Work() / "varno", {"../../A.CDF"});
        EXPECT_EQ(listed.out, listing);
        std::vector<std::string> varno_args = {"../../A.CDF"};
        // Here varno is given every name to extract. The names hold odd bytes and are passed as
        // separate arguments, so no shell has to quote them.
        varno_args.insert(varno_args.end(), names.begin(), names.end());
        RunResult extracted = cdftest::RunVarno(Work() / "varno", varno_args);
        EXPECT_EQ(extracted.status, 0);
        EXPECT_EQ(cdftest::FilesIn(Work() / "varno"), expected);

        // cdf extracts into a folder of its own, and both results are compared with the same map:
        // the two programs must agree on names and contents.
        fs::create_directory(Work() / "cdf");
        RunResult all = Cdf({"extract", "-C", "cdf", "../A.CDF"});
        EXPECT_EQ(all.err, "");
        EXPECT_EQ(all.status, 0);
        EXPECT_EQ(cdftest::FilesIn(Work() / "cdf"), expected);

        // Sound, though most of these names warn: CheckWarnsOfNamesThatDoNotTravel.
        RunResult check = Cdf({"check", "--json", "../A.CDF"});
        EXPECT_EQ(check.status, 0);
        // Only the problems must be empty. The names may have warnings, so the rest of the report
        // is not compared.
        EXPECT_EQ(json::parse(check.out)["problems"], json::array());
        RunResult json_list = Cdf({"list", "--json", "../A.CDF"});
        json entries = json::parse(json_list.out);
        ASSERT_EQ(entries.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string hex;
            for (char c : files[i].name) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
                hex += two;
            }
            // The hexadecimal form is compared because it gives the stored bytes exactly. The
            // position in the array also checks that the directory keeps the order of the
            // arguments.
            EXPECT_EQ(entries[i]["name_hex"], hex);
            EXPECT_EQ(entries[i]["size"], files[i].data.size());
        }
    }
}

// ---- bash completion -------------------------------------------------------

TEST_F(CdfTest, CompletionOffersCommandsOptionsArchivesAndEntryNames) {
    WriteArchive(PackFiles({{"README.TXT", "r"}, {"Readme.Old", "o"}, {"other", "x"}}));
    // A copy within the folder where the completion runs, since the command lines below name the
    // archive as plain A.CDF and its entry names are to be offered.
    Write(Work() / "A.CDF", Read(Archive()));
    Write(Work() / "b.cdf", "");
    Write(Work() / "notes.txt", "");
    fs::create_directory(Work() / "sub");
    struct Case {
        std::string words; // the last word is being completed
        std::string expected;
    };
    // An empty word is written as '' so that it counts as the word being completed. Archives are
    // offered by their ending in either case, along with folders, so notes.txt is missing after
    // "list" but offered after "create". The value of an option such as -j or -C must not be taken
    // for the archive, or no entry names would follow.
    const std::vector<Case> cases = {
        {"cdf ''", "--help\n--version\nadd\ncheck\ncreate\nextract\nhelp\nlist\nmount\n"
                   "remove\nrename\n"},
        {"cdf c", "check\ncreate\n"},
        {"cdf re", "remove\nrename\n"},
        {"cdf list ''", "A.CDF\nb.cdf\nsub\n"},
        {"cdf list --", "--exclude\n--help\n--json\n--long\n"},
        {"cdf check -l ''", "A.CDF\nb.cdf\nsub\n"},
        {"cdf extract A.CDF ''", "README.TXT\nReadme.Old\nother\n"},
        {"cdf extract -k A.CDF rea", "README.TXT\nReadme.Old\n"},
        {"cdf extract -C sub A.CDF O", "other\n"},
        {"cdf extract -C ''", "sub\n"},
        {"cdf extract A.CDF --no", "--no-progress\n"},
        {"cdf extract -j 2 A.CDF O", "other\n"},
        {"cdf extract A.CDF --jo", "--jobs\n"},
        {"cdf create new.cdf n", "notes.txt\n"},
        {"cdf add -r A.CDF n", "notes.txt\n"},
        {"cdf remove A.CDF rea", "README.TXT\nReadme.Old\n"},
        {"cdf rename A.CDF o", "other\n"},
        {"cdf rename A.CDF other ''", ""},
        {"cdf add --re", "--replace\n"},
        {"cdf mount A.CDF ''", "sub\n"},
        {"cdf mount A.CDF sub ''", ""},
        {"cdf mount -", "--foreground\n--help\n-f\n-o\n"},
        {"cdf mount -o allow", "allow_other\n"},
        {"cdf mount -o ro A.CDF ''", "sub\n"},
    };
    const fs::path script = fs::path(CDF_COMPLETION_SCRIPT);
    // The program's own folder comes first, so a completion that calls cdf runs the one under
    // test. The standard folders are needed for sort, grep and whatever else the script uses.
    const std::string path = "PATH=" + fs::path(cdftest::CdfPath()).parent_path().string() +
                             ":/usr/bin:/bin";
    for (const Case &c : cases) {
        // This does by hand what bash does at a Tab: the words go into COMP_WORDS, COMP_CWORD is
        // the index of the last one, and _cdf leaves its offers in COMPREPLY. Sorting by bytes
        // makes the order independent of the locale. With no offers printf still prints an empty
        // line, which "grep ." removes.
        std::string program = "source \"$0\"; COMP_WORDS=(" + c.words +
                              "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _cdf; "
                              "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | grep .";
        RunOptions options;
        options.environment = {path};
        RunResult run = cdftest::Run({"bash", "-c", program, script.string()}, Work(), options);
        EXPECT_EQ(run.out, c.expected) << c.words;
        EXPECT_EQ(run.err, "") << c.words;
    }
}

// What an interactive bash runs once `keys` are typed at its prompt, the
// completion loaded: a printf put before the completed line prints each of
// its words in brackets.
std::string CompletedWords(const fs::path &dir, const std::string &keys) {
    // The startup file is placed in the folder given, so it is also one of the files there when
    // words are completed. Its name fits none of the cases' beginnings.
    const fs::path rc = dir / "completion-rc";
    Write(rc, "source '" CDF_COMPLETION_SCRIPT "'\nPS1='$ '\n");
    RunOptions options;
    options.stdin_from = cdftest::Input::kPipe;
    // Tab completes the last word. Then byte 01, Ctrl-A, moves to the start of the line, where the
    // printf is typed in front of the command, so the carriage return runs printf with the
    // completed words and not cdf. "exit" ends the shell.
    options.stdin_bytes = keys + "\t\x01printf '[%s]\\n' \rexit\r";
    options.environment = {"PATH=" + fs::path(cdftest::CdfPath()).parent_path().string() +
                               ":/usr/bin:/bin",
                           "INPUTRC=/dev/null", "HOME=" + dir.string()};
    // script gives bash a terminal of its own, where readline completes.
    RunResult run = cdftest::Run(
        {"script", "-q", "-c", "bash --rcfile '" + rc.string() + "' -i", "/dev/null"}, dir,
        options);
    std::string words;
    // A line of its own, or behind the terminal's codes at the end of the
    // typed line.
    static const std::regex kWord("(^|\r)\\[([^\r]*)\\]\r?$");
    // The output also holds the prompt and the echo of the typed keys. Only text in brackets that
    // ends a line is taken, so the words arrive as the shell split them: "My File.txt" is one word
    // only if the completion quoted its space.
    for (const std::string &line : Lines(run.out)) {
        std::smatch match;
        if (std::regex_search(line, match, kWord)) {
            // The second group is the text between the brackets; the first only stands for the
            // line's start or a carriage return.
            words += match[2].str() + "\n";
        }
    }
    return words;
}

TEST_F(CdfTest, CompletionInAnInteractiveShellQuotesWhatItOffers) {
    // script gives bash a terminal; without it the completion cannot be tried this way, and the
    // test is skipped.
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "no script(1) to give bash a terminal";
    }
    WriteArchive(PackFiles({{"My File.txt", "m"}, {"a*b", "s"}, {"other", "o"}}));
    Write(Work() / "A.CDF", Read(Archive()));
    Write(Work() / "my arch.cdf", Read(Archive()));
    Write(Work() / "aXb", ""); // what "a*b" would expand to
    fs::create_directory(Work() / "sub");
    struct Case {
        std::string keys;
        std::string words;
    };
    // A pattern byte in a name must be quoted, else "a*b" would reach the command as aXb. Archive
    // names with a space have to work in quotes as well as with a backslash. "OTH" is replaced by
    // the stored spelling "other", and a folder gets its slash after "--directory=".
    const std::vector<Case> cases = {
        {"cdf extract A.CDF My", "cdf\nextract\nA.CDF\nMy File.txt\n"},
        {"cdf extract A.CDF a", "cdf\nextract\nA.CDF\na*b\n"},
        {"cdf extract 'my arch.cdf' oth", "cdf\nextract\nmy arch.cdf\nother\n"},
        {"cdf list my\\ arch.cdf OTH", "cdf\nlist\nmy arch.cdf\nother\n"},
        {"cdf extract --directory=su", "cdf\nextract\n--directory=sub/\n"},
        {"cdf extract --directory=sub A.CDF oth", "cdf\nextract\n--directory=sub\nA.CDF\nother\n"},
        {"cdf list A.CDF --exclude o", "cdf\nlist\nA.CDF\n--exclude\nother\n"},
        {"cdf help ext", "cdf\nhelp\nextract\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CompletedWords(Work(), c.keys), c.words) << c.keys;
    }
}

} // namespace

// cdf as a whole, what holds for every command: the version, help and
// usage errors, archives that are no regular file, standard output closed
// or full, paths in messages masked on a terminal, an archive read from
// standard input, -T lists read alike by every command, and --json
// refusals of the change commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdf_builder.h"
#include "cdf_fixture.h"
#include "programs.h"
#include "temp_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;
using cdftest::CdfTest;
using cdftest::Files;
using cdftest::Lines;
using cdftest::MixedArchive;
using cdftest::NamesIn;
using cdftest::Output;
using cdftest::PackFiles;
using cdftest::Read;
using cdftest::RunOptions;
using cdftest::RunResult;
using cdftest::Write;
using nlohmann::json;

namespace {

TEST_F(CdfTest, VersionHelpAndUsageErrors) {
    RunResult version = Cdf({"--version"});
    EXPECT_EQ(version.out, "cdf " CDF_TEST_VERSION "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);

    RunResult help = Cdf({"extract", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--keep"), std::string::npos) << help.out;

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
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
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(run.err, c.err) << label;
        EXPECT_EQ(run.out, "") << label;
        EXPECT_EQ(run.status, 2) << label;
    }
}

TEST_F(CdfTest, HelpCommandAndHelpThatCannotBeWritten) {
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
        RunResult full = cdftest::Run(
            {"sh", "-c", "exec \"$0\" " + args + " >/dev/full", cdftest::CdfPath()}, Work());
        EXPECT_EQ(full.err, "cdf: standard output: No space left on device\n") << args;
        EXPECT_EQ(full.status, 1) << args;
    }
}

TEST_F(CdfTest, ArchivesThatAreNoRegularFilesAreRefused) {
    mkfifo((Work() / "fifo").c_str(), 0644);
    struct Case {
        std::string command;
        std::string archive;
    };
    for (const Case &c : std::vector<Case>{{"list", "/dev/null"},
                                           {"check", "/dev/zero"},
                                           {"extract", "fifo"},
                                           {"list", "/dev/stdin"}}) {
        RunOptions piped;
        piped.stdin_from = cdftest::Input::kPipe;
        piped.stdin_bytes = PackFiles({{"one", "1"}});
        RunResult run = Cdf({c.command, c.archive}, piped);
        EXPECT_EQ(run.out, "") << c.archive;
        EXPECT_EQ(run.err, "cdf: " + c.archive + ": cannot open: not a regular file\n") << c.archive;
        EXPECT_EQ(run.status, 2) << c.archive;
    }
}

TEST_F(CdfTest, ClosedStandardOutputIsReopenedNotReused) {
    // With descriptor 1 closed, a file that cdf opens would take its number;
    // the listing must not land in an extracted file.
    WriteArchive(PackFiles({{"one", "1"}}));
    RunResult run = cdftest::Run(
        {"sh", "-c", "exec \"$0\" extract -v ../A.CDF >&-", cdftest::CdfPath()}, Work());
    // The extraction is whole; the listing that could not be written fails
    // the run.
    EXPECT_EQ(run.err, "cdf: standard output: Bad file descriptor\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Read(Work() / "one"), "1");
}

// Paths in messages on standard error (the archive's, the -C folder's, the
// inputs of create) are masked as names are where standard error is a
// terminal, for every command; into a pipe they go as typed.
TEST_F(CdfTest, PathsInMessagesAreMaskedOnATerminal) {
    WriteArchive(PackFiles({{"one", "1"}}));
    const std::string escape = "\x1B]0;X\x07\x9B";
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
        RunResult piped = Cdf(c.args);
        std::string typed = c.err;
        for (std::size_t at; (at = typed.find(masked)) != std::string::npos;) {
            typed.replace(at, masked.size(), escape);
        }
        EXPECT_EQ(piped.err, typed);
        EXPECT_EQ(shown.status, piped.status);
        EXPECT_NE(shown.status, 0);
    }
}

// "-" reads the archive from standard input: a file as it is, a pipe
// through an unnamed temporary file.
TEST_F(CdfTest, ListAndExtractReadAnArchiveFromStandardInput) {
    const std::string archive = MixedArchive();
    WriteArchive(archive);
    RunOptions piped;
    piped.stdin_from = cdftest::Input::kPipe;
    piped.stdin_bytes = archive;
    RunResult listed = Cdf({"list", "-l", "-", "*o", "six"}, piped);
    EXPECT_EQ(listed.out, "index  offset          size  name\n"
                          "    3  00000092           2  TWO\n"
                          "1 entry, 2 bytes\n");
    EXPECT_EQ(listed.err, "cdf: standard input: six: no such entry\n");
    EXPECT_EQ(listed.status, 1);
    RunResult to_stdout = Cdf({"extract", "-O", "-", "TWO", "far", "one"}, piped);
    EXPECT_EQ(to_stdout.out, "221");
    EXPECT_EQ(to_stdout.err, "cdf: standard input: far: not written: its data does not lie "
                             "wholly in the archive\n");
    EXPECT_EQ(to_stdout.status, 1);
    RunResult files = Cdf({"extract", "-v", "-", "--exclude", "far", "--exclude", "b*"}, piped);
    EXPECT_EQ(files.out, "one\nTWO\n");
    EXPECT_EQ(files.err, "");
    EXPECT_EQ(files.status, 0);
    EXPECT_EQ(cdftest::FilesIn(Work()), (Files{{"one", "1"}, {"TWO", "22"}}));
    // Where temporary files cannot be made, nothing is read.
    RunOptions nowhere = piped;
    nowhere.environment = {"TMPDIR=" + (Root() / "none").string()};
    RunResult unspooled = Cdf({"list", "-"}, nowhere);
    EXPECT_EQ(unspooled.out, "");
    EXPECT_EQ(unspooled.err, "cdf: standard input: cannot read it into a temporary file: "
                             "No such file or directory\n");
    EXPECT_EQ(unspooled.status, 2);

    // A regular file is read in place; nothing is left in TMPDIR either way.
    fs::create_directory(Root() / "tmp");
    RunResult redirected = cdftest::Run(
        {"sh", "-c", "TMPDIR=../tmp \"$0\" list - <../A.CDF && "
                     "cat ../A.CDF | TMPDIR=../tmp \"$0\" list - two",
         cdftest::CdfPath()},
        Work());
    EXPECT_EQ(redirected.out, "one\nbad/name\nfar\nTWO\nTWO\n");
    EXPECT_EQ(redirected.status, 0);
    EXPECT_EQ(NamesIn(Root() / "tmp"), std::set<std::string>{});

    // Not from a terminal, and not with a list from there too.
    RunResult both = Cdf({"extract", "-", "-T", "-"}, piped);
    EXPECT_EQ(both.err, "cdf: standard input: cannot hold both the archive and a -T list\n");
    EXPECT_EQ(both.status, 2);
    RunOptions on_terminal;
    on_terminal.stdout_to = Output::kTerminal;
    RunResult terminal = cdftest::Run(
        {"sh", "-c", "exec \"$0\" list - <&1", cdftest::CdfPath()}, Work(), on_terminal);
    EXPECT_EQ(terminal.err, "cdf: standard input: is a terminal; an archive is not read from it\n");
    EXPECT_EQ(terminal.status, 2);
}

// extract and remove take names and patterns from -T lists as create takes
// paths; every list is read alike: CR LF pointed out, UTF-16 refused.
TEST_F(CdfTest, ListsOfNamesAndPathsForExtractRemoveAndCreate) {
    const std::string archive = PackFiles({{"one", "1"}, {"two", "22"}, {"x\ny", "n"}, {"b.txt", "b"}});
    Write(Work() / "names", "TWO\n\n*.txt\n");
    Write(Work() / "null", std::string("x\ny\0one\0", 8));
    Write(Work() / "crlf", "one\r\ntwo\r\n");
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
    const std::string crlf_note =
        "cdf: crlf: line 1 ends in CR LF: the CR (\\r) is taken as the last byte of its "
        "path; convert the list's line ends\n";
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
        WriteArchive(archive);
        RunResult extracted = Cdf(extract, options);
        EXPECT_EQ(extracted.out, c.chosen) << label;
        EXPECT_EQ(extracted.err, c.err) << label;
        EXPECT_EQ(extracted.status, c.status) << label;
        bool two_lines = c.chosen.find("x\ny") != std::string::npos; // one name
        EXPECT_EQ(NamesIn(Work() / "out").size(), Lines(c.chosen).size() - two_lines) << label;
        fs::remove_all(Work() / "out");

        // remove takes what extract extracts, and with a refusal changes
        // nothing.
        std::vector<std::string> remove = {"remove", "-v", "../A.CDF"};
        remove.insert(remove.end(), c.args.begin(), c.args.end());
        RunResult removed = Cdf(remove, options);
        std::string said;
        for (const std::string &line : Lines(c.chosen)) {
            said += "removed " + line + "\n";
        }
        if (two_lines) {
            said.replace(said.find("removed x\nremoved y\n"), 20, "removed x\ny\n");
        }
        EXPECT_EQ(removed.out, said) << label;
        EXPECT_EQ(removed.err, c.err) << label;
        EXPECT_EQ(removed.status, c.status) << label;
        if (c.status != 0) {
            EXPECT_EQ(Read(Archive()), archive) << label;
        }
    }
    // Lists of create are read alike.
    RunResult created = Cdf({"create", "../N.CDF", "-T", "utf16"});
    EXPECT_EQ(created.err, "cdf: utf16: the list is UTF-16 text; give its paths as UTF-8\n");
    EXPECT_EQ(created.status, 1);
    EXPECT_FALSE(fs::exists(Root() / "N.CDF"));
    Write(Work() / "one", "1");
    RunResult cr = Cdf({"create", "../N.CDF", "-T", "crlf"});
    EXPECT_EQ(cr.err, crlf_note + "cdf: ../N.CDF: one\r: cannot read: No such file or directory\n"
                                  "cdf: ../N.CDF: two\r: cannot read: No such file or directory\n");
    EXPECT_EQ(cr.status, 1);
    // An empty list removes nothing; no names at all is a usage error.
    Write(Work() / "empty", "");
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
    Write(Work() / "one", "new");
    struct Case {
        std::vector<std::string> args;
        int status;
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
        EXPECT_EQ(json::parse(run.out),
                  (json{{"archive", "../A.CDF"}, {"changed", false}, {"status", c.status},
                        {"errors", errors}}))
            << label << ": " << run.out;
        EXPECT_EQ(Lines(run.out).size(), 1u) << label;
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
    RunResult skipped = Cdf({"add", "--json", "--skip-unstorable", "../A.CDF", "d"});
    EXPECT_EQ(json::parse(skipped.out)["added"], json::array({"three"})) << skipped.out;
    EXPECT_EQ(skipped.err, "cdf: ../A.CDF: d/sub: is a directory; skipped\n");
    EXPECT_EQ(skipped.status, 1);
}

} // namespace

// cdf extract -O: the entries' bytes in the order of the arguments, into
// pipes and files, a reader that goes away, failed writes, and a terminal
// refused unless forced.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "cdf_fixture.h"
#include "programs.h"
#include "temp_dir.h"
#include "test_files.h"

using cdftest::CdfTest;
using cdftest::MixedArchive;
using cdftest::NamesIn;
using cdftest::Output;
using cdftest::PackFiles;
using cdftest::Read;
using cdftest::RunOptions;
using cdftest::RunResult;

namespace {

TEST_F(CdfTest, ToStdoutWritesTheBytesInTheOrderOfTheArguments) {
    std::mt19937 random(7);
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
        EXPECT_TRUE(run.out == c.out) << label << ": " << run.out.size() << " bytes";
        EXPECT_EQ(run.err, c.err) << label;
        EXPECT_EQ(run.status, c.err.empty() ? 0 : 1) << label;
        EXPECT_EQ(NamesIn(Work()), std::set<std::string>{}) << label;
    }

    // Appended to a file, where the kernel does not send files; with -v the
    // names go to standard error.
    RunResult appended = cdftest::Run(
        {"sh", "-c", "echo x >out; exec \"$0\" extract -Ov ../A.CDF two BIG >>out",
               cdftest::CdfPath()},
        Work());
    EXPECT_EQ(appended.err, "two\nBIG\n");
    EXPECT_EQ(appended.status, 0);
    EXPECT_TRUE(Read(Work() / "out") == "x\n22" + big);

    // A reader that goes away ends the run without a message.
    RunResult gone = cdftest::Run(
        {"bash", "-c", "\"$0\" extract -O ../A.CDF BIG BIG BIG | head -c 1 >/dev/null; "
                       "echo ${PIPESTATUS[0]}",
                 cdftest::CdfPath()},
        Work());
    EXPECT_EQ(gone.out, "1\n");
    EXPECT_EQ(gone.err, "");

    // A write that fails stops the run with one message: through the
    // kernel's copy, through the buffer (appending), and past a file size
    // limit.
    for (const char *script :
         {"exec \"$0\" extract -O ../A.CDF one BIG two BIG >/dev/full",
          "exec \"$0\" extract -O ../A.CDF one BIG two BIG >>/dev/full"}) {
        RunResult full = cdftest::Run({"sh", "-c", script, cdftest::CdfPath()}, Work());
        EXPECT_EQ(full.err, "cdf: standard output: No space left on device\n") << script;
        EXPECT_EQ(full.status, 1) << script;
    }
    RunOptions limited;
    limited.stdout_to = Output::kFile;
    limited.stdout_path = Root() / "limited";
    limited.file_size_limit = 1 << 20;
    RunResult cut = Cdf({"extract", "-O", "../A.CDF", "BIG", "one", "BIG"}, limited);
    EXPECT_EQ(cut.err, "cdf: standard output: File too large\n");
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out.size(), std::size_t{1} << 20);
}

TEST_F(CdfTest, ToStdoutRefusesATerminalUnlessForcedAndReportsWhatIsMissing) {
    WriteArchive(MixedArchive());
    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    RunResult refused = Cdf({"extract", "-O", "../A.CDF", "one"}, terminal);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "cdf: standard output: is a terminal; --force writes the "
                           "entries' bytes to it\n");
    EXPECT_EQ(refused.status, 2);
    RunResult forced = Cdf({"extract", "-O", "--force", "../A.CDF", "TWO"}, terminal);
    EXPECT_EQ(forced.out, "22");
    EXPECT_EQ(forced.status, 0);

    RunResult mixed = Cdf({"extract", "--to-stdout", "../A.CDF", "far", "one", "none"});
    EXPECT_EQ(mixed.out, "1");
    EXPECT_EQ(mixed.err, "cdf: ../A.CDF: far: not written: its data does not lie wholly in the archive\n"
                         "cdf: ../A.CDF: none: no such entry\n");
    EXPECT_EQ(mixed.status, 1);
}

} // namespace

// The progress display of cdf extract: on a terminal once a run takes a
// while, forced into a pipe, erased before messages, names and at a stop
// signal, and moving during one large entry.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "cdf_fixture.h"
#include "programs.h"

using cdftest::CdfTest;
using cdftest::MixedArchive;
using cdftest::Output;
using cdftest::PackFiles;
using cdftest::RunOptions;
using cdftest::RunResult;

namespace {

// Lines of the progress display, each drawn over the last, then erased.
const std::regex kProgress(
    "(\r[0-9]+/[0-9]+ entries, [0-9.]+/[0-9.]+ MiB, [0-9.]+ MiB/s(, [0-9]+ s left)?\x1b\\[K)+"
    "\r\x1b\\[K");

TEST_F(CdfTest, ProgressShowsOnATerminalOnlyOnceExtractionTakesAWhile) {
    // 20,000 entries with -v into a pipe that is not read for 1.5 s: the
    // run takes longer than a second however fast the disk.
    std::vector<cdftest::File> files;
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
    EXPECT_TRUE(std::regex_match(shown.err, kProgress)) << shown.err;
    EXPECT_NE(shown.err.find("/20000 entries, "), std::string::npos);
    EXPECT_EQ(shown.out.size(), 20000u * 7);

    RunOptions piped;
    piped.hold_stdout_ms = 1500;
    RunResult absent = Cdf({"extract", "-v", "../A.CDF"}, piped);
    EXPECT_EQ(absent.err, "");
    EXPECT_EQ(absent.status, 0);

    RunResult refused = Cdf({"extract", "-v", "--no-progress", "../A.CDF"}, slow);
    EXPECT_EQ(refused.err, "");
    EXPECT_EQ(refused.status, 0);
}

TEST_F(CdfTest, ForcedProgressShowsInAPipeAndMakesWayForMessages) {
    WriteArchive(MixedArchive());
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
    WriteArchive(PackFiles({{"one", "1"}, {"BIG", std::string(16 << 20, 'b')}}));
    RunOptions options;
    options.hold_stdout_ms = 1500; // the copy of BIG waits for its reader
    options.signal = SIGINT;
    options.signal_after_us = 300000;
    RunResult run = Cdf({"extract", "-O", "--progress", "../A.CDF", "one", "BIG"}, options);
    EXPECT_EQ(run.status, 128 + SIGINT);
    std::regex expected("(\r[0-9]/2 entries, [^\r]*\x1b\\[K)+\r\x1b\\[K");
    EXPECT_TRUE(std::regex_match(run.err, expected)) << run.err;
}

TEST_F(CdfTest, ProgressMovesDuringALargeEntry) {
    // Forced, the line is drawn at once: while the one entry is copied, not
    // only once it is done.
    WriteArchive(PackFiles({{"BIG", std::string(24 << 20, 'b')}}));
    const std::regex during("\r0/1 entries, [1-9][0-9.]*/24\\.0 MiB, ");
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
    RunResult run = cdftest::Run(
        {"sh", "-c", "exec \"$0\" extract -v --progress ../A.CDF 2>&1", cdftest::CdfPath()},
        Work(), terminal);
    EXPECT_EQ(run.status, 0);
    // Drawn after the first entry; the next name starts on an erased line.
    std::regex expected("one\n\r1/3 entries, [^\x1b]*\x1b\\[K\r\x1b\\[Ktwo\nthree\n");
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
}

} // namespace

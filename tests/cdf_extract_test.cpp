// cdf extract into files: refusals and what is left, named entries,
// -C, -k, --skip-existing and -q, the reasons in the system's words, later
// entries of a name skipped, threads against one thread, and stop signals
// during a run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cdf_builder.h"
#include "cdf_fixture.h"
#include "files.h"
#include "programs.h"
#include "temp_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;
using cdftest::CdfTest;
using cdftest::Files;
using cdftest::MixedArchive;
using cdftest::NamesIn;
using cdftest::PackFiles;
using cdftest::Read;
using cdftest::RunOptions;
using cdftest::RunResult;
using cdftest::Write;

namespace {

// The refused entries lie between the good ones: TWO comes after far in the directory and is still
// written, so a refusal does not end the run. Names and messages go to separate streams, and one
// refusal is enough for status 1.
TEST_F(CdfTest, ExtractAllReportsRefusedEntriesAndExtractsTheOthers) {
    WriteArchive(MixedArchive());
    RunResult run = Cdf({"extract", "-v", "../A.CDF"});
    EXPECT_EQ(run.out, "one\nTWO\n");
    EXPECT_EQ(run.err, "cdf: ../A.CDF: bad/name: not extracted: not a plain file name\n"
                       "cdf: ../A.CDF: far: not extracted: its data does not lie wholly in the archive\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(cdftest::FilesIn(Work()), (Files{{"one", "1"}, {"TWO", "22"}}));
    // Nothing may appear beside the archive either, which a look into the working folder alone
    // would not show.
    EXPECT_EQ(NamesIn(Root()), (std::set<std::string>{"A.CDF", "work"}));
}

// A name matches without regard to case and stands for the first entry that has it, so "DUP"
// writes dup with "first". The later entry is not chosen at all, hence no message and status 0.
// Output follows the directory, not the arguments: "LAST", "other" prints Other, then last.
TEST_F(CdfTest, ExtractNamedMatchesAsVarnoDoesInOnePass) {
    WriteArchive(PackFiles({{"dup", "first"}, {"Other", "o"}, {"DUP", "second"}, {"last", "L"}}));
    struct Case {
        std::vector<std::string> names;
        Files files;
        std::string out;
        std::string err;
        int status;
    };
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
        // The folder's whole contents are compared below, so files of the case before would fail
        // this one.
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
    // The archive's path is still taken from the starting directory: seen from inside out,
    // "../A.CDF" would name a file in work that does not exist.
    RunResult run = Cdf({"extract", "-C", "out", "../A.CDF", "two"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(cdftest::FilesIn(Work() / "out"), (Files{{"two", "22"}}));
    EXPECT_EQ(NamesIn(Work()), (std::set<std::string>{"out"}));

    // Options may also follow the archive. A directory that cannot be entered gives status 2, not
    // 1, and is not created.
    RunResult missing = Cdf({"extract", "../A.CDF", "--directory", "nowhere"});
    EXPECT_EQ(missing.err, "cdf: nowhere: cannot change to the directory: No such file or directory\n");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(NamesIn(Work()), (std::set<std::string>{"out"}));
}

TEST_F(CdfTest, KeepLeavesExistingFilesAndReportsThem) {
    WriteArchive(PackFiles({{"one", "1"}, {"two", "22"}}));
    Write(Work() / "one", "old");
    // A kept file makes the status 1, yet the entry after it is still written.
    RunResult run = Cdf({"extract", "-k", "../A.CDF"});
    EXPECT_EQ(run.err, "cdf: ../A.CDF: one: kept: the file exists\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(cdftest::FilesIn(Work()), (Files{{"one", "old"}, {"two", "22"}}));

    // Without -k the file is replaced.
    RunResult replaced = Cdf({"extract", "../A.CDF"});
    EXPECT_EQ(replaced.err, "");
    EXPECT_EQ(replaced.status, 0);
    EXPECT_EQ(cdftest::FilesIn(Work()), (Files{{"one", "1"}, {"two", "22"}}));
}

// The archive lies in the working folder and holds an entry of its own name; writing that entry in
// place would destroy the data still to be read for the others. A directory stands where one
// should go. The last entry, two, shows that the run goes on past both refusals.
TEST_F(CdfTest, ExtractRefusesTheArchiveItselfAndWhatIsNoRegularFile) {
    std::string bytes = PackFiles({{"SELF.CDF", "new"}, {"one", "1"}, {"two", "22"}});
    Write(Work() / "SELF.CDF", bytes);
    fs::create_directory(Work() / "one");
    RunResult run = Cdf({"extract", "SELF.CDF"});
    EXPECT_EQ(run.err, "cdf: SELF.CDF: SELF.CDF: not extracted: the name stands for the archive itself\n"
                       "cdf: SELF.CDF: one: not extracted: something other than a regular file has the name\n");
    EXPECT_EQ(run.status, 1);
    // The message alone would not show that the archive kept its bytes.
    EXPECT_EQ(Read(Work() / "SELF.CDF"), bytes);
    EXPECT_TRUE(fs::is_directory(Work() / "one"));
    EXPECT_EQ(Read(Work() / "two"), "22");
}

TEST_F(CdfTest, ExtractRefusesAReadOnlyFile) {
    // Root may write any file: the run is made as another user, who owns
    // the working directory and the read-only file in it.
    if (!cdftest::CanRunAs(cdftest::kNobody, cdftest::CdfPath())) {
        GTEST_SKIP() << "cannot run as another user";
    }
    WriteArchive(PackFiles({{"one", "1"}, {"two", "22"}}));
    Write(Work() / "one", "old");
    fs::permissions(Work() / "one", fs::perms::owner_read);
    RunOptions as_nobody;
    // An ordinary user already owns the files, so the options then stay at their defaults.
    if (geteuid() == 0) {
        as_nobody.user = cdftest::kNobody;
        // The other user has to pass through this folder to reach work and A.CDF; execute
        // permission allows that without letting it list the folder.
        fs::permissions(Root(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::others_exec);
        // Owning the folder lets the user create two. It could also replace names there, so the
        // refusal of one must come from the file's own mode.
        ASSERT_EQ(chown(Work().c_str(), cdftest::kNobody, cdftest::kNobody), 0);
        ASSERT_EQ(chown((Work() / "one").c_str(), cdftest::kNobody, cdftest::kNobody), 0);
    }
    RunResult run = Cdf({"extract", "../A.CDF"}, as_nobody);
    EXPECT_EQ(run.err, "cdf: ../A.CDF: one: not extracted: the existing file may not be written\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(cdftest::FilesIn(Work()), (Files{{"one", "old"}, {"two", "22"}}));
}

TEST_F(CdfTest, ExtractSaysWhyAFileCannotBeMadeInTheSystemsWords) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root and unshare";
    }
    // The sizes lie on either side of the small mount's limit: one byte fits, but 200000 bytes do
    // not fit in 64k (65536), so only BIG fails there. On the read-only mount neither file can be
    // created, which gives two messages.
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
        // The shell gets a mount namespace of its own, so the tmpfs goes away with the run. $0 is
        // the program and $1 the mount options. After the mount the shell still stands in the
        // folder beneath it; "cd ." enters the tmpfs, whose parent is again the folder with A.CDF.
        // With exec the status is that of cdf.
        RunResult run = cdftest::Run(
            {"unshare", "--mount", "sh", "-c",
             "mount -t tmpfs -o \"$1\" none . && cd . && exec \"$0\" extract ../A.CDF",
             cdftest::CdfPath(), c.mount_options},
            Work());
        // A message of unshare or mount at the very start means that cdf never ran. The skip
        // leaves the whole test, not just this case.
        if (run.err.find("unshare: ") == 0 || run.err.find("mount: ") == 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << run.err;
        }
        EXPECT_EQ(run.err, c.err) << c.mount_options;
        EXPECT_EQ(run.status, 1) << c.mount_options;
    }
}

TEST_F(CdfTest, SkipExistingKeepsFilesQuietlyAndQuietPrintsOnlyErrors) {
    struct Case {
        std::vector<std::string> options;
        std::string out;
        std::string err;
        int status;
        std::string one = "old"; // the file "one" afterwards
    };
    // A case without a fifth value expects one to keep "old"; only plain -q replaces it. The last
    // two cases are usage errors, so they give status 2.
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
        // Each case must find "old" in one again, since the plain -q case replaces it.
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
    // The file one is still there from the last case; without -k it is replaced, and no message
    // tells of it.
    RunResult quiet = Cdf({"extract", "-q", "--no-progress", "../A.CDF"});
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "cdf: ../A.CDF: bad/name: not extracted: not a plain file name\n"
                         "cdf: ../A.CDF: far: not extracted: its data does not lie wholly in the archive\n");
    EXPECT_EQ(quiet.status, 1);
}

TEST_F(CdfTest, ExtractOfManyEntriesSkipsTheLaterOnesOfAName) {
    // Lookup by name, varno and the mount all give the first "dup"; a
    // later entry of the name must not replace its file.
    WriteArchive(PackFiles({{"dup", "first"}, {"Other", "o"}, {"DUP", "second"}, {"last", "L"}}));
    // No argument, a pattern, and a name with a pattern each reach both dup and DUP, so the later
    // one is reported and the status is 1. The name alone would choose just the first. The first
    // element spells out its type because bare braces give none to deduce.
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
        EXPECT_EQ(NamesIn(Work()).count("DUP"), 0u) << label;
    }
}

// The later entries of a name are found among more entries than one pass
// over the directory looks for at once (they are looked for a part at a
// time), on threads and on one.
TEST_F(CdfTest, ExtractFindsTheLaterEntriesOfANameAmongVeryMany) {
    // 5,000 names met twice, far apart, around 190,001 entries of 7 names.
    std::vector<cdftest::File> files;
    std::string out;
    std::string err;
    Files expected;
    // The Q names come first and the q names after the large middle part: Q0 is entry 0 and q0 is
    // entry 195,001.
    for (unsigned k = 0; k < 5000; ++k) {
        files.push_back({"Q" + std::to_string(k), "first"});
        out += "Q" + std::to_string(k) + "\n";
        expected["Q" + std::to_string(k)] = "first";
    }
    for (unsigned i = 0; i < 190001; ++i) {
        // The letter's case changes every seven entries: 0 to 6 are N0 to N6, 7 is n0, 14 is N0
        // again. The first seven are written and the other 189,994 skipped, whether their spelling
        // is the same or differs in case.
        std::string name = std::string(i / 7 % 2 == 0 ? "N" : "n") + std::to_string(i % 7);
        files.push_back({name, std::to_string(i)});
        if (i < 7) {
            out += name + "\n";
            expected[name] = std::to_string(i);
        } else {
            err += "cdf: ../A.CDF: " + name + ": skipped: an earlier entry has the same name\n";
        }
    }
    for (unsigned k = 0; k < 5000; ++k) {
        files.push_back({"q" + std::to_string(k), "second"});
        err += "cdf: ../A.CDF: q" + std::to_string(k) +
               ": skipped: an earlier entry has the same name\n";
    }
    files.push_back({"last", "L"});
    out += "last\n";
    expected["last"] = "L";
    WriteArchive(PackFiles(files));
    for (const char *jobs : {"1", "4"}) {
        fs::remove_all(Work());
        fs::create_directory(Work());
        RunResult run = Cdf({"extract", "-v", "-j", jobs, "../A.CDF"});
        EXPECT_TRUE(run.out == out) << jobs << ": " << run.out.substr(0, 300);
        // A failed EXPECT_EQ would print nearly 195,000 lines of messages, so the start of the
        // text has to do.
        EXPECT_TRUE(run.err == err) << jobs << ": " << run.err.substr(0, 300);
        EXPECT_EQ(run.status, 1) << jobs;
        EXPECT_TRUE(cdftest::FilesIn(Work()) == expected) << jobs;
    }
}

// Many entries, made on several threads or on one: the same files, and the
// same names and messages in directory order, whatever fails on the way.
TEST_F(CdfTest, ExtractOnThreadsKeepsTheOrderAndPromisesOfOneThread) {
    std::vector<cdftest::File> files;
    std::string out;
    std::string err;
    Files expected;
    // More entries than the pool works ahead of its report, twice over.
    for (unsigned i = 0; i < 9000; ++i) {
        char name[16];
        // Three digits are the minimum width: entry 5 is E005, entry 1000 is E1000.
        std::snprintf(name, sizeof name, "E%03u", i);
        // Length and letter vary with i, so that data given to the wrong entry shows: entry 5
        // holds 185 times f, entry 401 holds 14837 % 300 = 137 times l, and every seventh is
        // empty.
        std::string data(i % 7 == 0 ? 0 : i * 37 % (i < 400 ? 5000 : 300),
                         static_cast<char>('a' + i % 26));
        if (i == 123) {
            data.assign(300 * 1024, 'L'); // copied in the kernel
        }
        std::string stored = name;
        if (i % 50 == 10) {
            stored = "bad/" + std::to_string(i);
            err += "cdf: ../A.CDF: " + stored + ": not extracted: not a plain file name\n";
        } else if (i % 50 == 20) {
            // The name taken belongs to an entry with i % 50 == 15, which is an ordinary, written
            // one. Entry 20 becomes e015, and its 740 bytes must not replace the 555 of E015.
            std::snprintf(name, sizeof name, "e%03u", i - 5); // entry i - 5's name
            stored = name;
            err += "cdf: ../A.CDF: " + stored +
                   ": skipped: an earlier entry has the same name\n";
        } else if (i == 222) {
            err += "cdf: ../A.CDF: E222: not extracted: something other than a regular file "
                   "has the name\n";
            // The directory made before the runs stays, and FilesIn gives it this mark in place of
            // contents.
            expected[stored] = cdftest::kNotRegular;
        } else {
            out += stored + "\n";
            expected[stored] = data;
        }
        files.push_back({stored, data});
    }
    WriteArchive(PackFiles(files));
    const std::vector<std::pair<std::string, bool>> runs = {
        {"1", true}, {"4", true}, {"8", true}, {"4", false}}; // false: over the files
    for (const auto &[jobs, fresh] : runs) {
        // The last run finds the files of the run before it and must give the same output, since
        // existing files are no error without -k.
        if (fresh) {
            fs::remove_all(Work());
            fs::create_directory(Work());
            fs::create_directory(Work() / "E222");
            // E030 is an ordinary entry of 1110 bytes, so this file must be replaced.
            Write(Work() / "E030", "old");
        }
        RunResult run = Cdf({"extract", "-v", "-j", jobs, "../A.CDF"});
        EXPECT_EQ(run.out, out) << jobs;
        EXPECT_EQ(run.err, err) << jobs;
        EXPECT_EQ(run.status, 1) << jobs;
        EXPECT_TRUE(cdftest::FilesIn(Work()) == expected) << jobs;
    }
    // Zero threads is a usage error, and the message uses the long name of the option though -j
    // was given.
    RunResult zero = Cdf({"extract", "-j", "0", "../A.CDF"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("--jobs"), std::string::npos) << zero.err;
}

// A stop signal during extraction on threads ends the run as it ends a
// process, once the files under way are whole: each name then holds its old
// bytes or the whole entry, and nothing else is left.
TEST_F(CdfTest, StopSignalsDuringThreadedExtractionLeaveWholeFilesOnly) {
    std::vector<cdftest::File> files;
    for (unsigned i = 0; i < 20000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "S%05u", i);
        // One letter 64 times: a file cut short equals neither the entry nor "old".
        files.push_back({name, std::string(64, static_cast<char>('A' + i % 26))});
    }
    WriteArchive(PackFiles(files));
    // The fixed seed repeats the same delays from one test run to the next.
    std::mt19937 random(11);
    int stopped = 0;
    int round = 0;
    // Counted from 0, SIGINT comes in rounds 0 and 3, SIGTERM in 1 and 4, SIGHUP in 2 and 5, so
    // each signal meets one round with the progress line and one without.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGINT, SIGTERM, SIGHUP}) {
        // With the progress line shown, every other round: the signal still
        // waits for whole files, then erases the line.
        bool progress = round++ % 2 == 1;
        fs::remove_all(Work());
        fs::create_directory(Work());
        // Even entries find an old file and odd ones find none, so both replacing and creating can
        // be interrupted.
        for (std::size_t i = 0; i < files.size(); i += 2) {
            Write(Work() / files[i].name, "old");
        }
        RunOptions options;
        options.signal = signal_number;
        options.signal_after_us = std::uniform_int_distribution<unsigned>(5000, 300000)(random);
        SCOPED_TRACE(::testing::Message() << "signal " << signal_number << " after "
                                          << options.signal_after_us << " us");
        RunResult run = Cdf({"extract", "-j", "4", progress ? "--progress" : "--no-progress",
                             "../A.CDF"},
                            options);
        // The run may finish before its signal comes and then does not count as stopped. Otherwise
        // the status is 128 plus the signal: 143 for SIGTERM, which is 15.
        if (run.status != 0) {
            EXPECT_EQ(run.status, 128 + signal_number);
            ++stopped;
        }
        // The four bytes looked for are a carriage return and the sequence that clears to the end
        // of the line. The size is tested first because size() - 4 would wrap around on shorter
        // text and make substr throw.
        if (progress) {
            // Erased, unless the signal came before the line was drawn.
            EXPECT_TRUE(run.err.empty() ||
                        (run.err.size() >= 4 && run.err.substr(run.err.size() - 4) == "\r\x1b[K"))
                << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
        Files now = cdftest::FilesIn(Work());
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto found = now.find(files[i].name);
            // A file may be missing only for an odd entry, which had none before, and only after a
            // stopped run.
            if (found == now.end()) {
                EXPECT_TRUE(i % 2 == 1 && run.status != 0) << files[i].name;
                continue;
            }
            if (found->second != files[i].data) {
                EXPECT_TRUE(i % 2 == 0 && found->second == "old") << files[i].name;
            }
            // Files accounted for are taken out, so what remains has a name that is not in the
            // archive, such as a leftover temporary file.
            now.erase(found);
        }
        // The streamed name is evaluated only when the check fails, and then the map has a first
        // element.
        EXPECT_TRUE(now.empty()) << now.begin()->first;
    }
    // Had every run finished before its signal, the rounds would have shown nothing about
    // stopping.
    EXPECT_GT(stopped, 0);
}

} // namespace

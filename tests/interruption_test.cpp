// Runs stopped at random moments, on the local file systems (ext4 or
// whatever holds the temporary folder, and tmpfs): 20,000 small files
// replaced by cdf extract and by varno, cdf create, and varno extracting by
// name while the archive is cut short. Afterwards every name holds its old
// bytes or the whole entry, and what else is left is what the README says:
// nothing after SIGINT, SIGTERM and SIGHUP; after SIGKILL at most the one
// hidden file that was being named, which the next run in that folder
// removes, though never a hidden file that a living run holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "process.h"
#include "programs.h"
#include "files.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using cdftest::FilesIn;
using cdftest::PackFiles;
using cdftest::ReadBytes;
using cdftest::RunCdf;
using cdftest::RunResult;
using cdftest::WriteBytes;
using Files = std::map<std::string, std::string>;

namespace {

// Runs `args` in `cwd` with its output thrown away, sends it `signal`
// after `delay_us` (none for 0), and returns the exit status (128 + the
// signal that ended it).
int RunStopped(const std::vector<std::string> &args, const fs::path &cwd, int signal,
               unsigned delay_us) {
    cdftest::RunOptions options;
    options.stdout_to = cdftest::Output::kNull;
    options.stderr_to = cdftest::Output::kNull;
    options.signal = signal;
    options.signal_after_us = delay_us;
    return cdftest::Run(args, cwd, options).status;
}

std::vector<std::string> Hidden(const fs::path &dir) {
    std::vector<std::string> hidden;
    for (const auto &item : fs::directory_iterator(dir)) {
        std::string name = item.path().filename().string();
        if (name[0] == '.') {
            hidden.push_back(name);
        }
    }
    return hidden;
}

// Where the runs happen: a scratch folder of the temporary directory, or
// one on a memory file system.
enum class Place { kTemporaryFolder, kMemory };

std::string Label(Place place) { return place == Place::kMemory ? "tmpfs" : "tmp"; }

class InterruptionTest : public ::testing::TestWithParam<Place> {
protected:
    void SetUp() override {
        fs::path parent = fs::temp_directory_path();
        if (GetParam() == Place::kMemory) {
            if (!fs::is_directory("/dev/shm")) {
                GTEST_SKIP() << "no /dev/shm here";
            }
            parent = "/dev/shm";
        }
        std::string pattern = (parent / "cdfstop-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directory(work());
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    fs::path work() const { return dir_ / "work"; }

    fs::path dir_;
};

INSTANTIATE_TEST_SUITE_P(Places, InterruptionTest,
                         ::testing::Values(Place::kTemporaryFolder, Place::kMemory),
                         [](const auto &param_info) { return Label(param_info.param); });

// 20,000 small files replaced, by cdf extract and by varno in turn, stopped
// by each signal at random moments.
TEST_P(InterruptionTest, ManySmallReplacementsStoppedAtRandom) {
    constexpr int kCount = 20000;
    std::vector<cdftest::File> entries;
    std::vector<std::string> varno = {cdftest::VarnoPath(), "../A.CDF"};
    for (int i = 0; i < kCount; ++i) {
        std::string name = "F" + std::to_string(i);
        entries.push_back({name, "whole entry " + name});
        varno.push_back(name);
    }
    ASSERT_TRUE(WriteBytes((dir_ / "A.CDF").string(), PackFiles(entries)));
    // Eight threads, the most cdf takes by default.
    const std::vector<std::string> cdf = {cdftest::CdfPath(), "extract", "-j", "8",
                                          "../A.CDF"};
    std::mt19937 random(777);
    const int signals[] = {SIGKILL, SIGINT, SIGKILL, SIGTERM, SIGKILL, SIGHUP};
    int stopped = 0;
    int round = 0;
    for (int signal_number : signals) {
        {
            const std::vector<std::string> &program = round % 2 == 0 ? cdf : varno;
            SCOPED_TRACE("signal " + std::to_string(signal_number) + ", round " +
                         std::to_string(round++));
            for (const cdftest::File &entry : entries) {
                ASSERT_TRUE(WriteBytes((work() / entry.name).string(), "old"));
            }
            unsigned delay = std::uniform_int_distribution<unsigned>(10000, 600000)(random);
            int status = RunStopped(program, work(), signal_number, delay);
            stopped += status == 128 + signal_number;
            std::vector<std::string> hidden = Hidden(work());
            Files now = FilesIn(work());
            ASSERT_EQ(now.size(), entries.size() + hidden.size());
            for (const cdftest::File &entry : entries) {
                const std::string &content = now[entry.name];
                ASSERT_TRUE(content == "old" || content == entry.data)
                    << entry.name << " holds " << content;
            }
            // One hidden file or private folder per thread at work.
            std::size_t at_work = round % 2 == 1 ? 8 : 1;
            EXPECT_LE(hidden.size(), signal_number == SIGKILL ? at_work : 0u);
            // The next run in the folder takes away what a killed one left.
            RunResult next = RunCdf(work(), {"extract", "../A.CDF", "F0"});
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_EQ(Hidden(work()), std::vector<std::string>{});
        }
    }
    EXPECT_GT(stopped, 0) << "no run was stopped part way";
}

// A hidden file of ours goes only where no run holds the folder, and only
// when it is one: a regular file with a single link under the exact form of
// the names a run gives.
TEST_P(InterruptionTest, LeftoversGoOnlyWhereNoRunHoldsTheFolder) {
    ASSERT_TRUE(WriteBytes((dir_ / "A.CDF").string(), PackFiles({{"OUT", "new"}})));
    const std::string ours = ".OUT.cdf-0123456789abcdef";
    const Files planted = {{ours, "left"},
                           {".OUT.cdf-0123456789abcdeg", "not hexadecimal"},
                           {".OUT.cdf-0123456789abcde", "too short"},
                           {".OUT.cdf-0123456789ABCDEF", "upper case"},
                           {"OUT.cdf-0123456789abcdef", "not hidden"},
                           {".LINKED.cdf-0123456789abcdef", "two links"}};
    for (const auto &[name, content] : planted) {
        ASSERT_TRUE(WriteBytes((work() / name).string(), content));
    }
    fs::create_hard_link(work() / ".LINKED.cdf-0123456789abcdef", dir_ / "other-link");
    fs::create_directory(work() / ".DIR.cdf-0123456789abcdef");
    // Private folders of killed runs: one of ours holding its file being
    // named, one that holds something else as well, one not of our form.
    const std::string private_ours = ".cdf-0123456789abcdef";
    const std::string private_shared = ".cdf-fedcba9876543210";
    const std::string private_other = ".cdf-0123456789abcdeg";
    for (const std::string &folder : {private_ours, private_shared, private_other}) {
        fs::create_directory(work() / folder);
        ASSERT_TRUE(WriteBytes((work() / folder / ours).string(), "left"));
    }
    ASSERT_TRUE(WriteBytes((work() / private_shared / "notes").string(), "keep"));

    // A living run holds the folder: nothing of it is touched.
    int held = open(work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH), 0);
    RunResult run = cdftest::RunVarno(work(), {"../A.CDF", "OUT"});
    EXPECT_EQ(run.status, 0) << run.out;
    Files expected = planted;
    expected["OUT"] = "new";
    expected[".DIR.cdf-0123456789abcdef"] = cdftest::kNotRegular;
    for (const std::string &folder : {private_ours, private_shared, private_other}) {
        expected[folder] = cdftest::kNotRegular;
        EXPECT_EQ(FilesIn(work() / folder)[ours], "left") << folder;
    }
    EXPECT_EQ(FilesIn(work()), expected);
    close(held);

    run = cdftest::RunVarno(work(), {"../A.CDF", "OUT"});
    EXPECT_EQ(run.status, 0) << run.out;
    expected.erase(ours);
    expected.erase(private_ours);
    EXPECT_EQ(FilesIn(work()), expected);
    EXPECT_EQ(FilesIn(work() / private_shared), Files({{"notes", "keep"}}));
    EXPECT_EQ(FilesIn(work() / private_other), Files({{ours, "left"}}));
}

// cdf create stopped at random: the archive's name holds nothing, or the old
// archive, or the whole new one; nothing else is left once the next create
// in the folder ran. A replaced archive keeps its permission bits.
TEST_P(InterruptionTest, CreateStoppedAtRandom) {
    fs::create_directory(dir_ / "in");
    std::vector<std::string> args = {cdftest::CdfPath(), "create", "--force", "../OUT.CDF"};
    std::string listing;
    for (int i = 0; i < 8; ++i) {
        std::string name = "IN" + std::to_string(i);
        ASSERT_TRUE(WriteBytes((dir_ / "in" / name).string(), std::string(4 << 20, static_cast<char>('a' + i))));
        args.push_back(name);
        listing += name + "\n";
    }
    const std::string old_archive = PackFiles({{"OLD", "old"}});
    // A whole run replaces a 0600 archive with one of mode 0600, and tells
    // how long the stopped runs may take.
    ASSERT_TRUE(WriteBytes((dir_ / "OUT.CDF").string(), old_archive));
    ASSERT_EQ(chmod((dir_ / "OUT.CDF").c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunStopped(args, dir_ / "in", 0, 0), 0);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(RunCdf(dir_, {"list", "OUT.CDF"}).out, listing);
    struct stat replaced {};
    ASSERT_EQ(stat((dir_ / "OUT.CDF").c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 0777, 0600u);
    std::mt19937 random(99);
    const int signals[] = {SIGKILL, SIGKILL, SIGKILL, SIGKILL, SIGINT, SIGTERM, SIGHUP};
    int stopped = 0;
    for (bool replacing : {false, true}) {
        for (int signal_number : signals) {
            SCOPED_TRACE(std::to_string(signal_number) + (replacing ? ", replacing" : ""));
            std::error_code error;
            fs::remove(dir_ / "OUT.CDF", error);
            if (replacing) {
                ASSERT_TRUE(WriteBytes((dir_ / "OUT.CDF").string(), old_archive));
                ASSERT_EQ(chmod((dir_ / "OUT.CDF").c_str(), 0600), 0);
            }
            unsigned delay = std::uniform_int_distribution<unsigned>(
                0, static_cast<unsigned>(whole.count()))(random);
            int status = RunStopped(args, dir_ / "in", signal_number, delay);
            stopped += status == 128 + signal_number;
            std::vector<std::string> hidden = Hidden(dir_);
            EXPECT_LE(hidden.size(), signal_number == SIGKILL && replacing ? 1u : 0u);
            std::string now;
            if (ReadBytes((dir_ / "OUT.CDF").string(), now) && now != old_archive) {
                EXPECT_EQ(RunCdf(dir_, {"list", "OUT.CDF"}).out, listing);
            } else if (!replacing) {
                EXPECT_FALSE(fs::exists(dir_ / "OUT.CDF"));
            }
            if (replacing) {
                struct stat info {};
                ASSERT_EQ(stat((dir_ / "OUT.CDF").c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 0777, 0600u);
            }
            RunResult next = RunCdf(dir_, {"create", "--force", "NEXT.CDF", "in/IN0"});
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_EQ(Hidden(dir_), std::vector<std::string>{});
            fs::remove(dir_ / "NEXT.CDF");
        }
    }
    EXPECT_GT(stopped, 0) << "no run was stopped part way";
}

// varno given 20,000 names while the archive is cut to its first ten
// records: a run that finished first extracted every entry and says so; any
// other fails, as a listing does when the directory can no longer be read.
TEST_P(InterruptionTest, VarnoByNameFailsWhenTheArchiveIsCut) {
    if (GetParam() == Place::kMemory) {
        GTEST_SKIP() << "run once: the file system plays no part";
    }
    constexpr int kCount = 20000;
    std::vector<cdftest::File> entries;
    std::vector<std::string> args = {"A.CDF"};
    for (int i = 0; i < kCount; ++i) {
        std::string name = "F" + std::to_string(i);
        entries.push_back({name, name});
        args.push_back(name);
    }
    const std::string bytes = PackFiles(entries);
    std::mt19937 random(31);
    int cut = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE(attempt);
        fs::remove_all(work());
        fs::create_directory(work());
        ASSERT_TRUE(WriteBytes((work() / "A.CDF").string(), bytes));
        cdftest::RunOptions options;
        unsigned delay = std::uniform_int_distribution<unsigned>(20000, 1500000)(random);
        pid_t cutter = fork();
        if (cutter == 0) {
            usleep(delay);
            _exit(truncate((work() / "A.CDF").c_str(), 8 + 34 * 10) == 0 ? 0 : 1);
        }
        RunResult run = cdftest::RunVarno(work(), args, options);
        int status = 0;
        waitpid(cutter, &status, 0);
        std::size_t written = FilesIn(work()).size() - 1;
        if (run.status == 0) {
            EXPECT_EQ(written, entries.size());
        } else {
            EXPECT_EQ(run.status, 1);
            cut += written < entries.size();
        }
    }
    EXPECT_GT(cut, 0) << "the archive was never cut during a run";
}

} // namespace

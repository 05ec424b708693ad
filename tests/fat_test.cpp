// Extraction and `cdf create` on FAT and exFAT images mounted through FUSE
// (fusefat, exfat-fuse), made in the test: file systems that fold the case
// of names, give a file another inode number under each spelling of its
// name, refuse hard links and have no unnamed files. The archive is never
// replaced under any name that may stand for it there, new files are made
// with and without keeping existing ones, and stop signals leave no
// temporary file. What is checked is read back after the image was mounted
// again, so nothing is taken from a cache. Needs root, /dev/fuse and the
// Debian packages fusefat, exfat-fuse, dosfstools and exfatprogs (exFAT also
// a loop device); skips with the reason elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "process.h"
#include "programs.h"
#include "safe_files.h"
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

enum class Fat { kFat, kExfat };

std::string Label(Fat kind) { return kind == Fat::kFat ? "fusefat" : "exfat_fuse"; }

bool HaveProgram(const char *name) {
    for (const char *folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (access((std::string(folder) + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Why the image of `kind` cannot be mounted here, or empty.
std::string UnavailableReason(Fat kind) {
    if (geteuid() != 0) {
        return "mounting the images needs root";
    }
    int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    }
    close(device);
    std::vector<const char *> programs = {"fusefat", "mkfs.fat"};
    if (kind == Fat::kExfat) {
        programs = {"mount.exfat-fuse", "mkfs.exfat", "losetup"};
    }
    for (const char *program : programs) {
        if (!HaveProgram(program)) {
            return std::string("no ") + program +
                   " (Debian packages fusefat, exfat-fuse, dosfstools, exfatprogs)";
        }
    }
    return "";
}

// Whether a process still runs with `medium` on its command line.
bool DaemonRuns(const std::string &medium) {
    for (const auto &item : fs::directory_iterator("/proc")) {
        std::string command;
        if (!ReadBytes((item.path() / "cmdline").string(), command)) {
            continue;
        }
        for (char &c : command) {
            c = c == '\0' ? ' ' : c;
        }
        if ((" " + command).find(" " + medium + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

RunResult RunTool(const std::vector<std::string> &args) { return cdftest::Run(args, "/"); }

// Archive "A.CDF" in the image's root unless a test says otherwise; the
// image is dir/image, mounted at dir/mnt.
class FatTest : public ::testing::TestWithParam<Fat> {
protected:
    void SetUp() override {
        std::string reason = UnavailableReason(GetParam());
        if (!reason.empty()) {
            GTEST_SKIP() << Label(GetParam()) << " cannot be used here: " << reason;
        }
        fs::create_directory(mnt());
        image_ = dir_.path() / "image";
        {
            std::FILE *file = std::fopen(image_.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            ASSERT_EQ(ftruncate(fileno(file), 48 << 20), 0);
            std::fclose(file);
        }
        RunResult made = GetParam() == Fat::kFat
                             ? RunTool({"mkfs.fat", image_.string()})
                             : RunTool({"mkfs.exfat", image_.string()});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        if (GetParam() == Fat::kExfat) {
            // exfat-fuse run by root mounts a block device only.
            RunResult loop = RunTool({"losetup", "-f", "--show", image_.string()});
            if (loop.status != 0) {
                GTEST_SKIP() << "no loop device for the exFAT image: " << loop.err;
            }
            loop_ = loop.out.substr(0, loop.out.find('\n'));
        }
        Mount();
    }

    void TearDown() override {
        Unmount();
        if (!loop_.empty()) {
            for (int attempt = 0; attempt < 50; ++attempt) {
                if (RunTool({"losetup", "-d", loop_}).status == 0) {
                    break;
                }
                usleep(100000);
            }
        }
    }

    fs::path mnt() const { return dir_.path() / "mnt"; }

    // The daemon keeps running with whatever it was given as its streams,
    // so it gets a file and nothing of this process (paths of the test's
    // own scratch folder need no quoting).
    void Mount() {
        std::string command = "fusefat -o rw+ " + image_.string() + " " + mnt().string();
        if (GetParam() == Fat::kExfat) {
            command = "mount.exfat-fuse " + loop_ + " " + mnt().string();
        }
        fs::path log = dir_.path() / "daemon.log";
        int status = std::system((command + " </dev/null >" + log.string() + " 2>&1").c_str());
        std::string said;
        ReadBytes(log.string(), said);
        ASSERT_EQ(status, 0) << said;
        mounted_ = true;
    }

    void Unmount() {
        if (!mounted_) {
            return;
        }
        for (int attempt = 0; attempt < 50 && umount2(mnt().c_str(), 0) != 0; ++attempt) {
            usleep(100000);
        }
        mounted_ = false;
        // The daemon writes back on its way out; wait until it is gone.
        const std::string &medium = loop_.empty() ? image_.string() : loop_;
        for (int attempt = 0; attempt < 100 && DaemonRuns(medium); ++attempt) {
            usleep(50000);
        }
    }

    // The files in the image's root as they are on the medium.
    Files OnTheMedium() {
        Unmount();
        Mount();
        return FilesIn(mnt());
    }

    cdftest::TempDir dir_;
    fs::path image_;
    std::string loop_;
    bool mounted_ = false;
};

const std::string kMayBeTheArchive =
    ": not extracted: may be the archive itself: this file system cannot tell (FUSE); "
    "use -C to extract elsewhere or rename the entry\n";

INSTANTIATE_TEST_SUITE_P(BothKinds, FatTest, ::testing::Values(Fat::kFat, Fat::kExfat),
                         [](const auto &param_info) { return Label(param_info.param); });

// Entries named like the archive in another case, opened by the archive's
// name in either case: each refused by varno and by cdf extract (replacing
// or keeping), and the archive on the medium keeps every byte. Names with a
// trailing full stop or space are names of their own on these two file
// systems: they may be made beside the archive, never over it.
TEST_P(FatTest, TheArchiveIsNeverReplacedUnderAnotherSpelling) {
    const std::vector<std::string> same = {"a.cdf", "A.cdf", "a.CDF"};
    const std::vector<std::string> trailing = {"A.CDF.", "A.CDF "};
    // varno finds the first entry of a name in any case, so each name gets
    // an archive of its own, written once: a file written under one
    // spelling and read under another can come from two kernel caches.
    Files archives;
    int number = 0;
    for (bool lower_path : {false, true}) {
        for (const std::string &variant : same) {
            // The same spellings as `same`: "v0.cdf", "V0.cdf", "v0.CDF".
            std::string archive = "V" + std::to_string(number++) + ".CDF";
            std::string name = archive;
            std::string opened = archive;
            for (std::size_t i = 0; i < name.size(); ++i) {
                std::size_t from = i < 2 ? 0 : i - 1; // the stem "V0" takes a's case
                if (std::islower(static_cast<unsigned char>(variant[from]))) {
                    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
                }
                if (lower_path) {
                    opened[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(opened[i])));
                }
            }
            SCOPED_TRACE(opened + " with the entry '" + name + "'");
            archives[archive] = PackFiles({{name, "entry"}});
            ASSERT_TRUE(WriteBytes((mnt() / archive).string(), archives[archive]));
            RunResult run = cdftest::RunVarno(mnt(), {opened, name});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "\nNum Entrys: 1\nFile: " + name + ", offset: 2A, size: 5\n" +
                                   "Couldn't open " + name + " file\nExiting!!!\n");
            for (const char *keep : {"-v", "-k"}) {
                run = RunCdf(mnt(), {"extract", opened, keep});
                EXPECT_EQ(run.status, 1) << keep;
                // Under the very name it was opened by, the file is known to be
                // the archive; under another spelling it may be.
                EXPECT_EQ(run.err, "cdf: " + opened + ": " + name +
                                       (name == opened ? ": not extracted: the name stands for "
                                                         "the archive itself\n"
                                                       : kMayBeTheArchive))
                    << keep;
            }
        }
    }
    // Made beside the archive on the first run; refused on the second.
    std::vector<cdftest::File> files;
    for (const auto &name : trailing) {
        files.push_back({name, "entry " + name});
    }
    const std::string bytes = PackFiles(files);
    ASSERT_TRUE(WriteBytes((mnt() / "A.CDF").string(), bytes));
    for (const char *opened : {"A.CDF", "a.cdf"}) {
        RunCdf(mnt(), {"extract", opened});
    }
    Files now = OnTheMedium();
    EXPECT_EQ(now["A.CDF"], bytes);
    now.erase("A.CDF");
    for (const auto &[archive, content] : archives) {
        EXPECT_EQ(now[archive], content) << archive;
        now.erase(archive);
    }
    for (const std::string &name : trailing) {
        if (now.count(name) != 0) {
            EXPECT_EQ(now[name], "entry " + name);
            now.erase(name);
        }
    }
    EXPECT_EQ(now, Files{});
}

// With -k a new file is made (no hard links here) and an existing one kept;
// without it every file is replaced, by cdf and by varno.
TEST_P(FatTest, NewFilesAreMadeAndOldOnesKeptOrReplaced) {
    const std::string bytes = PackFiles({{"NEW", "new"}, {"OLD", "fresh old"},
                                         {"OTHER", "fresh other"}});
    ASSERT_TRUE(WriteBytes((mnt() / "A.CDF").string(), bytes));
    ASSERT_TRUE(WriteBytes((mnt() / "OLD").string(), "old"));
    ASSERT_TRUE(WriteBytes((mnt() / "OTHER").string(), "other"));
    RunResult run = RunCdf(mnt(), {"extract", "-k", "A.CDF"});
    EXPECT_EQ(run.err, "cdf: A.CDF: OLD: kept: the file exists\n"
                       "cdf: A.CDF: OTHER: kept: the file exists\n");
    EXPECT_EQ(OnTheMedium(), Files({{"A.CDF", bytes}, {"NEW", "new"}, {"OLD", "old"},
                                    {"OTHER", "other"}}));
    run = RunCdf(mnt(), {"extract", "A.CDF", "old"});
    EXPECT_EQ(run.status, 0) << run.err;
    run = cdftest::RunVarno(mnt(), {"A.CDF", "OTHER"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(OnTheMedium(), Files({{"A.CDF", bytes}, {"NEW", "new"}, {"OLD", "fresh old"},
                                    {"OTHER", "fresh other"}}));
}

// With no unnamed files here, a scratch file is made under a hidden name
// that is removed at once: no name of ours is left in the folder, and none
// at all once it is closed (FUSE keeps a removed file that is still open
// under a ".fuse_hidden" name of its own until then). It reads back what
// was written to it on exFAT; fusefat reads zeros through the descriptor
// that wrote a file, whatever its name.
TEST_P(FatTest, AScratchFileLeavesNoName) {
    int fd = cdf_platform_io::CreateScratchFile(mnt().c_str(), "stdin");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(cdf_platform_io::WriteAll(fd, "kept", 4));
    if (GetParam() == Fat::kExfat) {
        char back[8] = {};
        EXPECT_EQ(pread(fd, back, sizeof back, 0), 4);
        EXPECT_STREQ(back, "kept");
    }
    for (const std::string &name : cdftest::NamesIn(mnt())) {
        EXPECT_EQ(name.rfind(".fuse_hidden", 0), 0u) << name;
    }
    close(fd);
    EXPECT_EQ(cdftest::NamesIn(mnt()), std::set<std::string>{});
}

// cdf create makes an archive there, refuses to replace it without --force
// and replaces it with; nothing else is left.
TEST_P(FatTest, CreateMakesAndReplacesArchives) {
    fs::create_directory(mnt() / "in");
    ASSERT_TRUE(WriteBytes((mnt() / "in" / "ONE").string(), "one"));
    ASSERT_TRUE(WriteBytes((mnt() / "in" / "TWO").string(), "two"));
    RunResult run = RunCdf(mnt(), {"create", "NEW.CDF", "in/ONE"});
    EXPECT_EQ(run.status, 0) << run.err;
    run = RunCdf(mnt(), {"create", "new.cdf", "in/TWO"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "cdf: new.cdf: exists; --force replaces it\n");
    auto names = [this] {
        std::vector<std::string> found;
        for (const auto &[name, content] : OnTheMedium()) {
            found.push_back(name);
        }
        return found;
    };
    EXPECT_EQ(names(), std::vector<std::string>({"NEW.CDF", "in"}));
    EXPECT_EQ(RunCdf(mnt(), {"list", "NEW.CDF"}).out, "ONE\n");
    run = RunCdf(mnt(), {"create", "--force", "NEW.CDF", "in/ONE", "in/TWO"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(RunCdf(mnt(), {"list", "NEW.CDF"}).out, "ONE\nTWO\n");
    EXPECT_EQ(names(), std::vector<std::string>({"NEW.CDF", "in"}));
}

// On a file system where every call is a round trip to a daemon, the hidden
// temporary files stand long; SIGINT, SIGTERM and SIGHUP at random moments
// of runs over 300 small existing files leave every name with its old file
// or the whole entry and no temporary file. SIGKILL can leave the one it
// was writing; the next run in the folder removes it.
TEST_P(FatTest, InterruptedRunsLeaveNoTemporaryFile) {
    if (GetParam() == Fat::kFat) {
        GTEST_SKIP() << "fusefat 1.0 loops for ever in a rename over a file in a "
                        "folder of some hundred files, and its root folder has too "
                        "few free entries for this";
    }
    std::vector<cdftest::File> entries;
    std::vector<std::string> args = {"A.CDF"};
    for (int i = 0; i < 300; ++i) {
        std::string name = "F" + std::to_string(i);
        entries.push_back({name, "new " + name});
        args.push_back(name);
    }
    // In a folder: FAT's root folder has room for 512 names only.
    const fs::path work = mnt() / "work";
    fs::create_directory(work);
    ASSERT_TRUE(WriteBytes((work / "A.CDF").string(), PackFiles(entries)));
    // Signals fall anywhere in the time that a whole run takes here.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(cdftest::RunVarno(work, args).status, 0);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::mt19937 random(4242);
    std::vector<int> signals;
    for (int i = 0; i < 8; ++i) {
        signals.insert(signals.end(), {SIGINT, SIGTERM, SIGHUP});
    }
    signals.insert(signals.end(), {SIGKILL, SIGKILL, SIGKILL});
    int stopped = 0;
    for (int signal_number : signals) {
        SCOPED_TRACE(signal_number);
        for (const cdftest::File &entry : entries) {
            ASSERT_TRUE(WriteBytes((work / entry.name).string(), "old"));
        }
        cdftest::RunOptions options;
        options.signal = signal_number;
        options.signal_after_us = std::uniform_int_distribution<unsigned>(
            0, static_cast<unsigned>(whole.count()))(random);
        RunResult run = cdftest::RunVarno(work, args, options);
        stopped += run.status == 128 + signal_number;
        Files now = FilesIn(work);
        std::size_t hidden = 0;
        for (const auto &[name, content] : now) {
            if (name == "A.CDF") {
                continue;
            }
            if (name[0] == '.') {
                ++hidden;
                continue;
            }
            EXPECT_TRUE(content == "old" || content == "new " + name) << name << ": " << content;
        }
        EXPECT_EQ(now.size(), entries.size() + 1 + hidden);
        EXPECT_LE(hidden, signal_number == SIGKILL ? 1u : 0u);
        // The next run removes what a killed one left.
        run = cdftest::RunVarno(work, {"A.CDF", "F0"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(FilesIn(work).size(), entries.size() + 1);
    }
    EXPECT_GT(stopped, 0) << "no run was stopped part way";
}

// An entry named like the archive is refused in the archive's folder,
// under any spelling of the folder's name, and extracted into any other.
TEST_P(FatTest, AnEntryNamedLikeTheArchiveIsRefusedOnlyInItsFolder) {
    fs::create_directory(mnt() / "Work");
    fs::create_directory(mnt() / "other");
    ASSERT_TRUE(WriteBytes((mnt() / "Work" / "A.CDF").string(), PackFiles({{"a.cdf", "entry"}})));
    for (const char *folder : {"Work", "work", "WORK"}) {
        SCOPED_TRACE(folder);
        RunResult run = RunCdf(mnt() / folder, {"extract", "A.CDF"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "cdf: A.CDF: a.cdf" + kMayBeTheArchive);
        run = RunCdf(mnt(), {"extract", std::string(folder) + "/A.CDF"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
    RunResult run = RunCdf(mnt() / "Work", {"extract", "A.CDF", "-C", "../other"});
    EXPECT_EQ(run.status, 0) << run.err;
    Files now = OnTheMedium();
    EXPECT_EQ(now["a.cdf"], "entry");
    std::string in_other;
    ASSERT_TRUE(ReadBytes((mnt() / "other" / "a.cdf").string(), in_other));
    EXPECT_EQ(in_other, "entry");
    std::string archive;
    ASSERT_TRUE(ReadBytes((mnt() / "Work" / "A.CDF").string(), archive));
    EXPECT_EQ(archive, PackFiles({{"a.cdf", "entry"}}));
}

// Two changes of one archive at once on FUSE: both kept.
TEST_P(FatTest, ChangesAtTheSameTimeAreAllKept) {
    if (GetParam() == Fat::kFat) {
        GTEST_SKIP() << "fusefat 1.0 can give a file opened just after a rename over it "
                        "bytes that do not agree with each other: the second change then "
                        "refuses (\"changed while it was being read\") instead of waiting";
    }
    ASSERT_TRUE(WriteBytes((mnt() / "F1").string(), "one"));
    ASSERT_TRUE(WriteBytes((mnt() / "F2").string(), "two"));
    for (int pair = 0; pair < 10; ++pair) {
        SCOPED_TRACE(pair);
        ASSERT_TRUE(WriteBytes((mnt() / "A.CDF").string(), PackFiles({{"BASE", "b"}})));
        cdftest::Process first =
            cdftest::Start({cdftest::CdfPath(), "add", "A.CDF", "F1"}, mnt());
        cdftest::Process second =
            cdftest::Start({cdftest::CdfPath(), "add", "A.CDF", "F2"}, mnt());
        EXPECT_EQ(cdftest::Finish(first).status, 0);
        EXPECT_EQ(cdftest::Finish(second).status, 0);
        RunResult listed = RunCdf(mnt(), {"list", "A.CDF"});
        EXPECT_TRUE(listed.out == "BASE\nF1\nF2\n" || listed.out == "BASE\nF2\nF1\n")
            << listed.out;
    }
}

// A run in one spelling of a folder leaves the hidden file of a run still
// writing in another spelling of it: clean-up goes by the file system's
// root there, whose lock every run on it holds.
TEST_P(FatTest, ARunUnderAnotherSpellingOfTheFolderLeavesALiveRunAlone) {
    if (GetParam() == Fat::kFat) {
        GTEST_SKIP() << "fusefat 1.0 loops for ever (the daemon busy, the request never "
                        "answered) in some renames of a large file over another";
    }
    fs::create_directory(mnt() / "D");
    const std::string big(6 << 20, 'b');
    ASSERT_TRUE(WriteBytes((mnt() / "D" / "A.CDF").string(),
                           PackFiles({{"BIG", big}, {"SMALL", "small"}})));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(WriteBytes((mnt() / "D" / "BIG").string(), "old"));
        ASSERT_TRUE(WriteBytes((mnt() / "D" / "SMALL").string(), "old"));
        cdftest::Process writing =
            cdftest::Start({cdftest::CdfPath(), "extract", "A.CDF", "BIG"}, mnt() / "D");
        bool hidden = false;
        for (int wait = 0; wait < 500 && !hidden; ++wait) {
            for (const auto &item : fs::directory_iterator(mnt() / "D")) {
                hidden = hidden || item.path().filename().string()[0] == '.';
            }
            usleep(2000);
        }
        EXPECT_TRUE(hidden) << "the run made no hidden file to be seen";
        RunResult other = RunCdf(mnt() / "d", {"extract", "A.CDF", "SMALL"});
        EXPECT_EQ(other.status, 0) << other.err;
        RunResult run = cdftest::Finish(writing);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::string now;
        ASSERT_TRUE(ReadBytes((mnt() / "D" / "BIG").string(), now));
        EXPECT_TRUE(now == big) << now.size() << " bytes";
    }
}

} // namespace

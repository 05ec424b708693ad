// What extraction does to what already stands under an entry's name: the
// archive itself is never a target, a file is replaced only by a complete
// copy in one step (keeping its permission bits, leaving its other hard links
// alone), and no failure, signal or kill leaves part of an entry behind, on
// both ways of making the new file (unnamed, or under a hidden name where
// the file system has no unnamed files).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "cdf_archive.h"
#include "cdf_builder.h"
#include "files.h"
#include "platform_io.h"
#include "safe_files.h"
#include "programs.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using cdftest::FilesIn;
using cdftest::PackFiles;
using cdftest::ReadBytes;
using cdftest::RunResult;
using cdftest::Stream;
using cdftest::WriteBytes;
using Files = std::map<std::string, std::string>;

namespace {

using cdftest::Refusal;

mode_t ModeOf(const fs::path &path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The ways the reader makes a new file: unnamed, under a hidden name beside
// the target, and (for a replacement) under a hidden name in the thread's
// private folder, as varno and cdf do.
enum class Temporaries { kUnnamed, kNamed, kPrivateFolder };

std::string Label(Temporaries way) {
    switch (way) {
    case Temporaries::kUnnamed:
        return "unnamed";
    case Temporaries::kNamed:
        return "named";
    default:
        return "private_folder";
    }
}

// dir/work is the working directory of each test and dir/outside a folder
// beside it; the archive is dir/A.CDF unless a test puts it elsewhere.
class ReplacementTest : public ::testing::TestWithParam<Temporaries> {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::create_directory(work());
        fs::create_directory(outside());
        fs::current_path(work());
        cdf_platform_io::UseNamedTemporariesOnly(GetParam() == Temporaries::kNamed);
        cdf_platform_io::UsePrivateFolders(GetParam() == Temporaries::kPrivateFolder);
    }
    void TearDown() override {
        cdf_platform_io::UseNamedTemporariesOnly(false);
        cdf_platform_io::UsePrivateFolders(false);
        fs::current_path(old_cwd_);
    }

    fs::path work() const { return dir_.path() / "work"; }
    fs::path outside() const { return dir_.path() / "outside"; }

    // Writes the archive to `path` and opens it as the programs do.
    Stream Open(const fs::path &path, const std::string &bytes) {
        EXPECT_TRUE(WriteBytes(path.string(), bytes));
        return Stream(OpenArchive(path.c_str()));
    }

    // Scans `archive` and extracts its entry of `name` in `mode`. A private
    // folder, which lives as long as its thread or process, is removed
    // afterwards (unless `stay`), as the end of varno or of cdf's thread
    // would; it is empty then, whatever became of the file.
    static CdfExtractResult Extract(std::FILE *archive, const char *name,
                                    CdfExtractMode mode = kCdfReplaceExisting,
                                    bool stay = false) {
        std::uint32_t count = ScanDirectory(archive, nullptr, nullptr);
        CdfEntry entry{};
        if (!FindEntry(archive, count, name, entry)) {
            ADD_FAILURE() << "no entry " << name;
            return kCdfBadName;
        }
        CdfExtractResult result = ExtractEntryWithResult(archive, entry, mode);
        for (const auto &item : fs::directory_iterator(".")) {
            std::string found = item.path().filename().string();
            if (found.rfind(".cdf-", 0) == 0) {
                EXPECT_TRUE(fs::is_empty(item.path())) << found << " is not empty";
            }
        }
        if (!stay) {
            cdf_platform_io::LeavePrivateFolder();
        }
        return result;
    }

    cdftest::TempDir dir_;
    fs::path old_cwd_;
};

INSTANTIATE_TEST_SUITE_P(EachWay, ReplacementTest,
                         ::testing::Values(Temporaries::kUnnamed, Temporaries::kNamed,
                                           Temporaries::kPrivateFolder),
                         [](const auto &param_info) { return Label(param_info.param); });

// Each thing that can stand under the name, and what extraction makes of it.
TEST_P(ReplacementTest, ResultForEachKindOfTarget) {
    const std::string bytes = PackFiles({{"OUT", "new"}});
    struct TargetCase {
        const char *label;
        void (*plant)(const fs::path &out);
        CdfExtractMode mode;
        CdfExtractResult result;
        std::string after; // what OUT holds afterwards
    } cases[] = {
        {"nothing", [](const fs::path &) {}, kCdfReplaceExisting, kCdfExtracted, "new"},
        {"an older file", [](const fs::path &out) { WriteBytes(out.string(), "old"); },
         kCdfReplaceExisting, kCdfExtracted, "new"},
        {"nothing, keeping", [](const fs::path &) {}, kCdfKeepExisting, kCdfExtracted,
         "new"},
        {"an older file, kept",
         [](const fs::path &out) { WriteBytes(out.string(), "old"); }, kCdfKeepExisting,
         kCdfExists, "old"},
        {"a link to a file outside",
         [](const fs::path &out) { fs::create_symlink("../outside/target", out); },
         kCdfReplaceExisting, kCdfNotRegular, "keep"},
        {"a dangling link",
         [](const fs::path &out) { fs::create_symlink("../outside/none", out); },
         kCdfReplaceExisting, kCdfNotRegular, cdftest::kNotRegular},
        {"a folder", [](const fs::path &out) { fs::create_directory(out); },
         kCdfReplaceExisting, kCdfNotRegular, cdftest::kNotRegular},
        {"a FIFO", [](const fs::path &out) { mkfifo(out.c_str(), 0644); },
         kCdfReplaceExisting, kCdfNotRegular, cdftest::kNotRegular},
    };
    for (const TargetCase &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(WriteBytes((outside() / "target").string(), "keep"));
        c.plant(work() / "OUT");
        Stream archive = Open(dir_.path() / "A.CDF", bytes);
        EXPECT_EQ(Extract(archive.get(), "OUT", c.mode), c.result);
        std::string now;
        if (!fs::is_regular_file(work() / "OUT") || !ReadBytes("OUT", now)) {
            now = cdftest::kNotRegular;
        }
        EXPECT_EQ(now, c.after);
        EXPECT_EQ(FilesIn(work()).size(), 1u) << "a stray file was left";
        EXPECT_EQ(FilesIn(outside()), Files({{"target", "keep"}}));
        // Emptied, not made anew: it is the working directory.
        for (const auto &item : fs::directory_iterator(work())) {
            fs::remove_all(item.path());
        }
    }
}

// The archive under an entry's name, by the same name or through a hard
// link: refused, and the archive keeps every byte.
TEST_P(ReplacementTest, TheArchiveItselfIsNeverATarget) {
    const std::string bytes = PackFiles({{"A.CDF", "entry"}, {"LINK", "entry"}});
    {
        SCOPED_TRACE("same name, in the working directory");
        Stream archive = Open(work() / "A.CDF", bytes);
        EXPECT_EQ(Extract(archive.get(), "A.CDF"), kCdfIsArchive);
        EXPECT_EQ(Extract(archive.get(), "a.cdf", kCdfKeepExisting), kCdfIsArchive);
        EXPECT_EQ(FilesIn(work()), Files({{"A.CDF", bytes}}));
        fs::remove(work() / "A.CDF");
    }
    {
        SCOPED_TRACE("a hard link to the archive under the entry's name");
        Stream archive = Open(outside() / "A.CDF", bytes);
        fs::create_hard_link(outside() / "A.CDF", work() / "LINK");
        EXPECT_EQ(Extract(archive.get(), "LINK"), kCdfIsArchive);
        EXPECT_EQ(FilesIn(work()), Files({{"LINK", bytes}}));
        EXPECT_EQ(FilesIn(outside()), Files({{"A.CDF", bytes}}));
    }
}

// A replaced file keeps its permission bits; a new one gets 0666 less the
// umask. A hard link under the name is replaced as a name: the other links
// keep the old content.
TEST_P(ReplacementTest, ReplacementKeepsModesAndOtherLinks) {
    Stream archive = Open(dir_.path() / "A.CDF",
                          PackFiles({{"KEPT", "new kept"}, {"FRESH", "fresh"},
                                     {"LINKED", "new linked"}}));
    ASSERT_TRUE(WriteBytes("KEPT", "old"));
    fs::permissions("KEPT", static_cast<fs::perms>(0751));
    ASSERT_TRUE(WriteBytes((outside() / "shared").string(), "shared"));
    fs::create_hard_link(outside() / "shared", "LINKED");
    mode_t old_umask = umask(027);
    EXPECT_EQ(Extract(archive.get(), "KEPT"), kCdfExtracted);
    EXPECT_EQ(Extract(archive.get(), "FRESH"), kCdfExtracted);
    EXPECT_EQ(Extract(archive.get(), "LINKED"), kCdfExtracted);
    umask(old_umask);
    EXPECT_EQ(ModeOf("KEPT"), 0751u);
    EXPECT_EQ(ModeOf("FRESH"), 0640u);
    EXPECT_EQ(FilesIn(work()),
              Files({{"FRESH", "fresh"}, {"KEPT", "new kept"}, {"LINKED", "new linked"}}));
    EXPECT_EQ(FilesIn(outside()), Files({{"shared", "shared"}}));
}

// Many entries extracted through one stream with what is kept of it
// (CdfArchiveFile), as cdf extract does: small entries that follow each
// other come from blocks read ahead, and the file's length is trusted only
// until an entry's data turn out to be cut short or to reach past it.
TEST_P(ReplacementTest, ManyEntriesThroughOneKeptArchiveFile) {
    std::vector<cdftest::File> files;
    Files expected;
    // Sizes around the block of 128 KiB read ahead, the largest entry taken
    // from it (32 KiB), the small entries' limit (64 KiB) and empty ones.
    const std::uint32_t sizes[] = {0, 1, 33, 4096, 32767, 32768, 32769, 65535, 65536, 70000,
                                   5000, 0, 77, 131072, 9, 40000, 3, 12345};
    std::mt19937 random(7);
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::string data(sizes[i], '\0');
        for (char &c : data) {
            c = static_cast<char>(random());
        }
        std::string name = "E" + std::to_string(i);
        files.push_back({name, data});
        expected[name] = data;
    }
    // Forty entries of 4 KiB after those, 160 KiB in all.
    for (int i = 0; i < 40; ++i) {
        std::string name = "T" + std::to_string(i);
        std::string data(4096, static_cast<char>('a' + i % 26));
        files.push_back({name, data});
        expected[name] = data;
    }
    // And one of more than 64 KiB, copied in the kernel.
    files.push_back({"L", std::string(70000, 'L')});
    expected["L"] = files.back().data;
    const std::string bytes = PackFiles(files);
    const fs::path path = dir_.path() / "A.CDF";
    Stream archive = Open(path, bytes);
    std::uint32_t count = ScanDirectory(archive.get(), nullptr, nullptr);
    ASSERT_EQ(count, files.size());
    std::vector<CdfEntry> entries(count);
    ASSERT_EQ(ReadEntries(archive.get(), 0, count, entries.data()), count);
    auto extract = [&archive](const CdfEntry &entry, CdfArchiveFile &file) {
        return ExtractEntryWithProgress(archive.get(), entry, kCdfReplaceExisting, nullptr,
                                        nullptr, file);
    };
    {
        SCOPED_TRACE("in order, then backwards over the files made");
        CdfArchiveFile file;
        for (const CdfEntry &entry : entries) {
            EXPECT_EQ(extract(entry, file), kCdfExtracted) << entry.name;
        }
        EXPECT_EQ(FilesIn(work()), expected);
        for (const auto &item : fs::directory_iterator(work())) {
            WriteBytes(item.path().string(), "old");
        }
        CdfArchiveFile again;
        for (std::size_t i = count; i-- > 0;) {
            EXPECT_EQ(extract(entries[i], again), kCdfExtracted) << entries[i].name;
        }
        cdf_platform_io::LeavePrivateFolder();
        EXPECT_EQ(FilesIn(work()), expected);
    }
    for (const auto &item : fs::directory_iterator(work())) {
        fs::remove_all(item.path());
    }
    // The archive cut after T30's data, while the stream is open: the entries
    // after it are refused (those of more than 64 KiB too) and nothing is
    // made for them.
    const std::size_t t30 = std::size(sizes) + 30;
    const std::uint64_t cut = std::uint64_t{entries[t30].offset} + entries[t30].size;
    {
        SCOPED_TRACE("cut short");
        CdfArchiveFile file;
        EXPECT_EQ(extract(entries[0], file), kCdfExtracted);
        EXPECT_EQ(extract(entries[9], file), kCdfExtracted); // 70,000 bytes
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        EXPECT_EQ(extract(entries[count - 1], file), kCdfDataOutside);
        EXPECT_EQ(extract(entries[t30 + 3], file), kCdfDataOutside);
        EXPECT_EQ(extract(entries[t30 + 1], file), kCdfDataOutside);
        EXPECT_EQ(extract(entries[t30], file), kCdfExtracted);
        cdf_platform_io::LeavePrivateFolder();
        EXPECT_EQ(FilesIn(work()), Files({{"E0", ""},
                                          {"E9", expected["E9"]},
                                          {"T30", expected["T30"]}}));
    }
    for (const auto &item : fs::directory_iterator(work())) {
        fs::remove_all(item.path());
    }
    // The archive grown back to its whole length: the entries past the
    // length seen first are extracted.
    {
        SCOPED_TRACE("grown");
        CdfArchiveFile file;
        EXPECT_EQ(extract(entries[t30], file), kCdfExtracted);
        EXPECT_EQ(extract(entries[t30 + 1], file), kCdfDataOutside);
        std::FILE *append = std::fopen(path.c_str(), "ab");
        ASSERT_NE(append, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data() + cut, 1, bytes.size() - cut, append),
                  bytes.size() - cut);
        ASSERT_EQ(std::fclose(append), 0);
        EXPECT_EQ(extract(entries[t30 + 1], file), kCdfExtracted);
        EXPECT_EQ(extract(entries[count - 1], file), kCdfExtracted);
        cdf_platform_io::LeavePrivateFolder();
        EXPECT_EQ(FilesIn(work()), Files({{"T30", expected["T30"]},
                                          {"T31", expected["T31"]},
                                          {"L", expected["L"]}}));
    }
}

// A write that fails part way (a file size limit, in a child process) over
// an existing file: the old file stays, and nothing is left beside it.
TEST_P(ReplacementTest, FailedWriteKeepsTheOldFile) {
    const std::string big(200000, 'B');
    Stream archive = Open(dir_.path() / "A.CDF", PackFiles({{"BIG", big}}));
    ASSERT_TRUE(WriteBytes("BIG", "old"));
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(Extract(archive.get(), "BIG") == kCdfWriteFailed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(FilesIn(work()), Files({{"BIG", "old"}}));
}

// A child extracting a large entry over an older file is stopped by a
// signal at random moments: it ends as that signal ends a process, and the
// name holds the old file or the whole entry, with nothing beside it.
TEST_P(ReplacementTest, SignalsLeaveTheOldFileOrTheWholeEntry) {
    const std::string data(64 << 20, 'D');
    Stream archive =
        Open(dir_.path() / "A.CDF", PackFiles({{"SMALL", "small"}, {"BIG", data}}));
    std::mt19937 random(12345);
    int replaced = 0;
    // A hidden temporary name cannot be taken away on SIGKILL; an unnamed
    // file needs nothing to be taken away.
    std::vector<int> signals = {SIGINT, SIGTERM, SIGINT, SIGTERM};
    if (GetParam() == Temporaries::kUnnamed) {
        signals.insert(signals.end(), {SIGKILL, SIGKILL});
    }
    for (int signal_number : signals) {
        ASSERT_TRUE(WriteBytes("BIG", "old"));
        ASSERT_TRUE(WriteBytes("SMALL", "old"));
        pid_t child = fork();
        if (child == 0) {
            // In a private folder's way, a replacement before it, whose
            // folder then stays while the large one is copied.
            bool done = (GetParam() != Temporaries::kPrivateFolder ||
                         Extract(archive.get(), "SMALL", kCdfReplaceExisting, true) ==
                             kCdfExtracted) &&
                        Extract(archive.get(), "BIG") == kCdfExtracted;
            _exit(done ? 0 : 1);
        }
        usleep(std::uniform_int_distribution<unsigned>(0, 15000)(random));
        kill(child, signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signal_number);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0); // done before the signal came
        }
        Files now = FilesIn(work());
        ASSERT_EQ(now.size(), 2u) << "a stray file was left";
        ASSERT_TRUE(now["SMALL"] == "old" || now["SMALL"] == "small");
        ASSERT_TRUE(now["BIG"] == "old" || now["BIG"] == data)
            << "BIG holds " << now["BIG"].size() << " bytes";
        replaced += now["BIG"] == data;
    }
    // Some runs must have been stopped part way for the test to show
    // anything.
    EXPECT_LT(replaced, static_cast<int>(signals.size()));
}

// varno refuses the archive under an entry's name, whether the name is the
// archive's own or another link to it, and leaves the archive whole.
TEST(VarnoArchiveTarget, RefusedAndTheArchiveKeepsItsBytes) {
    cdftest::TempDir dir;
    fs::create_directory(dir.path() / "work");
    const std::string bytes = PackFiles({{"A.CDF", "entry"}, {"LINK", "x"}});
    ASSERT_TRUE(WriteBytes((dir.path() / "work" / "A.CDF").string(), bytes));
    RunResult run = cdftest::RunVarno(dir.path() / "work", {"A.CDF", "a.cdf"});
    EXPECT_EQ(run.out, "\nNum Entrys: 2\nFile: A.CDF, offset: 4C, size: 5\n" +
                           Refusal("A.CDF"));
    EXPECT_EQ(run.status, 1);
    fs::create_hard_link(dir.path() / "work" / "A.CDF", dir.path() / "work" / "LINK");
    run = cdftest::RunVarno(dir.path() / "work", {"A.CDF", "LINK"});
    EXPECT_EQ(run.out, "\nNum Entrys: 2\nFile: LINK, offset: 51, size: 1\n" +
                           Refusal("LINK"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(FilesIn(dir.path() / "work"), Files({{"A.CDF", bytes}, {"LINK", bytes}}));
    // The archive's name in another case: the same file where the file
    // system folds case (refused), another file where it does not.
    fs::remove(dir.path() / "work" / "LINK");
    fs::rename(dir.path() / "work" / "A.CDF", dir.path() / "work" / "a.cdf");
    bool folds = fs::exists(dir.path() / "work" / "A.CDF");
    run = cdftest::RunVarno(dir.path() / "work", {"a.cdf", "A.CDF"});
    EXPECT_EQ(run.status, folds ? 1 : 0);
    Files expected = {{"a.cdf", bytes}};
    if (!folds) {
        expected["A.CDF"] = "entry";
    }
    EXPECT_EQ(FilesIn(dir.path() / "work"), expected);
}

// varno killed at random moments while it writes a 512 MiB entry over an
// older file, on a memory file system where one is at hand: afterwards the
// name holds the old file or the whole entry and nothing else is there. The
// entry is mostly a hole in a sparse archive, so only its ends are compared
// after the length.
TEST(VarnoInterrupted, LeavesTheOldFileOrTheWholeEntry) {
    fs::path parent = fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                   : fs::temp_directory_path();
    std::string pattern = (parent / "cdfkill-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fs::path dir = pattern;
    fs::create_directory(dir / "work");
    constexpr std::uint32_t kSize = 512u << 20;
    constexpr std::uint32_t kOffset = 8 + 34;
    const std::string head(4096, 'H'), tail(4096, 'T');
    {
        std::string start = cdftest::BuildArchive({{"BIG", kOffset, kSize, ""}}, head);
        Stream out(std::fopen((dir / "A.CDF").c_str(), "wb"));
        ASSERT_TRUE(out);
        std::fwrite(start.data(), 1, start.size(), out.get());
        std::fseek(out.get(), static_cast<long>(kOffset + kSize - tail.size()), SEEK_SET);
        std::fwrite(tail.data(), 1, tail.size(), out.get());
    }
    auto whole = [&](const fs::path &file) {
        std::error_code error;
        if (fs::file_size(file, error) != kSize) {
            return false;
        }
        Stream in(std::fopen(file.c_str(), "rb"));
        std::string first(head.size(), '\0'), last(tail.size(), '\0');
        std::fread(first.data(), 1, first.size(), in.get());
        std::fseek(in.get(), -static_cast<long>(tail.size()), SEEK_END);
        std::fread(last.data(), 1, last.size(), in.get());
        return first == head && last == tail;
    };
    std::mt19937 random(2024);
    int stopped = 0;
    const int signals[] = {SIGKILL, SIGKILL, SIGKILL, SIGKILL, SIGKILL, SIGKILL,
                           SIGINT,  SIGINT,  SIGTERM, SIGTERM};
    for (int signal_number : signals) {
        ASSERT_TRUE(WriteBytes((dir / "work" / "BIG").string(), "old"));
        cdftest::RunOptions options;
        options.signal = signal_number;
        options.signal_after_us = std::uniform_int_distribution<unsigned>(0, 150000)(random);
        RunResult run = cdftest::RunVarno(dir / "work", {"../A.CDF", "BIG"}, options);
        SCOPED_TRACE(::testing::Message() << "signal " << signal_number << " after "
                                          << options.signal_after_us << " us");
        if (run.status != 0) {
            EXPECT_EQ(run.status, 128 + signal_number);
            ++stopped;
        }
        std::vector<std::string> names;
        for (const auto &item : fs::directory_iterator(dir / "work")) {
            names.push_back(item.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"BIG"});
        std::string now;
        bool old = ReadBytes((dir / "work" / "BIG").string(), now) && now == "old";
        EXPECT_TRUE(old || whole(dir / "work" / "BIG"));
    }
    EXPECT_GT(stopped, 0);
    fs::remove_all(dir);
}

} // namespace

// Names that FAT or exFAT may take for one file, and names they keep apart.
TEST(ArchiveAliasNames, WhichNamesMayStandForOneFile) {
    struct NameCase {
        const char *a;
        const char *b;
        bool one;
    } cases[] = {
        {"A.CDF", "A.CDF", true},
        {"A.CDF", "a.cdf", true},
        {"A.CDF", "A.CDF.", true},
        {"A.CDF", "A.CDF . .", true},
        {"A.CDF", "A.CDF2", false},
        {"A.CDF", "A.CD", false},
        {"\xC3\x89T\xC3\x89.CDF", "\xC3\xA9t\xC3\xA9.cdf", true}, // ÉTÉ, été
        {"\xCE\xA3.CDF", "\xCF\x82.cdf", true},                     // Σ, final ς
        {"\xD0\x90.CDF", "\xD0\xB0.cdf", true},                     // Cyrillic А, а
        {"\xC3\x89.CDF", "E.CDF", false},
        {"\xE9.CDF", "\xC9.CDF", true}, // not UTF-8: each byte for itself
        // exfat-fuse reads overlong forms as their character, and makes one
        // character of a surrogate pair written as two sequences.
        {"\xC1\x81.CDF", "a.cdf", true},
        {"\xE0\x81\x81.cdf", "A.CDF", true},
        {"\xF0\x80\x81\x81.CDF", "A.CDF", true},
        {"\xED\xA0\xBD\xED\xB8\x80.CDF", "\xF0\x9F\x98\x80.cdf", true}, // U+1F600
        {"\x81.CDF", "A.CDF", false},
        {"\xC1\x41.CDF", "A.CDF", false},
        {"ARCHIV~1.CDF", "archive-long.cdf", true},
        {"archive-long.cdf", "ARCHIV~1.CDF", true},
        {"ARCHIV~2.CDF", "archive.cdf.bak", false},
        {"MYDOCU~1", "My Documents", true},
        {"MYDOCU~1.TXT", "My Documents", false},
        {"A~1.CDF", "b.cdf", false},
        {"AB~.CDF", "abc.cdf", false},
        {"LONGNA~1.TEX", "longname.text", true},
        {"LONGNA~1.TE", "longname.text", false},
        {"PLUS_~1.CDF", "plus+sign.cdf", true},
    };
    for (const NameCase &c : cases) {
        EXPECT_EQ(cdf_platform_io::NamesMayBeOneFile(c.a, c.b), c.one) << c.a << " / " << c.b;
    }
}

// The makers of hidden names: the form that the clean-up takes, another
// name for each call, and no name where the room is too small.
TEST(HiddenNames, MadeInTheOneFormAndOnlyWhereTheyFit) {
    char a[64];
    char b[64];
    ASSERT_TRUE(cdf_platform_io::HiddenTemporaryName("A.TXT", 0, a, sizeof a));
    ASSERT_TRUE(cdf_platform_io::HiddenTemporaryName("A.TXT", 0, b, sizeof b));
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(\.A\.TXT\.cdf-[0-9a-f]{16})"))) << a;
    EXPECT_STRNE(a, b);
    EXPECT_TRUE(cdf_platform_io::IsHiddenTemporaryName(a));
    EXPECT_FALSE(cdf_platform_io::IsPrivateFolderName(a));

    char folder[cdf_platform_io::kPrivateFolderNameSize];
    ASSERT_TRUE(cdf_platform_io::PrivateFolderName(0, folder, sizeof folder));
    EXPECT_TRUE(std::regex_match(folder, std::regex(R"(\.cdf-[0-9a-f]{16})"))) << folder;
    EXPECT_TRUE(cdf_platform_io::IsPrivateFolderName(folder));
    EXPECT_FALSE(cdf_platform_io::IsHiddenTemporaryName(folder));
    EXPECT_FALSE(cdf_platform_io::PrivateFolderName(0, folder, sizeof folder - 1));

    // ".A.TXT.cdf-" and 16 digits: 27 characters and the zero.
    char exact[28];
    EXPECT_TRUE(cdf_platform_io::HiddenTemporaryName("A.TXT", 0, exact, sizeof exact));
    EXPECT_EQ(std::strlen(exact), 27u);
    EXPECT_FALSE(cdf_platform_io::HiddenTemporaryName("A.TXT", 0, exact, sizeof exact - 1));
}

// What is hidden in the working directory, as "NAME" or "FOLDER/NAME"; a
// CdfCopyProgress that adds it to the vector `context` at each round.
void LookForHidden(std::uint64_t, void *context) {
    auto &hidden = *static_cast<std::vector<std::string> *>(context);
    for (const auto &item : fs::directory_iterator(".")) {
        std::string name = item.path().filename().string();
        if (name[0] != '.') {
            continue;
        }
        if (!item.is_directory()) {
            hidden.push_back(name);
            continue;
        }
        for (const auto &inner : fs::directory_iterator(item.path())) {
            hidden.push_back(name + "/" + inner.path().filename().string());
        }
    }
}

// While a large entry is written under a hidden name, that name has the one
// form which the clean-up of a killed run goes by: ".BIG.cdf-" and 16
// digits beside the name, or inside a private folder ".cdf-" and 16 digits
// for a replacement where those are in use. Nothing is left afterwards. On
// a memory file system where there is one, which always takes private
// folders.
TEST(HiddenNames, AnEntryBeingWrittenBearsTheOneForm) {
    bool memory = fs::is_directory("/dev/shm");
    std::string pattern =
        ((memory ? fs::path("/dev/shm") : fs::temp_directory_path()) / "cdfform-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fs::path old_cwd = fs::current_path();
    fs::current_path(pattern);
    const std::string data(3 << 20, 'd'); // copied in rounds of at most 1 MiB
    fs::create_directory("work");
    ASSERT_TRUE(WriteBytes("A.CDF", PackFiles({{"BIG", data}})));
    Stream archive(OpenArchive("A.CDF"));
    ASSERT_TRUE(archive);
    fs::current_path("work");
    cdf_platform_io::UseNamedTemporariesOnly(true);
    const std::regex file_form(R"(\.BIG\.cdf-[0-9a-f]{16})");
    const std::regex folder_form(R"(\.cdf-[0-9a-f]{16})");
    struct WriteCase {
        const char *label;
        bool replacing;
        bool private_folders;
    } cases[] = {
        {"a new file", false, false},
        {"over a file", true, false},
        {"over a file, from a private folder", true, true},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.replacing) {
            ASSERT_TRUE(WriteBytes("BIG", "old"));
        }
        cdf_platform_io::UsePrivateFolders(c.private_folders);
        std::vector<std::string> seen;
        std::uint32_t count = ScanDirectory(archive.get(), nullptr, nullptr);
        CdfEntry entry{};
        ASSERT_TRUE(FindEntry(archive.get(), count, "BIG", entry));
        EXPECT_EQ(ExtractEntryWithProgress(archive.get(), entry, kCdfReplaceExisting,
                                           LookForHidden, &seen),
                  kCdfExtracted);
        cdf_platform_io::UsePrivateFolders(false);
        EXPECT_EQ(FilesIn("."), Files({{"BIG", data}}));
        EXPECT_FALSE(seen.empty());
        for (const std::string &hidden : seen) {
            std::size_t slash = hidden.find('/');
            std::string file = slash == std::string::npos ? hidden : hidden.substr(slash + 1);
            if (memory || !c.private_folders) {
                EXPECT_EQ(slash != std::string::npos, c.private_folders) << hidden;
            }
            EXPECT_TRUE(std::regex_match(file, file_form)) << hidden;
            EXPECT_TRUE(cdf_platform_io::IsHiddenTemporaryName(file.c_str())) << hidden;
            if (slash != std::string::npos) {
                std::string folder = hidden.substr(0, slash);
                EXPECT_TRUE(std::regex_match(folder, folder_form)) << hidden;
                EXPECT_TRUE(cdf_platform_io::IsPrivateFolderName(folder.c_str())) << hidden;
            }
        }
    }
    cdf_platform_io::UseNamedTemporariesOnly(false);
    fs::current_path(old_cwd);
    fs::remove_all(pattern);
}

// A scratch file reads back what was written to it, and no name leads to it
// (here, on a file system with unnamed files; fat_test.cpp has the hidden
// name that is removed at once).
TEST(HiddenNames, AScratchFileHasNoName) {
    cdftest::TempDir dir;
    int fd = cdf_platform_io::CreateScratchFile(dir.path().c_str(), "stdin");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(cdf_platform_io::WriteAll(fd, "kept", 4));
    char back[8] = {};
    EXPECT_EQ(pread(fd, back, sizeof back, 0), 4);
    EXPECT_STREQ(back, "kept");
    EXPECT_EQ(cdftest::NamesIn(dir.path()), std::set<std::string>{});
    close(fd);
}

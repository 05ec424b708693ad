// varno on damaged and hostile archives, on hostile working directories,
// with failing output files and failing standard output. Whatever happens,
// nothing is written outside the working directory, every file left there
// holds exactly its entry's bytes, and every failure ends with status 1.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cdf_archive.h"
#include "cdf_builder.h"
#include "files.h"
#include "programs.h"
#include "temp_dir.h"
#include "text_out.h"

namespace fs = std::filesystem;
using cdftest::BuildArchive;
using cdftest::PackFiles;
using cdftest::Input;
using cdftest::NamesIn;
using cdftest::Output;
using cdftest::Refusal;
using cdftest::RunOptions;
using cdftest::RunResult;

namespace {

using Files = std::map<std::string, std::string>;
using cdftest::kNotRegular;

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

std::string CountLine(std::uint32_t count) {
    return "\nNum Entrys: " + std::to_string(count) + "\n";
}

std::string FileLine(const std::string &name, std::uint32_t offset,
                     std::uint32_t size) {
    return "File: " + name + ", offset: " + Hex(offset) + ", size: " + Hex(size) + "\n";
}

// dir/A.CDF is the archive, dir/work the working directory of each run and
// dir/outside a folder that no run may touch. dir holds nothing else.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(work());
        fs::create_directory(outside());
        ASSERT_TRUE(cdftest::WriteBytes((outside() / "target").string(), "keep"));
    }

    fs::path work() const { return dir_.path() / "work"; }
    fs::path outside() const { return dir_.path() / "outside"; }
    std::string archive() const { return (dir_.path() / "A.CDF").string(); }

    void WriteArchive(const std::string &bytes) {
        ASSERT_TRUE(cdftest::WriteBytes(archive(), bytes));
    }

    RunResult Run(const std::vector<std::string> &args, const RunOptions &options = {}) {
        return cdftest::RunVarno(work(), args, options);
    }

    // Nothing appeared beside the working directory, nothing changed in
    // outside/.
    void ExpectNothingOutside() {
        EXPECT_EQ(NamesIn(dir_.path()), std::set<std::string>({"A.CDF", "outside", "work"}));
        EXPECT_EQ(cdftest::FilesIn(outside()), Files({{"target", "keep"}}));
    }

    cdftest::TempDir dir_;
};

// A sample archive cut at every length: the listing shows exactly the
// records that are wholly in the file, and each extraction yields exactly
// the entry's bytes or fails with status 1 and no file.
TEST_F(FaultTest, ArchiveCutAtEveryLength) {
    std::string binary;
    for (int i = 0; i < 32; ++i) {
        binary.push_back(static_cast<char>("\x00\x0A\x0D\x1A\xFF"[i % 5] + i / 5));
    }
    const std::vector<cdftest::File> files = {{"FIRST.TXT", "first entry\n"},
                                              {"Bytes.BIN", binary},
                                              {"EMPTY", ""},
                                              {"LAST", "the end"}};
    const std::string whole = PackFiles(files);
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = 8 + 34 * static_cast<std::uint32_t>(files.size());
    for (const cdftest::File &file : files) {
        offsets.push_back(at);
        at += static_cast<std::uint32_t>(file.data.size());
    }
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        WriteArchive(whole.substr(0, length));
        std::size_t records = length < 8 ? 0 : std::min<std::size_t>((length - 8) / 34, 4);
        std::string listing = CountLine(static_cast<std::uint32_t>(records));
        for (std::size_t i = 0; i < records; ++i) {
            listing += files[i].name + "\n";
        }
        RunResult run = Run({"../A.CDF"});
        EXPECT_EQ(run.out, listing);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        for (std::size_t i = 0; i < files.size(); ++i) {
            const cdftest::File &file = files[i];
            std::string out = CountLine(static_cast<std::uint32_t>(records));
            Files left;
            int status = 0;
            if (i < records) {
                auto size = static_cast<std::uint32_t>(file.data.size());
                out += FileLine(file.name, offsets[i], size);
                if (offsets[i] + size <= length) {
                    left[file.name] = file.data;
                } else {
                    out += Refusal(file.name);
                    status = 1;
                }
            }
            run = Run({"../A.CDF", file.name});
            EXPECT_EQ(run.out, out) << file.name;
            EXPECT_EQ(run.status, status) << file.name;
            EXPECT_EQ(run.err, "") << file.name;
            EXPECT_EQ(cdftest::FilesIn(work()), left) << file.name;
            fs::remove(work() / file.name);
        }
    }
    ExpectNothingOutside();
}

enum class Fate {
    kNoEntry,   // the scan ends the directory at the record: count 0
    kRefused,   // found, but no plain file name: status 1, no file
    kExtracted, // written under its stored name
};

struct NameCase {
    std::string label;
    std::string field; // the name field's bytes; 13 of them have no zero
    Fate fate;
};

std::vector<NameCase> HostileNames() {
    std::vector<NameCase> cases = {
        {"parent folder", "../x", Fate::kNoEntry},
        {"absolute path", "/etc/x", Fate::kNoEntry},
        {"full stop", ".", Fate::kNoEntry},
        {"two full stops", "..", Fate::kNoEntry},
        {"three full stops", "...", Fate::kNoEntry},
        {"empty", "", Fate::kNoEntry},
        {"slash", "a/b", Fate::kRefused},
        {"slash and parent folders", "a/../../x", Fate::kRefused},
        {"trailing slash", "dir/", Fate::kRefused},
        {"backslash", "a\\b", Fate::kRefused},
        {"drive letter", "C:x", Fate::kRefused},
        {"twelve characters", "ABCDEFGHIJKL", Fate::kExtracted},
        {"thirteen characters, no terminator", "ABCDEFGHIJKLM", Fate::kExtracted},
    };
    for (int byte = 0x01; byte <= 0xFF; ++byte) {
        if (byte == 0x20) {
            byte = 0x80;
        }
        char c = static_cast<char>(byte);
        cases.push_back({"first byte " + Hex(static_cast<std::uint32_t>(byte)),
                         std::string(1, c) + "X", Fate::kNoEntry});
        cases.push_back({"inner byte " + Hex(static_cast<std::uint32_t>(byte)),
                         std::string("A") + c + "Z", Fate::kExtracted});
    }
    return cases;
}

TEST_F(FaultTest, HostileNamesWriteNothingOutsideTheWorkingDirectory) {
    ASSERT_FALSE(fs::exists("/etc/x"));
    for (const NameCase &c : HostileNames()) {
        SCOPED_TRACE(c.label);
        // A folder "a", so that "a/b" and "a/../../x" would lead somewhere.
        fs::create_directory(work() / "a");
        WriteArchive(BuildArchive({{c.field, 8 + 34, 4, ""}}, "DATA"));
        RunResult run = Run({"../A.CDF", c.field});
        std::string out = CountLine(c.fate == Fate::kNoEntry ? 0 : 1);
        Files left = {{"a", kNotRegular}};
        if (c.fate != Fate::kNoEntry) {
            out += FileLine(c.field, 8 + 34, 4);
        }
        if (c.fate == Fate::kRefused) {
            out += Refusal(c.field);
        }
        if (c.fate == Fate::kExtracted) {
            left[c.field] = "DATA";
        }
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.status, c.fate == Fate::kRefused ? 1 : 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(cdftest::FilesIn(work()), left);
        EXPECT_TRUE(fs::is_empty(work() / "a"));
        ExpectNothingOutside();
        EXPECT_FALSE(fs::exists("/etc/x"));
        fs::remove_all(work());
        fs::create_directory(work());
    }
}

// Something that is no regular file stands under the entry's name. A link
// is never followed, wherever it points: following it would let an archive
// write outside the working directory through a link planted there. All are
// refused as files that cannot be opened, and left as they were.
struct PlantedCase {
    const char *label;
    std::function<void(const fs::path &out)> plant;
};

TEST_F(FaultTest, PlantedLinksDirectoriesAndFifosAreLeftAlone) {
    const fs::path away = outside();
    const PlantedCase cases[] = {
        {"link to a file outside",
         [](const fs::path &out) { fs::create_symlink("../outside/target", out); }},
        {"link to where no file is yet",
         [](const fs::path &out) { fs::create_symlink("../outside/new", out); }},
        {"absolute link to where no file is yet",
         [away](const fs::path &out) { fs::create_symlink(away / "new", out); }},
        {"link to a folder outside",
         [](const fs::path &out) { fs::create_symlink("../outside", out); }},
        {"directory with a file in it",
         [](const fs::path &out) {
             fs::create_directory(out);
             cdftest::WriteBytes((out / "inner").string(), "inner");
         }},
        {"FIFO without a reader",
         [](const fs::path &out) { mkfifo(out.c_str(), 0644); }},
    };
    WriteArchive(PackFiles({{"OUT", "data"}}));
    for (const PlantedCase &c : cases) {
        SCOPED_TRACE(c.label);
        c.plant(work() / "OUT");
        RunOptions options;
        options.timeout_seconds = 20;
        RunResult run = Run({"../A.CDF", "out"}, options);
        EXPECT_EQ(run.out, CountLine(1) + FileLine("OUT", 42, 4) + Refusal("OUT"));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(cdftest::FilesIn(work()), Files({{"OUT", kNotRegular}}));
        EXPECT_EQ(NamesIn(work()), std::set<std::string>({"OUT"}));
        if (fs::is_directory(fs::symlink_status(work() / "OUT"))) {
            EXPECT_EQ(cdftest::FilesIn(work() / "OUT"), Files({{"inner", "inner"}}));
        }
        ExpectNothingOutside();
        fs::remove_all(work() / "OUT");
    }
}

// Two entries, ONE of 5000 bytes and TWO of 20000, extracted under a file
// size limit: a file that cannot be written to its end is not left behind.
TEST_F(FaultTest, FileSizeLimitLeavesNoPartialFile) {
    const std::string one(5000, '1');
    const std::string two(20000, '2');
    WriteArchive(PackFiles({{"ONE", one}, {"TWO", two}}));
    const std::string head =
        CountLine(2) + FileLine("ONE", 76, 5000) + FileLine("TWO", 76 + 5000, 20000);
    struct LimitCase {
        const char *label;
        rlim_t limit;
        Files before;
        std::string out;
        int status;
        Files after;
    } cases[] = {
        {"both fit exactly", 20000, {}, head, 0, {{"ONE", one}, {"TWO", two}}},
        {"the second is a byte too large", 19999, {}, head + Refusal("TWO"), 1,
         {{"ONE", one}}},
        {"an older file of that name stays as it was", 19999, {{"TWO", "old"}},
         head + Refusal("TWO"), 1, {{"ONE", one}, {"TWO", "old"}}},
        {"the first is a byte too large", 4999, {},
         CountLine(2) + FileLine("ONE", 76, 5000) + Refusal("ONE"), 1, {}},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto &[name, bytes] : c.before) {
            ASSERT_TRUE(cdftest::WriteBytes((work() / name).string(), bytes));
        }
        RunOptions options;
        options.file_size_limit = c.limit;
        RunResult run = Run({"../A.CDF", "ONE", "TWO"}, options);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(cdftest::FilesIn(work()), c.after);
        fs::remove_all(work());
        fs::create_directory(work());
    }
}

// A tmpfs mounted on a directory in a mount namespace of this process alone,
// so that no other process sees it; unmounted when done.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path &dir, const std::string &options) : dir_(dir) {
        static bool own_namespace =
            unshare(CLONE_NEWNS) == 0 &&
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        mounted_ = own_namespace &&
                   mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool mounted() const { return mounted_; }
    bool MakeReadOnly() {
        return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    fs::path dir_;
    bool mounted_ = false;
};

TEST_F(FaultTest, FullFileSystemLeavesNoPartialFile) {
    const std::string small(16 * 1024, 's');
    const std::string large(100 * 1024, 'L');
    const std::string out = CountLine(2) + FileLine("SMALL", 76, 16 * 1024) +
                            FileLine("LARGE", 76 + 16 * 1024, 100 * 1024) +
                            Refusal("LARGE");
    // The archive on another file system: the copy crosses file systems.
    {
        SmallFileSystem tmpfs(work(), "size=64k");
        if (!tmpfs.mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
        WriteArchive(PackFiles({{"SMALL", small}, {"LARGE", large}}));
        // An older file of the name that cannot be written to its end stays
        // as it was, and no copy is left beside it.
        ASSERT_TRUE(cdftest::WriteBytes((work() / "LARGE").string(), "old"));
        RunResult run = Run({"../A.CDF", "SMALL", "LARGE"});
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(cdftest::FilesIn(work()), Files({{"LARGE", "old"}, {"SMALL", small}}));
    }
    // The archive on the full file system itself.
    {
        SmallFileSystem tmpfs(work(), "size=192k");
        ASSERT_TRUE(tmpfs.mounted());
        std::string bytes = PackFiles({{"SMALL", small}, {"LARGE", large}});
        ASSERT_TRUE(cdftest::WriteBytes((work() / "IN.CDF").string(), bytes));
        RunResult run = Run({"IN.CDF", "SMALL", "LARGE"});
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(cdftest::FilesIn(work()), Files({{"IN.CDF", bytes}, {"SMALL", small}}));
    }
    // A read-only file system, which refuses even root.
    {
        SmallFileSystem tmpfs(work(), "size=64k");
        ASSERT_TRUE(tmpfs.mounted());
        ASSERT_TRUE(cdftest::WriteBytes((work() / "SMALL").string(), "old"));
        ASSERT_TRUE(tmpfs.MakeReadOnly());
        RunResult run = Run({"../A.CDF", "SMALL"});
        EXPECT_EQ(run.out, CountLine(2) + FileLine("SMALL", 76, 16 * 1024) + Refusal("SMALL"));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(cdftest::FilesIn(work()), Files({{"SMALL", "old"}}));
    }
    ExpectNothingOutside();
}

// Root may write anywhere, so these runs drop to the user nobody.
TEST_F(FaultTest, ReadOnlyDirectoryAndFilesLoseNothing) {
    if (!cdftest::CanRunAs(cdftest::kNobody, cdftest::VarnoPath())) {
        GTEST_SKIP() << "cannot run varno as another user";
    }
    bool root = geteuid() == 0;
    uid_t nobody = cdftest::kNobody;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                     fs::perms::others_exec);
    WriteArchive(PackFiles({{"ONE", "new data"}}));
    const std::string out = CountLine(1) + FileLine("ONE", 42, 8) + Refusal("ONE");
    RunOptions as_nobody;
    as_nobody.user = nobody;

    // A working directory that the user may not write.
    fs::permissions(work(), fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    if (!root) {
        fs::permissions(work(), fs::perms::owner_write, fs::perm_options::remove);
    }
    RunResult run = Run({"../A.CDF", "one"}, as_nobody);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::is_empty(work()));
    fs::permissions(work(), fs::perms::owner_write, fs::perm_options::add);

    // A read-only file of the user's own, and a file of another user, in a
    // directory that the user may write.
    if (root) {
        ASSERT_EQ(chown(work().c_str(), nobody, nobody), 0);
    }
    for (bool own : {true, false}) {
        SCOPED_TRACE(own ? "read-only file" : "another user's file");
        if (!own && !root) {
            continue; // no other user's file to be had
        }
        fs::path file = work() / "ONE";
        ASSERT_TRUE(cdftest::WriteBytes(file.string(), "old"));
        if (own && root) {
            ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0);
        }
        fs::permissions(file, own ? fs::perms::owner_read | fs::perms::group_read |
                                        fs::perms::others_read
                                  : fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
        run = Run({"../A.CDF", "ONE"}, as_nobody);
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(cdftest::FilesIn(work()), Files({{"ONE", "old"}}));
        fs::remove(file);
    }

    // An archive that the user may not read.
    fs::permissions(archive(), fs::perms::none);
    run = Run({"../A.CDF"}, as_nobody);
    EXPECT_EQ(run.out, Refusal("../A.CDF"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    ExpectNothingOutside();
}

TEST_F(FaultTest, ArchivesThatCannotBeOpened) {
    WriteArchive(PackFiles({{"ONE", "1"}}));
    fs::create_directory(work() / "folder");
    fs::create_symlink("folder", work() / "to-folder");
    fs::create_symlink("missing.cdf", work() / "dangling");
    for (const std::string &path :
         {std::string("to-folder"), std::string("dangling"), std::string("../A.CDF/x"),
          std::string(""), std::string(300, 'n')}) {
        SCOPED_TRACE(path);
        RunResult run = Run({path, "ONE"});
        EXPECT_EQ(run.out, Refusal(path));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(NamesIn(work()), std::set<std::string>({"folder", "to-folder", "dangling"}));
    ExpectNothingOutside();
}

// Standard output that cannot be written: the run fails with status 1,
// adds nothing to what it wrote, and says nothing on standard error.
TEST_F(FaultTest, UnwritableStandardOutputFailsTheRun) {
    const std::string bytes = PackFiles({{"Hello.TXT", "hello\n"}, {"EMPTY", ""}});
    WriteArchive(bytes);
    struct OutputCase {
        const char *label;
        Output to;
        std::string path;
    } outputs[] = {
        {"full device", Output::kFile, "/dev/full"},
        {"pipe without a reader", Output::kClosedPipe, ""},
        {"no standard output at all", Output::kClosed, ""},
    };
    for (const OutputCase &output : outputs) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"../A.CDF"},
              std::vector<std::string>{"../A.CDF", "hello.txt"}}) {
            SCOPED_TRACE(std::string(output.label) + ", " +
                         (args.size() == 1 ? "listing" : "extraction"));
            RunOptions options;
            options.stdout_to = output.to;
            options.stdout_path = output.path;
            RunResult run = Run(args, options);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "");
            std::string now;
            ASSERT_TRUE(cdftest::ReadBytes(archive(), now));
            EXPECT_EQ(now, bytes);
        }
    }
}

// Archives that cannot be sought are archives that cannot be opened: a FIFO
// (opening it must not wait for a writer) and a pipe on standard input.
TEST_F(FaultTest, PipesAndFifosAreNoArchives) {
    const std::string bytes = PackFiles({{"ONE", "1"}});
    WriteArchive(bytes);
    ASSERT_EQ(mkfifo((work() / "fifo.cdf").c_str(), 0644), 0);
    RunOptions options;
    options.timeout_seconds = 20;
    RunResult run = Run({"fifo.cdf"}, options);
    EXPECT_EQ(run.out, Refusal("fifo.cdf"));
    EXPECT_EQ(run.status, 1);
    options.stdin_from = Input::kPipe;
    options.stdin_bytes = bytes;
    run = Run({"/dev/stdin", "ONE"}, options);
    EXPECT_EQ(run.out, Refusal("/dev/stdin"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(NamesIn(work()), std::set<std::string>({"fifo.cdf"}));
    ExpectNothingOutside();
}

// On a terminal, control bytes of names and paths show as '?', so a hostile
// name cannot clear the screen or set the title; the same runs into a pipe
// give the stored bytes exactly.
TEST_F(FaultTest, ControlBytesNeverReachATerminal) {
    const std::string clear = "N\x1B[2J\x1B]0;X\x07";
    const std::string high = "H\x7F\x9B\x85\xA0\xFF";
    WriteArchive(PackFiles({{clear, "c"}, {high, "h"}, {"T\tAB", "t"}}));
    struct TerminalCase {
        std::vector<std::string> args;
        std::string shown;  // on a terminal
        std::string stored; // into a pipe
    } cases[] = {
        {{"../A.CDF"},
         CountLine(3) + "N?[2J?]0;X?\nH???\xA0\xFF\nT?AB\n",
         CountLine(3) + clear + "\n" + high + "\nT\tAB\n"},
        {{"../A.CDF", clear},
         CountLine(3) + "File: N?[2J?]0;X?, offset: 6E, size: 1\n",
         CountLine(3) + FileLine(clear, 0x6E, 1)},
        {{"../\x1B[2J.cdf"}, Refusal("../?[2J.cdf"), Refusal("../\x1B[2J.cdf")},
    };
    for (const TerminalCase &c : cases) {
        SCOPED_TRACE(c.args.back());
        RunOptions tty;
        tty.stdout_to = Output::kTerminal;
        RunResult run = Run(c.args, tty);
        EXPECT_EQ(run.out, c.shown);
        RunResult piped = Run(c.args);
        EXPECT_EQ(piped.out, c.stored);
        EXPECT_EQ(run.status, piped.status);
    }
}

// Started with standard input, output or error closed: no file takes their
// place, so nothing meant for standard output lands in an extracted file.
TEST_F(FaultTest, ClosedStandardDescriptorsTakeNoFile) {
    WriteArchive(PackFiles({{"ONE", "one"}, {"TWO", "two"}}));
    const std::string out = CountLine(2) + FileLine("ONE", 76, 3) + FileLine("TWO", 79, 3);
    struct ClosedCase {
        const char *label;
        Output stdout_to;
        Input stdin_from;
        Output stderr_to;
        std::string out;
        int status;
    } cases[] = {
        {"output", Output::kClosed, Input::kInherited, Output::kPipe, "", 1},
        {"input and error", Output::kPipe, Input::kClosed, Output::kClosed, out, 0},
        {"all three", Output::kClosed, Input::kClosed, Output::kClosed, "", 1},
    };
    for (const ClosedCase &c : cases) {
        SCOPED_TRACE(c.label);
        RunOptions options;
        options.stdout_to = c.stdout_to;
        options.stdin_from = c.stdin_from;
        options.stderr_to = c.stderr_to;
        RunResult run = Run({"../A.CDF", "ONE", "TWO"}, options);
        if (c.stdout_to == Output::kPipe) {
            EXPECT_EQ(run.out, c.out);
        }
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(cdftest::FilesIn(work()), Files({{"ONE", "one"}, {"TWO", "two"}}));
        fs::remove(work() / "ONE");
        fs::remove(work() / "TWO");
    }
    // What makes that hold whatever the order of opens: after the start,
    // the three descriptors are taken, and writing to a closed stream fails.
    pid_t child = fork();
    if (child == 0) {
        close(0);
        close(1);
        close(2);
        textout::ReopenClosedStandardStreams();
        int next = open(archive().c_str(), O_RDONLY);
        _exit(next > 2 && write(1, "x", 1) < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// An archive cut short while it is being listed: the listing stops at the
// first record that can no longer be read and the run fails, rather than
// printing an empty line for every record the scan had counted.
TEST_F(FaultTest, ArchiveShrinkingUnderAListingFailsTheRun) {
    std::vector<cdftest::File> files;
    std::string listing = CountLine(50000);
    for (int i = 0; i < 50000; ++i) {
        files.push_back({"N" + std::to_string(i), ""});
        listing += files.back().name + "\n";
    }
    WriteArchive(PackFiles(files));
    RunOptions options;
    options.stdout_limit = 100;
    std::string path = archive();
    // While varno waits for the pipe, the archive loses all but ten records.
    options.at_stdout_limit = [path] { ASSERT_EQ(truncate(path.c_str(), 8 + 34 * 10), 0); };
    RunResult run = Run({"../A.CDF"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(run.out.size(), listing.size());
    EXPECT_EQ(run.out, listing.substr(0, run.out.size()));
    EXPECT_EQ(run.out.back(), '\n');
}

// A reader that goes away part way through a long listing: what it got is
// the start of the listing, and the run still fails.
TEST_F(FaultTest, ListingIntoAPipeClosedPartWay) {
    std::vector<cdftest::File> files;
    std::string listing = CountLine(20000);
    for (int i = 0; i < 20000; ++i) {
        files.push_back({"N" + std::to_string(i), ""});
        listing += files.back().name + "\n";
    }
    WriteArchive(PackFiles(files));
    // The listing is twice what a pipe holds, so the run is still writing
    // when the reader goes.
    for (std::size_t taken : {std::size_t{0}, std::size_t{1}, std::size_t{5000}}) {
        SCOPED_TRACE(taken);
        RunOptions options;
        options.stdout_limit = taken;
        RunResult run = Run({"../A.CDF"}, options);
        EXPECT_EQ(run.out, listing.substr(0, taken));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
    }
}

} // namespace

namespace {

// A memory stream, whose entries are copied through a buffer, after a seek
// past its end has failed: the next entry is still copied from its own
// offset, not from wherever the failed seek left the stream.
TEST(MemoryStream, ExtractionAfterASeekPastTheEndCopiesFromTheOffset) {
    cdftest::TempDir dir;
    fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());
    std::string bytes = BuildArchive({}, "0123456789");
    std::FILE *stream = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(stream, nullptr);
    CdfEntry first{"FIRST", 8, 4, {}};
    CdfEntry past{"PAST", 1000, 1, {}};
    CdfEntry next{"NEXT", 12, 3, {}};
    EXPECT_TRUE(ExtractEntry(stream, first));
    EXPECT_FALSE(ExtractEntry(stream, past));
    EXPECT_TRUE(ExtractEntry(stream, next));
    std::fclose(stream);
    EXPECT_EQ(cdftest::FilesIn(dir.path()), Files({{"FIRST", "0123"}, {"NEXT", "456"}}));
    fs::current_path(old_cwd);
}

} // namespace

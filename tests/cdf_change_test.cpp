// cdf add, remove and rename, run as a user runs them: the archive that
// results compared byte for byte with the archive `cdf create` writes of the
// same entries, the whole output and status, and for every refusal and
// failure the old archive byte-identical with nothing left beside it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "process.h"
#include "programs.h"
#include "temp_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;
using cdftest::File;
using cdftest::PackFiles;
using cdftest::Read;
using cdftest::RunCdf;
using cdftest::RunOptions;
using cdftest::RunResult;
using cdftest::Write;

namespace {

// The entry sizes of 5, 6 and 1 bytes all differ, so an entry given another's data shows in the
// byte comparison. No two names are equal ignoring case, which keeps the archive sound for every
// change made to it.
const std::vector<File> kStart = {
    {"A.TXT", "alpha"}, {"B.TXT", "bravo!"}, {"C.TXT", "c"}};

// A scratch folder with the archive A.CDF of kStart and input files in
// "in"; cdf runs in the scratch folder.
class ChangeTest : public ::testing::Test {
protected:
    // Googletest builds a new fixture for each test, so every test starts with an empty "in" and
    // an unchanged archive. Tests with a table of cases that succeed must reset both themselves.
    void SetUp() override {
        fs::create_directory(In());
        Write(Archive(), PackFiles(kStart));
    }
    fs::path Root() const { return dir_.path(); }
    fs::path In() const { return dir_.path() / "in"; }
    fs::path Archive() const { return dir_.path() / "A.CDF"; }
    // The arguments leave out the program's name. Paths in them are relative to the scratch
    // folder, and the expected messages repeat them just as they were given.
    RunResult Cdf(const std::vector<std::string> &args, const RunOptions &options = {}) {
        return RunCdf(Root(), args, options);
    }
    // The folder holds the archive, the inputs' folder and `others` only.
    void ExpectNothingElse(const std::set<std::string> &others = {}) {
        std::set<std::string> expected = {"A.CDF", "in"};
        // A temporary file left beside the archive would turn up as an extra name and break the
        // equality of the sets, just as a lost archive would.
        expected.insert(others.begin(), others.end());
        EXPECT_EQ(cdftest::NamesIn(Root()), expected);
    }

private:
    cdftest::TempDir dir_;
};

// The fields out and err are the whole expected output, so an empty string means that the run must
// print nothing there. The exit status has no field because each of these cases must end with 0.
struct ChangeCase {
    const char *what;
    std::vector<File> inputs; // files put in "in" first
    std::vector<std::string> args;
    std::vector<File> result; // what the archive must then hold, in order
    std::string out;
    std::string err;
};

TEST_F(ChangeTest, EachChangeGivesTheArchiveCreateWouldWrite) {
    const std::vector<ChangeCase> cases = {
        {"add behind the entries", {{"D.BIN", "delta"}, {"E", ""}},
         {"add", "-v", "A.CDF", "in/D.BIN", "in/E"},
         {{"A.TXT", "alpha"}, {"B.TXT", "bravo!"}, {"C.TXT", "c"}, {"D.BIN", "delta"}, {"E", ""}},
         "added D.BIN\nadded E\n", ""},
        {"a folder's files, sorted by name", {{"E", "e"}, {"D.BIN", "delta"}},
         {"add", "A.CDF", "in"},
         {{"A.TXT", "alpha"}, {"B.TXT", "bravo!"}, {"C.TXT", "c"}, {"D.BIN", "delta"}, {"E", "e"}},
         "", ""},
        {"replace in place, stored spelling kept", {{"b.txt", "new bytes"}},
         {"add", "--replace", "-v", "A.CDF", "in/b.txt"},
         {{"A.TXT", "alpha"}, {"B.TXT", "new bytes"}, {"C.TXT", "c"}},
         "replaced B.TXT\n",
         "cdf: A.CDF: in/b.txt: replaces the entry whose name differs only in case; "
         "the entry keeps its stored name\n"},
        {"replace and add at once", {{"C.TXT", "see"}, {"F", "f"}},
         {"add", "-r", "A.CDF", "in/C.TXT", "in/F"},
         {{"A.TXT", "alpha"}, {"B.TXT", "bravo!"}, {"C.TXT", "see"}, {"F", "f"}}, "", ""},
        // Warned of as `cdf check` warns of them, and stored.
        {"names that do not travel", {{"CON", "con"}, {"caf\xC3\xA9", "e"}},
         {"add", "A.CDF", "in/CON", "in/caf\xC3\xA9"},
         {{"A.TXT", "alpha"}, {"B.TXT", "bravo!"}, {"C.TXT", "c"}, {"CON", "con"},
          {"caf\xC3\xA9", "e"}},
         "",
         "cdf: A.CDF: in/CON: warning: Windows will not extract it: the name is a device name\n"
         "cdf: A.CDF: in/caf\xC3\xA9: warning: Windows programs of this format show the name as "
         "caf\xC3\x83\xC2\xA9\n"},
        {"remove by name, any case", {},
         {"remove", "-v", "A.CDF", "b.txt"},
         {{"A.TXT", "alpha"}, {"C.TXT", "c"}}, "removed B.TXT\n", ""},
        {"remove by pattern with an exclusion", {},
         {"remove", "A.CDF", "--exclude", "A*", "*.t?t"},
         {{"A.TXT", "alpha"}}, "", ""},
        {"remove every entry", {},
         {"remove", "A.CDF", "*"}, {}, "", ""},
        {"rename keeps data and order", {},
         {"rename", "-v", "A.CDF", "b.txt", "NEW.BIN"},
         {{"A.TXT", "alpha"}, {"NEW.BIN", "bravo!"}, {"C.TXT", "c"}},
         "renamed B.TXT to NEW.BIN\n", ""},
        {"rename to another case of the same name", {},
         {"rename", "A.CDF", "C.TXT", "c.txt"},
         {{"A.TXT", "alpha"}, {"B.TXT", "bravo!"}, {"c.txt", "c"}}, "", ""},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.what);
        Write(Archive(), PackFiles(kStart));
        fs::remove_all(In());
        fs::create_directory(In());
        for (const File &input : c.inputs) {
            Write(In() / input.name, input.data);
        }
        RunResult run = Cdf(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(Read(Archive()), PackFiles(c.result));
        ExpectNothingElse();
    }
}

// Large kept entries and large added files are copied in the kernel in
// three parts: a head up to a 64 KiB boundary of the new archive, the
// middle, and where the data lies at the same place within a page in both
// archives a tail that ends the middle on a page boundary; the bytes are
// those of create all the same, whatever the place.
TEST_F(ChangeTest, LargeKeptEntriesAreCopiedExactly) {
    std::vector<File> files;
    for (unsigned i = 0; i < 6; ++i) {
        std::string data(300 * 1024 + i * 1237, '\0');
        for (std::size_t k = 0; k < data.size(); ++k) {
            data[k] = static_cast<char>((k * 7 + i) % 251);
        }
        files.push_back({"BIG" + std::to_string(i), data});
    }
    Write(In() / "small", "s");
    std::string large(700 * 1024 + 77, '\0');
    for (std::size_t k = 0; k < large.size(); ++k) {
        large[k] = static_cast<char>((k * 13) % 241);
    }
    Write(In() / "LARGE", large);
    struct Change {
        std::vector<std::string> args;
        std::vector<File> result;
    };
    std::vector<File> renamed = files;
    renamed[2].name = "OTHER";
    std::vector<File> removed = files;
    removed.erase(removed.begin() + 1);
    std::vector<File> added = files;
    added.push_back({"small", "s"});
    std::vector<File> added_large = files;
    added_large.push_back({"LARGE", large});
    const std::vector<Change> changes = {
        {{"rename", "A.CDF", "BIG2", "OTHER"}, renamed}, // every entry in place
        {{"remove", "A.CDF", "BIG1"}, removed},          // the later ones moved
        {{"add", "A.CDF", "in/small"}, added},           // the directory longer
        {{"add", "A.CDF", "in/LARGE"}, added_large},     // a file read from its start
    };
    for (const Change &change : changes) {
        Write(Archive(), PackFiles(files));
        RunResult run = Cdf(change.args);
        EXPECT_EQ(run.err, "") << change.args[0];
        EXPECT_EQ(run.status, 0) << change.args[0];
        EXPECT_TRUE(Read(Archive()) == PackFiles(change.result)) << change.args[0];
    }
}

// Entries of an archive too large to build in memory: each holds `data`,
// or when `pattern` is set that many bytes in which each 8-byte word holds
// a number of its index (so that bytes moved, lost or doubled anywhere
// show).
struct LongEntry {
    std::string name;
    std::string data;
    std::uint64_t pattern = 0;
    std::uint64_t size() const { return pattern != 0 ? pattern : data.size(); }
};

// The `n` bytes of a pattern from `from`, both multiples of 8.
std::string PatternBytes(std::uint64_t from, std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t k = 0; k + 8 <= n; k += 8) {
        std::uint64_t word = ((from + k) / 8 + 1) * 0x9E3779B97F4A7C15u;
        std::memcpy(&bytes[k], &word, 8);
    }
    return bytes;
}

// The archive of `entries`, laid out as `cdf create` lays it out, piece by
// piece: its directory, then each entry's data a MiB at a time.
template <class Piece>
void EachPieceOf(const std::vector<LongEntry> &entries, Piece piece) {
    std::vector<cdftest::Record> records;
    std::uint64_t at = 8 + 34 * entries.size();
    for (const LongEntry &entry : entries) {
        records.push_back({entry.name, static_cast<std::uint32_t>(at),
                           static_cast<std::uint32_t>(entry.size()), ""});
        at += entry.size();
    }
    piece(cdftest::BuildArchive(records));
    for (const LongEntry &entry : entries) {
        if (entry.pattern == 0) {
            piece(entry.data);
        }
        for (std::uint64_t from = 0; from < entry.pattern; from += 1 << 20) {
            piece(PatternBytes(from, std::min<std::uint64_t>(1 << 20, entry.pattern - from)));
        }
    }
}

void WriteLong(const fs::path &path, const std::vector<LongEntry> &entries) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EachPieceOf(entries, [&](const std::string &bytes) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    });
    ASSERT_EQ(std::fclose(file), 0);
}

// Where the file at `path` first differs from the archive of `entries`
// ("" where it holds exactly that archive).
std::string DifferenceFrom(const fs::path &path, const std::vector<LongEntry> &entries) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return "cannot open";
    }
    std::string difference;
    std::uint64_t at = 0;
    std::string read;
    EachPieceOf(entries, [&](const std::string &bytes) {
        read.resize(bytes.size());
        if (difference.empty() &&
            (std::fread(read.data(), 1, read.size(), file) != read.size() || read != bytes)) {
            difference = "differs in the " + std::to_string(bytes.size()) + " bytes from " +
                         std::to_string(at);
        }
        at += bytes.size();
    });
    if (difference.empty() && std::fgetc(file) != EOF) {
        difference = "longer than " + std::to_string(at) + " bytes";
    }
    std::fclose(file);
    return difference;
}

// Enough for the writer to send the copied pages to the disk from a thread
// of its own, in over two steps: a rename, a removal and an addition of an
// archive this large are byte for byte what they are of small ones.
constexpr std::uint64_t kLong = (128 + 8) << 20;

TEST_F(ChangeTest, LongCopiesAreExactWithTheirWriteBehindThread) {
    const std::vector<LongEntry> start = {{"A.TXT", "alpha"}, {"BIG", "", kLong}};
    Write(In() / "small", "s");
    struct Change {
        std::vector<std::string> args;
        std::vector<LongEntry> result;
    };
    const std::vector<Change> changes = {
        {{"rename", "A.CDF", "BIG", "LONG"}, {start[0], {"LONG", "", kLong}}},
        {{"remove", "A.CDF", "A.TXT"}, {start[1]}}, // moved by less than a page
        {{"add", "A.CDF", "in/small"}, {start[0], start[1], {"small", "s"}}},
    };
    for (const Change &change : changes) {
        WriteLong(Archive(), start);
        RunResult run = Cdf(change.args);
        EXPECT_EQ(run.err, "") << change.args[0];
        EXPECT_EQ(run.status, 0) << change.args[0];
        EXPECT_EQ(DifferenceFrom(Archive(), change.result), "") << change.args[0];
    }
    ExpectNothingElse();
}

// A disk that fails a write sent ahead fails the change, whichever thread
// saw the failure: cdf says so, and the old archive stays, alone.
TEST_F(ChangeTest, AFailedWriteBehindFailsTheChange) {
    struct Case {
        const char *what;
        std::vector<LongEntry> archive;
        const char *failing; // CDFTEST_FAIL_WRITE_BEHIND
    };
    const std::string kept(2 << 20, 'k'); // copied in the kernel, on this thread
    const std::vector<Case> cases = {
        {"long", {{"A.TXT", "alpha"}, {"BIG", "", kLong}}, "thread"},
        {"short", {{"A.TXT", "alpha"}, {"BIG", kept}}, "all"},
    };
    RunOptions failing;
    const char *asan = std::getenv("ASAN_OPTIONS");
    // (ASan wants its own library loaded first.)
    failing.environment = {std::string("LD_PRELOAD=") + FAILING_WRITE_BEHIND,
                           std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                               ":verify_asan_link_order=0"};
    for (const Case &test : cases) {
        WriteLong(Archive(), test.archive);
        failing.environment.resize(2);
        failing.environment.push_back(std::string("CDFTEST_FAIL_WRITE_BEHIND=") + test.failing);
        RunResult run = Cdf({"rename", "A.CDF", "BIG", "LONG"}, failing);
        EXPECT_EQ(run.err, "cdf: A.CDF: cannot write: Input/output error\n") << test.what;
        EXPECT_EQ(run.status, 1) << test.what;
        EXPECT_EQ(DifferenceFrom(Archive(), test.archive), "") << test.what;
        ExpectNothingElse();
    }
}

// An ext4 image on a loop device whose own file lies on a tmpfs of this
// process's mount namespace, taken apart at the end.
class LoopDisk {
public:
    explicit LoopDisk(const fs::path &dir) : dir_(dir) {}
    ~LoopDisk() {
        if (mounted_) {
            umount2(Mounted().c_str(), 0);
        }
        if (!loop_.empty()) {
            cdftest::Run({"losetup", "-d", loop_}, "/");
        }
        if (room_) {
            umount2(Room().c_str(), MNT_DETACH);
        }
    }
    LoopDisk(const LoopDisk &) = delete;
    LoopDisk &operator=(const LoopDisk &) = delete;

    // Why the disk cannot be made, or "".
    std::string Make() {
        if (geteuid() != 0) {
            return "mounting the image needs root";
        }
        fs::create_directory(Room());
        fs::create_directory(Mounted());
        room_ = unshare(CLONE_NEWNS) == 0 &&
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tmpfs", Room().c_str(), "tmpfs", 0, "size=200m") == 0;
        if (!room_) {
            return "cannot mount a tmpfs here";
        }
        fs::path image = Room() / "image";
        std::FILE *file = std::fopen(image.c_str(), "wb");
        if (file == nullptr || ftruncate(fileno(file), 512 << 20) != 0) {
            return "cannot make the image";
        }
        std::fclose(file);
        RunResult loop = cdftest::Run({"losetup", "-f", "--show", image.string()}, "/");
        if (loop.status != 0) {
            return "no loop device: " + loop.err;
        }
        loop_ = loop.out.substr(0, loop.out.find('\n'));
        RunResult made = cdftest::Run(
            {"mkfs.ext4", "-q", "-E", "lazy_itable_init=1,lazy_journal_init=1", loop_}, "/");
        if (made.status != 0) {
            return "no mkfs.ext4 (Debian package e2fsprogs): " + made.err;
        }
        mounted_ = mount(loop_.c_str(), Mounted().c_str(), "ext4", 0, "noinit_itable") == 0;
        return mounted_ ? "" : std::string("cannot mount the image: ") + std::strerror(errno);
    }

    fs::path Mounted() const { return dir_ / "ext4"; }

    // Leaves the image's file room for `bytes` more.
    bool LeaveRoom(std::uint64_t bytes) {
        struct statvfs room;
        if (statvfs(Room().c_str(), &room) != 0) {
            return false;
        }
        std::uint64_t used = (room.f_blocks - room.f_bfree) * room.f_frsize;
        std::string size = "size=" + std::to_string((used + bytes) / 1024) + "k";
        return mount("tmpfs", Room().c_str(), "tmpfs", MS_REMOUNT, size.c_str()) == 0;
    }

private:
    fs::path Room() const { return dir_ / "room"; }

    fs::path dir_;
    bool room_ = false;
    std::string loop_;
    bool mounted_ = false;
};

// A disk that fills while a long change is written: the writes of the new
// archive fail in the kernel's write-back, after the calls that made them
// returned, and the change fails with the reason; the old archive stays
// whole, alone.
TEST_F(ChangeTest, ADiskThatFailsDuringALongChangeFailsIt) {
    LoopDisk disk(Root());
    std::string reason = disk.Make();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::vector<LongEntry> entries = {{"A.TXT", "alpha"}, {"BIG", "", 100 << 20}};
    fs::path archive = disk.Mounted() / "A.CDF";
    WriteLong(archive, entries);
    int written = open(archive.c_str(), O_RDONLY);
    ASSERT_EQ(fsync(written), 0);
    close(written);
    ASSERT_TRUE(disk.LeaveRoom(40 << 20));
    RunResult run = RunCdf(disk.Mounted(), {"rename", "A.CDF", "BIG", "LONG"});
    EXPECT_EQ(run.err, "cdf: A.CDF: cannot write the new archive: No space left on device\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(DifferenceFrom(archive, entries), "");
    EXPECT_EQ(cdftest::NamesIn(disk.Mounted()), (std::set<std::string>{"A.CDF", "lost+found"}));
}

// The three changes build on each other: each run reads the archive that the run before it wrote.
// They are asserted because the later checks mean nothing once one of them fails.
TEST_F(ChangeTest, TheResultReadsBackThroughVarnoAndExtract) {
    // 70000 is more than 65535, so the size of this entry does not fit in 16 bits.
    Write(In() / "D.BIN", std::string(70000, 'd'));
    ASSERT_EQ(Cdf({"add", "A.CDF", "in/D.BIN"}).status, 0);
    ASSERT_EQ(Cdf({"rename", "A.CDF", "A.TXT", "Z.TXT"}).status, 0);
    ASSERT_EQ(Cdf({"remove", "A.CDF", "C.TXT"}).status, 0);
    RunResult list = cdftest::RunVarno(Root(), {"A.CDF"});
    EXPECT_EQ(list.status, 0);
    // The listing proves the order: Z.TXT stands where A.TXT was, C.TXT is gone and D.BIN comes
    // last. The spelling "Entrys" is what the program prints and has to match.
    EXPECT_EQ(list.out, "\nNum Entrys: 3\nZ.TXT\nB.TXT\nD.BIN\n");
    fs::create_directory(Root() / "out");
    RunResult extract = Cdf({"extract", "A.CDF", "-C", "out"});
    EXPECT_EQ(extract.status, 0) << extract.err;
    // A set has no order of its own, so this checks only which files were extracted.
    EXPECT_EQ(cdftest::NamesIn(Root() / "out"),
              (std::set<std::string>{"Z.TXT", "B.TXT", "D.BIN"}));
    EXPECT_EQ(Read(Root() / "out" / "Z.TXT"), "alpha");
    EXPECT_EQ(Read(Root() / "out" / "B.TXT"), "bravo!");
    EXPECT_EQ(Read(Root() / "out" / "D.BIN"), std::string(70000, 'd'));
}

TEST_F(ChangeTest, RefusalsChangeNothing) {
    struct Refusal {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    Write(In() / "b.txt", "x");
    Write(In() / "LONGER.THAN12", "x");
    Write(In() / "_under", "x");
    Write(In() / "NEW", "x");
    Write(In() / "new2", "x");
    Write(In() / "CON", "x");
    ASSERT_EQ(mkfifo((In() / "FIFO").c_str(), 0644), 0);
    fs::create_directory(In() / "other");
    Write(In() / "other" / "new", "x");
    const std::vector<Refusal> refusals = {
        {"a name the archive holds", {"add", "A.CDF", "in/b.txt"}, 1,
         "cdf: A.CDF: in/b.txt: the archive holds an entry of this name; "
         "--replace replaces it\n"},
        {"every bad input reported at once",
         {"add", "A.CDF", "in/LONGER.THAN12", "in/_under", "in/FIFO", "in/missing"}, 1,
         "cdf: A.CDF: in/FIFO: is not a regular file\n"
         "cdf: A.CDF: in/missing: cannot read: No such file or directory\n"
         "cdf: A.CDF: in/LONGER.THAN12: name is longer than 12 bytes\n"
         "cdf: A.CDF: in/_under: name does not begin with an ASCII letter or digit\n"},
        {"a refused run warns of nothing", {"add", "A.CDF", "in/LONGER.THAN12", "in/CON"}, 1,
         "cdf: A.CDF: in/LONGER.THAN12: name is longer than 12 bytes\n"},
        {"two new files of one name", {"add", "A.CDF", "in/NEW", "in/other/new"}, 1,
         "cdf: A.CDF: in/other/new: name equals that of in/NEW ignoring case\n"},
        {"the archive as an input", {"add", "A.CDF", "A.CDF"}, 1,
         "cdf: A.CDF: A.CDF: is the archive itself\n"},
        {"remove a name it lacks", {"remove", "A.CDF", "B.TXT", "NOPE", "Q*"}, 1,
         "cdf: A.CDF: NOPE: no such entry\ncdf: A.CDF: Q*: no such entry\n"},
        {"rename a name it lacks", {"rename", "A.CDF", "NOPE", "X"}, 1,
         "cdf: A.CDF: NOPE: no such entry\n"},
        {"rename onto another entry", {"rename", "A.CDF", "A.TXT", "b.TXT"}, 1,
         "cdf: A.CDF: B.TXT: name equals that of entry b.TXT ignoring case\n"},
        {"rename to a bad name", {"rename", "A.CDF", "A.TXT", "a/b"}, 1,
         "cdf: A.CDF: a/b: name would not be extracted (it is not a plain file name)\n"},
        {"no such archive", {"remove", "NONE.CDF", "A.TXT"}, 2,
         "cdf: NONE.CDF: cannot open: No such file or directory\n"},
    };
    const std::string before = Read(Archive());
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        RunResult run = Cdf(r.args);
        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, r.err);
        EXPECT_EQ(Read(Archive()), before);
        ExpectNothingElse();
    }
}

TEST_F(ChangeTest, AnUnsoundArchiveIsRefusedWithItsProblems) {
    // B's data overlaps A's, and two names are equal ignoring case.
    const std::string damaged = cdftest::BuildArchive(
        {{"A", 110, 6, ""}, {"B", 112, 4, ""}, {"a", 116, 1, ""}}, "abcdefghij");
    // Three records put the data at 8 + 34 * 3 = 110. A then covers 110 to 116, B covers 112 to
    // 116 and a covers 116 to 117, so only A and B overlap.
    Write(Archive(), damaged);
    Write(In() / "NEW", "x");
    RunResult run = Cdf({"add", "A.CDF", "in/NEW"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The ranges are hexadecimal and their ends are exclusive: 6E is 110, 70 is 112 and 74 is 116.
    // Both problems must be listed before the line that refuses the change and counts them.
    EXPECT_EQ(run.err,
              "cdf: A.CDF: entry 0 (A) and entry 1 (B): data overlap "
              "(0000006E-00000074 and 00000070-00000074)\n"
              "cdf: A.CDF: entry 0 (A) and entry 2 (a): names equal ignoring case; "
              "a lookup by name finds entry 0\n"
              "cdf: A.CDF: not changed: the archive is not sound (2 problems)\n");
    EXPECT_EQ(Read(Archive()), damaged);
    ExpectNothingElse();
}

TEST_F(ChangeTest, ModeOwnerAndLinksAreKept) {
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0444}}) {
        SCOPED_TRACE(mode);
        Write(Archive(), PackFiles(kStart));
        ASSERT_EQ(chmod(Archive().c_str(), mode), 0);
        // A read-only archive is changed only when asked to.
        if ((mode & 0222) == 0) {
            ASSERT_EQ(Cdf({"remove", "--force", "A.CDF", "C.TXT"}).status, 0);
        } else {
            ASSERT_EQ(Cdf({"remove", "A.CDF", "C.TXT"}).status, 0);
        }
        struct stat info;
        ASSERT_EQ(stat(Archive().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(info.st_uid, geteuid());
    }
    // A hard link keeps the old archive; a symbolic link stays a link to
    // the changed archive.
    ASSERT_EQ(chmod(Archive().c_str(), 0644), 0);
    Write(Archive(), PackFiles(kStart));
    fs::create_hard_link(Archive(), Root() / "HARD.CDF");
    fs::create_symlink("A.CDF", Root() / "LINK.CDF");
    ASSERT_EQ(Cdf({"remove", "LINK.CDF", "A.TXT"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(Root() / "LINK.CDF"));
    EXPECT_EQ(Read(Archive()), PackFiles({{"B.TXT", "bravo!"}, {"C.TXT", "c"}}));
    EXPECT_EQ(Read(Root() / "HARD.CDF"), PackFiles(kStart));
    ExpectNothingElse({"HARD.CDF", "LINK.CDF"});
}

TEST_F(ChangeTest, AddTakesListsAndAFolderAsCreateDoes) {
    Write(In() / "D", "d");
    Write(In() / "E", "e");
    RunOptions options;
    options.stdin_from = cdftest::Input::kPipe;
    // The length is passed because the list holds NUL bytes; built from the literal alone, the
    // string would end after "E". E comes before D to show that a list keeps its own order, unlike
    // a folder.
    options.stdin_bytes = std::string("E\0D\0", 4);
    RunResult run = Cdf({"add", "-C", "in", "--null", "-T", "-", "A.CDF"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<File> result = kStart;
    result.push_back({"E", "e"});
    result.push_back({"D", "d"});
    EXPECT_EQ(Read(Archive()), PackFiles(result));
}

TEST_F(ChangeTest, JsonSumsUpTheChange) {
    Write(In() / "D", "d");
    RunResult run = Cdf({"add", "--json", "A.CDF", "in/D"});
    EXPECT_EQ(run.status, 0);
    // The count of 4 is that after the change, three old entries and D. Kinds of change that did
    // not happen still appear, as empty lists.
    EXPECT_EQ(run.out,
              "{\"archive\":\"A.CDF\",\"entries\":4,\"added\":[\"D\"],\"replaced\":[],"
              "\"removed\":[],\"renamed\":[]}\n");
}

TEST_F(ChangeTest, AFailedWriteLeavesTheOldArchiveAndNothingElse) {
    Write(In() / "BIG", std::string(200000, 'b'));
    const std::string before = Read(Archive());
    RunOptions options;
    // The limit lies between the size of the small archive and the 200000 bytes of BIG, so the new
    // archive cannot be completed. The input itself is written by the test, before the limit
    // applies.
    options.file_size_limit = 100000;
    RunResult run = Cdf({"add", "A.CDF", "in/BIG"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "cdf: A.CDF: cannot write: File too large\n");
    EXPECT_EQ(Read(Archive()), before);
    ExpectNothingElse();
}

// Killed at any moment, the archive's name holds the old archive or the
// whole new one. What else may be left is the one hidden file of the few
// calls that give the new archive its name, which the next run removes.
TEST_F(ChangeTest, AKillLeavesTheOldOrTheNewArchive) {
    // 32 MiB make the write long enough for a kill to land in the middle of it.
    const std::string big(32 << 20, 'x');
    Write(In() / "BIG", big);
    const std::string old_bytes = PackFiles(kStart);
    std::vector<File> result = kStart;
    result.push_back({"BIG", big});
    const std::string new_bytes = PackFiles(result);
    // The fixed seed gives the same delays on each run with the same standard library, though what
    // a delay hits still depends on the machine.
    std::mt19937 random(20261222);
    int old_seen = 0, new_seen = 0;
    for (int run = 0; run < 10; ++run) {
        Write(Archive(), old_bytes);
        RunOptions options;
        options.signal = SIGKILL;
        // The delay is at most 0.2 seconds, so the signal may come before the write, during it or
        // after the end of the run. The status is ignored for that reason.
        options.signal_after_us = std::uniform_int_distribution<unsigned>(0, 200000)(random);
        Cdf({"add", "A.CDF", "in/BIG"}, options);
        std::string now = Read(Archive());
        // The strings are compared inside ASSERT_TRUE so that a failure does not print 32 MiB of
        // data.
        ASSERT_TRUE(now == old_bytes || now == new_bytes) << "run " << run;
        (now == old_bytes ? old_seen : new_seen)++;
        for (const std::string &name : cdftest::NamesIn(Root())) {
            EXPECT_TRUE(name == "A.CDF" || name == "in" || name.rfind(".A.CDF.cdf-", 0) == 0)
                << name;
        }
    }
    // The counts are only printed, because a fast or slow machine may see one outcome every time.
    std::printf("old archive %d times, new archive %d times\n", old_seen, new_seen);
    Write(Archive(), old_bytes);
    // This run is not killed, so it has to clear away whatever hidden file the last killed run
    // left.
    ASSERT_EQ(Cdf({"remove", "A.CDF", "C.TXT"}).status, 0);
    ExpectNothingElse();
}

// Words that an option parser may read as lists, sets or options: each
// reaches the command as typed, so that none chooses more than it names.
TEST_F(ChangeTest, OperandsReachEachCommandAsTyped) {
    const std::vector<File> entries = {{"A", "a"}, {"B", "b"}, {"AB", "ab"}, {"A,B", "c"}};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        std::vector<File> result; // the archive afterwards
    };
    const std::vector<Case> cases = {
        {{"list", "A.CDF", "[*]", "[]", "[!]", "{A}"}, 1, "",
         "cdf: A.CDF: [*]: no such entry\ncdf: A.CDF: []: no such entry\n"
         "cdf: A.CDF: [!]: no such entry\ncdf: A.CDF: {A}: no such entry\n",
         entries},
        {{"list", "A.CDF", "[AB]"}, 0, "A\nB\n", "", entries},
        {{"list", "A.CDF", "A,B"}, 0, "A,B\n", "", entries},
        {{"list", "A.CDF", "--", "-x", "--", "[*]"}, 1, "",
         "cdf: A.CDF: -x: no such entry\ncdf: A.CDF: --: no such entry\n"
         "cdf: A.CDF: [*]: no such entry\n",
         entries},
        {{"list", "A.CDF", "-x"}, 2, "",
         "cdf list: The following argument was not expected: -x\n"
         "Run 'cdf list --help' for more information.\n",
         entries},
        {{"extract", "-O", "A.CDF", "[*]"}, 1, "", "cdf: A.CDF: [*]: no such entry\n", entries},
        {{"extract", "-O", "A.CDF", "[]", "A,B"}, 1, "c", "cdf: A.CDF: []: no such entry\n",
         entries},
        {{"remove", "A.CDF", "[*]"}, 1, "", "cdf: A.CDF: [*]: no such entry\n", entries},
        {{"remove", "A.CDF", "--", "[*]"}, 1, "", "cdf: A.CDF: [*]: no such entry\n", entries},
        {{"remove", "A.CDF", "[AB]"}, 0, "", "", {{"AB", "ab"}, {"A,B", "c"}}},
        {{"remove", "A.CDF", "A,B"}, 0, "", "", {{"A", "a"}, {"B", "b"}, {"AB", "ab"}}},
        {{"rename", "A.CDF", "--", "[A]", "C"}, 1, "", "cdf: A.CDF: [A]: no such entry\n",
         entries},
        {{"rename", "A.CDF", "--", "A", "-x"}, 1, "",
         "cdf: A.CDF: -x: name does not begin with an ASCII letter or digit\n", entries},
        {{"add", "A.CDF", "--", "[Q]", "-x"}, 1, "",
         "cdf: A.CDF: [Q]: name does not begin with an ASCII letter or digit\n"
         "cdf: A.CDF: -x: name does not begin with an ASCII letter or digit\n",
         entries},
        {{"add", "A.CDF", "Q,R"}, 0, "", "",
         {{"A", "a"}, {"B", "b"}, {"AB", "ab"}, {"A,B", "c"}, {"Q,R", "q"}}},
    };
    Write(Root() / "[Q]", "q");
    Write(Root() / "-x", "q");
    Write(Root() / "Q,R", "q");
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &arg : c.args) {
            label += arg + " ";
        }
        SCOPED_TRACE(label);
        Write(Archive(), PackFiles(entries));
        RunResult run = Cdf(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(Read(Archive()), PackFiles(c.result));
    }
}

// A file that is no archive is never replaced, whatever the arguments:
// the order of `add ARCHIVE FILE` mistaken, say.
TEST_F(ChangeTest, FilesThatAreNoArchiveAreNeverReplaced) {
    std::string random_bytes(1000, '\0');
    std::mt19937 random(7);
    for (char &c : random_bytes) {
        c = static_cast<char>(random());
    }
    random_bytes[8] = '_'; // no record at the start of the directory
    struct Case {
        const char *what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"an empty file", ""},
        {"a short text", "hi!\n"},
        {"seven bytes", "1234567"},
        {"a text with no record", "# notes\nsome lines of text\n"},
        {"random bytes", random_bytes},
    };
    Write(In() / "F1", "f");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"add", "N.TXT", "in/F1"},
                                                   {"add", "--force", "N.TXT", "in/F1"},
                                                   {"remove", "N.TXT", "*"},
                                                   {"rename", "N.TXT", "A", "B"}}) {
            Write(Root() / "N.TXT", c.bytes);
            RunResult run = Cdf(args);
            EXPECT_EQ(run.status, 1) << args[0];
            EXPECT_EQ(run.out, "") << args[0];
            EXPECT_EQ(run.err, "cdf: N.TXT: is not a CDF archive; not changed\n") << args[0];
            EXPECT_EQ(Read(Root() / "N.TXT"), c.bytes) << args[0];
        }
    }
    // Eight bytes are an empty archive, and a missing one is made.
    Write(Root() / "N.TXT", std::string(8, '\0'));
    EXPECT_EQ(Cdf({"add", "N.TXT", "in/F1"}).status, 0);
    EXPECT_EQ(Read(Root() / "N.TXT"), PackFiles({{"F1", "f"}}));
    fs::remove(Root() / "N.TXT");
    ExpectNothingElse();
}

TEST_F(ChangeTest, AddMakesAMissingArchiveAsCreateDoes) {
    Write(In() / "ONE", "1");
    Write(In() / "TWO", "22");
    RunResult run = Cdf({"add", "-v", "NEW.CDF", "in/ONE", "in/TWO"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "added ONE\nadded TWO\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Read(Root() / "NEW.CDF"), PackFiles({{"ONE", "1"}, {"TWO", "22"}}));
    // Through a dangling link, the link's target is made.
    fs::create_symlink("TARGET.CDF", Root() / "LINK.CDF");
    EXPECT_EQ(Cdf({"add", "LINK.CDF", "in/ONE"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(Root() / "LINK.CDF"));
    EXPECT_EQ(Read(Root() / "TARGET.CDF"), PackFiles({{"ONE", "1"}}));
    // Refused inputs make nothing.
    EXPECT_EQ(Cdf({"add", "NONE.CDF", "in/missing"}).status, 1);
    ExpectNothingElse({"NEW.CDF", "LINK.CDF", "TARGET.CDF"});
}

// Write protection holds for its owner and root alike; --force overrides
// it, and the archive stays read-only.
TEST_F(ChangeTest, ReadOnlyArchivesAreRefusedUnlessForced) {
    Write(In() / "NEW", "n");
    const std::vector<std::vector<std::string>> changes = {
        {"add", "A.CDF", "in/NEW"}, {"remove", "A.CDF", "A.TXT"}, {"rename", "A.CDF", "A.TXT", "Z"}};
    for (const std::vector<std::string> &args : changes) {
        SCOPED_TRACE(args[0]);
        Write(Archive(), PackFiles(kStart));
        ASSERT_EQ(chmod(Archive().c_str(), 0444), 0);
        RunResult run = Cdf(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "cdf: A.CDF: is read-only; not changed\n");
        EXPECT_EQ(Read(Archive()), PackFiles(kStart));
        std::vector<std::string> forced = args;
        forced.insert(forced.begin() + 1, "--force");
        EXPECT_EQ(Cdf(forced).status, 0);
        EXPECT_NE(Read(Archive()), PackFiles(kStart));
        struct stat info;
        ASSERT_EQ(stat(Archive().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0444u);
    }
    Write(Archive(), PackFiles(kStart));
    ASSERT_EQ(chmod(Archive().c_str(), 0444), 0);
    RunResult create = Cdf({"create", "--force", "A.CDF", "in/NEW"});
    EXPECT_EQ(create.status, 1);
    EXPECT_EQ(create.err, "cdf: A.CDF: is read-only; not replaced\n");
    EXPECT_EQ(Read(Archive()), PackFiles(kStart));

    // Another user in a folder that anyone may write may not replace an
    // archive that only its owner may write.
    if (geteuid() != 0 || !cdftest::CanRunAs(cdftest::kNobody, cdftest::CdfPath())) {
        GTEST_SKIP() << "needs root, and a build that another user can run";
    }
    ASSERT_EQ(chmod(Archive().c_str(), 0644), 0);
    ASSERT_EQ(chmod(Root().c_str(), 0777), 0);
    ASSERT_EQ(chmod(In().c_str(), 0755), 0);
    RunOptions nobody;
    nobody.user = cdftest::kNobody;
    RunResult run = Cdf({"remove", "A.CDF", "A.TXT"}, nobody);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "cdf: A.CDF: is read-only; not changed\n");
    EXPECT_EQ(Read(Archive()), PackFiles(kStart));
}

// Changes started at the same moment each apply to the result of the one
// before: every change reported as done is in the archive.
void ExpectChangesAtTheSameTimeKept(const fs::path &folder, int pairs) {
    const fs::path archive = folder / "A.CDF";
    for (int pair = 0; pair < pairs; ++pair) {
        SCOPED_TRACE(pair);
        Write(archive, PackFiles(kStart));
        Write(folder / "F1", "one");
        Write(folder / "F2", "two");
        bool adds = pair % 2 == 0;
        std::vector<std::vector<std::string>> runs =
            adds ? std::vector<std::vector<std::string>>{{"add", "A.CDF", "F1"},
                                                         {"add", "A.CDF", "F2"}}
                 : std::vector<std::vector<std::string>>{{"rename", "A.CDF", "A.TXT", "Z.TXT"},
                                                         {"remove", "A.CDF", "B.TXT"}};
        std::vector<cdftest::Process> started;
        for (const std::vector<std::string> &args : runs) {
            std::vector<std::string> command = {cdftest::CdfPath()};
            command.insert(command.end(), args.begin(), args.end());
            started.push_back(cdftest::Start(command, folder));
        }
        for (cdftest::Process &process : started) {
            RunResult run = cdftest::Finish(process);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
        std::vector<File> expected =
            adds ? std::vector<File>{{"A.TXT", "alpha"}, {"B.TXT", "bravo!"}, {"C.TXT", "c"},
                                     {"F1", "one"}, {"F2", "two"}}
                 : std::vector<File>{{"Z.TXT", "alpha"}, {"C.TXT", "c"}};
        std::string now = Read(archive);
        if (adds && now != PackFiles(expected)) {
            std::swap(expected[3], expected[4]); // F2's change came first
        }
        ASSERT_EQ(now, PackFiles(expected));
    }
}

TEST_F(ChangeTest, ChangesAtTheSameTimeAreAllKept) {
    ExpectChangesAtTheSameTimeKept(Root(), 50);
    ExpectNothingElse({"F1", "F2"});
    // tmpfs, where names change without a disk to wait for.
    if (fs::is_directory("/dev/shm")) {
        fs::path shm = fs::path("/dev/shm") / ("cdf-change-" + std::to_string(getpid()));
        fs::create_directory(shm);
        ExpectChangesAtTheSameTimeKept(shm, 50);
        EXPECT_EQ(cdftest::NamesIn(shm), (std::set<std::string>{"A.CDF", "F1", "F2"}));
        fs::remove_all(shm);
    }
}

// While the archive's lock is held, a change waits for it, or with
// --no-wait fails at once; a waiting change that is killed takes nothing
// with it; the lock of a killed holder is free.
TEST_F(ChangeTest, AChangeWaitsForTheLockOrFailsWithNoWait) {
    Write(In() / "F1", "one");
    Write(In() / "F2", "two");
    int held = open(Archive().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    RunResult busy = Cdf({"add", "--no-wait", "A.CDF", "in/F1"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "cdf: A.CDF: another change of this archive is in progress\n");
    EXPECT_EQ(Read(Archive()), PackFiles(kStart));

    cdftest::Process killed = cdftest::Start({cdftest::CdfPath(), "add", "A.CDF", "in/F1"}, Root());
    cdftest::Process waiting =
        cdftest::Start({cdftest::CdfPath(), "add", "A.CDF", "in/F2"}, Root());
    usleep(300000);
    EXPECT_EQ(Read(Archive()), PackFiles(kStart)); // both wait
    kill(killed.pid, SIGKILL);
    EXPECT_EQ(cdftest::Finish(killed).status, 128 + SIGKILL);
    close(held); // releases the lock
    RunResult run = cdftest::Finish(waiting);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::vector<File> with_f2 = kStart;
    with_f2.push_back({"F2", "two"});
    EXPECT_EQ(Read(Archive()), PackFiles(with_f2));

    // A holder killed while it holds the lock leaves it free.
    RunOptions quiet;
    quiet.stdout_to = cdftest::Output::kNull;
    quiet.stderr_to = cdftest::Output::kNull;
    cdftest::Process holder =
        cdftest::Start({"flock", "-o", Archive().string(), "sleep", "30"}, Root(), quiet);
    usleep(200000);
    cdftest::Process next = cdftest::Start({cdftest::CdfPath(), "remove", "A.CDF", "F2"}, Root());
    usleep(200000);
    EXPECT_EQ(Read(Archive()), PackFiles(with_f2));
    kill(holder.pid, SIGKILL);
    cdftest::Finish(holder);
    EXPECT_EQ(cdftest::Finish(next).status, 0);
    EXPECT_EQ(Read(Archive()), PackFiles(kStart));
    ExpectNothingElse();
}

} // namespace

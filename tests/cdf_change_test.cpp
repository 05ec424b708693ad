// cdf add, remove and rename, run as a user runs them: the archive that
// results compared byte for byte with the archive `cdf create` writes of the
// same entries, the whole output and status, and for every refusal and
// failure the old archive byte-identical with nothing left beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cdf_builder.h"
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

const std::vector<File> kStart = {
    {"A.TXT", "alpha"}, {"B.TXT", "bravo!"}, {"C.TXT", "c"}};

// A scratch folder with the archive A.CDF of kStart and input files in
// "in"; cdf runs in the scratch folder.
class ChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(In());
        Write(Archive(), PackFiles(kStart));
    }
    fs::path Root() const { return dir_.path(); }
    fs::path In() const { return dir_.path() / "in"; }
    fs::path Archive() const { return dir_.path() / "A.CDF"; }
    RunResult Cdf(const std::vector<std::string> &args, const RunOptions &options = {}) {
        return RunCdf(Root(), args, options);
    }
    // The folder holds the archive, the inputs' folder and `others` only.
    void ExpectNothingElse(const std::set<std::string> &others = {}) {
        std::set<std::string> expected = {"A.CDF", "in"};
        expected.insert(others.begin(), others.end());
        EXPECT_EQ(cdftest::NamesIn(Root()), expected);
    }

private:
    cdftest::TempDir dir_;
};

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

TEST_F(ChangeTest, TheResultReadsBackThroughVarnoAndExtract) {
    Write(In() / "D.BIN", std::string(70000, 'd'));
    ASSERT_EQ(Cdf({"add", "A.CDF", "in/D.BIN"}).status, 0);
    ASSERT_EQ(Cdf({"rename", "A.CDF", "A.TXT", "Z.TXT"}).status, 0);
    ASSERT_EQ(Cdf({"remove", "A.CDF", "C.TXT"}).status, 0);
    RunResult list = cdftest::RunVarno(Root(), {"A.CDF"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "\nNum Entrys: 3\nZ.TXT\nB.TXT\nD.BIN\n");
    fs::create_directory(Root() / "out");
    RunResult extract = Cdf({"extract", "A.CDF", "-C", "out"});
    EXPECT_EQ(extract.status, 0) << extract.err;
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
    Write(Archive(), damaged);
    Write(In() / "NEW", "x");
    RunResult run = Cdf({"add", "A.CDF", "in/NEW"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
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
        ASSERT_EQ(Cdf({"remove", "A.CDF", "C.TXT"}).status, 0);
        struct stat info;
        ASSERT_EQ(stat(Archive().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(info.st_uid, geteuid());
    }
    // A hard link keeps the old archive; a symbolic link stays a link to
    // the changed archive.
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
    EXPECT_EQ(run.out,
              "{\"archive\":\"A.CDF\",\"entries\":4,\"added\":[\"D\"],\"replaced\":[],"
              "\"removed\":[],\"renamed\":[]}\n");
}

TEST_F(ChangeTest, AFailedWriteLeavesTheOldArchiveAndNothingElse) {
    Write(In() / "BIG", std::string(200000, 'b'));
    const std::string before = Read(Archive());
    RunOptions options;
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
    const std::string big(32 << 20, 'x');
    Write(In() / "BIG", big);
    const std::string old_bytes = PackFiles(kStart);
    std::vector<File> result = kStart;
    result.push_back({"BIG", big});
    const std::string new_bytes = PackFiles(result);
    std::mt19937 random(20261222);
    int old_seen = 0, new_seen = 0;
    for (int run = 0; run < 10; ++run) {
        Write(Archive(), old_bytes);
        RunOptions options;
        options.signal = SIGKILL;
        options.signal_after_us = std::uniform_int_distribution<unsigned>(0, 200000)(random);
        Cdf({"add", "A.CDF", "in/BIG"}, options);
        std::string now = Read(Archive());
        ASSERT_TRUE(now == old_bytes || now == new_bytes) << "run " << run;
        (now == old_bytes ? old_seen : new_seen)++;
        for (const std::string &name : cdftest::NamesIn(Root())) {
            EXPECT_TRUE(name == "A.CDF" || name == "in" || name.rfind(".A.CDF.cdf-", 0) == 0)
                << name;
        }
    }
    std::printf("old archive %d times, new archive %d times\n", old_seen, new_seen);
    Write(Archive(), old_bytes);
    ASSERT_EQ(Cdf({"remove", "A.CDF", "C.TXT"}).status, 0);
    ExpectNothingElse();
}

} // namespace

// cdf create: the archive byte for byte against the test kit's, refusals
// before anything is written, replacement only when forced, folders, -T
// lists, --exclude and --skip-unstorable (and add's alike), many files read
// ahead, standard output, and random round trips through varno and cdf
// extract.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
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
using cdftest::NamesIn;
using cdftest::Output;
using cdftest::PackFiles;
using cdftest::Read;
using cdftest::RunOptions;
using cdftest::RunResult;
using cdftest::Write;
using nlohmann::json;

namespace {

TEST_F(CdfTest, CreateWritesWhatTheScanReadsBack) {
    Write(Work() / "HELLO.TXT", "hello\n");
    Write(Work() / "EMPTY", "");
    fs::create_directory(Work() / "sub");
    Write(Work() / "sub" / "Data.bin", std::string("\x00\x0A\x0D\x1A\xFF", 5));
    RunResult run = Cdf({"create", "../NEW.CDF", "EMPTY", "HELLO.TXT", "sub/Data.bin"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // 8 zero bytes, the directory, the data in argument order; an empty
    // first entry points at the first data byte. The test builder lays
    // archives out by the same encoder, so they match byte for byte.
    const std::string zeros(8, '\0');
    const std::string created = Read(Root() / "NEW.CDF");
    EXPECT_EQ(created.substr(0, 8), zeros);
    EXPECT_EQ(created, PackFiles({{"EMPTY", ""}, {"HELLO.TXT", "hello\n"},
                                  {"Data.bin", std::string("\x00\x0A\x0D\x1A\xFF", 5)}}));
    EXPECT_EQ(NamesIn(Root()), (std::set<std::string>{"NEW.CDF", "work"}));
    RunResult check = Cdf({"check", "../NEW.CDF"});
    EXPECT_EQ(check.out, "3 entries, no problems found\n");

    // Only empty files: every offset is the end of the archive.
    RunResult empty = Cdf({"create", "../EMPTY.CDF", "EMPTY"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(Read(Root() / "EMPTY.CDF"), PackFiles({{"EMPTY", ""}}));
}

TEST_F(CdfTest, CreateRefusesBeforeWritingAnything) {
    Write(Work() / "ok", "o");
    Write(Work() / "Ok2", "o");
    Write(Work() / "OK2x", "o");
    Write(Work() / "_under", "u");
    Write(Work() / "_UNDER", "u");
    Write(Work() / "OK", "o");
    Write(Work() / "TwelveBytes1", "t");
    Write(Work() / "ThirteenByte", "t");
    Write(Work() / "ThirteenBytes", "t");
    Write(Work() / "back\\slash", "b");
    Write(Work() / "co:lon", "c");
    Write(Work() / "ok2", "o");
    fs::create_directory(Work() / "dir");
    fs::create_directory(Work() / "dir" / "sub");
    mkfifo((Work() / "dir" / "pipe").c_str(), 0644);
    mkfifo((Work() / "fifo").c_str(), 0644);
    struct Case {
        std::vector<std::string> files;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"ok", "ThirteenBytes"}, "cdf: ../NEW.CDF: ThirteenBytes: name is longer than 12 bytes\n"},
        {{"_under", "ok"},
         "cdf: ../NEW.CDF: _under: name does not begin with an ASCII letter or digit\n"},
        // A folder stands for what it holds, refused as the same paths
        // would be.
        {{"dir/", "ok"}, "cdf: ../NEW.CDF: dir/pipe: is not a regular file\n"
                         "cdf: ../NEW.CDF: dir/sub: is a directory\n"},
        {{"fifo"}, "cdf: ../NEW.CDF: fifo: is not a regular file\n"},
        {{"missing"}, "cdf: ../NEW.CDF: missing: cannot read: No such file or directory\n"},
        {{"back\\slash", "co:lon"},
         "cdf: ../NEW.CDF: back\\slash: name would not be extracted (it is not a plain file name)\n"
         "cdf: ../NEW.CDF: co:lon: name would not be extracted (it is not a plain file name)\n"},
        {{"Ok2", "ok", "ok2"}, "cdf: ../NEW.CDF: ok2: name equals that of Ok2 ignoring case\n"},
        {{"Ok2", "dir/../ok2"}, "cdf: ../NEW.CDF: dir/../ok2: name equals that of Ok2 ignoring case\n"},
        // In the order of the files, each equal name against the first
        // accepted one of its spelling.
        {{"_under", "ok2", "dir/../_UNDER", "ok", "Ok2", "dir/../OK", "dir/../ok2"},
         "cdf: ../NEW.CDF: _under: name does not begin with an ASCII letter or digit\n"
         "cdf: ../NEW.CDF: dir/../_UNDER: name does not begin with an ASCII letter or digit\n"
         "cdf: ../NEW.CDF: Ok2: name equals that of ok2 ignoring case\n"
         "cdf: ../NEW.CDF: dir/../OK: name equals that of ok ignoring case\n"
         "cdf: ../NEW.CDF: dir/../ok2: name equals that of ok2 ignoring case\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"create", "../NEW.CDF"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        RunResult run = Cdf(args);
        EXPECT_EQ(run.err, c.err) << c.files[0];
        EXPECT_EQ(run.status, 1) << c.files[0];
        EXPECT_EQ(NamesIn(Root()), (std::set<std::string>{"work"})) << c.files[0];
    }
    // Twelve bytes is the longest name.
    RunResult longest = Cdf({"create", "../NEW.CDF", "TwelveBytes1", "ThirteenByte"});
    EXPECT_EQ(longest.err, "");
    EXPECT_EQ(longest.status, 0);
}

TEST_F(CdfTest, CreateReplacesAnArchiveOnlyWhenForcedAndNeverAnInput) {
    Write(Work() / "one", "1");
    Write(Work() / "OLD.CDF", "old");
    RunResult kept = Cdf({"create", "OLD.CDF", "one"});
    EXPECT_EQ(kept.err, "cdf: OLD.CDF: exists; --force replaces it\n");
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(Read(Work() / "OLD.CDF"), "old");

    RunResult input = Cdf({"create", "--force", "OLD.CDF", "one", "./OLD.CDF"});
    EXPECT_EQ(input.err, "cdf: OLD.CDF: ./OLD.CDF: is the archive to be replaced; nothing written\n");
    EXPECT_EQ(input.status, 1);
    EXPECT_EQ(Read(Work() / "OLD.CDF"), "old");

    // Through a symbolic link to the archive, too.
    fs::create_symlink("OLD.CDF", Work() / "link");
    RunResult linked = Cdf({"create", "-f", "OLD.CDF", "link"});
    EXPECT_EQ(linked.err, "cdf: OLD.CDF: link: is the archive to be replaced; nothing written\n");
    EXPECT_EQ(Read(Work() / "OLD.CDF"), "old");

    fs::permissions(Work() / "OLD.CDF", fs::perms::owner_read | fs::perms::owner_write);
    RunResult forced = Cdf({"create", "-f", "OLD.CDF", "one"});
    EXPECT_EQ(forced.err, "");
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(Read(Work() / "OLD.CDF"), std::string(8, '\0') + PackFiles({{"one", "1"}}).substr(8));
    EXPECT_EQ(NamesIn(Work()), (std::set<std::string>{"OLD.CDF", "link", "one"}));

    fs::create_directory(Work() / "DIR.CDF");
    RunResult folder = Cdf({"create", "-f", "DIR.CDF", "one"});
    EXPECT_EQ(folder.err, "cdf: DIR.CDF: exists and is not a regular file; not replaced\n");
    EXPECT_EQ(folder.status, 1);

    RunResult nowhere = Cdf({"create", "no/such/A.CDF", "one"});
    EXPECT_EQ(nowhere.err, "cdf: no/such/A.CDF: cannot create: No such file or directory\n");
    EXPECT_EQ(nowhere.status, 1);
}

// The archive cdf create makes of `files`, in this order.
std::string Created(const std::vector<cdftest::File> &files) {
    return std::string(8, '\0') + PackFiles(files).substr(8);
}

TEST_F(CdfTest, CreateTakesFoldersListsAndAnotherDirectory) {
    fs::create_directory(Work() / "in");
    Write(Work() / "in" / "c", "cc");
    Write(Work() / "in" / "b.txt", "b");
    Write(Work() / "in" / "A.TXT", "a");
    Write(Work() / "in" / "x\ny", "nl");
    Write(Work() / "one", "1");
    const std::string sorted = Created({{"A.TXT", "a"}, {"b.txt", "b"}, {"c", "cc"}, {"x\ny", "nl"}});
    Write(Work() / "list", "c\n\nA.TXT\n");
    Write(Work() / "null", std::string("x\ny\0b.txt\0", 10));
    struct Case {
        std::vector<std::string> args;
        std::string archive;
        std::string stdin_bytes = "";
        std::string newline_path = ""; // the file "x\ny" as given, which is warned of
    };
    const std::vector<Case> cases = {
        // A folder gives the files inside it in byte order of their names.
        {{"in"}, sorted, "", "in/x\ny"},
        {{"one", "in/"}, Created({{"one", "1"}, {"A.TXT", "a"}, {"b.txt", "b"}, {"c", "cc"}, {"x\ny", "nl"}}), "", "in/x\ny"},
        {{"-C", "in", "-T", "list"}, Created({{"c", "cc"}, {"A.TXT", "a"}})},
        {{"-C", "in", "b.txt", "-T", "list"}, Created({{"b.txt", "b"}, {"c", "cc"}, {"A.TXT", "a"}})},
        {{"-C", "in", "--null", "-T", "null"}, Created({{"x\ny", "nl"}, {"b.txt", "b"}}), "", "x\ny"},
        {{"-C", "in", "--null", "-T", "-"}, Created({{"c", "cc"}, {"x\ny", "nl"}}), std::string("c\0x\ny", 5), "x\ny"},
        {{"-C", "in", "-T", "-", "-T", "list"}, Created({{"b.txt", "b"}, {"c", "cc"}, {"A.TXT", "a"}}), "b.txt\n"},
        {{"-C", "in", "."}, sorted, "", "./x\ny"},
    };
    for (const Case &c : cases) {
        std::string label = c.args.back();
        fs::remove(Root() / "NEW.CDF");
        std::vector<std::string> args = {"create", "../NEW.CDF"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        if (!c.stdin_bytes.empty()) {
            options.stdin_from = cdftest::Input::kPipe;
            options.stdin_bytes = c.stdin_bytes;
        }
        RunResult run = Cdf(args, options);
        EXPECT_EQ(run.err, c.newline_path.empty()
                               ? ""
                               : "cdf: ../NEW.CDF: " + c.newline_path +
                                     ": warning: Windows will not extract it: the name holds a "
                                     "character that Windows forbids in file names\n")
            << label;
        EXPECT_EQ(run.status, 0) << label;
        EXPECT_EQ(Read(Root() / "NEW.CDF"), c.archive) << label;
    }
    // The same bytes again, whatever the files' times.
    fs::last_write_time(Work() / "in" / "c", fs::file_time_type::clock::now() - std::chrono::hours(5));
    RunResult again = Cdf({"create", "-f", "../NEW.CDF", "in"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(Read(Root() / "NEW.CDF"), sorted);

    struct Refusal {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    const std::vector<Refusal> refusals = {
        {{"-T", "missing.lst", "one"},
         "cdf: missing.lst: cannot read the list: No such file or directory\n", 1},
        {{"-C", "nowhere", "one"},
         "cdf: nowhere: cannot change to the directory: No such file or directory\n", 2},
        {{"-C", "in", "one"}, "cdf: ../NEW.CDF: one: cannot read: No such file or directory\n", 1},
        {{}, "cdf: create: nothing to pack: give files, folders or -T LIST\n", 2},
    };
    for (const Refusal &r : refusals) {
        fs::remove(Root() / "NEW.CDF");
        std::vector<std::string> args = {"create", "../NEW.CDF"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        RunResult run = Cdf(args);
        std::string label = r.args.empty() ? "(none)" : r.args[0];
        EXPECT_EQ(run.err, r.err) << label;
        EXPECT_EQ(run.status, r.status) << label;
        EXPECT_FALSE(fs::exists(Root() / "NEW.CDF")) << label;
    }
}

// --exclude leaves out paths and folder items by name; --skip-unstorable
// turns the refusal of a folder's items that no entry can hold into a
// skip (status 1); the archive itself in a folder given is left out with a
// note, so that packing the folder again works.
TEST_F(CdfTest, CreateAndAddExcludeSkipWhatCannotBeStoredAndLeaveOutTheArchive) {
    fs::create_directory(Work() / "d");
    fs::create_directory(Work() / "d" / "sub");
    Write(Work() / "d" / "a.txt", "a");
    Write(Work() / "d" / "B.LOG", "b");
    Write(Work() / "d" / "longer-than-12", "l");
    fs::create_symlink("nowhere", Work() / "d" / "dangling");
    ASSERT_EQ(mkfifo((Work() / "d" / "fifo").c_str(), 0600), 0);
    Write(Work() / "one.log", "1");
    const std::string refused_items =
        "cdf: ../N.CDF: d/dangling: cannot read: No such file or directory\n"
        "cdf: ../N.CDF: d/fifo: is not a regular file\n"
        "cdf: ../N.CDF: d/sub: is a directory\n"
        "cdf: ../N.CDF: d/longer-than-12: name is longer than 12 bytes\n";
    const std::string skipped_items =
        "cdf: ../N.CDF: d/dangling: cannot read: No such file or directory; skipped\n"
        "cdf: ../N.CDF: d/fifo: is not a regular file; skipped\n"
        "cdf: ../N.CDF: d/longer-than-12: name is longer than 12 bytes; skipped\n"
        "cdf: ../N.CDF: d/sub: is a directory; skipped\n";
    struct Case {
        std::vector<std::string> args;
        std::string archive; // "" when none is written
        std::string err;
        int status;
    };
    const std::vector<Case> cases = {
        {{"d"}, "", refused_items, 1},
        {{"d", "--skip-unstorable"}, Created({{"B.LOG", "b"}, {"a.txt", "a"}}), skipped_items, 1},
        // Patterns match names ignoring case, of folders and given paths too.
        {{"d", "one.log", "--exclude", "*.log", "--exclude", "[fls]*", "--exclude", "dang*"},
         Created({{"a.txt", "a"}}), "", 0},
        {{"d", "--exclude", "d"}, Created({}), "", 0},
        {{"-C", "d", "a.txt", "B.LOG", "--exclude", "b.log"}, Created({{"a.txt", "a"}}), "", 0},
        // What a path names is refused as before, skipped or not.
        {{"d/sub", "one.log", "--skip-unstorable", "--exclude", "*"}, Created({}), "", 0},
        {{"d/fifo", "one.log", "--skip-unstorable"}, "",
         "cdf: ../N.CDF: d/fifo: is not a regular file\n", 1},
    };
    for (const Case &c : cases) {
        std::string label = c.args.back();
        fs::remove(Root() / "N.CDF");
        std::vector<std::string> args = {"create", "../N.CDF"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult run = Cdf(args);
        EXPECT_EQ(run.err, c.err) << label;
        EXPECT_EQ(run.status, c.status) << label;
        if (c.archive.empty()) {
            EXPECT_FALSE(fs::exists(Root() / "N.CDF")) << label;
        } else {
            EXPECT_EQ(Read(Root() / "N.CDF"), c.archive) << label;
        }
    }

    // Added the same way.
    ASSERT_EQ(Cdf({"create", "../N.CDF", "one.log"}).status, 0);
    RunResult added = Cdf({"add", "../N.CDF", "d", "--skip-unstorable", "--exclude", "B*"});
    EXPECT_EQ(added.err, skipped_items);
    EXPECT_EQ(added.status, 1);
    EXPECT_EQ(Read(Root() / "N.CDF"), Created({{"one.log", "1"}, {"a.txt", "a"}}));

    // The archive in the folder packed: left out each time, with a note.
    fs::remove_all(Work() / "d");
    fs::create_directory(Work() / "d");
    Write(Work() / "d" / "a.txt", "a");
    const std::string note = "cdf: d/ARC.CDF: d/ARC.CDF: file is the archive; not stored\n";
    RunResult first = Cdf({"create", "d/ARC.CDF", "d"});
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    RunResult again = Cdf({"create", "-f", "d/ARC.CDF", "d"});
    EXPECT_EQ(again.err, note);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(Read(Work() / "d" / "ARC.CDF"), Created({{"a.txt", "a"}}));
    Write(Work() / "d" / "b.txt", "b");
    RunResult add = Cdf({"add", "-r", "d/ARC.CDF", "d"});
    EXPECT_EQ(add.err, note);
    EXPECT_EQ(add.status, 0);
    EXPECT_EQ(Read(Work() / "d" / "ARC.CDF"), Created({{"a.txt", "a"}, {"b.txt", "b"}}));
    // Named as a path, it is refused as before.
    RunResult named = Cdf({"create", "-f", "d/ARC.CDF", "d/ARC.CDF"});
    EXPECT_EQ(named.err, "cdf: d/ARC.CDF: d/ARC.CDF: is the archive to be replaced; nothing written\n");
    EXPECT_EQ(named.status, 1);
    RunResult piped = cdftest::Run(
        {"sh", "-c", "exec \"$0\" create - d >d/OUT.CDF", cdftest::CdfPath()}, Work());
    EXPECT_EQ(piped.err, "cdf: standard output: d/OUT.CDF: file is the archive; not stored\n");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(Read(Work() / "d" / "OUT.CDF"),
              Created({{"ARC.CDF", Read(Work() / "d" / "ARC.CDF")}, {"a.txt", "a"}, {"b.txt", "b"}}));
}

TEST_F(CdfTest, CreateTakesAHundredThousandPathsFromAList) {
    // Far more than a command line holds.
    fs::create_directory(Work() / "many");
    std::string list;
    std::vector<cdftest::File> files;
    for (int i = 0; i < 100000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%05d", i);
        std::string data(1, static_cast<char>('a' + i % 26));
        Write(Work() / "many" / name, data);
        list += std::string("many/") + name + "\n";
        files.push_back({name, data});
    }
    Write(Work() / "list", list);
    RunResult run = Cdf({"create", "../NEW.CDF", "-T", "list"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Read(Root() / "NEW.CDF") == Created(files));
    // The folder gives the same archive.
    RunResult folder = Cdf({"create", "-", "many"});
    EXPECT_TRUE(folder.out == Created(files));
}

TEST_F(CdfTest, CreateRefusesAFileWhoseSizeChangesWhileItIsRead) {
    // A file of /proc says it is empty and holds more.
    Write(Work() / "one", "1");
    RunResult run = Cdf({"create", "../NEW.CDF", "one", "/proc/self/stat"});
    EXPECT_EQ(run.err, "cdf: ../NEW.CDF: /proc/self/stat: changed size while it was read; "
                       "nothing written\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(NamesIn(Root()), (std::set<std::string>{"work"}));
}

// Many files are read ahead on threads: the archive is the same, and the
// first file that fails stops the run with its message alone.
TEST_F(CdfTest, CreateOfManyFilesReadsThemAheadInOrder) {
    std::vector<cdftest::File> files;
    std::vector<std::string> args = {"create", "../NEW.CDF"};
    for (unsigned i = 0; i < 700; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03u", i);
        // Small ones, and now and then one past what is read ahead (64 KiB)
        // or past what is copied through the buffer (256 KiB).
        std::size_t size = i % 100 == 50 ? 300 * 1024 : i % 100 == 70 ? 70 * 1024 : i % 9;
        std::string data(size, static_cast<char>('a' + i % 26));
        Write(Work() / name, data);
        files.push_back({name, data});
        args.push_back(name);
    }
    RunResult run = Cdf(args);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Read(Root() / "NEW.CDF") == Created(files));
    fs::remove(Root() / "NEW.CDF");
    // Files of /proc say they are empty and hold more.
    args[2 + 300] = "/proc/self/stat";
    args[2 + 600] = "/proc/self/status";
    RunResult failed = Cdf(args);
    EXPECT_EQ(failed.err, "cdf: ../NEW.CDF: /proc/self/stat: changed size while it was read; "
                          "nothing written\n");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(NamesIn(Root()), (std::set<std::string>{"work"}));
}

TEST_F(CdfTest, CreateWritesToStandardOutputUnlessItIsATerminal) {
    Write(Work() / "one", "1");
    Write(Work() / "two", "22");
    RunResult piped = Cdf({"create", "-", "one", "two"});
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, Created({{"one", "1"}, {"two", "22"}}));

    RunOptions terminal;
    terminal.stdout_to = Output::kTerminal;
    RunResult refused = Cdf({"create", "-", "one"}, terminal);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "cdf: standard output: is a terminal; an archive is not written to it\n");
    EXPECT_EQ(refused.status, 2);

    // Into a file that is one of the inputs.
    RunResult itself = cdftest::Run(
        {"sh", "-c", "exec \"$0\" create - one two >>two", cdftest::CdfPath()}, Work());
    EXPECT_EQ(itself.err, "cdf: standard output: two: is the file being written; nothing written\n");
    EXPECT_EQ(itself.status, 1);
    EXPECT_EQ(Read(Work() / "two"), "22");
}

// Random sets of files of every allowed name shape, packed by cdf create
// and read back by varno and by cdf extract.
TEST_F(CdfTest, RoundTripThroughVarnoAndCdf) {
    std::mt19937 random(20240611);
    const std::string first =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    auto byte_in = [&random](int low, int high) {
        return static_cast<char>(std::uniform_int_distribution<int>(low, high)(random));
    };
    for (int round = 0; round < 4; ++round) {
        fs::remove_all(Work());
        fs::create_directories(Work() / "in");
        std::vector<cdftest::File> files;
        std::set<std::string> folded;
        while (files.size() < 40) {
            std::string name(1, first[random() % first.size()]);
            std::size_t length = 1 + random() % 12;
            while (name.size() < length) {
                // Any byte a file name can hold but '/', ':', '\' and zero.
                char c = byte_in(1, 255);
                if (c != '/' && c != ':' && c != '\\') {
                    name += c;
                }
            }
            std::string key = name;
            for (char &c : key) {
                c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
            }
            if (!folded.insert(key).second) {
                continue;
            }
            std::size_t size = files.size() % 10 == 9 ? random() % (3 << 20) : random() % 300;
            if (files.size() % 13 == 0) {
                size = 0;
            }
            std::string data(size, '\0');
            for (char &c : data) {
                c = byte_in(0, 255);
            }
            files.push_back({name, data});
        }
        std::vector<std::string> args = {"create", "../A.CDF"};
        for (const cdftest::File &file : files) {
            Write(Work() / "in" / file.name, file.data);
            args.push_back("in/" + file.name);
        }
        fs::remove(Archive());
        RunResult created = Cdf(args);
        ASSERT_EQ(created.status, 0) << created.err;

        std::string listing = "\nNum Entrys: " + std::to_string(files.size()) + "\n";
        Files expected;
        std::vector<std::string> names;
        for (const cdftest::File &file : files) {
            listing += file.name + "\n";
            expected[file.name] = file.data;
            names.push_back(file.name);
        }
        fs::create_directory(Work() / "varno");
        RunResult listed = cdftest::RunVarno(Work() / "varno", {"../../A.CDF"});
        EXPECT_EQ(listed.out, listing);
        std::vector<std::string> varno_args = {"../../A.CDF"};
        varno_args.insert(varno_args.end(), names.begin(), names.end());
        RunResult extracted = cdftest::RunVarno(Work() / "varno", varno_args);
        EXPECT_EQ(extracted.status, 0);
        EXPECT_EQ(cdftest::FilesIn(Work() / "varno"), expected);

        fs::create_directory(Work() / "cdf");
        RunResult all = Cdf({"extract", "-C", "cdf", "../A.CDF"});
        EXPECT_EQ(all.err, "");
        EXPECT_EQ(all.status, 0);
        EXPECT_EQ(cdftest::FilesIn(Work() / "cdf"), expected);

        // Sound, though most of these names warn: CheckWarnsOfNamesThatDoNotTravel.
        RunResult check = Cdf({"check", "--json", "../A.CDF"});
        EXPECT_EQ(check.status, 0);
        EXPECT_EQ(json::parse(check.out)["problems"], json::array());
        RunResult json_list = Cdf({"list", "--json", "../A.CDF"});
        json entries = json::parse(json_list.out);
        ASSERT_EQ(entries.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string hex;
            for (char c : files[i].name) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
                hex += two;
            }
            EXPECT_EQ(entries[i]["name_hex"], hex);
            EXPECT_EQ(entries[i]["size"], files[i].data.size());
        }
    }
}

} // namespace

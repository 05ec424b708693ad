// The change of an archive through the C interface (cdfarchive.h's
// cdf_change calls), as a user's program links the shared library: what a
// committed change writes, byte for byte; that every refusal leaves the
// archive as it was; what makes an archive no archive to change; and a
// source that fails while the new archive is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cdf_builder.h"
#include "cdfarchive.h"
#include "files.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using cdftest::BuildArchive;
using cdftest::NamesIn;
using cdftest::PackFiles;

namespace {

struct ChangeClose {
    void operator()(cdf_change *change) const { cdf_change_close(change); }
};
using Change = std::unique_ptr<cdf_change, ChangeClose>;

std::string Bytes(const fs::path &path) {
    std::string bytes;
    EXPECT_TRUE(cdftest::ReadBytes(path.string(), bytes)) << path;
    return bytes;
}

class CdfChangeTest : public ::testing::Test {
protected:
    fs::path Make(const std::string &bytes, const char *name = "A.CDF") {
        fs::path path = dir_.path() / name;
        EXPECT_TRUE(cdftest::WriteBytes(path.string(), bytes));
        return path;
    }

    Change Open(const fs::path &path) {
        cdf_change *change = nullptr;
        EXPECT_EQ(cdf_change_open(path.c_str(), 0, nullptr, nullptr, &change), CDF_OK)
            << cdf_strerror(static_cast<cdf_status_t>(errno));
        return Change(change);
    }

    cdftest::TempDir dir_;
};

// One change of each kind, committed: the new archive is laid out as the
// format lays out the same entries (a replaced entry keeps its place and
// its stored name, an added one comes behind), with the old archive's
// permission bits; the archive given to the change stays readable as it
// was opened.
TEST_F(CdfChangeTest, CommitWritesTheChangedArchive) {
    fs::path path = Make(PackFiles({{"Keep", "kept bytes"},
                                    {"OLD.TXT", "old"},
                                    {"GONE", "removed"},
                                    {"NAME", "renamed"}}));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    fs::path source = dir_.path() / "source.txt";
    ASSERT_TRUE(cdftest::WriteBytes(source.string(), std::string(300000, 's')));
    Change change = Open(path);
    ASSERT_TRUE(change);
    EXPECT_EQ(cdf_change_add_memory(change.get(), "NEW", "new bytes", 9, 0), CDF_OK);
    EXPECT_EQ(cdf_change_add_path(change.get(), "old.txt", source.c_str(), CDF_CHANGE_REPLACE),
              CDF_OK);
    EXPECT_EQ(cdf_change_remove(change.get(), "gone"), CDF_OK);
    EXPECT_EQ(cdf_change_rename(change.get(), "name", "Renamed"), CDF_OK);
    std::vector<std::uint64_t> told;
    cdf_change_set_progress(
        change.get(),
        [](void *context, uint64_t done, uint64_t total) {
            static_cast<std::vector<std::uint64_t> *>(context)->push_back(done);
            static_cast<std::vector<std::uint64_t> *>(context)->push_back(total);
            return 0;
        },
        &told);
    ASSERT_EQ(cdf_change_commit(change.get()), CDF_OK);
    const std::string expected = PackFiles({{"Keep", "kept bytes"},
                                            {"OLD.TXT", std::string(300000, 's')},
                                            {"Renamed", "renamed"},
                                            {"NEW", "new bytes"}});
    EXPECT_EQ(Bytes(path), expected);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told[told.size() - 2], expected.size());
    EXPECT_EQ(told.back(), expected.size());
    // The archive as it was opened: four entries, the removed one among them.
    const cdf_archive *before = cdf_change_archive(change.get());
    ASSERT_NE(before, nullptr);
    cdf_entry_t gone;
    EXPECT_EQ(cdf_archive_count(before), 4u);
    EXPECT_EQ(cdf_archive_find(before, "GONE", &gone), CDF_OK);
    EXPECT_EQ(cdf_change_commit(change.get()), CDF_ERR_ARGUMENT);
    change.reset();
    EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"A.CDF", "source.txt"}));
}

// Each refusal comes from the call that asks, and the archive is left as it
// was when the change is closed, committed or not.
TEST_F(CdfChangeTest, RefusalsLeaveTheArchiveAsItWas) {
    const std::string original = PackFiles({{"ONE", "1"}, {"TWO", "2"}});
    fs::path path = Make(original);
    fs::path folder = dir_.path() / "folder";
    fs::create_directory(folder);
    Change change = Open(path);
    ASSERT_TRUE(change);
    cdf_change *c = change.get();
    const std::vector<std::tuple<const char *, cdf_status_t, std::function<cdf_status_t()>>>
        cases = {
            {"an entry of the name", CDF_ERR_ENTRY_EXISTS,
             [&] { return cdf_change_add_memory(c, "one", "x", 1, 0); }},
            {"a name that may not be stored", CDF_ERR_NAME_SLASH,
             [&] { return cdf_change_add_memory(c, "A/B", "x", 1, 0); }},
            {"an unknown flag", CDF_ERR_ARGUMENT,
             [&] { return cdf_change_add_memory(c, "X", "x", 1, 0x80); }},
            {"the archive itself", CDF_ERR_INPUT_IS_ARCHIVE,
             [&] { return cdf_change_add_path(c, "SELF", path.c_str(), 0); }},
            {"a folder", CDF_ERR_INPUT_IS_FOLDER,
             [&] { return cdf_change_add_path(c, "DIR", folder.c_str(), 0); }},
            {"a missing file", CDF_ERR_INPUT_READ,
             [&] { return cdf_change_add_path(c, "NONE", (folder / "none").c_str(), 0); }},
            {"removing what is not there", CDF_ERR_NOT_FOUND,
             [&] { return cdf_change_remove(c, "THREE"); }},
            {"renaming what is not there", CDF_ERR_NOT_FOUND,
             [&] { return cdf_change_rename(c, "THREE", "FOUR"); }},
            {"renaming to another entry's name", CDF_ERR_NAME_EQUAL,
             [&] { return cdf_change_rename(c, "ONE", "two"); }},
            {"renaming to a name that may not be stored", CDF_ERR_NAME_TOO_LONG,
             [&] { return cdf_change_rename(c, "ONE", "THIRTEEN.LONG"); }},
        };
    for (const auto &[what, code, call] : cases) {
        EXPECT_EQ(call(), code) << what;
    }
    // Only a case of its own: a rename to its own name in other case.
    EXPECT_EQ(cdf_change_rename(c, "ONE", "one"), CDF_OK);
    // Removed, a name is free again; removed twice, it is gone.
    EXPECT_EQ(cdf_change_remove(c, "TWO"), CDF_OK);
    EXPECT_EQ(cdf_change_remove(c, "TWO"), CDF_ERR_NOT_FOUND);
    EXPECT_EQ(cdf_change_add_memory(c, "two", "again", 5, 0), CDF_OK);
    change.reset();
    EXPECT_EQ(Bytes(path), original);
    EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"A.CDF", "folder"}));
}

// What no change may be made of, each with its code; an unsound archive's
// problems told as `cdf check` lists them. The files are never replaced.
TEST_F(CdfChangeTest, OpenRefusesWhatCannotBeChanged) {
    fs::path read_only = Make(PackFiles({{"A", "a"}}), "RO.CDF");
    ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
    fs::path text = Make("not an archive, just some text\n", "TEXT.CDF");
    // Entry 1's data overlaps entry 0's; entry 2 runs past the end; entry
    // 3's name equals entry 0's.
    fs::path unsound = Make(BuildArchive({{"A", 144, 4, ""}, {"B", 146, 4, ""},
                                          {"C", 146, 100, ""}, {"a", 150, 1, ""}},
                                         std::string(7, 'x')),
                            "BAD.CDF");
    fs::path folder = dir_.path() / "folder.cdf";
    fs::create_directory(folder);
    struct Case {
        fs::path path;
        cdf_status_t code;
        int error;
    };
    const std::vector<Case> cases = {
        {read_only, CDF_ERR_READ_ONLY, 0},
        {text, CDF_ERR_NOT_AN_ARCHIVE, 0},
        {unsound, CDF_ERR_NOT_SOUND, 0},
        {dir_.path() / "MISSING.CDF", CDF_ERR_OPEN, ENOENT},
        {folder, CDF_ERR_NOT_A_FILE, EISDIR},
    };
    using Problem = std::tuple<cdf_status_t, uint32_t, uint32_t>;
    for (const Case &c : cases) {
        std::vector<Problem> problems;
        cdf_change *change = reinterpret_cast<cdf_change *>(1);
        errno = 12345;
        EXPECT_EQ(cdf_change_open(
                      c.path.c_str(), 0,
                      [](void *context, cdf_status_t problem, uint32_t index, uint32_t other) {
                          static_cast<std::vector<Problem> *>(context)->emplace_back(
                              problem, index, other);
                      },
                      &problems, &change),
                  c.code)
            << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
        EXPECT_EQ(change, nullptr);
        if (c.code == CDF_ERR_NOT_SOUND) {
            // As `cdf check` reports them: each entry's data that runs
            // past the end, then each entry whose data overlaps a later
            // one's with the first of those, then equal names.
            EXPECT_EQ(problems, (std::vector<Problem>{{CDF_ERR_DATA_OUTSIDE, 2, UINT32_MAX},
                                                      {CDF_ERR_OVERLAP, 0, 1},
                                                      {CDF_ERR_OVERLAP, 1, 2},
                                                      {CDF_ERR_OVERLAP, 2, 3},
                                                      {CDF_ERR_NAME_EQUAL, 3, 0}}));
        } else {
            EXPECT_TRUE(problems.empty()) << c.path;
        }
    }
    EXPECT_EQ(Bytes(text), "not an archive, just some text\n");
    // Forced, a read-only archive is changed and stays read-only.
    cdf_change *forced = nullptr;
    ASSERT_EQ(cdf_change_open(read_only.c_str(), CDF_CHANGE_OPEN_FORCE, nullptr, nullptr, &forced),
              CDF_OK);
    EXPECT_EQ(cdf_change_remove(forced, "A"), CDF_OK);
    EXPECT_EQ(cdf_change_commit(forced), CDF_OK);
    cdf_change_close(forced);
    EXPECT_EQ(Bytes(read_only), PackFiles({}));
    struct stat info;
    ASSERT_EQ(stat(read_only.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
}

// A source that is no longer the file added fails the commit: its name is
// told, the archive is untouched and nothing made is left.
TEST_F(CdfChangeTest, ASourceThatChangedFailsTheCommit) {
    const std::string original = PackFiles({{"ONE", "1"}});
    fs::path path = Make(original);
    fs::path source = dir_.path() / "source";
    ASSERT_TRUE(cdftest::WriteBytes(source.string(), "before"));
    Change change = Open(path);
    ASSERT_TRUE(change);
    ASSERT_EQ(cdf_change_add_path(change.get(), "Src", source.c_str(), 0), CDF_OK);
    EXPECT_EQ(cdf_change_failed_name(change.get()), nullptr);
    ASSERT_TRUE(cdftest::WriteBytes(source.string(), "after, longer"));
    EXPECT_EQ(cdf_change_commit(change.get()), CDF_ERR_INPUT_CHANGED);
    ASSERT_NE(cdf_change_failed_name(change.get()), nullptr);
    EXPECT_STREQ(cdf_change_failed_name(change.get()), "Src");
    change.reset();
    EXPECT_EQ(Bytes(path), original);
    EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"A.CDF", "source"}));
}

// A change waits for another that holds the archive's lock, and then
// changes what that one left; told not to wait, it is refused.
TEST_F(CdfChangeTest, AChangeWaitsForTheLockHeld) {
    fs::path path = Make(PackFiles({{"ONE", "1"}}));
    int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    cdf_change *refused = reinterpret_cast<cdf_change *>(1);
    EXPECT_EQ(cdf_change_open(path.c_str(), CDF_CHANGE_OPEN_NO_WAIT, nullptr, nullptr, &refused),
              CDF_ERR_LOCKED);
    EXPECT_EQ(refused, nullptr);
    std::atomic<bool> opened{false};
    std::thread other([&] {
        Change change = Open(path);
        opened = true;
        ASSERT_TRUE(change);
        EXPECT_EQ(cdf_change_add_memory(change.get(), "TWO", "2", 1, 0), CDF_OK);
        EXPECT_EQ(cdf_change_commit(change.get()), CDF_OK);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(opened);
    close(held);
    other.join();
    EXPECT_EQ(Bytes(path), PackFiles({{"ONE", "1"}, {"TWO", "2"}}));
}

// The writer replaces an archive as a change does: through a symbolic link
// its target, the link kept; under the lock, so that it waits for a
// change under way rather than lose it or be lost.
TEST_F(CdfChangeTest, TheWriterReplacesThroughLinksAndUnderTheLock) {
    fs::path path = Make(PackFiles({{"OLD", "old"}}));
    fs::path link = dir_.path() / "LINK.CDF";
    fs::create_symlink("A.CDF", link);
    cdf_writer *made = nullptr;
    ASSERT_EQ(cdf_writer_new(&made), CDF_OK);
    std::unique_ptr<cdf_writer, void (*)(cdf_writer *)> writer(made, cdf_writer_free);
    ASSERT_EQ(cdf_writer_add_memory(writer.get(), "NEW", "new", 3), CDF_OK);
    int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::atomic<bool> written{false};
    std::thread other([&] {
        EXPECT_EQ(cdf_writer_write(writer.get(), link.c_str(), CDF_WRITE_REPLACE), CDF_OK);
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(written);
    EXPECT_EQ(Bytes(path), PackFiles({{"OLD", "old"}}));
    close(held);
    other.join();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Bytes(path), PackFiles({{"NEW", "new"}}));
    EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"A.CDF", "LINK.CDF"}));
}

} // namespace

// cdf mount through the kernel: archives built here are mounted with the
// built cdf and read back with the ordinary file calls. Needs a usable
// /dev/fuse (and root or fusermount3); every test skips with the reason
// where there is none. Every mount is undone in TearDown, by force if need
// be, so that a failing test leaves nothing mounted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cdf_builder.h"
#include "programs.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using cdftest::BuildArchive;
using cdftest::File;
using cdftest::kNobody;
using cdftest::PackFiles;
using cdftest::Record;
using cdftest::RunResult;
using cdftest::TempDir;

namespace {

// This one limit holds for each program run, for each wait on a condition and for the child of
// AsNobody.
constexpr int kTimeoutSeconds = 20;

// Why FUSE cannot be used here, or empty when it can.
std::string FuseUnavailableReason() {
    // The device is really opened, since its node can exist while the driver is absent or access
    // is denied. FUSE needs it for both reading and writing.
    int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    }
    close(device);
    // Root can mount directly. Another user needs the helper, and one of the two usual places is
    // enough.
    if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0 &&
        access("/bin/fusermount3", X_OK) != 0) {
        return "not root, and no fusermount3 to mount as a user";
    }
    return "";
}

// The runs of this suite: standard output thrown away, standard error
// kept, a time limit of kTimeoutSeconds.
cdftest::RunOptions Quiet() {
    cdftest::RunOptions options;
    options.stdout_to = cdftest::Output::kNull;
    options.timeout_seconds = kTimeoutSeconds;
    return options;
}

// This is for tools other than cdf, such as fusermount3 or touch; the command starts with the
// program's name.
RunResult RunProgram(const std::vector<std::string> &command, const fs::path &cwd) {
    return cdftest::Run(command, cwd, Quiet());
}

// The order of parameters is the reverse of cdftest::RunCdf, and the options are fixed to Quiet().
// Tests that need other options call cdftest::RunCdf themselves.
RunResult RunCdf(const std::vector<std::string> &args, const fs::path &cwd) {
    return cdftest::RunCdf(cwd, args, Quiet());
}

// True when something is mounted at `path` (it lies on another device than
// its parent), or a FUSE file system whose process ended (ENOTCONN).
bool IsMounted(const fs::path &path) {
    struct stat self, parent;
    // Any failure other than ENOTCONN, such as a path that does not exist, counts as not mounted.
    // TearDown relies on this for the folder "other", which few tests create.
    if (stat(path.c_str(), &self) != 0) {
        return errno == ENOTCONN;
    }
    return stat((path / "..").c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}

// The condition is checked before the deadline, so it runs at least once. A condition that blocks
// is not interrupted. The steady clock keeps the wait right when the system time is set.
bool WaitUntil(const std::function<bool()> &condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The process that holds `file` open, or -1.
pid_t Holder(const fs::path &file) {
    std::error_code ignored;
    // The links under /proc show resolved paths, so the file's own path must be resolved before
    // the two can be compared.
    fs::path target = fs::canonical(file, ignored);
    for (const auto &process : fs::directory_iterator("/proc", ignored)) {
        // With the error code, a process that has ended or whose descriptors may not be listed
        // gives an empty range instead of an exception, and the search goes on.
        for (const auto &fd : fs::directory_iterator(process.path() / "fd", ignored)) {
            if (fs::read_symlink(fd.path(), ignored) == target) {
                // The folder's name is the process number. A name that is no number, such as self,
                // gives 0.
                return static_cast<pid_t>(std::atoi(process.path().filename().c_str()));
            }
        }
    }
    return -1;
}

// Only a positive process number counts, so both -1 and 0 mean that no holder was found.
bool HeldOpen(const fs::path &file) { return Holder(file) > 0; }

// Runs `work` in a child process as user and group 65534 with no other
// groups; its result (0..255, or 128 + the signal that ended it after
// kTimeoutSeconds), or -1 when the child could not become that user.
int AsNobody(const std::function<int()> &work) {
    pid_t pid = fork();
    if (pid == 0) {
        // The alarm is set in the child, so a call that hangs in the mount ends that child with
        // SIGALRM and the test gets 128 + 14 = 142.
        alarm(kTimeoutSeconds);
        // _exit skips the exit handlers and the buffered output that the child copied from the
        // test program. Since 255 reports a failed change of user, work has to keep to results
        // from 0 to 254.
        _exit(cdftest::BecomeUser(kNobody) ? work() : 255);
    }
    int status = pid < 0 ? -1 : cdftest::WaitStatus(pid);
    return status == 255 ? -1 : status;
}

// The result of ReadBytes is dropped, so a failed read shows only as bytes that differ from those
// the caller expects.
std::string ReadWhole(const fs::path &path) {
    std::string bytes;
    cdftest::ReadBytes(path.string(), bytes);
    return bytes;
}

// The names stay in the order in which readdir gives them, which lets tests check the order of the
// directory. A folder that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> Listing(const fs::path &dir) {
    std::vector<std::string> names;
    DIR *stream = opendir(dir.c_str());
    if (stream == nullptr) {
        return names;
    }
    while (dirent *item = readdir(stream)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(stream);
    return names;
}

std::string RandomBytes(std::size_t size, unsigned variant) {
    // The standard fixes the output of mt19937, so a variant gives the same bytes on every
    // machine. Entries of one archive get different variants, so data served from the wrong entry
    // is noticed.
    std::mt19937 generator(variant);
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// Reads `path` with read() in `chunk`-byte steps until the end or an error:
// the bytes it got and the errno of the failing read (0 at a clean end).
std::pair<std::string, int> ReadUntilFailure(const fs::path &path, std::size_t chunk) {
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        // A failed open looks to the caller like a first read that failed: no bytes, and the
        // errno.
        return {bytes, errno};
    }
    std::vector<char> buffer(chunk);
    int error = 0;
    for (;;) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            error = errno;
            break;
        }
        // Only a read of 0 bytes is the end. A short read is kept and followed by another, which
        // is how an error behind the last good bytes comes to light.
        if (got == 0) {
            break;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(fd);
    return {bytes, error};
}

// Word `i` (8 bytes, little-endian) of a large entry's data: never the same
// twice, so a page stored at the wrong place shows.
std::uint64_t PatternWord(std::uint64_t i) {
    // The factor is odd, so multiplying modulo 2^64 maps different values of i to different
    // results, and the XOR keeps them different.
    return (i * 0x9E3779B97F4A7C15ULL) ^ 0xC0FFEEULL;
}

// The start is given in words, not bytes. Shifting each byte out makes the result independent of
// the machine's byte order: word 0 is 0xC0FFEE and gives EE FF C0 followed by five zero bytes.
std::string PatternBytes(std::uint64_t from_word, std::size_t words) {
    std::string bytes(words * 8, '\0');
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t value = PatternWord(from_word + w);
        for (int b = 0; b < 8; ++b) {
            bytes[w * 8 + static_cast<std::size_t>(b)] = static_cast<char>(value >> (8 * b));
        }
    }
    return bytes;
}

// Reads `length` bytes of `path` from `from` (both multiples of 8) in steps
// of `chunk`; true when they are the pattern.
bool ReadsThePattern(const fs::path &path, std::uint64_t from, std::uint64_t length,
                     std::size_t chunk) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    // The chunk must be a multiple of 8 as well, because offsets and lengths are divided by 8 to
    // find the words to compare.
    std::vector<char> buffer(chunk);
    bool same = true;
    for (std::uint64_t at = from; same && at < from + length; at += chunk) {
        // The last step is cut to what is left. Reading 80 MiB less 8 bytes in steps of 128 KiB
        // ends with a step of 131064 bytes.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, from + length - at));
        std::size_t got = 0;
        // pread may return less than was asked for, so the rest is requested again. The end of the
        // file or an error leaves got below want, which makes the result false.
        while (got < want) {
            ssize_t n = pread(fd, buffer.data() + got, want - got, static_cast<off_t>(at + got));
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        // The count is tested first, so memcmp does not look at bytes left in the buffer by an
        // earlier step.
        same = got == want && std::memcmp(buffer.data(), PatternBytes(at / 8, want / 8).data(), want) == 0;
    }
    close(fd);
    return same;
}

// Reads `path` until a read fails with EIO before any byte, as every read
// does once the mount has noticed that the archive changed. A file whose
// data the kernel had cached (`cached`, or none) may still be read, whole
// or in part, for the moment the mount takes to notice, but only with those
// bytes.
::testing::AssertionResult FailsOnceNoticed(const fs::path &path,
                                            const std::optional<std::string> &cached) {
    std::string problem;
    // The condition returns true for two outcomes: the expected failure, with problem left empty,
    // and a wrong read, with problem filled in. It returns false, and so tries again, only while
    // the cached bytes are still being served.
    bool ended = WaitUntil([&] {
        auto [bytes, error] = ReadUntilFailure(path, 4096);
        if (error == EIO && bytes.empty()) {
            return true;
        }
        // Caught while the mount drops the cache: the first bytes, then EIO.
        bool part = error == EIO && cached && cached->compare(0, bytes.size(), bytes) == 0;
        // Two results may be waited out: a leading part of the cached bytes followed by EIO, and
        // exactly the cached bytes with a clean end. With nothing cached neither is allowed, so
        // the first read must already fail with EIO and no bytes.
        if (!part && (!cached || error != 0 || bytes != *cached)) {
            problem = "read " + std::to_string(bytes.size()) + " bytes, then errno " +
                      std::to_string(error) + (cached ? "" : ", with nothing cached");
            return true;
        }
        return false;
    });
    // A wrong read also ends the wait, so getting here without an end means that each try until
    // the time limit gave cached bytes.
    if (!ended) {
        return ::testing::AssertionFailure() << path << " still reads its cached bytes";
    }
    if (!problem.empty()) {
        return ::testing::AssertionFailure() << path << ": " << problem;
    }
    return ::testing::AssertionSuccess();
}

// A test usually calls WriteArchive, Mount and Unmount in that order. An ASSERT that fails in one
// of these helpers leaves only the helper; the failure is recorded and the test body goes on. A
// test that mounts at a new place must add it to the list in TearDown.
class CdfMountTest : public ::testing::Test {
protected:
    // After a skip here googletest leaves out the test body but still calls TearDown, which
    // therefore has to cope with paths that were not set.
    void SetUp() override {
        std::string reason = FuseUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << "FUSE is not usable here: " << reason;
        }
        archive_ = dir_.path() / "a.cdf";
        point_ = dir_.path() / "mnt";
        fs::create_directory(point_);
    }

    // Undoes every mount of the test, politely and then by force.
    void TearDown() override {
        for (const fs::path &point : {point_, dir_.path() / "other"}) {
            // point_ is empty when SetUp skipped the test.
            if (point.empty() || !IsMounted(point)) {
                continue;
            }
            RunProgram({"fusermount3", "-u", point.string()}, dir_.path());
            if (IsMounted(point)) {
                // Both calls detach the mount even while files in it are open. umount2 works for
                // root, and fusermount3 does the same for a user who mounted through it. Their
                // results are ignored because the check below decides.
                umount2(point.c_str(), MNT_DETACH);
                RunProgram({"fusermount3", "-u", "-z", point.string()}, dir_.path());
            }
            EXPECT_FALSE(IsMounted(point)) << point << " is still mounted";
        }
        // A test that stopped early can leave its foreground process running. It is killed only
        // after the unmounting, since a killed server leaves its mount behind, and Finish then
        // collects it.
        if (foreground_.pid > 0) {
            kill(foreground_.pid, SIGKILL);
            cdftest::Finish(foreground_);
        }
    }

    void WriteArchive(const std::string &bytes) {
        ASSERT_TRUE(cdftest::WriteBytes(archive_.string(), bytes));
    }

    void Mount(std::vector<std::string> options = {}) {
        // The options go between the command and the two paths, so {"-o", "allow_other"} becomes
        // mount -o allow_other ARCHIVE POINT.
        options.insert(options.begin(), "mount");
        options.push_back(archive_.string());
        options.push_back(point_.string());
        RunResult run = RunCdf(options, dir_.path());
        ASSERT_EQ(run.status, 0) << run.err;
        // A successful mount must also be silent, so a warning fails the test.
        ASSERT_EQ(run.err, "");
        // There is no waiting here: the command may return only once the mount can be used.
        ASSERT_TRUE(IsMounted(point_)) << "cdf mount returned before the mount was there";
    }

    // The plain unmount fails while a file in the mount is open, so tests must close their
    // descriptors first. Success shows that nothing still holds the mount.
    void Unmount() {
        RunResult run = RunProgram({"fusermount3", "-u", point_.string()}, dir_.path());
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_FALSE(IsMounted(point_));
    }

    TempDir dir_;
    fs::path archive_;
    fs::path point_;
    cdftest::Process foreground_;
};

TEST_F(CdfMountTest, ServesEveryEntryWithTheArchivesAttributes) {
    // Each of the 256 byte values occurs once, so any conversion of NUL bytes, line ends or high
    // bytes would show.
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) {
        all_bytes += static_cast<char>(i);
    }
    // The size of big.bin is 3145745 bytes, 17 more than a whole number of pages, so its last page
    // is only partly filled. The byte E9 makes one name invalid as UTF-8, and it must come through
    // unchanged.
    std::vector<File> files = {
        {"README.TXT", "Line one\r\nLine two\n\x1A after the end of text"},
        {"BYTES.BIN", all_bytes},
        {"EMPTY.DAT", ""},
        {"ABCDEFGHIJKLM", "a name that fills the 13-byte field"},
        {"big.bin", RandomBytes(3 * 1024 * 1024 + 17, 1)},
        {"caf\xE9.txt", "a name byte above 0x7F"},
        {"zz", "last"},
    };
    WriteArchive(PackFiles(files));
    // From 0640 the entries must get 0440, the same without the write bit, and the folder 0550,
    // with the execute bit wherever there is a read bit.
    ASSERT_EQ(chmod(archive_.c_str(), 0640), 0);
    // The first time is that of access and the second that of modification. They differ in every
    // part, so a mix-up is noticed.
    timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, archive_.c_str(), times, 0), 0);
    struct stat archive_info;
    ASSERT_EQ(stat(archive_.c_str(), &archive_info), 0);

    Mount();

    std::vector<std::string> expected_names;
    for (const File &file : files) {
        expected_names.push_back(file.name);
    }
    EXPECT_EQ(Listing(point_), expected_names) << "the listing, in directory order";

    struct stat folder;
    ASSERT_EQ(stat(point_.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode, static_cast<mode_t>(S_IFDIR | 0550));
    EXPECT_EQ(folder.st_uid, archive_info.st_uid);
    EXPECT_EQ(folder.st_gid, archive_info.st_gid);
    EXPECT_EQ(folder.st_mtim.tv_sec, 1200000000);

    for (const File &file : files) {
        SCOPED_TRACE(file.name);
        fs::path path = point_ / file.name;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0440));
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), file.data.size());
        EXPECT_EQ(st.st_uid, archive_info.st_uid);
        EXPECT_EQ(st.st_gid, archive_info.st_gid);
        EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
        // Reading the archive can move its own access time on, but the entries must show the one
        // it had before the mount.
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
        EXPECT_TRUE(ReadWhole(path) == file.data) << "content differs";
        // A second read comes from the kernel's cache; still the same bytes.
        EXPECT_TRUE(ReadWhole(path) == file.data) << "content differs when read again";
    }
    // Names are exact: the case-folded lookup of the extractor is not a
    // file-system lookup.
    EXPECT_FALSE(fs::exists(point_ / "readme.txt"));
    EXPECT_FALSE(fs::exists(point_ / "NOSUCH"));

    Unmount();
}

TEST_F(CdfMountTest, ShowsWhatExtractionByNameWouldFind) {
    // Of names equal ignoring case the lowest index is shown; names that
    // extraction refuses are left out.
    std::vector<File> files = {
        {"Readme.txt", "first of three"},
        {"A:B", "colon"},
        {"README.TXT", "second"},
        {"A\\B", "backslash"},
        {"OK.DAT", "kept"},
        {"A/B", "slash"},
        {"readme.TXT", "third"},
        {"ok.dat", "clashes with OK.DAT"},
        {"Z", "kept too"},
    };
    WriteArchive(PackFiles(files));
    Mount();
    EXPECT_EQ(Listing(point_), (std::vector<std::string>{"Readme.txt", "OK.DAT", "Z"}));
    EXPECT_EQ(ReadWhole(point_ / "Readme.txt"), "first of three");
    EXPECT_EQ(ReadWhole(point_ / "OK.DAT"), "kept");
    // A name left out of the listing must not be reachable by a direct lookup either. A/B is not
    // tried because the kernel would take its slash as a separator.
    for (const char *hidden : {"README.TXT", "readme.TXT", "ok.dat", "A:B", "A\\B"}) {
        struct stat st;
        // A call that succeeds leaves errno as it was, so an old ENOENT could otherwise pass for
        // the result of this one.
        errno = 0;
        EXPECT_NE(stat((point_ / hidden).c_str(), &st), 0) << hidden;
        EXPECT_EQ(errno, ENOENT) << hidden;
    }
}

TEST_F(CdfMountTest, DataPastTheEndReadsWhatExistsThenFails) {
    std::string whole = RandomBytes(5000, 2);
    std::string cut_real = RandomBytes(300000, 3); // several FUSE requests
    // Four records put the data at 144. WHOLE fills 144 to 5144 and CUT begins at 5144; the file
    // ends at 305144, although CUT claims 370000 bytes and only 300000 are there.
    std::uint32_t data = 8 + 34 * 4;
    std::uint32_t cut_at = data + static_cast<std::uint32_t>(whole.size());
    std::uint32_t end = cut_at + static_cast<std::uint32_t>(cut_real.size());
    WriteArchive(BuildArchive(
        {
            {"WHOLE", data, static_cast<std::uint32_t>(whole.size()), ""},
            {"CUT", cut_at, static_cast<std::uint32_t>(cut_real.size()) + 70000, ""},
            {"OUTSIDE", end + 10, 10, ""},
            {"EMPTY.OUT", end + 10, 0, ""},
        },
        whole + cut_real));
    Mount();

    struct stat st;
    ASSERT_EQ(stat((point_ / "CUT").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(cut_real.size() + 70000)) << "size as stored";

    EXPECT_TRUE(ReadWhole(point_ / "WHOLE") == whole);
    // In steps of 4096 the real bytes end inside a step: 73 full reads give 299008 bytes and the
    // next only 992. A step of 1000000 asks for more than the entry claims to hold. In each case
    // the real bytes must arrive before the error.
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{128 * 1024}, std::size_t{1000000}}) {
        SCOPED_TRACE(chunk);
        auto [bytes, error] = ReadUntilFailure(point_ / "CUT", chunk);
        EXPECT_EQ(bytes.size(), cut_real.size());
        EXPECT_TRUE(bytes == cut_real) << "the real bytes, none invented";
        EXPECT_EQ(error, EIO);
    }
    auto [outside, error] = ReadUntilFailure(point_ / "OUTSIDE", 4096);
    EXPECT_EQ(outside, "");
    EXPECT_EQ(error, EIO);
    // This entry also starts behind the end of the archive, but with size 0 it needs no bytes and
    // must end cleanly.
    auto [empty, empty_error] = ReadUntilFailure(point_ / "EMPTY.OUT", 4096);
    EXPECT_EQ(empty, "");
    EXPECT_EQ(empty_error, 0) << "an empty entry has nothing to miss";
}

TEST_F(CdfMountTest, ConcurrentReadersGetTheirOwnBytes) {
    std::vector<File> files;
    for (int i = 0; i < 6; ++i) {
        // The lengths differ by 333 bytes from piece to piece, so the ends of the entries fall at
        // different places within a page.
        files.push_back({"PIECE" + std::to_string(i),
                         RandomBytes(1024 * 1024 + 333 * static_cast<std::size_t>(i),
                                     10 + static_cast<unsigned>(i))});
    }
    WriteArchive(PackFiles(files));
    Mount();
    // The threads only count what went wrong, and the test checks the sum after joining them.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 12; ++t) {
        // t is captured by value because the loop changes it while the threads run. The other
        // variables outlive the threads, which are joined before the test ends.
        readers.emplace_back([&, t] {
            std::mt19937 generator(t);
            for (int round = 0; round < 40; ++round) {
                const File &file = files[generator() % files.size()];
                int fd = open((point_ / file.name).c_str(), O_RDONLY);
                if (fd < 0) {
                    ++mismatches;
                    continue;
                }
                // The start lies inside the entry, so at least one byte must come back.
                std::size_t at = generator() % file.data.size();
                std::size_t length = 1 + generator() % (256 * 1024);
                std::vector<char> buffer(length);
                ssize_t got = pread(fd, buffer.data(), length, static_cast<off_t>(at));
                // A read across the end gives only what is left: from 1048000 in an entry of
                // 1048576 bytes that is 576, whatever length was asked for.
                std::size_t expect = std::min(length, file.data.size() - at);
                if (got != static_cast<ssize_t>(expect) ||
                    std::memcmp(buffer.data(), file.data.data() + at, expect) != 0) {
                    ++mismatches;
                }
                close(fd);
            }
            // With 12 threads and 6 files each file is also read as a whole by two threads.
            const File &file = files[t % files.size()];
            if (ReadWhole(point_ / file.name) != file.data) {
                ++mismatches;
            }
        });
    }
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(CdfMountTest, RefusesEveryChange) {
    std::string archive = PackFiles({{"KEEP.TXT", "unchanged"}, {"OTHER", "x"}});
    WriteArchive(archive);
    Mount();
    fs::path keep = point_ / "KEEP.TXT";
    fs::path fresh = point_ / "NEW.TXT";
    struct Case {
        const char *what;
        std::function<int()> call;
    };
    // This gives open the same results as the other calls, 0 or -1. It closes only a valid
    // descriptor, so the errno of a failed open is kept.
    auto opened = [](int fd) {
        if (fd >= 0) {
            close(fd);
            return 0;
        }
        return -1;
    };
    // EROFS is expected for root too, whom permission bits alone would not stop. O_TRUNC counts as
    // a change even with O_RDONLY. The calls that make something use a name not yet present, so
    // EEXIST cannot come first.
    std::vector<Case> cases = {
        {"open for writing", [&] { return opened(open(keep.c_str(), O_WRONLY)); }},
        {"open for reading and writing", [&] { return opened(open(keep.c_str(), O_RDWR)); }},
        {"open to append", [&] { return opened(open(keep.c_str(), O_WRONLY | O_APPEND)); }},
        {"open to truncate", [&] { return opened(open(keep.c_str(), O_RDONLY | O_TRUNC)); }},
        {"create", [&] { return opened(open(fresh.c_str(), O_WRONLY | O_CREAT, 0644)); }},
        {"truncate", [&] { return truncate(keep.c_str(), 0); }},
        {"unlink", [&] { return unlink(keep.c_str()); }},
        {"rename", [&] { return rename(keep.c_str(), fresh.c_str()); }},
        {"mkdir", [&] { return mkdir(fresh.c_str(), 0755); }},
        {"symlink", [&] { return symlink("KEEP.TXT", fresh.c_str()); }},
        {"link", [&] { return link(keep.c_str(), fresh.c_str()); }},
        {"chmod", [&] { return chmod(keep.c_str(), 0666); }},
        {"utimes", [&] { return utimensat(AT_FDCWD, keep.c_str(), nullptr, 0); }},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, EROFS) << c.what;
    }
    EXPECT_EQ(ReadWhole(keep), "unchanged");
    EXPECT_EQ(Listing(point_), (std::vector<std::string>{"KEEP.TXT", "OTHER"}));
    EXPECT_TRUE(ReadWhole(archive_) == archive);
}

TEST_F(CdfMountTest, ArchiveChangedWhileMountedMakesReadsFail) {
    std::string first = RandomBytes(200000, 4);
    std::string second = RandomBytes(200000, 5);
    WriteArchive(PackFiles({{"FIRST", first}, {"SECOND", second}}));
    Mount();
    ASSERT_TRUE(ReadWhole(point_ / "FIRST") == first); // now in the cache
    int held = open((point_ / "SECOND").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);

    // The archive shrinks into SECOND's data, as an interrupted copy would
    // leave it.
    ASSERT_EQ(truncate(archive_.c_str(), 8 + 34 * 2 + 200000 + 1000), 0);
    char buffer[4096];
    errno = 0;
    // Offset 100000 in SECOND lies far behind the 1000 bytes that are left, and the file was
    // opened while the archive was still whole.
    EXPECT_EQ(pread(held, buffer, sizeof buffer, 100000), -1) << "through a file opened before";
    EXPECT_EQ(errno, EIO);
    // It has to be closed before the plain unmount at the end, which an open file would block.
    close(held);
    EXPECT_TRUE(FailsOnceNoticed(point_ / "FIRST", first));
    // SECOND was opened but not read before the change, so there are no cached bytes to excuse a
    // successful read.
    EXPECT_TRUE(FailsOnceNoticed(point_ / "SECOND", std::nullopt));
    // The file system goes on answering.
    EXPECT_EQ(Listing(point_), (std::vector<std::string>{"FIRST", "SECOND"}));
    struct stat st;
    EXPECT_EQ(stat((point_ / "SECOND").c_str(), &st), 0);
    Unmount();
}

TEST_F(CdfMountTest, FailsClearlyWithStatus2) {
    WriteArchive(PackFiles({{"A", "a"}}));
    fs::path file = dir_.path() / "plain";
    ASSERT_TRUE(cdftest::WriteBytes(file.string(), ""));
    fs::create_directory(dir_.path() / "folder");
    fs::path other = dir_.path() / "other";
    fs::create_directory(other);
    // This mount makes the folder "other" busy for the last case. It stays until TearDown, which
    // knows the folder.
    RunResult busy = RunCdf({"mount", archive_.string(), other.string()}, dir_.path());
    ASSERT_EQ(busy.status, 0) << busy.err;

    std::string a = archive_.string();
    std::string p = point_.string();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each message names the path at fault as it was given, first for the archive and then for the
    // mount point. Even a failure with another mount point must leave point_ alone, which the loop
    // checks.
    std::vector<Case> cases = {
        {{"mount", "missing.cdf", p},
         "cdf: missing.cdf: cannot open: No such file or directory\n"},
        {{"mount", (dir_.path() / "folder").string(), p},
         "cdf: " + (dir_.path() / "folder").string() +
             ": cannot open: is a directory\n"},
        {{"mount", a, (dir_.path() / "nowhere").string()},
         "cdf: " + (dir_.path() / "nowhere").string() +
             ": cannot use as mount point: No such file or directory\n"},
        {{"mount", a, file.string()},
         "cdf: " + file.string() + ": cannot use as mount point: not a directory\n"},
        {{"mount", a, other.string()},
         "cdf: " + other.string() +
             ": cannot use as mount point: something is mounted there already\n"},
    };
    for (const Case &c : cases) {
        RunResult run = RunCdf(c.args, dir_.path());
        EXPECT_EQ(run.status, 2) << c.args[1] << " " << c.args[2];
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(IsMounted(point_));
    }
    RunResult usage = RunCdf({"mount", a}, dir_.path());
    EXPECT_EQ(usage.status, 2) << "a missing mount point is a usage error";
    EXPECT_FALSE(IsMounted(point_));
}

TEST_F(CdfMountTest, FailsClearlyWithoutTheFuseDevice) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "hiding /dev/fuse needs root and unshare";
    }
    WriteArchive(PackFiles({{"A", "a"}}));
    // In a mount namespace of its own, an empty /dev hides the device.
    RunResult run = RunProgram({"unshare", "--mount", "sh", "-c",
                          "mount -t tmpfs none /dev && exec \"$0\" mount \"$1\" \"$2\"",
                          cdftest::CdfPath(), archive_.string(), point_.string()},
                         dir_.path());
    // A message that starts with the tool's own name means that the setup failed before cdf ran,
    // so it says nothing about cdf.
    if (run.err.find("unshare: ") == 0) {
        // A chroot whose root is no mount point, or a container without
        // the right to make mount namespaces.
        GTEST_SKIP() << "cannot make a mount namespace here: " << run.err;
    }
    if (run.err.find("mount: ") == 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << run.err;
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "cdf: cannot use FUSE: /dev/fuse: No such file or directory\n");
    EXPECT_FALSE(IsMounted(point_));
}

TEST_F(CdfMountTest, ForegroundRunEndsOnInterruptAndUnmounts) {
    WriteArchive(PackFiles({{"HELLO.TXT", "hello"}}));
    // Start does not wait for the process, unlike the other runs, because this one keeps serving
    // until it is interrupted. Keeping it in foreground_ lets TearDown stop it if an assertion
    // ends the test early.
    foreground_ = cdftest::Start(
        {cdftest::CdfPath(), "mount", "-f", archive_.string(), point_.string()}, dir_.path(),
        Quiet());
    ASSERT_GT(foreground_.pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return IsMounted(point_); })) << "never mounted";
    EXPECT_EQ(ReadWhole(point_ / "HELLO.TXT"), "hello");
    // An interrupt has to be an orderly end: status 0, no message, and the mount undone by cdf
    // itself.
    ASSERT_EQ(kill(foreground_.pid, SIGINT), 0);
    RunResult run = cdftest::Finish(foreground_);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(IsMounted(point_));
    EXPECT_EQ(run.err, "");
}

TEST_F(CdfMountTest, UnmountEndsTheBackgroundProcess) {
    WriteArchive(PackFiles({{"HELLO.TXT", "hello"}}));
    std::vector<std::vector<std::string>> unmounts = {
        {"fusermount3", "-u", point_.string()},
    };
    // umount works directly only for root, so another user tests just the helper.
    if (geteuid() == 0) {
        unmounts.push_back({"umount", point_.string()});
    }
    for (const auto &unmount : unmounts) {
        SCOPED_TRACE(unmount[0]);
        Mount();
        EXPECT_TRUE(HeldOpen(archive_)) << "the mount holds the archive";
        RunResult run = RunProgram(unmount, dir_.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(IsMounted(point_));
        // The process may end a moment after the unmount has returned, so this is waited for.
        EXPECT_TRUE(WaitUntil([&] { return !HeldOpen(archive_); }))
            << "the background process still runs";
        // The empty folder that the mount covered is visible again, and the next round mounts
        // there once more.
        EXPECT_EQ(Listing(point_), std::vector<std::string>{});
    }
}

TEST_F(CdfMountTest, TakesOnlyOptionsSafeForAReadOnlyMount) {
    WriteArchive(PackFiles({{"A.TXT", "a"}}));
    const std::string not_accepted =
        ": not accepted; a read-only mount takes ro, allow_other, default_permissions, "
        "max_read=BYTES, noatime, nodev, noexec and nosuid\n";
    const std::string bad_max_read =
        ": max_read takes a number of bytes from 1 to 1073741824\n";
    struct Case {
        std::string argument;
        std::string err;
    };
    // In a list such as ro,suid only the option at fault is named. max_read takes plain digits, so
    // 64k and an empty value are refused, as is 0. 99999999999 does not fit in 32 bits and must
    // not be cut down to a value that would pass.
    std::vector<Case> refused = {
        {"rw", "cdf: -o rw" + not_accepted},
        {"ro,suid", "cdf: -o suid" + not_accepted},
        {"dev", "cdf: -o dev" + not_accepted},
        {"allow_root", "cdf: -o allow_root" + not_accepted},
        {"fsname=other", "cdf: -o fsname=other" + not_accepted},
        {"max_write=4096", "cdf: -o max_write=4096" + not_accepted},
        {"max_read=0", "cdf: -o max_read=0" + bad_max_read},
        {"max_read=64k", "cdf: -o max_read=64k" + bad_max_read},
        {"max_read=", "cdf: -o max_read=" + bad_max_read},
        {"max_read=99999999999", "cdf: -o max_read=99999999999" + bad_max_read},
    };
    for (const Case &c : refused) {
        RunResult run = RunCdf({"mount", "-o", c.argument, archive_.string(), point_.string()},
                               dir_.path());
        EXPECT_EQ(run.status, 2) << c.argument;
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(IsMounted(point_)) << c.argument;
    }

    // The option -o may be repeated, and each one may hold several options separated by commas;
    // all of them have to take effect together.
    Mount({"-o", "ro,noatime", "-o", "max_read=65536,nosuid,nodev,noexec,default_permissions"});
    EXPECT_EQ(ReadWhole(point_ / "A.TXT"), "a");
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line, ours;
    while (std::getline(mounts, line)) {
        // The spaces around the path make it match a whole field, so a longer path that starts the
        // same is not taken. If no line matches, ours stays empty and the checks for noatime and
        // max_read fail.
        if (line.find(" " + point_.string() + " ") != std::string::npos) {
            ours = line;
        }
    }
    EXPECT_NE(ours.find("noatime"), std::string::npos) << ours;
    EXPECT_NE(ours.find("max_read=65536"), std::string::npos) << ours;
    EXPECT_EQ(ours.find("allow_other"), std::string::npos) << ours;
    Unmount();
}

TEST_F(CdfMountTest, OtherUsersEnterOnlyWhenAllowOtherIsAsked) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to mount as one user and read as another";
    }
    // The way to the mount point is open to everyone: only the mount decides.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    WriteArchive(PackFiles({{"PUBLIC.TXT", "for everyone"}}));
    fs::path file = point_ / "PUBLIC.TXT";
    // The result is 0 for the right bytes, the errno when open fails, and 200 for wrong content, a
    // value that Linux does not use as an errno. The buffer is larger than the 12 bytes expected,
    // so extra data is noticed as well.
    auto read_as_nobody = [&] {
        return AsNobody([&] {
            int fd = open(file.c_str(), O_RDONLY);
            if (fd < 0) {
                return errno;
            }
            char buffer[64];
            ssize_t got = read(fd, buffer, sizeof buffer);
            close(fd);
            return got == 12 && std::memcmp(buffer, "for everyone", 12) == 0 ? 0 : 200;
        });
    };
    struct Case {
        const char *what;
        std::vector<std::string> options;
        mode_t archive_mode;
        int result; // 0: read the bytes; else the errno of open
    };
    // The first case fails although the archive is readable by everyone, because without
    // allow_other the kernel keeps other users out. The third passes that barrier but fails on the
    // entry's mode, which follows that of the archive.
    std::vector<Case> cases = {
        {"no -o, an archive everyone may read", {}, 0644, EACCES},
        {"-o allow_other, an archive everyone may read", {"-o", "allow_other"}, 0644, 0},
        {"-o allow_other, an archive only root may read", {"-o", "allow_other"}, 0600, EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The mode is set before the mount, so that the entries are served with it from the start.
        ASSERT_EQ(chmod(archive_.c_str(), c.archive_mode), 0);
        Mount(c.options);
        EXPECT_EQ(read_as_nobody(), c.result);
        EXPECT_EQ(ReadWhole(file), "for everyone") << "root, who mounted it";
        Unmount();
    }

    // A user whom /etc/fuse.conf does not allow to let others in is told so.
    std::string conf;
    cdftest::ReadBytes("/etc/fuse.conf", conf);
    // Only a line that begins with the option counts, so one commented out with # does not. The
    // second test covers the first line of the file, which has no newline before it. A file that
    // cannot be read counts as not allowing it.
    if (conf.find("\nuser_allow_other") == std::string::npos &&
        conf.rfind("user_allow_other", 0) != 0) {
        // The helper RunCdf of this suite has no way to set a user, so the options are changed
        // here and given to cdftest::RunCdf.
        cdftest::RunOptions as_nobody = Quiet();
        as_nobody.user = kNobody;
        RunResult run = cdftest::RunCdf(
            dir_.path(), {"mount", "-o", "allow_other", archive_.string(), point_.string()},
            as_nobody);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err,
                  "cdf: -o allow_other: only root may let other users in, or a user "
                  "where /etc/fuse.conf holds user_allow_other\n");
        EXPECT_FALSE(IsMounted(point_));
    }
}

TEST_F(CdfMountTest, RewriteInPlaceWithItsTimesPutBackIsNoticed) {
    std::vector<File> before = {{"READ", RandomBytes(100000, 6)},
                                {"UNREAD", RandomBytes(100000, 7)}};
    // Names and lengths are the same as before, so both archives have the same size and layout and
    // differ only in the data.
    std::vector<File> after = {{"READ", RandomBytes(100000, 8)},
                               {"UNREAD", RandomBytes(100000, 9)}};
    WriteArchive(PackFiles(before));
    fs::path times = dir_.path() / "times";
    ASSERT_TRUE(cdftest::WriteBytes(times.string(), ""));
    // An empty file keeps the archive's times, nanoseconds included, so that the second touch can
    // put them back exactly.
    ASSERT_EQ(RunProgram({"touch", "-r", archive_.string(), times.string()}, dir_.path()).status, 0);
    struct stat old_info;
    ASSERT_EQ(stat(archive_.c_str(), &old_info), 0);
    Mount();
    ASSERT_TRUE(ReadWhole(point_ / "READ") == before[0].data); // now in the cache

    // Other bytes of the same size written over the old ones, in the same
    // file, and its times put back.
    std::string rewritten = PackFiles(after);
    // Without O_TRUNC the file does not shrink in between and stays the same inode, so neither its
    // size nor its identity gives the rewrite away.
    int fd = open(archive_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, rewritten.data(), rewritten.size(), 0),
              static_cast<ssize_t>(rewritten.size()));
    close(fd);
    ASSERT_EQ(RunProgram({"touch", "-r", times.string(), archive_.string()}, dir_.path()).status, 0);
    struct stat new_info;
    ASSERT_EQ(stat(archive_.c_str(), &new_info), 0);
    // These checks make sure that size and modification time really match. The change time of the
    // inode still moves, since touch cannot set it.
    ASSERT_EQ(new_info.st_size, old_info.st_size);
    ASSERT_EQ(new_info.st_mtim.tv_nsec, old_info.st_mtim.tv_nsec);
    ASSERT_EQ(new_info.st_mtim.tv_sec, old_info.st_mtim.tv_sec);

    // Never the new bytes: the directory read at mounting does not
    // describe them.
    EXPECT_TRUE(FailsOnceNoticed(point_ / "READ", before[0].data));
    // UNREAD was not read before, so even one successful read would return the new bytes and is
    // reported as a failure.
    EXPECT_TRUE(FailsOnceNoticed(point_ / "UNREAD", std::nullopt));
    Unmount();
}

TEST_F(CdfMountTest, MountPointOfAKilledProcessGetsTheUnmountHint) {
    WriteArchive(PackFiles({{"A", "a"}}));
    Mount();
    struct stat st;
    ASSERT_EQ(stat(point_.c_str(), &st), 0); // the kernel keeps the root's attributes
    // The command that mounted has already returned, so the process serving the mount is found
    // through the archive it holds open.
    pid_t server = Holder(archive_);
    ASSERT_GT(server, 0);
    // SIGKILL cannot be handled, so the process has no chance to unmount and the dead mount stays.
    ASSERT_EQ(kill(server, SIGKILL), 0);
    // The kernel ends the connection once the last descriptor of the
    // device is released, a moment after the process is gone.
    ASSERT_TRUE(WaitUntil([&] {
        // statfs is used for the wait because stat could still be answered from the attributes
        // that the kernel keeps.
        struct statfs info;
        return statfs(point_.c_str(), &info) != 0 && errno == ENOTCONN;
    }));

    RunResult run = RunCdf({"mount", archive_.string(), point_.string()}, dir_.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "cdf: " + point_.string() +
                           ": a file system that has stopped is still mounted there; "
                           "unmount it with fusermount3 -u\n");
    // The test follows the advice of the message and then mounts again, which proves that the
    // advice is enough to make the folder usable.
    RunResult unmount = RunProgram({"fusermount3", "-u", point_.string()}, dir_.path());
    EXPECT_EQ(unmount.status, 0) << unmount.err;
    ASSERT_FALSE(IsMounted(point_));
    Mount();
    EXPECT_EQ(ReadWhole(point_ / "A"), "a");
}

TEST_F(CdfMountTest, LargeEntriesAndRunsOfSmallOnesReadRightInAnyOrder) {
    // The mount stores data into the kernel's cache ahead of readers that go
    // through an entry, or through the folder, in order; whatever the order
    // of reading, every byte must be the entry's own.
    constexpr std::uint64_t kLarge = std::uint64_t{160} << 20; // several windows
    std::vector<File> small;
    for (unsigned i = 0; i < 300; ++i) {
        // The names run from S1000 to S1299 and the sizes from 1000 to 12063 bytes, so entries
        // take from one page to three and rarely end on a page boundary.
        small.push_back({"S" + std::to_string(1000 + i), RandomBytes(1000 + 37 * i, 100 + i)});
    }
    std::vector<Record> records;
    std::string small_data;
    // The one added to the count is the record of LARGE. With 301 records the data starts at 8 +
    // 34 * 301 = 10242, and each small entry follows directly on the one before it.
    std::uint32_t at = 8 + 34 * static_cast<std::uint32_t>(small.size() + 1);
    for (const File &file : small) {
        records.push_back({file.name, at, static_cast<std::uint32_t>(file.data.size()), ""});
        at += static_cast<std::uint32_t>(file.data.size());
        small_data += file.data;
    }
    // BuildArchive gets only the small data. The bytes of LARGE are appended behind it below,
    // which saves holding 160 MiB in memory, so this record must be the last in the data.
    records.push_back({"LARGE", at, static_cast<std::uint32_t>(kLarge), ""});
    {
        std::ofstream out(archive_, std::ios::binary);
        out << BuildArchive(records, small_data);
        // A step is 131072 words or 1 MiB, so 160 steps write the whole entry. The stream closes
        // at the end of this block, before the archive is mounted.
        for (std::uint64_t word = 0; word < kLarge / 8; word += 1 << 17) {
            out << PatternBytes(word, 1 << 17);
        }
        ASSERT_TRUE(out.good());
    }
    Mount();
    // Listed first, as a shell's `*` or cp -r does: the kernel then knows
    // every file before it is read.
    ASSERT_EQ(Listing(point_).size(), small.size() + 1);

    std::vector<std::size_t> forward, backward, stride;
    for (std::size_t i = 0; i < small.size(); ++i) {
        forward.push_back(i);
        backward.push_back(small.size() - 1 - i);
        // 7 and 300 have no common factor, so this order also visits each file once: 0, 7, 14 and
        // so on up to 294, then 1, 8 and onward.
        stride.push_back((i * 7) % small.size());
    }
    for (const auto &order : {forward, backward, stride}) {
        int wrong = 0;
        for (std::size_t i : order) {
            // Each wrong file adds 1, so a failure tells how many there were in that order.
            wrong += ReadWhole(point_ / small[i].name) != small[i].data;
        }
        EXPECT_EQ(wrong, 0);
    }

    fs::path large = point_ / "LARGE";
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    // The three readers overlap in one file with steps of different sizes. The second starts 8
    // bytes behind the middle, so its reads do not begin on page boundaries, and the third stops
    // after 3 MiB while the others go on.
    readers.emplace_back([&] { wrong += !ReadsThePattern(large, 0, kLarge, 1 << 20); });
    readers.emplace_back([&] { wrong += !ReadsThePattern(large, kLarge / 2 + 8, kLarge / 2 - 8, 128 << 10); });
    readers.emplace_back([&] { wrong += !ReadsThePattern(large, 0, 3 << 20, 64 << 10); });
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(ReadsThePattern(large, 0, kLarge, 4096)) << "read again, from the cache";
    Unmount();
}

} // namespace

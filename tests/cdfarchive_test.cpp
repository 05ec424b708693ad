// The C interface of libcdfarchive (cdfarchive.h), through the shared
// library as a user's program calls it: reading by path, descriptor and
// memory, extraction into folders given as descriptors, every result code
// with its text, and many threads sharing one archive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cdf_builder.h"
#include "cdfarchive.h"
#include "files.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using cdftest::BuildArchive;
using cdftest::FilesIn;
using cdftest::NamesIn;
using cdftest::PackFiles;
using cdftest::Record;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CDF_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CDF_TEST_SANITIZED 1
#endif
#endif

#ifndef CDF_TEST_SANITIZED
// The library allocates with new (std::nothrow) alone; this program's own
// definition takes the place of the C++ library's in the shared library
// too, so that a test can make memory run out. (Sanitizers bring their own
// allocator, which this would mismatch.)
namespace {
bool g_memory_runs_out = false;
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return g_memory_runs_out ? nullptr : std::malloc(size != 0 ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return g_memory_runs_out ? nullptr : std::malloc(size != 0 ? size : 1);
}
#endif

namespace {

// Closes an archive when it goes out of scope.
struct ArchiveCloser {
    void operator()(cdf_archive *archive) const { cdf_archive_close(archive); }
};
using Archive = std::unique_ptr<cdf_archive, ArchiveCloser>;

// A folder open as a descriptor.
class FolderFd {
public:
    explicit FolderFd(const fs::path &path)
        : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~FolderFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FolderFd(const FolderFd &) = delete;
    FolderFd &operator=(const FolderFd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int Collect(void *context, const void *data, size_t size) {
    static_cast<std::string *>(context)->append(static_cast<const char *>(data), size);
    return 0;
}

int StopAtOnce(void *, const void *, size_t) { return 1; }

// Frees a writer when it goes out of scope.
struct WriterFree {
    void operator()(cdf_writer *writer) const { cdf_writer_free(writer); }
};
using Writer = std::unique_ptr<cdf_writer, WriterFree>;

Writer NewWriter() {
    cdf_writer *writer = nullptr;
    EXPECT_EQ(cdf_writer_new(&writer), CDF_OK);
    return Writer(writer);
}

int StopProgress(void *, uint64_t, uint64_t) { return 1; }

class CdfArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The working directory is a folder of its own, so that a call that
        // wrote to it would show.
        old_cwd_ = fs::current_path();
        fs::create_directory(dir_.path() / "cwd");
        fs::current_path(dir_.path() / "cwd");
    }
    void TearDown() override {
        EXPECT_EQ(NamesIn(dir_.path() / "cwd"), std::set<std::string>{});
        fs::current_path(old_cwd_);
    }

    // The archive `bytes` as the file `name` of the test's folder, opened.
    Archive Open(const std::string &bytes, const std::string &name = "A.CDF") {
        path_ = (dir_.path() / name).string();
        EXPECT_TRUE(cdftest::WriteBytes(path_, bytes));
        cdf_archive *archive = nullptr;
        EXPECT_EQ(cdf_archive_open(path_.c_str(), &archive), CDF_OK);
        return Archive(archive);
    }

    fs::path Folder(const std::string &name) {
        fs::path folder = dir_.path() / name;
        fs::create_directory(folder);
        return folder;
    }

    cdftest::TempDir dir_;
    fs::path old_cwd_;
    std::string path_;
};

// What the library makes of one entry, compared in full.
std::string Describe(const cdf_entry_t &entry) {
    return std::to_string(entry.index) + " " + entry.name + " [" + entry.text + "] " +
           std::to_string(entry.name_size) + " " + std::to_string(entry.offset) + " " +
           std::to_string(entry.size) + " " + std::to_string(entry.refusal) + " " +
           std::string(reinterpret_cast<const char *>(entry.tail), 3);
}

TEST_F(CdfArchiveTest, ReadsTheSameByPathDescriptorAndMemory) {
    // "caf\xE9" is no UTF-8: its text is Windows-1252's; "a:b" may not be a
    // file's name; a 13-byte name has no zero byte of its own.
    const std::string bytes = BuildArchive(
        {{"caf\xE9", 8 + 4 * 34, 3, "T1\x01"},
         {"a:b", 8 + 4 * 34 + 3, 2, "T2\x02"},
         {"THIRTEENBYTES", 8 + 4 * 34 + 5, 0, "T3\x03"},
         {"far", 1000, 5, "T4\x04"}},
        "xyzab");
    const std::vector<std::string> expected = {
        "0 caf\xE9 [caf\xC3\xA9] 4 144 3 0 T1\x01",
        "1 a:b [a:b] 3 147 2 24 T2\x02",
        "2 THIRTEENBYTES [THIRTEENBYTES] 13 149 0 0 T3\x03",
        "3 far [far] 3 1000 5 16 T4\x04",
    };
    Archive by_path = Open(bytes);
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    cdf_archive *opened = nullptr;
    ASSERT_EQ(cdf_archive_open_fd(fd, &opened), CDF_OK);
    Archive by_fd(opened);
    ASSERT_EQ(close(fd), 0); // the archive has a descriptor of its own
    ASSERT_EQ(cdf_archive_open_memory(bytes.data(), bytes.size(), &opened), CDF_OK);
    Archive in_memory(opened);

    for (const cdf_archive *archive : {by_path.get(), by_fd.get(), in_memory.get()}) {
        ASSERT_EQ(cdf_archive_count(archive), 4u);
        EXPECT_EQ(cdf_archive_size(archive), bytes.size());
        std::vector<std::string> one_by_one;
        for (uint32_t i = 0; i < 4; ++i) {
            cdf_entry_t entry;
            ASSERT_EQ(cdf_archive_entry(archive, i, &entry), CDF_OK);
            one_by_one.push_back(Describe(entry));
        }
        EXPECT_EQ(one_by_one, expected);
        std::vector<cdf_entry_t> block(8);
        uint32_t filled = 99;
        ASSERT_EQ(cdf_archive_entries(archive, 1, 8, block.data(), &filled), CDF_OK);
        ASSERT_EQ(filled, 3u);
        EXPECT_EQ(Describe(block[0]), expected[1]);
        EXPECT_EQ(Describe(block[2]), expected[3]);
        ASSERT_EQ(cdf_archive_entries(archive, 4, 8, block.data(), &filled), CDF_OK);
        EXPECT_EQ(filled, 0u);

        // Lookups as varno's: ASCII case folded, the first of equal names.
        cdf_entry_t entry;
        ASSERT_EQ(cdf_archive_find(archive, "thirteenBYTES", &entry), CDF_OK);
        EXPECT_EQ(Describe(entry), expected[2]);
        EXPECT_EQ(cdf_archive_find(archive, "CAF\xC9", &entry), CDF_ERR_NOT_FOUND);
        ASSERT_EQ(cdf_archive_find(archive, "CAF\xE9", &entry), CDF_OK);

        // Any range of the data, clipped at the entry's end.
        char buffer[8] = {};
        size_t got = 99;
        ASSERT_EQ(cdf_archive_read(archive, &entry, 1, buffer, sizeof buffer, &got), CDF_OK);
        EXPECT_EQ(std::string(buffer, got), "yz");
        ASSERT_EQ(cdf_archive_read(archive, &entry, 3, buffer, sizeof buffer, &got), CDF_OK);
        EXPECT_EQ(got, 0u);
        std::string copied;
        ASSERT_EQ(cdf_archive_copy(archive, &entry, Collect, &copied), CDF_OK);
        EXPECT_EQ(copied, "xyz");
    }
}

TEST_F(CdfArchiveTest, NamesAsTheFormatHasThem) {
    char text[CDF_NAME_TEXT_SIZE];
    EXPECT_EQ(cdf_name_to_text("\x80\x81Z", text), 6u); // the euro sign and C1 0x81
    EXPECT_STREQ(text, "\xE2\x82\xAC\xC2\x81Z");
    EXPECT_EQ(cdf_name_to_text("\xC3\xA9t\xC3\xA9", text), 5u); // UTF-8 as it is
    EXPECT_STREQ(text, "\xC3\xA9t\xC3\xA9");
    // At most the 13 bytes of a field count.
    EXPECT_EQ(cdf_name_to_text("\x99\x99\x99\x99\x99\x99\x99\x99\x99\x99\x99\x99\x99\x99", text),
              39u);
    EXPECT_EQ(cdf_names_equal("readme.TXT", "README.txt"), 1);
    EXPECT_EQ(cdf_names_equal("\xE9", "\xC9"), 0);
    EXPECT_EQ(cdf_name_check_new("A-12345678.9"), CDF_OK);
    EXPECT_EQ(cdf_name_check_file(".x"), CDF_OK);
}

TEST_F(CdfArchiveTest, ExtractsIntoAFolderDescriptorAsIntoTheWorkingDirectory) {
    const std::string big(3 << 20, 'b'); // copied in the kernel
    Archive archive = Open(PackFiles({{"SMALL", "new"}, {"BIG", big}, {"KEEP", "k"}}));
    fs::path out = Folder("out");
    ASSERT_TRUE(cdftest::WriteBytes((out / "SMALL").string(), "old, longer"));
    chmod((out / "SMALL").c_str(), 0640);
    ASSERT_TRUE(cdftest::WriteBytes((out / "KEEP").string(), "kept"));
    FolderFd folder(out);
    struct Seen {
        uint64_t last = 0;
        uint64_t total = 0;
        int calls = 0;
    } seen;
    auto progress = [](void *context, uint64_t done, uint64_t total) {
        auto *s = static_cast<Seen *>(context);
        s->last = done;
        s->total = total;
        ++s->calls;
        return 0;
    };
    for (const char *name : {"small", "big"}) {
        cdf_entry_t entry;
        ASSERT_EQ(cdf_archive_find(archive.get(), name, &entry), CDF_OK);
        EXPECT_EQ(cdf_archive_extract_at(archive.get(), &entry, folder.get(), 0, progress, &seen),
                  CDF_OK);
    }
    cdf_entry_t keep;
    ASSERT_EQ(cdf_archive_find(archive.get(), "KEEP", &keep), CDF_OK);
    EXPECT_EQ(cdf_archive_extract_at(archive.get(), &keep, folder.get(), CDF_EXTRACT_KEEP_EXISTING,
                                     nullptr, nullptr),
              CDF_ERR_EXISTS);
    EXPECT_EQ(FilesIn(out), (std::map<std::string, std::string>{
                                {"SMALL", "new"}, {"BIG", big}, {"KEEP", "kept"}}));
    EXPECT_EQ(fs::status(out / "SMALL").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(seen.last, big.size());
    EXPECT_EQ(seen.total, big.size());
    EXPECT_GE(seen.calls, 3);

    // By path, and stopped by its progress: the old file stays, nothing else.
    cdf_entry_t entry;
    ASSERT_EQ(cdf_archive_find(archive.get(), "BIG", &entry), CDF_OK);
    ASSERT_TRUE(cdftest::WriteBytes((out / "BIG").string(), "old"));
    EXPECT_EQ(cdf_archive_extract(archive.get(), &entry, out.c_str(), 0, StopProgress, nullptr),
              CDF_ERR_CANCELLED);
    EXPECT_EQ(FilesIn(out), (std::map<std::string, std::string>{
                                {"SMALL", "new"}, {"BIG", "old"}, {"KEEP", "kept"}}));
    EXPECT_EQ(NamesIn(out), (std::set<std::string>{"SMALL", "BIG", "KEEP"}));
}

// Eight threads share one archive: each reads every entry by range and
// extracts all of them into a folder of its own, twice (the second time
// over the files of the first), while the others do the same.
TEST_F(CdfArchiveTest, EightThreadsReadAndExtractIntoEightFolders) {
    std::vector<cdftest::File> files;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 60; ++i) {
        std::string data(static_cast<std::size_t>(i % 7 == 0 ? 70000 + i * 1000 : i * 37), '\0');
        for (std::size_t k = 0; k < data.size(); ++k) {
            data[k] = static_cast<char>((k * 131 + static_cast<std::size_t>(i)) & 0xFF);
        }
        std::string name = "E" + std::to_string(i);
        files.push_back({name, data});
        expected[name] = data;
    }
    Archive archive = Open(PackFiles(files));
    constexpr int kThreads = 8;
    std::vector<fs::path> folders;
    for (int t = 0; t < kThreads; ++t) {
        folders.push_back(Folder("out" + std::to_string(t)));
    }
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            FolderFd folder(folders[static_cast<std::size_t>(t)]);
            std::string &failure = failures[static_cast<std::size_t>(t)];
            for (int round = 0; round < 2; ++round) {
                for (uint32_t i = 0; i < cdf_archive_count(archive.get()); ++i) {
                    cdf_entry_t entry;
                    std::string data;
                    std::vector<char> buffer(4096);
                    if (cdf_archive_entry(archive.get(), i, &entry) != CDF_OK) {
                        failure = "entry " + std::to_string(i);
                        return;
                    }
                    size_t got = 0;
                    for (uint64_t at = 0; at < entry.size; at += got) {
                        if (cdf_archive_read(archive.get(), &entry, at, buffer.data(),
                                             buffer.size(), &got) != CDF_OK) {
                            failure = "read " + std::to_string(i);
                            return;
                        }
                        data.append(buffer.data(), got);
                    }
                    if (data != expected[entry.name]) {
                        failure = std::string("bytes of ") + entry.name;
                    }
                    cdf_status_t status = cdf_archive_extract_at(
                        archive.get(), &entry, folder.get(), 0, nullptr, nullptr);
                    if (status != CDF_OK) {
                        failure = std::string(entry.name) + ": " + cdf_strerror(status);
                    }
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << t;
        // Exactly the entries' bytes, and no hidden name or folder left.
        EXPECT_EQ(FilesIn(folders[static_cast<std::size_t>(t)]), expected) << t;
        EXPECT_EQ(NamesIn(folders[static_cast<std::size_t>(t)]).size(), expected.size()) << t;
    }
}

// A child process that runs `call` and exits with the status it returns
// (and errno's being 0 or not in bit 7): for calls that need a user or a
// limit of their own.
cdf_status_t InChild(const std::function<void()> &prepare,
                     const std::function<cdf_status_t()> &call, int &error) {
    pid_t child = fork();
    if (child == 0) {
        prepare();
        cdf_status_t status = call();
        _exit(static_cast<int>(status) | (errno != 0 ? 0x80 : 0));
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 0x7F;
    error = (code & 0x80) != 0 ? 1 : 0;
    return static_cast<cdf_status_t>(code & 0x7F);
}

// Every result code, each reached by a real call, with its text and its
// name; the codes whose reason the system gives leave errno set, the others
// leave it 0.
TEST_F(CdfArchiveTest, EveryCodeIsReachedAndHasItsText) {
    const std::string data(100000, 'd');
    Archive archive = Open(PackFiles({{"A.CDF", "self"}, {"a/b", "1"}, {"SUB", "2"},
                                      {"BIG", data}, {"FAR", "far"}}));
    fs::path out = Folder("out");
    FolderFd folder(out);
    fs::create_directory(out / "SUB");
    auto entry = [&](const char *name) {
        cdf_entry_t found{};
        EXPECT_EQ(cdf_archive_find(archive.get(), name, &found), CDF_OK) << name;
        return found;
    };
    auto extract_at = [&](const char *name, int fd, unsigned flags = 0) {
        cdf_entry_t found = entry(name);
        return cdf_archive_extract_at(archive.get(), &found, fd, flags, nullptr, nullptr);
    };
    int nobody_error = 0;
    struct Case {
        cdf_status_t code;
        const char *text;
        bool errno_set;
        std::function<cdf_status_t()> call;
    };
    const std::vector<Case> cases = {
        {CDF_OK, "no error", false, [&] { return cdf_name_check_file("x"); }},
        {CDF_ERR_ARGUMENT, "invalid argument", false,
         [&] {
             cdf_archive *none = nullptr;
             return cdf_archive_open(nullptr, &none);
         }},
#ifndef CDF_TEST_SANITIZED
        {CDF_ERR_NO_MEMORY, "out of memory", false,
         [&] {
             cdf_archive *none = nullptr;
             g_memory_runs_out = true;
             cdf_status_t status = cdf_archive_open_memory("", 0, &none);
             g_memory_runs_out = false;
             return status;
         }},
#endif
        {CDF_ERR_CANCELLED, "stopped by the caller", false,
         [&] {
             cdf_entry_t found = entry("BIG");
             return cdf_archive_copy(archive.get(), &found, StopAtOnce, nullptr);
         }},
        {CDF_ERR_OPEN, "the archive cannot be opened", true,
         [&] {
             cdf_archive *none = nullptr;
             return cdf_archive_open((dir_.path() / "missing").c_str(), &none);
         }},
        {CDF_ERR_NOT_A_FILE, "not a file that can be read by position", true,
         [&] {
             cdf_archive *none = nullptr;
             return cdf_archive_open(out.c_str(), &none);
         }},
        // This process's memory as a file: the bytes at 8 are no mapping.
        {CDF_ERR_READ, "the archive cannot be read", true,
         [&] {
             cdf_archive *none = nullptr;
             return cdf_archive_open("/proc/self/mem", &none);
         }},
        {CDF_ERR_INDEX, "no entry has this index", false,
         [&] {
             cdf_entry_t found;
             return cdf_archive_entry(archive.get(), 5, &found);
         }},
        {CDF_ERR_NOT_FOUND, "no entry has this name", false,
         [&] {
             cdf_entry_t found;
             return cdf_archive_find(archive.get(), "A.CDFX", &found);
         }},
        {CDF_ERR_RANGE, "the bytes asked for begin past the end of the entry", false,
         [&] {
             cdf_entry_t found = entry("FAR");
             char byte;
             size_t got;
             return cdf_archive_read(archive.get(), &found, 4, &byte, 1, &got);
         }},
        {CDF_ERR_DATA_OUTSIDE, "the entry's data does not lie wholly in the archive", false,
         [&] {
             cdf_entry_t found = entry("FAR");
             found.offset = 0xFFFFFF00;
             return cdf_archive_extract_at(archive.get(), &found, folder.get(), 0, nullptr,
                                           nullptr);
         }},
        {CDF_ERR_SHRUNK, "the archive is shorter than when it was opened", false,
         [&] {
             cdf_archive *opened = nullptr;
             std::string path = (dir_.path() / "shrinks.cdf").string();
             cdftest::WriteBytes(path, PackFiles({{"ONE", "1"}, {"TWO", "2"}}));
             cdf_archive_open(path.c_str(), &opened);
             Archive shrinking(opened);
             truncate(path.c_str(), 8 + 34 + 10);
             cdf_entry_t found;
             return cdf_archive_entry(shrinking.get(), 1, &found);
         }},
        {CDF_ERR_NAME_EMPTY, "the name is empty", false, [&] { return cdf_name_check_file(""); }},
        {CDF_ERR_NAME_FULL_STOPS, "the name is made of full stops alone", false,
         [&] { return cdf_name_check_file(".."); }},
        {CDF_ERR_NAME_SLASH, "the name holds a slash", false,
         [&] { return extract_at("a/b", folder.get()); }},
        {CDF_ERR_NAME_BACKSLASH, "the name holds a backslash", false,
         [&] { return cdf_name_check_file("a\\b"); }},
        {CDF_ERR_NAME_COLON, "the name holds a colon", false,
         [&] { return cdf_name_check_new("C:"); }},
        {CDF_ERR_NAME_TOO_LONG, "the name is longer than 12 bytes", false,
         [&] { return cdf_name_check_new("ABCDEFGHIJKLM"); }},
        {CDF_ERR_NAME_START, "the name does not begin with an ASCII letter or digit", false,
         [&] { return cdf_name_check_new("_x"); }},
        {CDF_ERR_IS_ARCHIVE, "the name stands for the archive itself", false,
         [&] {
             FolderFd archive_folder(dir_.path());
             return extract_at("A.CDF", archive_folder.get());
         }},
        {CDF_ERR_NOT_REGULAR, "something other than a regular file has the name", false,
         [&] { return extract_at("SUB", folder.get()); }},
        // Root may write any file: the call runs as the user nobody.
        {CDF_ERR_NOT_WRITABLE, "the existing file may not be written", false,
         [&] {
             cdftest::WriteBytes((out / "FAR").string(), "read-only");
             chmod((out / "FAR").c_str(), 0444);
             chmod(dir_.path().c_str(), 0755);
             chmod(out.c_str(), 0777);
             cdf_status_t status = InChild(
                 [] {
                     if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
                         _exit(0x7F);
                     }
                 },
                 [&] { return extract_at("FAR", folder.get()); }, nobody_error);
             errno = nobody_error != 0 ? EPERM : 0;
             std::remove((out / "FAR").c_str());
             return status;
         }},
        {CDF_ERR_EXISTS, "a file has the name", false,
         [&] {
             cdftest::WriteBytes((out / "FAR").string(), "there");
             cdf_status_t status = extract_at("FAR", folder.get(), CDF_EXTRACT_KEEP_EXISTING);
             std::remove((out / "FAR").c_str());
             return status;
         }},
        // A folder that was removed after it was opened takes no new file.
        {CDF_ERR_CREATE, "the file cannot be created", true,
         [&] {
             fs::path gone = Folder("gone");
             FolderFd gone_fd(gone);
             fs::remove(gone);
             return extract_at("FAR", gone_fd.get());
         }},
        {CDF_ERR_WRITE, "the file cannot be written", true,
         [&] {
             int error = 0;
             cdf_status_t status = InChild(
                 [] {
                     signal(SIGXFSZ, SIG_IGN);
                     rlimit limit{50000, 50000};
                     setrlimit(RLIMIT_FSIZE, &limit);
                 },
                 [&] { return extract_at("BIG", folder.get()); }, error);
             errno = error != 0 ? EFBIG : 0;
             return status;
         }},
        {CDF_ERR_NAME_EQUAL, "the name equals another entry's, ignoring case", false,
         [&] {
             Writer writer = NewWriter();
             cdf_writer_add_memory(writer.get(), "Name", "1", 1);
             return cdf_writer_add_memory(writer.get(), "nAME", "2", 1);
         }},
        {CDF_ERR_INPUT_IS_FOLDER, "the source is a folder", false,
         [&] { return cdf_writer_add_path(NewWriter().get(), "X", out.c_str()); }},
        {CDF_ERR_INPUT_NOT_REGULAR, "the source is not a regular file", false,
         [&] { return cdf_writer_add_path(NewWriter().get(), "X", "/dev/null"); }},
        {CDF_ERR_INPUT_TOO_LARGE, "the source is larger than an entry can be (4 GiB - 1)", false,
         [&] { return cdf_writer_add_memory(NewWriter().get(), "X", data.data(), 1ULL << 32); }},
        {CDF_ERR_INPUT_READ, "a source cannot be read", true,
         [&] { return cdf_writer_add_path(NewWriter().get(), "X", "missing"); }},
        {CDF_ERR_INPUT_CHANGED, "a source changed while the archive was being written", false,
         [&] {
             Writer writer = NewWriter();
             std::string source = (dir_.path() / "source").string();
             cdftest::WriteBytes(source, "before");
             cdf_writer_add_path(writer.get(), "X", source.c_str());
             cdftest::WriteBytes(source, "after, longer");
             std::string bytes;
             return cdf_writer_write_to(writer.get(), Collect, &bytes);
         }},
        {CDF_ERR_TOO_LARGE, "the archive would not fit 32-bit positions", false,
         [&] {
             Writer writer = NewWriter();
             cdf_writer_add_memory(writer.get(), "X", data.data(), 3ULL << 30);
             return cdf_writer_add_memory(writer.get(), "Y", data.data(), 1ULL << 30);
         }},
        {CDF_ERR_PATH_TOO_LONG, "the path is too long", false,
         [&] {
             cdf_entry_t found = entry("FAR");
             std::string deep(5000, 'x');
             return cdf_archive_extract(archive.get(), &found, deep.c_str(), 0, nullptr,
                                        nullptr);
         }},
    };
    std::set<int> reached;
    for (const Case &c : cases) {
        errno = 12345;
        cdf_status_t status = c.call();
        int error = errno;
        EXPECT_EQ(status, c.code) << c.text << ": " << cdf_strerror(status);
        EXPECT_STREQ(cdf_strerror(c.code), c.text);
        EXPECT_EQ(error != 0, c.errno_set) << c.text << ": errno " << error;
        reached.insert(c.code);
    }
    EXPECT_EQ(FilesIn(out), (std::map<std::string, std::string>{{"SUB", cdftest::kNotRegular}}));
    EXPECT_STREQ(cdf_status_name(CDF_ERR_DATA_OUTSIDE), "CDF_ERR_DATA_OUTSIDE");
    EXPECT_STREQ(cdf_strerror(static_cast<cdf_status_t>(999)), "unknown error");
    EXPECT_EQ(cdf_status_name(static_cast<cdf_status_t>(999)), nullptr);
    EXPECT_EQ(cdf_status_name(CDF_STATUS_MAX_), nullptr);

    // Every code that has a name is reached above, but those that only the
    // writer and changes of archives give, and those that only Windows or
    // a failing allocation give.
    const std::set<int> elsewhere = {
#ifdef CDF_TEST_SANITIZED
        CDF_ERR_NO_MEMORY,
#endif
        // Windows' names; a disk that fails a sync, a rename that fails
        // after every look before it succeeded; FAT on FUSE (fat_test.cpp).
        CDF_ERR_NAME_RESERVED, CDF_ERR_SYNC, CDF_ERR_REPLACE, CDF_ERR_MAY_BE_ARCHIVE,
        // A build without files, and Windows's changes of archives.
        CDF_ERR_UNSUPPORTED,
        // Changes of archives (cdfarchive_change_test.cpp and, through
        // cdf, cdf_change_test.cpp).
        CDF_ERR_INPUT_IS_ARCHIVE, CDF_ERR_ENTRY_EXISTS, CDF_ERR_NOT_SOUND, CDF_ERR_READ_ONLY,
        CDF_ERR_NOT_AN_ARCHIVE, CDF_ERR_LOCKED, CDF_ERR_ARCHIVE_CHANGED, CDF_ERR_OVERLAP,
        // Reached by no test here: a file system that keeps no locks (none
        // of this machine's answers flock so), and a lock that fails on an
        // archive this process could open.
        CDF_ERR_NO_LOCKS, CDF_ERR_LOCK,
    };
    for (int code = 0; code < 256; ++code) {
        if (cdf_status_name(static_cast<cdf_status_t>(code)) != nullptr) {
            EXPECT_TRUE(reached.count(code) + elsewhere.count(code) == 1)
                << cdf_status_name(static_cast<cdf_status_t>(code));
        }
    }
}

// The writer lays an archive out as the test kit's builder does (the
// format's one layout), from memory, files by path and by descriptor, and
// another archive's entries; into memory and into a file that replaces
// another in one rename, keeping its permission bits.
TEST_F(CdfArchiveTest, WriterMakesTheArchiveOfItsSources) {
    const std::string big(300000, 'q');
    Archive old = Open(PackFiles({{"OLD", "from the old archive"}}), "OLD.CDF");
    std::string file = (dir_.path() / "file.txt").string();
    ASSERT_TRUE(cdftest::WriteBytes(file, big));
    std::string other = (dir_.path() / "other.bin").string();
    ASSERT_TRUE(cdftest::WriteBytes(other, "by descriptor"));
    int fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Writer writer = NewWriter();
    cdf_entry_t kept;
    ASSERT_EQ(cdf_archive_find(old.get(), "OLD", &kept), CDF_OK);
    ASSERT_EQ(cdf_writer_add_memory(writer.get(), "MEM", "in memory", 9), CDF_OK);
    ASSERT_EQ(cdf_writer_add_memory(writer.get(), "EMPTY", nullptr, 0), CDF_OK);
    ASSERT_EQ(cdf_writer_add_path(writer.get(), "FILE.TXT", file.c_str()), CDF_OK);
    ASSERT_EQ(cdf_writer_add_fd(writer.get(), "FD", fd), CDF_OK);
    ASSERT_EQ(cdf_writer_add_entry(writer.get(), nullptr, old.get(), &kept), CDF_OK);
    ASSERT_EQ(cdf_writer_add_entry(writer.get(), "RENAMED", old.get(), &kept), CDF_OK);
    const std::string expected =
        PackFiles({{"MEM", "in memory"}, {"EMPTY", ""}, {"FILE.TXT", big},
                   {"FD", "by descriptor"}, {"OLD", "from the old archive"},
                   {"RENAMED", "from the old archive"}});
    EXPECT_EQ(cdf_writer_count(writer.get()), 6u);
    EXPECT_EQ(cdf_writer_size(writer.get()), expected.size());
    std::string bytes;
    ASSERT_EQ(cdf_writer_write_to(writer.get(), Collect, &bytes), CDF_OK);
    EXPECT_EQ(bytes, expected);

    std::string target = (dir_.path() / "NEW.CDF").string();
    ASSERT_TRUE(cdftest::WriteBytes(target, "an older file"));
    chmod(target.c_str(), 0604);
    EXPECT_EQ(cdf_writer_write(writer.get(), target.c_str(), 0), CDF_ERR_EXISTS);
    ASSERT_EQ(cdf_writer_write(writer.get(), target.c_str(), CDF_WRITE_REPLACE), CDF_OK);
    close(fd);
    std::string written;
    ASSERT_TRUE(cdftest::ReadBytes(target, written));
    EXPECT_EQ(written, expected);
    EXPECT_EQ(fs::status(target).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // Nothing is left beside it, and the writer stopped by its progress
    // leaves the file as it was.
    cdf_writer_set_progress(writer.get(), StopProgress, nullptr);
    EXPECT_EQ(cdf_writer_write(writer.get(), target.c_str(), CDF_WRITE_REPLACE),
              CDF_ERR_CANCELLED);
    ASSERT_TRUE(cdftest::ReadBytes(target, written));
    EXPECT_EQ(written, expected);
    EXPECT_EQ(NamesIn(dir_.path()),
              (std::set<std::string>{"cwd", "OLD.CDF", "file.txt", "other.bin", "NEW.CDF"}));
}

TEST_F(CdfArchiveTest, VersionOfTheHeaderIsTheLibrarys) {
    EXPECT_STREQ(cdf_version(), CDF_VERSION_STRING);
    EXPECT_EQ(cdf_version_number(),
              CDF_VERSION_MAJOR * 10000 + CDF_VERSION_MINOR * 100 + CDF_VERSION_PATCH);
}

} // namespace

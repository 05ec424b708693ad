// libFuzzer target: ExtractEntry of every entry of arbitrary archive bytes
// into a scratch working directory that holds the hazards extraction meets:
// symbolic links and a folder, an older file, a hard link to a file outside,
// and a hard link to the archive itself, all under a file size limit. After
// every call the archive and the outside files keep their bytes, and the
// entry's name holds exactly what it held before (on failure) or exactly the
// entry (on success). Afterwards nothing may have appeared or changed outside
// the working directory, and every file in it holds exactly the bytes of the
// entry last extracted under its name.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cdf_archive.h"

namespace fs = std::filesystem;

namespace {

void Check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

std::string Slurp(const fs::path &path) {
    std::string bytes;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return "<unreadable>";
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, got);
    }
    std::fclose(file);
    return bytes;
}

void Spit(const fs::path &path, const std::string &bytes) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    Check(file != nullptr, "the scratch files can be written");
    Check(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "write");
    Check(std::fclose(file) == 0, "close");
}

// root/ holds archive.cdf, outside/ and work/, the working directory; work/
// holds a link to a file outside, a link to where no file is yet, and a
// directory with a file in it, which stay; and, made anew for every input,
// an older file OLD, a hard link HARD to outside/shared and a hard link
// ARCH.CDF to the archive. Made once per process in $CDF_FUZZ_SCRATCH,
// else on a memory file system where there is one. libFuzzer may end the
// process without running atexit handlers: fuzz/run removes the scratch.
struct Scratch {
    fs::path root;
    fs::path archive;
    fs::path work;
    fs::path outside;

    Scratch() {
        const char *parent = std::getenv("CDF_FUZZ_SCRATCH");
        std::string pattern =
            std::string(parent != nullptr           ? parent
                        : fs::exists("/dev/shm") ? "/dev/shm"
                                                  : "/tmp") +
            "/cdffuzz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        Check(mkdtemp(name.data()) != nullptr, "mkdtemp");
        root = name.data();
        archive = root / "archive.cdf";
        work = root / "work";
        outside = root / "outside";
        fs::create_directory(work);
        fs::create_directory(outside);
        Spit(outside / "target", "outside");
        Spit(outside / "shared", "shared");
        fs::create_symlink("../outside/target", work / "LINK");
        fs::create_symlink("../outside/new", work / "NEWLINK");
        fs::create_directory(work / "DIR");
        Spit(work / "DIR" / "inner", "inner");
        Check(chdir(work.c_str()) == 0, "chdir");
        std::atexit([] { fs::remove_all(Get().root); });
    }

    static Scratch &Get() {
        static Scratch scratch;
        return scratch;
    }
};

const std::set<std::string> kPlanted = {"LINK", "NEWLINK", "DIR"};
// The hard link to the archive: never a target.
const std::string kArchiveLink = "ARCH.CDF";
// Entries larger than this cannot be written: the file size limit.
constexpr std::size_t kSizeLimit = 3000;
const std::string kAbsent = "<absent>";
const std::string kNotAFile = "<not a regular file>";

// What stands under `name` in the working directory now.
std::string StateOf(const std::string &name) {
    struct stat info;
    if (lstat(name.c_str(), &info) != 0) {
        return kAbsent;
    }
    return S_ISREG(info.st_mode) ? Slurp(name) : kNotAFile;
}

bool SameFile(const fs::path &a, const fs::path &b) {
    struct stat x, y;
    return lstat(a.c_str(), &x) == 0 && lstat(b.c_str(), &y) == 0 &&
           x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The hazards that each input meets afresh.
void PlantPerInput(const Scratch &scratch) {
    for (const char *name : {"OLD", "HARD", "ARCH.CDF"}) {
        fs::remove(scratch.work / name);
    }
    Spit(scratch.work / "OLD", "old content");
    fs::create_hard_link(scratch.outside / "shared", scratch.work / "HARD");
    fs::create_hard_link(scratch.archive, scratch.work / kArchiveLink);
}

void LimitFileSize(rlim_t limit) {
    rlimit now{};
    getrlimit(RLIMIT_FSIZE, &now);
    now.rlim_cur = std::min(limit, now.rlim_max);
    Check(setrlimit(RLIMIT_FSIZE, &now) == 0, "setrlimit");
}

// Checks that the planted things stand as made and that work/ holds the
// planted things and `files` alone; then removes the files.
void CheckAndClean(const Scratch &scratch, const std::map<std::string, std::string> &files) {
    std::set<std::string> top;
    for (const auto &item : fs::directory_iterator(scratch.root)) {
        top.insert(item.path().filename().string());
    }
    Check(top == std::set<std::string>({"archive.cdf", "outside", "work"}),
          "nothing appears beside the working directory");
    std::set<std::string> outside;
    for (const auto &item : fs::directory_iterator(scratch.outside)) {
        outside.insert(item.path().filename().string());
    }
    Check(outside == std::set<std::string>({"shared", "target"}) &&
              Slurp(scratch.outside / "target") == "outside" &&
              Slurp(scratch.outside / "shared") == "shared",
          "nothing outside is created or changed");
    Check(fs::is_symlink(scratch.work / "LINK") &&
              fs::read_symlink(scratch.work / "LINK") == "../outside/target" &&
              fs::is_symlink(scratch.work / "NEWLINK") &&
              fs::read_symlink(scratch.work / "NEWLINK") == "../outside/new",
          "the planted links stand");
    std::set<std::string> inner;
    for (const auto &item : fs::directory_iterator(scratch.work / "DIR")) {
        inner.insert(item.path().filename().string());
    }
    Check(!fs::is_symlink(scratch.work / "DIR") && inner == std::set<std::string>({"inner"}) &&
              Slurp(scratch.work / "DIR" / "inner") == "inner",
          "the planted directory stands");
    std::size_t seen = 0;
    for (const auto &item : fs::directory_iterator(scratch.work)) {
        std::string name = item.path().filename().string();
        if (kPlanted.count(name) != 0) {
            continue;
        }
        auto it = files.find(name);
        Check(it != files.end(), "every file in the working directory was extracted");
        Check(item.is_regular_file() && !item.is_symlink(), "an extracted file is a file");
        Check(Slurp(item.path()) == it->second, "a file holds exactly its entry's bytes");
        fs::remove(item.path());
        ++seen;
    }
    Check(seen == files.size(), "every extracted file is there");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Scratch &scratch = Scratch::Get();
    std::string bytes(reinterpret_cast<const char *>(data), size);
    Spit(scratch.archive, bytes);
    PlantPerInput(scratch);
    std::FILE *archive = OpenArchive(scratch.archive.c_str());
    Check(archive != nullptr, "OpenArchive opens a file");
    // The same bytes as a memory stream, whose entries are copied through a
    // buffer rather than in the kernel, and whose length is not known.
    std::vector<char> copy(bytes.begin(), bytes.end());
    copy.push_back('\0');
    std::FILE *memory = fmemopen(copy.data(), std::max<std::size_t>(size, 1), "rb");
    Check(memory != nullptr, "fmemopen");

    // name: the bytes it must hold at the end; the per-input hazards too
    std::map<std::string, std::string> files = {{"OLD", "old content"},
                                                {"HARD", "shared"},
                                                {kArchiveLink, bytes}};
    std::uint32_t count = ScanDirectory(archive, nullptr, nullptr);
    signal(SIGXFSZ, SIG_IGN);
    LimitFileSize(kSizeLimit);
    for (std::uint32_t index = 0; index < count && index < 64; ++index) {
        CdfEntry entry{};
        ReadEntry(archive, index, entry);
        std::string name = entry.name;
        std::FILE *from = index % 2 == 0 ? archive : memory;
        if (from == memory && name == kArchiveLink) {
            continue; // a memory stream is no file: the link is just a file
        }
        bool inside = std::uint64_t{entry.offset} + entry.size <= size;
        bool plain = IsPlainFileName(entry.name);
        std::string before = StateOf(name);
        bool extracted = ExtractEntry(from, entry);
        std::string after = StateOf(name);
        Check(Slurp(scratch.archive) == bytes && SameFile(scratch.archive, kArchiveLink),
              "the archive keeps its bytes and its other name");
        if (extracted) {
            Check(plain && inside, "only plain names with data in the archive are extracted");
            Check(name != kArchiveLink, "the archive is never a target");
            files[name] = bytes.substr(entry.offset, entry.size);
            Check(after == files[name], "an extracted name holds exactly the entry");
        } else {
            Check(!plain || !inside || kPlanted.count(name) != 0 ||
                      name == kArchiveLink || entry.size > kSizeLimit,
                  "a plain name with its data in the archive is extracted");
            Check(after == before, "a failed call leaves the name as it was");
        }
    }
    LimitFileSize(RLIM_INFINITY);
    std::fclose(memory);
    std::fclose(archive);
    CheckAndClean(scratch, files);
    return 0;
}

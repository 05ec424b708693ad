// libFuzzer target: ExtractEntry of every entry of arbitrary archive bytes
// into a scratch working directory. Afterwards nothing may have appeared or
// changed outside it, the planted symbolic links and directory must stand
// as they were, and every file in it must hold exactly the bytes of the
// entry last extracted under its name.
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
// directory with a file in it. Made once per process in $CDF_FUZZ_SCRATCH,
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
    Check(outside == std::set<std::string>({"target"}) &&
              Slurp(scratch.outside / "target") == "outside",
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
    std::FILE *archive = OpenArchive(scratch.archive.c_str());
    Check(archive != nullptr, "OpenArchive opens a file");
    // The same bytes as a memory stream, whose entries are copied through a
    // buffer rather than in the kernel, and whose length is not known.
    std::vector<char> copy(bytes.begin(), bytes.end());
    copy.push_back('\0');
    std::FILE *memory = fmemopen(copy.data(), std::max<std::size_t>(size, 1), "rb");
    Check(memory != nullptr, "fmemopen");

    std::map<std::string, std::string> files; // name: the bytes it must hold
    std::uint32_t count = ScanDirectory(archive, nullptr, nullptr);
    for (std::uint32_t index = 0; index < count && index < 64; ++index) {
        CdfEntry entry{};
        ReadEntry(archive, index, entry);
        std::string name = entry.name;
        bool inside = std::uint64_t{entry.offset} + entry.size <= size;
        bool plain = IsPlainFileName(entry.name);
        std::FILE *from = index % 2 == 0 ? archive : memory;
        bool extracted = ExtractEntry(from, entry);
        if (extracted) {
            Check(plain && inside, "only plain names with data in the archive are extracted");
            files[name] = bytes.substr(entry.offset, entry.size);
        } else {
            Check(!plain || !inside || kPlanted.count(name) != 0,
                  "a plain name with its data in the archive is extracted");
            // A failed call leaves no file of its own: an older one stays as
            // it was, or is gone.
            auto it = files.find(name);
            if (it != files.end() && !fs::exists(fs::symlink_status(name))) {
                files.erase(it);
            }
        }
    }
    std::fclose(memory);
    std::fclose(archive);
    CheckAndClean(scratch, files);
    return 0;
}

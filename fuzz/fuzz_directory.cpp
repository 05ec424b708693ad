// libFuzzer target: the directory scan, ReadEntry and FindEntry over
// arbitrary archive bytes, each checked against a plain model of the rules,
// on a memory stream and on a real file opened with OpenArchive.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "cdf_archive.h"

namespace {

struct Head {
    std::string name; // the name field up to its first zero byte
    std::uint32_t offset;
    std::uint32_t size;
};

std::uint32_t Le32At(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

Head HeadAt(const std::uint8_t *data, std::size_t index) {
    const std::uint8_t *record = data + 8 + 34 * index;
    std::size_t length = 0;
    while (length < 13 && record[length] != 0) {
        ++length;
    }
    return {std::string(reinterpret_cast<const char *>(record), length),
            Le32At(record + 13), Le32At(record + 17)};
}

// The directory rules, one record at a time: a record counts while it lies
// wholly in the file, its name begins with an ASCII letter or digit and its
// position is below the smallest data offset of the records before it.
std::uint32_t ModelCount(const std::uint8_t *data, std::size_t size) {
    std::uint64_t min = 0xFFFFFFFF;
    std::uint32_t count = 0;
    for (std::uint64_t pos = 8; pos + 34 <= size; pos += 34, ++count) {
        unsigned char first = data[pos];
        bool alnum = (first >= '0' && first <= '9') || (first >= 'A' && first <= 'Z') ||
                     (first >= 'a' && first <= 'z');
        if (!alnum || pos >= min) {
            break;
        }
        min = std::min<std::uint64_t>(min, Le32At(data + pos + 13));
    }
    return count;
}

struct Seen {
    std::vector<CdfEntry> entries;
};

void Collect(const CdfEntry &entry, void *context) {
    static_cast<Seen *>(context)->entries.push_back(entry);
}

void Check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// The first of the first `count` records (of those wholly in the file)
// whose name equals `name` by NamesEqualNoCase, or -1.
long ModelFind(const std::uint8_t *data, std::size_t size, std::uint32_t count,
               const char *name) {
    for (std::size_t i = 0; i < count && 8 + 34 * i + 21 <= size; ++i) {
        char stored[14] = {};
        std::memcpy(stored, data + 8 + 34 * i, 13);
        if (NamesEqualNoCase(name, stored)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

void CheckFind(std::FILE *archive, const std::uint8_t *data, std::size_t size,
               std::uint32_t count, const std::string &name) {
    CdfEntry entry{};
    bool found = FindEntry(archive, count, name.c_str(), entry);
    long expected = ModelFind(data, size, count, name.c_str());
    Check(found == (expected >= 0), "FindEntry finds what the model finds");
    if (found) {
        Head head = HeadAt(data, static_cast<std::size_t>(expected));
        Check(head.name == entry.name && head.offset == entry.offset &&
                  head.size == entry.size,
              "FindEntry yields the first matching record");
    }
}

std::string SwapCase(std::string name) {
    for (char &c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            c = static_cast<char>(c ^ 0x20);
        }
    }
    return name;
}


void CheckArchive(std::FILE *archive, const std::uint8_t *data, std::size_t size) {
    Seen seen;
    std::uint32_t count = ScanDirectory(archive, Collect, &seen);
    Check(seen.entries.size() == count, "the visitor sees every counted entry");
    Check(8 + 34 * std::uint64_t{count} <= std::max<std::size_t>(size, 8),
          "every counted record lies wholly in the file");
    Check(count == ModelCount(data, size), "the count follows the directory rules");
    Check(ScanDirectory(archive, nullptr, nullptr) == count, "a second scan agrees");

    for (std::uint32_t i = 0; i < count; ++i) {
        Head head = HeadAt(data, i);
        const CdfEntry &visited = seen.entries[i];
        Check(head.name == visited.name && head.offset == visited.offset &&
                  head.size == visited.size &&
                  std::memcmp(visited.tail, data + 8 + 34 * i + 21, 13) == 0,
              "the visitor gets the whole record");
        CdfEntry entry;
        std::memset(&entry, 0xA5, sizeof entry);
        ReadEntry(archive, i, entry);
        Check(head.name == entry.name && head.offset == entry.offset &&
                  head.size == entry.size,
              "ReadEntry reads the record's head");
        for (unsigned char byte : entry.tail) {
            Check(byte == 0xA5, "ReadEntry leaves the tail alone");
        }
    }
    // Records behind the directory, and indices past the end of the file.
    CdfEntry entry{};
    for (std::uint32_t index : {count, count + 1, 0xFFFFFFFFu}) {
        ReadEntry(archive, index, entry);
        Check(std::strlen(entry.name) <= 13, "a name is at most its field");
    }

    // Lookups: every entry's name as stored and in swapped case, and a name
    // made of the input's last bytes, with the count and beyond it.
    for (std::uint32_t i = 0; i < count && i < 64; ++i) {
        std::string name = seen.entries[i].name;
        CheckFind(archive, data, size, count, name);
        CheckFind(archive, data, size, count, SwapCase(name));
    }
    std::size_t tail = std::min<std::size_t>(size, 15);
    std::string query(reinterpret_cast<const char *>(data + size - tail), tail);
    query = query.c_str(); // up to its first zero byte
    CheckFind(archive, data, size, count, query);
    CheckFind(archive, data, size, count + 3, query);
    CheckFind(archive, data, size, 0, query);
}

// A file for the archive, made once per process on a memory file system
// where there is one (fuzz/run sets CDF_FUZZ_SCRATCH).
const std::string &ScratchFile() {
    static const std::string path = [] {
        const char *parent = std::getenv("CDF_FUZZ_SCRATCH");
        std::string dir = parent != nullptr               ? parent
                          : std::filesystem::exists("/dev/shm") ? "/dev/shm"
                                                                : "/tmp";
        return dir + "/cdffuzz-directory-" + std::to_string(getpid()) + ".cdf";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::FILE *out = std::fopen(ScratchFile().c_str(), "wb");
    Check(out != nullptr && std::fwrite(data, 1, size, out) == size &&
              std::fclose(out) == 0,
          "the scratch file can be written");
    std::FILE *file = OpenArchive(ScratchFile().c_str());
    Check(file != nullptr, "OpenArchive opens a file");
    CheckArchive(file, data, size);
    std::fclose(file);
    if (size == 0) {
        return 0; // fmemopen takes no empty buffer
    }
    std::vector<std::uint8_t> bytes(data, data + size);
    std::FILE *memory = fmemopen(bytes.data(), size, "rb");
    if (memory != nullptr) {
        CheckArchive(memory, data, size);
        std::fclose(memory);
    }
    return 0;
}

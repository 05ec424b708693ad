// cdfbench-inputs: makes the inputs of bench/run, CDF archives with the
// tests' archive builder and tar files holding the same names and bytes.
//
//   data OUT SIZE                the bench data bytes, as a plain file
//   cdf-one OUT NAME SIZE [AT]   one entry of SIZE data bytes at offset AT
//                                (default: right behind the directory); the
//                                gap before AT is left as a hole
//   tar-one OUT NAME SIZE        a tar holding the same file
//   cdf-many OUT COUNT SIZE      COUNT entries named NameOf(i), SIZE bytes each
//   tar-many OUT COUNT SIZE      a tar holding the same files
//   cdf-overlap OUT COUNT        COUNT entries named NameOf(i) whose data all
//                                lie in the same 1000 bytes: 500 bytes each,
//                                from spread-out offsets, so that every two
//                                overlap
//   names COUNT STEP FIRST       prints NameOf(FIRST + k * STEP) for k < COUNT
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/types.h>

#include "cdf_builder.h"

namespace {

constexpr std::size_t kChunk = 1 << 20;

// "F0000042.DAT": twelve characters, the longest name an entry holds.
std::string NameOf(std::uint64_t index) {
    char name[16];
    std::snprintf(name, sizeof name, "F%07" PRIu64 ".DAT", index % 10000000);
    return name;
}

// Byte `i` of every bench entry's data: no runs of zeros, so nothing can
// skip them as holes, and no repeating block that could be deduplicated.
void FillData(std::uint64_t from, unsigned char *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t at = from + i;
        out[i] = static_cast<unsigned char>((at * 2654435761u >> 13) ^ (at >> 20) ^ 0x5A);
    }
}

bool WriteData(std::FILE *out, std::uint64_t size) {
    std::vector<unsigned char> chunk(kChunk);
    for (std::uint64_t done = 0; done < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
        FillData(done, chunk.data(), n);
        if (std::fwrite(chunk.data(), 1, n, out) != n) {
            return false;
        }
        done += n;
    }
    return true;
}

// A ustar header block for a regular file.
std::string TarHeader(const std::string &name, std::uint64_t size) {
    std::string h(512, '\0');
    auto put = [&h](std::size_t at, const std::string &s) { h.replace(at, s.size(), s); };
    auto octal = [](std::uint64_t v, int width) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%0*" PRIo64, width - 1, v);
        return std::string(buf);
    };
    put(0, name);
    put(100, octal(0644, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(size, 12));
    put(136, octal(1700000000, 12));
    put(148, std::string(8, ' '));
    put(156, "0");
    put(257, std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    for (char c : h) {
        sum += static_cast<unsigned char>(c);
    }
    char check[8];
    std::snprintf(check, sizeof check, "%06o", sum);
    h.replace(148, 7, check, 7); // six digits, a zero byte, the blank kept
    return h;
}

std::uint64_t Number(const char *text) { return std::strtoull(text, nullptr, 0); }

bool Fail(const char *what) {
    std::perror(what);
    return false;
}

bool CdfOne(const char *path, const std::string &name, std::uint64_t size,
            std::uint64_t at) {
    std::string head = cdftest::BuildArchive({{name, 0, 0, ""}});
    if (at == 0) {
        at = head.size();
    }
    head = cdftest::BuildArchive({{name, static_cast<std::uint32_t>(at),
                                   static_cast<std::uint32_t>(size), ""}});
    std::FILE *out = std::fopen(path, "wb");
    if (out == nullptr) {
        return Fail(path);
    }
    bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
              fseeko(out, static_cast<off_t>(at), SEEK_SET) == 0 &&
              WriteData(out, size);
    return (std::fclose(out) == 0 && ok) || Fail(path);
}

bool TarOne(const char *path, const std::string &name, std::uint64_t size) {
    std::FILE *out = std::fopen(path, "wb");
    if (out == nullptr) {
        return Fail(path);
    }
    std::string header = TarHeader(name, size);
    std::string pad((512 - size % 512) % 512 + 1024, '\0');
    bool ok = std::fwrite(header.data(), 1, 512, out) == 512 && WriteData(out, size) &&
              std::fwrite(pad.data(), 1, pad.size(), out) == pad.size();
    return (std::fclose(out) == 0 && ok) || Fail(path);
}

std::string EntryData(std::uint64_t index, std::uint64_t size) {
    std::string data(size, '\0');
    FillData(index * 977, reinterpret_cast<unsigned char *>(data.data()), data.size());
    return data;
}

bool CdfMany(const char *path, std::uint64_t count, std::uint64_t size) {
    std::vector<cdftest::File> files;
    files.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        files.push_back({NameOf(i), EntryData(i, size)});
    }
    return cdftest::WriteBytes(path, cdftest::PackFiles(files)) || Fail(path);
}

bool CdfOverlap(const char *path, std::uint64_t count) {
    std::uint64_t data_at = 8 + 34 * count;
    std::vector<cdftest::Record> records;
    records.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        records.push_back({NameOf(i), static_cast<std::uint32_t>(data_at + i * 7919 % 500),
                           500, ""});
    }
    return cdftest::WriteBytes(path, cdftest::BuildArchive(records, EntryData(0, 1000))) ||
           Fail(path);
}

bool TarMany(const char *path, std::uint64_t count, std::uint64_t size) {
    std::FILE *out = std::fopen(path, "wb");
    if (out == nullptr) {
        return Fail(path);
    }
    bool ok = true;
    std::string pad((512 - size % 512) % 512, '\0');
    for (std::uint64_t i = 0; i < count && ok; ++i) {
        std::string block = TarHeader(NameOf(i), size) + EntryData(i, size) + pad;
        ok = std::fwrite(block.data(), 1, block.size(), out) == block.size();
    }
    std::string end(1024, '\0');
    ok = ok && std::fwrite(end.data(), 1, end.size(), out) == end.size();
    return (std::fclose(out) == 0 && ok) || Fail(path);
}

} // namespace

int main(int argc, char **argv) {
    std::string command = argc > 1 ? argv[1] : "";
    bool ok = false;
    if (command == "data" && argc == 4) {
        std::FILE *out = std::fopen(argv[2], "wb");
        ok = out != nullptr && WriteData(out, Number(argv[3]));
        ok = out != nullptr && std::fclose(out) == 0 && ok;
    } else if (command == "cdf-one" && (argc == 5 || argc == 6)) {
        ok = CdfOne(argv[2], argv[3], Number(argv[4]), argc == 6 ? Number(argv[5]) : 0);
    } else if (command == "tar-one" && argc == 5) {
        ok = TarOne(argv[2], argv[3], Number(argv[4]));
    } else if (command == "cdf-many" && argc == 5) {
        ok = CdfMany(argv[2], Number(argv[3]), Number(argv[4]));
    } else if (command == "tar-many" && argc == 5) {
        ok = TarMany(argv[2], Number(argv[3]), Number(argv[4]));
    } else if (command == "cdf-overlap" && argc == 4) {
        ok = CdfOverlap(argv[2], Number(argv[3]));
    } else if (command == "names" && argc == 5) {
        for (std::uint64_t k = 0; k < Number(argv[2]); ++k) {
            std::printf("%s\n", NameOf(Number(argv[4]) + k * Number(argv[3])).c_str());
        }
        ok = std::fflush(stdout) == 0;
    } else {
        std::fprintf(stderr, "usage: cdfbench-inputs data|cdf-one|tar-one|cdf-many|tar-many|cdf-overlap|names ...\n");
        return 2;
    }
    return ok ? 0 : 1;
}

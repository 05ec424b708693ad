// consumer ARCHIVE NAME: prints every entry of ARCHIVE with its data offset
// and size, then extracts the entry NAME into the working directory.
#include <cdf_archive.h>

#include <cinttypes>
#include <cstdio>

namespace {

void PrintEntry(const CdfEntry &entry, void *) {
    std::printf("%s %" PRIX32 " %" PRIX32 "\n", entry.name, entry.offset,
                entry.size);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        return 2;
    }
    std::FILE *archive = OpenArchive(argv[1]);
    if (archive == nullptr) {
        return 1;
    }
    std::uint32_t count = ScanDirectory(archive, PrintEntry, nullptr);
    CdfEntry entry{};
    bool extracted = FindEntry(archive, count, argv[2], entry) &&
                     ExtractEntry(archive, entry);
    std::printf("%s %s\n", extracted ? "extracted" : "failed", entry.name);
    std::fclose(archive);
    return extracted ? 0 : 1;
}

// cdffuzz-corpus DIR: writes the starting corpus of the fuzz targets into DIR,
// archives made with the tests' archive builder.
#include <cstdio>
#include <string>
#include <vector>

#include "cdf_builder.h"

using cdftest::BuildArchive;
using cdftest::PackFiles;
using cdftest::Record;

// An archive of `count` empty entries, more than one read block of the scan.
std::string ManyRecords(int count) {
    std::vector<cdftest::File> files;
    for (int i = 0; i < count; ++i) {
        // The index makes the names distinct, and the leading letter is needed because the scan
        // stops at a name that does not begin with a letter or digit.
        files.push_back({"R" + std::to_string(i), ""});
    }
    return PackFiles(files);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cdffuzz-corpus DIR\n");
        return 2;
    }
    const std::string binary("\x00\x0A\x0D\x1A\xFF", 5);
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"sample", PackFiles({{"Hello.TXT", "hello\n"}, {"DATA.BIN", binary}, {"empty", ""}})},
        {"same-names", PackFiles({{"b", "1"}, {"A", "2"}, {"B", "3"}, {"a", "4"}})},
        {"planted", PackFiles({{"LINK", "x"}, {"NEWLINK", "y"}, {"DIR", "z"}, {"ok", "w"}})},
        {"hostile", PackFiles({{"a:b", "1"}, {"C\\x", "2"}, {"a/b", "3"}, {"ok", "4"}})},
        {"no-terminator", BuildArchive({{"ABCDEFGHIJKLM", 8 + 34, 5, "tail bytes!!!"}})},
        {"offset-zero", BuildArchive({{"A", 0, 12, ""}, {"B", 100, 1, ""}})},
        {"offset-below-position",
         BuildArchive({{"A", 200, 1, ""}, {"B", 200, 1, ""}, {"C", 50, 3, ""}, {"D", 9, 9, ""}},
                      std::string(100, 'd'))},
        {"past-the-end", BuildArchive({{"PAST", 8 + 34, 0xFFFFFFFF, ""}, {"HIGH", 0xFFFFFFF0, 16, ""}})},
        {"stop-byte", BuildArchive({{"FIRST", 0x7FFFFFFF, 0, ""}, {"_x", 0x7FFFFFFF, 0, ""}})},
        {"empty-directory", std::string("CDFARCH\x1A", 8)},
        {"cut-record", BuildArchive({{"A", 1000, 0, ""}, {"B", 1000, 0, ""}}).substr(0, 8 + 34 + 20)},
        {"hazards", PackFiles({{"OLD", "new"}, {"HARD", "new"}, {"ARCH.CDF", "x"},
                               {"BIG", std::string(3500, 'B')}, {"old", "o"}})},
        {"many-records", ManyRecords(2100)},
    };
    // Inputs of fuzz_change: a command byte and two words before a sound
    // archive, so that changes are made from the start.
    const std::string sound = PackFiles({{"one", "1"}, {"Two.txt", "22"}, {"three", "333"}});
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"change-remove", std::string("\x00t*\x00\x00", 5) + sound},
        {"change-rename", std::string("\x01two.txt\x00TWO.BIN\x00", 17) + sound},
        {"change-add", std::string("\x02" "four\x00" "4444\x00", 11) + sound},
        {"change-replace", std::string("\x03ONE\x00uno\x00", 9) + sound},
    };
    inputs.insert(inputs.end(), changes.begin(), changes.end());
    for (const auto &[name, bytes] : inputs) {
        if (!cdftest::WriteBytes(std::string(argv[1]) + "/" + name + ".cdf", bytes)) {
            std::fprintf(stderr, "cdffuzz-corpus: cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}

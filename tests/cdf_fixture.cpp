/*
 * Splits output into lines, builds the shared archive of good and refused entries, and gives each
 * case its working folder, its archive and runs of the program there.
 */
#include "cdf_fixture.h"

#include "cdf_builder.h"
#include "programs.h"
#include "test_files.h"

namespace cdftest {

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last line end is dropped.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::string MixedArchive() {
    // The data begins at 8 + 4 * 34 = 144; offset 9000 lies far past the end at 148.
    return BuildArchive({{"one", 144, 1, ""},
                         {"bad/name", 145, 1, ""},
                         {"far", 9000, 5, ""},
                         {"TWO", 146, 2, ""}},
                        "1x22");
}

void CdfTest::SetUp() { std::filesystem::create_directory(Work()); }

void CdfTest::WriteArchive(const std::string &bytes) { Write(Archive(), bytes); }

RunResult CdfTest::Cdf(const std::vector<std::string> &args, const RunOptions &options) {
    return RunCdf(Work(), args, options);
}

} // namespace cdftest

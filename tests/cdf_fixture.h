// The fixture of the suites that run the built cdf (cdf_*_test.cpp): each
// case in a scratch directory of its own, with what several suites share.
#ifndef CDF_TESTS_CDF_FIXTURE_H
#define CDF_TESTS_CDF_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace cdftest {

// Files of a folder by name, as FilesIn gives them.
using Files = std::map<std::string, std::string>;

// The lines of `text`, each without its line end.
std::vector<std::string> Lines(const std::string &text);

// Good entries around one with an unsafe name and one whose data lies
// outside the archive.
std::string MixedArchive();

// A scratch directory with the archive A.CDF in it and an empty folder
// "work" beside it, where the program runs.
class CdfTest : public ::testing::Test {
protected:
    std::filesystem::path Root() const { return dir_.path(); }
    std::filesystem::path Work() const { return dir_.path() / "work"; }
    std::filesystem::path Archive() const { return dir_.path() / "A.CDF"; }
    void SetUp() override;
    void WriteArchive(const std::string &bytes);

    // Runs the built cdf with `args` in Work().
    RunResult Cdf(const std::vector<std::string> &args, const RunOptions &options = {});

private:
    TempDir dir_;
};

} // namespace cdftest

#endif

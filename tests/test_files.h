// Files of the GoogleTest suites: a file that a test needs and cannot read
// or write fails the test, with its path.
#ifndef CDF_TESTS_TEST_FILES_H
#define CDF_TESTS_TEST_FILES_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cdf_builder.h"

namespace cdftest {

// The whole content of `path`.
inline std::string Read(const std::filesystem::path &path) {
    std::string bytes;
    EXPECT_TRUE(ReadBytes(path.string(), bytes)) << path;
    return bytes;
}

// Writes `bytes` to `path`, replacing it.
inline void Write(const std::filesystem::path &path, const std::string &bytes) {
    ASSERT_TRUE(WriteBytes(path.string(), bytes)) << path;
}

} // namespace cdftest

#endif

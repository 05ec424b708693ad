// Small helpers for tests, benchmarks and fuzz targets that handle files.
#ifndef CDF_TESTKIT_FILES_H
#define CDF_TESTKIT_FILES_H

#include <cstdio>
#include <memory>

namespace cdftest {

// Closes a stream when it goes out of scope.
struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using Stream = std::unique_ptr<std::FILE, FileCloser>;

// What a folder listing shows for anything that is not a regular file.
inline constexpr char kNotRegular[] = "<not a regular file>";

} // namespace cdftest

#endif

// A fresh temporary directory per test, removed afterwards.
#ifndef CDF_TEMP_DIR_H
#define CDF_TEMP_DIR_H

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace cdftest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The regular files directly in `dir`, name to content.
std::map<std::string, std::string> FilesIn(const std::filesystem::path &dir);

// Every name directly in `dir`, hidden ones included.
std::set<std::string> NamesIn(const std::filesystem::path &dir);

} // namespace cdftest

#endif

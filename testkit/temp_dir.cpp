/*
 * Makes a uniquely named directory under the system's temporary path, removes its tree when the
 * object goes, and lists a directory's direct content for comparison with expected names or bytes.
 * The constructor throws when it cannot make the directory, so the destructor has a real path to
 * work on.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "cdf_builder.h"
#include "files.h"

namespace cdftest {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "cdftest-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = name.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave directories without write or search permission.
    for (const auto &item :
         std::filesystem::recursive_directory_iterator(path_, ignored)) {
        // The iterator enters a directory on the step after this body, so the rights come in time.
        // Links are skipped because `permissions` follows them out of the tree.
        if (item.is_directory(ignored) && !item.is_symlink(ignored)) {
            std::filesystem::permissions(item.path(),
                                         std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add,
                                         ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

std::map<std::string, std::string> FilesIn(const std::filesystem::path &dir) {
    std::map<std::string, std::string> files;
    for (const auto &item : std::filesystem::directory_iterator(dir)) {
        std::string bytes;
        // is_regular_file follows links, hence the separate link test; an unreadable file is
        // listed as kNotRegular too.
        if (item.is_regular_file() && !item.is_symlink() &&
            ReadBytes(item.path().string(), bytes)) {
            files[item.path().filename().string()] = bytes;
        } else {
            files[item.path().filename().string()] = kNotRegular;
        }
    }
    return files;
}

std::set<std::string> NamesIn(const std::filesystem::path &dir) {
    std::set<std::string> names;
    for (const auto &item : std::filesystem::directory_iterator(dir)) {
        names.insert(item.path().filename().string());
    }
    return names;
}

} // namespace cdftest

// Scratch folders and folder listings for the Windows test programs, through
// the Windows file API, so names come back as the file system stores them.
#ifndef CDF_WIN_FILES_H
#define CDF_WIN_FILES_H

#include <windows.h>

#include <cstdio>
#include <map>
#include <string>

#include "cdf_builder.h"
#include "files.h"

namespace wincheck {

using cdftest::kNotRegular;

// The files directly in `dir`, name to content; a folder shows as kNotRegular.
inline std::map<std::string, std::string> FilesIn(const std::string &dir) {
    std::map<std::string, std::string> files;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return files;
    }
    do {
        std::string name = found.cFileName;
        if (name == "." || name == "..") {
            continue;
        }
        std::string bytes;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            !cdftest::ReadBytes(dir + "\\" + name, bytes)) {
            bytes = kNotRegular;
        }
        files[name] = bytes;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return files;
}

// Removes `path` and everything below it.
inline void RemoveTree(const std::string &path) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..") {
                continue;
            }
            std::string item = path + "\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveTree(item);
            } else {
                DeleteFileA(item.c_str());
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(path.c_str());
}

// A fresh folder below the temporary folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        // Names never seen before, so that nothing the platform remembers
        // of an earlier run (the file dialog's last folder) leads to them.
        for (unsigned n = 0; n < 1000; ++n) {
            path_ = std::string(temp) + "cdftest-" + std::to_string(GetTickCount64()) +
                    "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n);
            if (CreateDirectoryA(path_.c_str(), nullptr)) {
                return;
            }
        }
        std::fprintf(stderr, "cannot make a folder in %s\n", temp);
        ExitProcess(2);
    }
    ~ScratchDir() { RemoveTree(path_); }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

} // namespace wincheck

#endif

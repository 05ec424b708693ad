// The working directory. GetCurrentDirectoryA answers with the path it was
// entered by, as a shell's PWD does, so that a folder reached through a
// symbolic link reads back as the path the program gave.
#include <windows.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

std::string g_entered; // the path of the last SetCurrentDirectoryA that worked

bool SameFile(const char *a, const char *b) {
    struct stat first;
    struct stat second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

} // namespace

BOOL SetCurrentDirectoryA(LPCSTR path) {
    if (path == nullptr || chdir(path) != 0) {
        return FALSE;
    }
    g_entered = path[0] == '/' ? path : std::string();
    return TRUE;
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
    std::string current = g_entered;
    if (current.empty() || !SameFile(current.c_str(), ".")) {
        char real[PATH_MAX];
        if (getcwd(real, sizeof real) == nullptr) {
            return 0;
        }
        current = real;
    }
    if (current.size() >= size || buffer == nullptr) {
        return static_cast<DWORD>(current.size() + 1);
    }
    std::memcpy(buffer, current.c_str(), current.size() + 1);
    return static_cast<DWORD>(current.size());
}

// Program start of varnow: the file-open dialog and the Extract dialog in
// turn, until the user cancels the one or leaves the other with Exit.
#include <windows.h>
#include <commdlg.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cdf_archive.h"
#include "resource.h"
#include "varnow.h"
#include "window_look.h"

char g_archivePath[ARCHIVE_PATH_SIZE];

namespace {

// One description and pattern pair, then the list's terminating zero (the
// string literal's own).
const char kFilter[] = "CDF Files\0*.cdf\0";

#ifdef _WIN32
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
#else
bool IsSeparator(char c) { return c == '/'; }
#endif

// The folder of `path` into `folder`: the path up to its last separator,
// counted in bytes of the path itself (the dialog's nFileOffset counts
// UTF-16 units on Windows, which are fewer than the bytes of UTF-8). The
// separator stays where it is the root ("/" and "C:\"). False for a path
// without a folder.
bool FolderOf(const char *path, char (&folder)[ARCHIVE_PATH_SIZE]) {
    std::size_t length = std::strlen(path);
    while (length > 0 && !IsSeparator(path[length - 1])) {
        --length;
    }
    if (length == 0) {
        return false;
    }
    bool root = length == 1 || path[length - 2] == ':';
    std::size_t kept = root ? length : length - 1;
    std::memcpy(folder, path, kept);
    folder[kept] = '\0';
    return true;
}

// Whether two full paths of folders are written alike, one separator for
// another and a trailing one aside (the platform may write either).
bool SamePath(const char *a, const char *b) {
    while (*a != '\0' && *b != '\0' &&
           (*a == *b || (IsSeparator(*a) && IsSeparator(*b)))) {
        ++a;
        ++b;
    }
    auto atEnd = [](const char *rest) {
        return rest[0] == '\0' || (IsSeparator(rest[0]) && rest[1] == '\0');
    };
    return atEnd(a) && atEnd(b);
}

// Makes the folder of the chosen `path` the working directory, so that
// extracted entries land beside the archive, and checks that it now is:
// false when the folder cannot be entered (it was removed or renamed after
// the choice, say) or the working directory ends up anywhere else.
bool EnterFolderOf(const char *path) {
    static char folder[ARCHIVE_PATH_SIZE];
    static char current[ARCHIVE_PATH_SIZE];
    if (!FolderOf(path, folder) || !SetCurrentDirectoryA(folder)) {
        return false;
    }
    DWORD length = GetCurrentDirectoryA(sizeof current, current);
    return length > 0 && length < sizeof current && SamePath(current, folder);
}

} // namespace

std::vector<std::string> SplitCommandLine(const char *line) {
    std::vector<std::string> arguments;
    const char *at = line;
    for (;;) {
        while (*at == ' ' || *at == '\t') {
            ++at;
        }
        if (*at == '\0') {
            return arguments;
        }
        std::string argument;
        bool quoted = false;
        while (*at != '\0' && (quoted || (*at != ' ' && *at != '\t'))) {
            std::size_t slashes = 0;
            while (at[slashes] == '\\') {
                ++slashes;
            }
            if (at[slashes] == '"') {
                // 2n backslashes and a quote: n backslashes and the quote
                // opens or closes; 2n + 1: n backslashes and a quote.
                argument.append(slashes / 2, '\\');
                at += slashes;
                if (slashes % 2 == 1) {
                    argument += '"';
                } else if (quoted && at[1] == '"') {
                    argument += '"'; // "" inside quotes stands for one
                    ++at;
                } else {
                    quoted = !quoted;
                }
                ++at;
            } else if (slashes > 0) {
                argument.append(slashes, '\\');
                at += slashes;
            } else {
                argument += *at++;
            }
        }
        arguments.push_back(std::move(argument));
    }
}

bool TakeArchiveArgument(const char *commandLine, char *path) {
    std::vector<std::string> arguments = SplitCommandLine(commandLine);
    path[0] = '\0';
    if (arguments.size() != 1 || arguments[0].empty() ||
        arguments[0].size() >= ARCHIVE_PATH_SIZE) {
        return false;
    }
    const std::string &given = arguments[0];
#ifdef _WIN32
    DWORD length = GetFullPathNameA(given.c_str(), ARCHIVE_PATH_SIZE, path, nullptr);
    if (length == 0 || length >= ARCHIVE_PATH_SIZE) {
        path[0] = '\0';
        return false;
    }
#else
    if (given[0] == '/') {
        std::memcpy(path, given.c_str(), given.size() + 1);
    } else {
        DWORD length = GetCurrentDirectoryA(ARCHIVE_PATH_SIZE, path);
        std::size_t needed = length + 1 + given.size();
        if (length == 0 || needed >= ARCHIVE_PATH_SIZE) {
            path[0] = '\0';
            return false;
        }
        path[length] = '/';
        std::memcpy(path + length + 1, given.c_str(), given.size() + 1);
    }
#endif
    // Only a file that opens as an archive, in a folder that can be
    // entered, goes to the Extract dialog.
    std::FILE *archive = OpenArchive(path);
    if (archive == nullptr) {
        path[0] = '\0';
        return false;
    }
    std::fclose(archive);
    if (!EnterFolderOf(path)) {
        path[0] = '\0';
        return false;
    }
    return true;
}

int ChooseArchive(char *path, const char *filter, DWORD size) {
    // Start with an empty file-name box every time.
    path[0] = '\0';
    OPENFILENAME request = {};
    request.lStructSize = sizeof request;
    request.hwndOwner = nullptr;
    request.hInstance = nullptr;
    request.lpstrFilter = filter;
    request.lpstrCustomFilter = nullptr;
    request.nMaxCustFilter = 0;
    request.nFilterIndex = 1;
    request.lpstrFile = path;
    request.nMaxFile = size;
    request.lpstrFileTitle = nullptr;
    request.nMaxFileTitle = 0;
    request.lpstrInitialDir = nullptr;
    request.lpstrTitle = "OPEN CDF File";
    // No OFN_NOCHANGEDIR: the working directory follows the chosen file, so
    // extracted entries land beside the archive.
    request.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    request.nFileOffset = 0;
    request.nFileExtension = 0;
    request.lpstrDefExt = "*";
    request.lCustData = 0;
    request.lpfnHook = nullptr;
    request.lpTemplateName = nullptr;
    if (!GetOpenFileNameWithIcon(&request)) {
        return 1;
    }
    // The dialog moves the working directory along as the user browses, but
    // a full path typed into the name box can leave it elsewhere (Wine's
    // does); so the chooser moves it to the archive's folder itself. Where
    // that fails, extracting would write into some other folder: the path
    // is emptied instead, so that the Extract dialog cannot open it, shows
    // the input failure and extracts nothing.
    if (!EnterFolderOf(path)) {
        path[0] = '\0';
    }
    return 0;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
    // An archive on the command line (from "Open with", or dropped on the
    // program) skips the first choice; anything else given there is
    // reported as an archive that could not be opened, and the chooser
    // follows.
    bool chosen = false;
    if (commandLine != nullptr && !SplitCommandLine(commandLine).empty()) {
        chosen = TakeArchiveArgument(commandLine, g_archivePath);
        if (!chosen) {
            MessageBoxOver(nullptr, kArchiveInputFailure, nullptr, MB_ICONSTOP);
        }
    }
    while (chosen || ChooseArchive(g_archivePath, kFilter, ARCHIVE_PATH_SIZE) == 0) {
        chosen = false;
        INT_PTR result = DialogBox(instance, MAKEINTRESOURCE(IDD_EXTRACT),
                                   nullptr, EXTRACTDLGPROC);
        // 0 is Close: choose again. 1 is Exit, -1 a dialog that could not
        // be made: both end the program.
        if (result != 0) {
            break;
        }
    }
    return 0;
}

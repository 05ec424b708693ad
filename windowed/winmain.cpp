// Program start of varnow: the file-open dialog and the Extract dialog in
// turn, until the user cancels the one or leaves the other with Exit.
#include <windows.h>
#include <commdlg.h>

#include <cstring>

#include "resource.h"
#include "varnow.h"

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
    if (!GetOpenFileName(&request)) {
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

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    while (ChooseArchive(g_archivePath, kFilter, ARCHIVE_PATH_SIZE) == 0) {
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

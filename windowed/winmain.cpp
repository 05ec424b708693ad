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

// Makes the folder of `path`, its first `length` characters, the working
// directory, so that extracted entries land beside the archive.
void EnterFolderOf(const char *path, WORD length) {
    static char folder[ARCHIVE_PATH_SIZE];
    if (length == 0 || length >= sizeof folder) {
        return;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    SetCurrentDirectoryA(folder);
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
    // does); so the chooser moves it to the archive's folder itself.
    EnterFolderOf(path, request.nFileOffset);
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

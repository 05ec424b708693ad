// Program start of varnow: the file-open dialog and the Extract dialog in
// turn, until the user cancels the one or leaves the other with Exit.
#include <windows.h>
#include <commdlg.h>

#include "resource.h"
#include "varnow.h"

char g_archivePath[ARCHIVE_PATH_SIZE];

namespace {

// One description and pattern pair, then the list's terminating zero (the
// string literal's own).
const char kFilter[] = "CDF Files\0*.cdf\0";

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
    return GetOpenFileName(&request) ? 0 : 1;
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

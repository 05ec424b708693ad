// varnow's Extract All, timed: the real Extract dialog (template 200 and the
// program's dialog procedure) on ARCHIVE, with the working directory at
// OUT, and the Extract All button clicked once the list is filled. Prints
// the milliseconds from the click until the command has returned, and the
// number of files that OUT then holds.
//
//   varnow_extract_bench ARCHIVE OUT
//
// bench/varnow-extract runs it beside `cdf extract -j1` on the same archive.
#include <windows.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "winapi_qt.h"
#include "resource.h"
#include "varnow.h"

namespace {

qint64 g_milliseconds = -1;

INT_PTR CALLBACK TimedProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    INT_PTR handled = EXTRACTDLGPROC(dialog, message, wParam, lParam);
    if (message == WM_INITDIALOG) {
        QTimer::singleShot(0, [dialog] {
            auto *button = qobject_cast<QPushButton *>(
                winapi::WidgetOf(GetDlgItem(dialog, IDC_EXTRACT_ALL)));
            if (button != nullptr) {
                QElapsedTimer timer;
                timer.start();
                button->click();
                g_milliseconds = timer.elapsed();
            }
            EndDialog(dialog, 1);
        });
    }
    return handled;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: varnow_extract_bench ARCHIVE OUT\n");
        return 2;
    }
    QApplication application(argc, argv);
    char *path = realpath(argv[1], nullptr);
    if (path == nullptr || std::strlen(path) >= sizeof g_archivePath ||
        chdir(argv[2]) != 0) {
        std::fprintf(stderr, "varnow_extract_bench: no archive %s or folder %s\n", argv[1],
                     argv[2]);
        return 2;
    }
    std::strcpy(g_archivePath, path);
    std::free(path);
    DialogBox(nullptr, MAKEINTRESOURCE(IDD_EXTRACT), nullptr, TimedProc);
    if (g_milliseconds < 0) {
        std::fprintf(stderr, "varnow_extract_bench: the dialog did not run\n");
        return 1;
    }
    std::printf("%lld ms, %lld files\n", static_cast<long long>(g_milliseconds),
                static_cast<long long>(QDir(".").entryList(QDir::Files).size()));
    return 0;
}

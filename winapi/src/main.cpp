// The program's entry point on this platform: the Qt application, then the
// program's own WinMain, whose result is the exit code.
#include <windows.h>

#include <QApplication>

#include <string>

#include "winapi_qt.h"

namespace {

// The one instance of the program.
struct HInstanceTag {
} g_instance;

} // namespace

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    // The program's dialogs come and go; none of them ends it.
    application.setQuitOnLastWindowClosed(false);
    std::string commandLine = winapi::CommandLineOf(argc, argv);
    return WinMain(reinterpret_cast<HINSTANCE>(&g_instance), nullptr,
                   commandLine.data(), SW_SHOWDEFAULT);
}

// The program's entry point on this platform: the Qt application, then the
// program's own WinMain, whose result is the exit code.
#include <windows.h>

#include <QApplication>

#include <string>

namespace {

// The one instance of the program.
struct HInstanceTag {
} g_instance;

} // namespace

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    // The program's dialogs come and go; none of them ends it.
    application.setQuitOnLastWindowClosed(false);
    // The command line without the program's name, as WinMain gets it.
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    return WinMain(reinterpret_cast<HINSTANCE>(&g_instance), nullptr,
                   commandLine.data(), SW_SHOWDEFAULT);
}

// chooser_bench [--files N] [--reference] [--keep DIR]: opens varnow's
// chooser (GetOpenFileName with varnow's request) in a folder of N files
// (default 100,000: N - 10 text files and 10 archives), and prints, in
// milliseconds from the moment the dialog is asked for:
//   listed    the folder's archives are the rows of its list, and no other;
//   accepted  a typed archive name (pasted, then Enter) has been taken;
// and the process's peak resident memory in KiB. With --reference the
// same folder goes through Qt's own file dialog as it stands, with the same
// title, filter and flags: what the chooser was before it got a list of its
// own. One run per process, so that each peak belongs to one dialog.
//
// Runs on the display Qt is given (QT_QPA_PLATFORM); offscreen by default.
#include <commdlg.h>
#include <windows.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <climits>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int kArchives = 10;

void MakeFolder(const fs::path &folder, int files) {
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i) {
        char name[32];
        if (i < kArchives) {
            std::snprintf(name, sizeof name, "archive%02d.cdf", i);
        } else {
            std::snprintf(name, sizeof name, "file%06d.txt", i);
        }
        std::ofstream(folder / name) << 'x';
    }
}

// The rows that the dialog's list shows, or -1 while it shows none.
int ShownRows(QWidget *dialog) {
    int most = -1;
    for (QAbstractItemView *view : dialog->findChildren<QAbstractItemView *>()) {
        if (!view->isVisible() || view->model() == nullptr ||
            view->objectName() == QStringLiteral("sidebar")) {
            continue;
        }
        int rows = view->model()->rowCount(view->rootIndex());
        most = rows > most ? rows : most;
    }
    return most;
}

QLineEdit *NameBox(QWidget *dialog) {
    for (QLineEdit *edit : dialog->findChildren<QLineEdit *>()) {
        if (edit->isVisible()) {
            return edit;
        }
    }
    return nullptr;
}

QElapsedTimer g_clock;
qint64 g_listed = -1;
qint64 g_accepted = -1;
QString g_typed;

// Watches the modal dialog: once its list shows the archives alone, types
// the name of one of them and Enter.
void Watch() {
    QTimer::singleShot(1, qApp, [] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (dialog != nullptr && dialog->isVisible() && g_listed < 0 &&
            ShownRows(dialog) == kArchives) {
            g_listed = g_clock.elapsed();
            QLineEdit *edit = NameBox(dialog);
            if (edit == nullptr) {
                std::fprintf(stderr, "no file name box\n");
                std::exit(1);
            }
            edit->setFocus();
            edit->setText(g_typed);
            QTest::keyClick(edit, Qt::Key_Return);
        }
        if (g_clock.elapsed() > 120000) {
            std::fprintf(stderr, "the archives were not listed within 120 s\n");
            std::exit(1);
        }
        Watch();
    });
}

bool ChooseWithReference(const fs::path &folder, std::string &chosen) {
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowTitle(QStringLiteral("OPEN CDF File"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters({QStringLiteral("CDF Files (*.cdf)")});
    dialog.setDirectory(QString::fromStdString(folder.string()));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return false;
    }
    chosen = dialog.selectedFiles().first().toStdString();
    return true;
}

bool ChooseWithPlatform(std::string &chosen) {
    static char path[PATH_MAX];
    path[0] = '\0';
    OPENFILENAME request = {};
    request.lStructSize = sizeof request;
    request.lpstrFilter = "CDF Files\0*.cdf\0";
    request.nFilterIndex = 1;
    request.lpstrFile = path;
    request.nMaxFile = sizeof path;
    request.lpstrTitle = "OPEN CDF File";
    request.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    request.lpstrDefExt = "*";
    if (!GetOpenFileName(&request)) {
        return false;
    }
    chosen = path;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int files = 100000;
    bool reference = false;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            files = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--reference") == 0) {
            reference = true;
        } else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr, "usage: chooser_bench [--files N] [--reference] [--keep DIR]\n");
            return 2;
        }
    }
    if (files < kArchives) {
        files = kArchives;
    }
    // A folder made once can be kept and used again (--keep): making
    // 100,000 files takes longer than the runs themselves.
    fs::path folder = keep.empty()
                          ? fs::temp_directory_path() / ("chooser_bench." + std::to_string(getpid()))
                          : fs::path(keep);
    if (!fs::exists(folder / "archive00.cdf")) {
        MakeFolder(folder, files);
    }
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    // The chooser opens in the working directory.
    fs::current_path(folder);
    g_typed = QStringLiteral("archive07.cdf");
    g_clock.start();
    Watch();
    std::string chosen;
    bool ok = reference ? ChooseWithReference(folder, chosen) : ChooseWithPlatform(chosen);
    g_accepted = g_clock.elapsed();
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    if (keep.empty()) {
        fs::remove_all(folder);
    }
    if (!ok || fs::path(chosen).filename() != "archive07.cdf") {
        std::fprintf(stderr, "the typed name was not taken (%s)\n", chosen.c_str());
        return 1;
    }
    std::printf("%s files=%d listed_ms=%lld accepted_ms=%lld peak_kib=%ld\n",
                reference ? "reference" : "chooser", files, static_cast<long long>(g_listed),
                static_cast<long long>(g_accepted), usage.ru_maxrss);
    return 0;
}

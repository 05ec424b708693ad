// Program start of varnow: WinMain's loop of file-open dialog and Extract
// dialog, run in this process and driven through the real dialogs.
#include <windows.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

#include <algorithm>
#include <filesystem>

#include "cdf_builder.h"
#include "winapi_qt.h"
#include "resource.h"
#include "temp_dir.h"
#include "ui_driver.h"
#include "varnow.h"

namespace fs = std::filesystem;
using uitest::ModalSequence;

namespace {

using Chooser = uitest::ChooserSeen;

// A window of another kind gives a record with a title no chooser has, so the later comparison of
// titles fails and shows why.
Chooser Record(QWidget *window) {
    QDialog *chooser = uitest::Chooser(window);
    return chooser != nullptr ? uitest::SeeChooser(chooser)
                              : Chooser{QStringLiteral("<not the chooser>"), {}, {}, {}, {}, {}};
}

void Choose(QWidget *window, const fs::path &path) {
    QDialog *chooser = uitest::Chooser(window);
    QVERIFY(chooser != nullptr);
    uitest::EnterFileName(chooser, QString::fromStdString(path.string()));
}

void Cancel(QWidget *window) {
    QDialog *chooser = uitest::Chooser(window);
    QVERIFY(chooser != nullptr);
    chooser->reject();
}

// Taken by value, so WinMain gets a writable, zero-ended buffer that lives until it returns.
int RunWinMain(std::string commandLine = "") {
    return WinMain(nullptr, nullptr, commandLine.data(), SW_SHOWDEFAULT);
}

// A command line of one argument, as the platform's main makes it.
std::string CommandLine(const std::vector<std::string> &arguments) {
    // argv[0] stands for the program's name, which is not expected back: the split line is
    // compared with the arguments alone.
    std::vector<char *> argv{const_cast<char *>("varnow")};
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    return winapi::CommandLineOf(static_cast<int>(argv.size()), argv.data());
}

} // namespace

// Runs WinMain in the test's own process, so the working directory and g_archivePath outlast each
// run. init() therefore gives every test a new folder with one archive in a sub-folder, and starts
// it one level above the archive, which lets a test tell the starting directory from the
// archive's. A ModalSequence has to be set up before RunWinMain(), which blocks until the program
// ends; the checks follow it, on what the steps stored in local variables.
class WinMainTest : public QObject {
    Q_OBJECT

    std::unique_ptr<cdftest::TempDir> temp_;
    fs::path previousDir_;
    fs::path archive_;

private slots:
    // WinMain closes one window before it opens the next; Qt would otherwise take the moment with
    // no window as the end of the application.
    void initTestCase() { qApp->setQuitOnLastWindowClosed(false); }

    void init() {
        temp_ = std::make_unique<cdftest::TempDir>();
        fs::create_directory(temp_->path() / "archives");
        archive_ = temp_->path() / "archives" / "two.cdf";
        // The entries are given as SECOND, FIRST, while the tests expect the list to show FIRST,
        // SECOND.
        QVERIFY(cdftest::WriteBytes(archive_.string(),
                                    cdftest::PackFiles({{"SECOND", "2"}, {"FIRST", "1"}})));
        previousDir_ = fs::current_path();
        fs::current_path(temp_->path());
    }

    void cleanup() {
        // The temporary folder must not be the working directory when its owner is destroyed, and
        // the next init() reads the working directory again.
        fs::current_path(previousDir_);
        temp_.reset();
    }

    // Choose, extract, Close; the chooser comes back empty in the archive's
    // folder; cancelling it ends the program with 0.
    void closeBringsTheChooserBack() {
        std::vector<Chooser> choosers;
        QStringList rows;
        ModalSequence steps({
            [&](QWidget *window) {
                choosers.push_back(Record(window));
                Choose(window, archive_);
            },
            [&](QWidget *window) {
                auto *dialog = qobject_cast<QDialog *>(window);
                rows = uitest::Rows(uitest::List(dialog, IDC_ENTRY_LIST));
                uitest::Button(dialog, IDC_EXTRACT_ALL)->click();
                uitest::Button(dialog, IDC_CLOSE)->click();
            },
            [&](QWidget *window) {
                choosers.push_back(Record(window));
                Cancel(window);
            },
        });
        QCOMPARE(RunWinMain(), 0);
        QCOMPARE(steps.Done(), std::size_t{3});
        QCOMPARE(rows, QStringList({"FIRST", "SECOND"}));
        QCOMPARE(cdftest::FilesIn(archive_.parent_path()),
                 (std::map<std::string, std::string>{
                     {"FIRST", "1"}, {"SECOND", "2"}, {"two.cdf", [&] {
                          // The archive is read back at this point, so the map asks that it still
                          // stand beside the two extracted files, and that nothing else does.
                          std::string bytes;
                          cdftest::ReadBytes(archive_.string(), bytes);
                          return bytes;
                      }()}}));
        QCOMPARE(choosers.size(), std::size_t{2});
        for (const Chooser &chooser : choosers) {
            QCOMPARE(chooser.title, QStringLiteral("OPEN CDF File"));
            QCOMPARE(chooser.filters, QStringList{"CDF Files"});
            QCOMPARE(chooser.name, QString());
        }
        QCOMPARE(choosers[0].folder, QString::fromStdString(temp_->path().string()));
        QCOMPARE(choosers[1].folder, QString::fromStdString(archive_.parent_path().string()));
        // Cancelling leaves the path empty, whereas Exit leaves the last archive's path in place,
        // as exitEndsWithoutAnotherChooser() checks.
        QCOMPARE(g_archivePath[0], '\0');
    }

    // An archive whose full path has 300 characters and more is chosen and
    // extracted from, beside itself.
    void longPathIsChosenAndExtractedFrom() {
        fs::path deep = temp_->path();
        // Each turn adds 51 characters, a separator and a name of 50: from a folder of 20
        // characters the path grows to 275, then 326, and stops. No single added name comes near
        // the usual limit of 255.
        while (deep.string().size() < 300) {
            deep /= std::string(50, 'f');
        }
        fs::create_directories(deep);
        fs::path archive = deep / "long.cdf";
        QVERIFY(archive.string().size() >= 300);
        QVERIFY(cdftest::WriteBytes(archive.string(), cdftest::PackFiles({{"INSIDE", "deep"}})));
        uitest::BoxRecorder boxes;
        ModalSequence steps({
            [&](QWidget *window) { Choose(window, archive); },
            [&](QWidget *window) {
                auto *dialog = qobject_cast<QDialog *>(window);
                uitest::Button(dialog, IDC_EXTRACT_ALL)->click();
                uitest::Button(dialog, IDC_EXIT)->click();
            },
        });
        QCOMPARE(RunWinMain(), 0);
        QCOMPARE(steps.Done(), std::size_t{2});
        QVERIFY(boxes.Seen().empty());
        QCOMPARE(std::string(g_archivePath), archive.string());
        std::string inside;
        QVERIFY(cdftest::ReadBytes((deep / "INSIDE").string(), inside));
        QCOMPARE(inside, std::string("deep"));
    }

    // The archive's folder removed once the archive is chosen, before the
    // program enters it: the input failure is shown, the list stays empty
    // and Extract All writes nothing, here or anywhere.
    void folderRemovedAfterTheChoice() {
        uitest::BoxRecorder boxes;
        // -1 tells a step that never ran from a list found empty.
        int rows = -1;
        ModalSequence steps({
            [&](QWidget *window) {
                QDialog *chooser = uitest::Chooser(window);
                QVERIFY(chooser != nullptr);
                // finished is emitted as the chooser closes, after the choice is accepted. The
                // connection has to be made before Choose(), which closes the window.
                QObject::connect(chooser, &QDialog::finished, [&] {
                    // Moves out first, so the folder removed is not the working directory.
                    fs::current_path(temp_->path());
                    fs::remove_all(archive_.parent_path());
                });
                Choose(window, archive_);
            },
            [&](QWidget *window) {
                auto *dialog = qobject_cast<QDialog *>(window);
                rows = static_cast<int>(uitest::Rows(uitest::List(dialog, IDC_ENTRY_LIST)).size());
                uitest::Button(dialog, IDC_EXTRACT_ALL)->click();
                uitest::Button(dialog, IDC_EXIT)->click();
            },
        });
        QCOMPARE(RunWinMain(), 0);
        QCOMPARE(steps.Done(), std::size_t{2});
        QCOMPARE(boxes.Texts(), QStringList{"Couldn't open file\nfor input!!!\n"});
        QCOMPARE(rows, 0);
        QVERIFY(!fs::exists(archive_.parent_path()));
        // FilesIn() lists folders too, as commandLineOpensTheExtractDialog() relies on, so an
        // empty map also shows that the archive's folder was not made again.
        QCOMPARE(cdftest::FilesIn(temp_->path()), (std::map<std::string, std::string>{}));
        QCOMPARE(fs::current_path(), temp_->path());
    }

    // The chooser, the Extract dialog and a message box all carry the
    // program's icon (every size of it), not Qt's.
    void everyWindowCarriesTheProgramsIcon() {
        fs::create_directory(archive_.parent_path() / "FIRST"); // Extract All fails there
        const QList<QSize> sizes = {{16, 16}, {24, 24}, {32, 32}, {48, 48},
                                    {64, 64}, {128, 128}, {256, 256}};
        QList<QSize> chooser;
        QList<QSize> dialog;
        QList<QSize> box;
        uitest::BoxRecorder boxes([&](QMessageBox *shown) {
            box = shown->windowIcon().availableSizes();
        });
        ModalSequence steps({
            [&](QWidget *window) {
                chooser = window->windowIcon().availableSizes();
                Choose(window, archive_);
            },
            [&](QWidget *window) {
                dialog = window->windowIcon().availableSizes();
                uitest::Button(qobject_cast<QDialog *>(window), IDC_EXTRACT_ALL)->click();
                uitest::Button(qobject_cast<QDialog *>(window), IDC_EXIT)->click();
            },
        });
        QCOMPARE(RunWinMain(), 0);
        QCOMPARE(boxes.Seen().size(), std::size_t{1});
        // The order of availableSizes() is not relied on; the expected sizes are square, so
        // sorting by width is enough to line them up.
        for (QList<QSize> *seen : {&chooser, &dialog, &box}) {
            std::sort(seen->begin(), seen->end(),
                      [](QSize a, QSize b) { return a.width() < b.width(); });
        }
        QCOMPARE(chooser, sizes);
        QCOMPARE(dialog, sizes);
        QCOMPARE(box, sizes);
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("winmain_test"));
    }

    // The third step is there for a failure: should a chooser come after Exit, it is cancelled,
    // the run ends, and Done() gives 3 instead of the test hanging.
    void exitEndsWithoutAnotherChooser() {
        ModalSequence steps({
            [&](QWidget *window) { Choose(window, archive_); },
            [&](QWidget *window) {
                uitest::Button(qobject_cast<QDialog *>(window), IDC_EXIT)->click();
            },
            [&](QWidget *window) { Cancel(window); }, // must not come
        });
        QCOMPARE(RunWinMain(), 0);
        QCOMPARE(steps.Done(), std::size_t{2});
        QCOMPARE(std::string(g_archivePath), archive_.string());
    }

    // Arguments of every kind come through main's command line and back
    // out of SplitCommandLine byte for byte; and lines typed as Windows
    // writes them split as Windows splits them.
    void commandLineSplitsAsWindowsSplitsIt() {
        // The hard kinds are blanks, an empty argument, quotes, backslashes at the end or before a
        // quote, and bytes that are not valid UTF-8. The last one is an option that QApplication
        // would take for itself, yet here it has to come through like any other.
        const std::vector<std::string> arguments = {
            "plain", "with space", "tab\there", "", "say \"hi\"", "back\\slash",
            "trailing\\", "two\\\\", "\\\"", "C:\\Folder Name\\A.CDF", "\xC3\xA9t\xE9\x80\xFF",
            "-platform"};
        std::string line = CommandLine(arguments);
        QCOMPARE(SplitCommandLine(line.c_str()), arguments);
        struct Case {
            const char *line;
            std::vector<std::string> arguments;
        };
        // Backslashes are special only before a quote: there each pair gives one, and an odd one
        // left over makes the quote a plain character. So a\\"b c" d gives a\b c and d, the quote
        // opening a quoted part, while a\\\"b gives a\"b. Inside quotes a doubled quote gives one,
        // so "a""b" gives a"b. A blank line gives no arguments, but a bare pair of quotes gives
        // one empty argument, and an unclosed quote runs to the end of the line.
        const Case cases[] = {
            {"", {}},
            {"  \t ", {}},
            {"A.CDF", {"A.CDF"}},
            {"  a   b\tc ", {"a", "b", "c"}},
            {"\"C:\\My Files\\A.CDF\"", {"C:\\My Files\\A.CDF"}},
            {"C:\\My\" \"Files\\A.CDF", {"C:\\My Files\\A.CDF"}},
            {"a\\\\\"b c\" d", {"a\\b c", "d"}},
            {"a\\\\\\\"b", {"a\\\"b"}},
            {"a\\b\\\\c", {"a\\b\\\\c"}},
            {"\"a\"\"b\"", {"a\"b"}},
            {"\"unclosed quote", {"unclosed quote"}},
            {"\"\"", {""}},
        };
        for (const Case &c : cases) {
            QCOMPARE(SplitCommandLine(c.line), c.arguments);
        }
    }

    // An archive on the command line: the Extract dialog opens on it at
    // once, in its folder; Close brings the chooser there. Given by a path
    // relative to the working directory, and by a full one with spaces.
    void commandLineOpensTheExtractDialog() {
        // The name has both blanks and quotes, so CommandLine() has to escape it for the split to
        // give back the same path.
        fs::path spaced = temp_->path() / "my archives" / "one \"two\".cdf";
        fs::create_directory(spaced.parent_path());
        fs::copy_file(archive_, spaced);
        for (const auto &[given, archive] :
             {std::pair{std::string("archives/two.cdf"), archive_},
              std::pair{spaced.string(), spaced}}) {
            // Each run ends in its archive's folder, while the relative path must start from the
            // temporary one.
            fs::current_path(temp_->path());
            uitest::BoxRecorder boxes;
            QStringList rows;
            Chooser after;
            ModalSequence steps({
                [&](QWidget *window) {
                    // A chooser has none of the Extract dialog's controls; it is cancelled to end
                    // the run, and the marker row makes the comparison of rows fail.
                    if (uitest::Chooser(window) != nullptr) {
                        rows = QStringList{"<the chooser came first>"};
                        Cancel(window);
                        return;
                    }
                    auto *dialog = qobject_cast<QDialog *>(window);
                    rows = uitest::Rows(uitest::List(dialog, IDC_ENTRY_LIST));
                    uitest::Button(dialog, IDC_EXTRACT_ALL)->click();
                    uitest::Button(dialog, IDC_CLOSE)->click();
                },
                [&](QWidget *window) {
                    after = Record(window);
                    Cancel(window);
                },
            });
            QCOMPARE(RunWinMain(CommandLine({given})), 0);
            QCOMPARE(steps.Done(), std::size_t{2});
            QVERIFY(boxes.Seen().empty());
            QCOMPARE(rows, QStringList({"FIRST", "SECOND"}));
            QCOMPARE(std::string(g_archivePath), std::string());
            QCOMPARE(after.title, QStringLiteral("OPEN CDF File"));
            QCOMPARE(after.folder, QString::fromStdString(archive.parent_path().string()));
            QCOMPARE(after.name, QString());
            QCOMPARE(fs::current_path(), archive.parent_path());
            std::string first;
            QVERIFY(cdftest::ReadBytes((archive.parent_path() / "FIRST").string(), first));
            QCOMPARE(first, std::string("1"));
            QCOMPARE(cdftest::FilesIn(temp_->path()).size(), std::size_t{2}); // the two folders
        }
    }

    // Several arguments, or one that names no archive that opens: the
    // input failure, then the chooser in the working directory as it was.
    void commandLineWithoutAnArchiveShowsTheInputFailure() {
        fs::create_directory(temp_->path() / "folder.cdf");
        // Each line fails for its own reason: two arguments although both name a good archive, a
        // missing file, a folder with an archive's ending, an empty argument, which unlike no
        // argument counts as one given, and a path of ARCHIVE_PATH_SIZE characters, which leaves
        // no room for the closing zero in a buffer of that size.
        const std::vector<std::vector<std::string>> lines = {
            {archive_.string(), archive_.string()},
            {(temp_->path() / "missing.cdf").string()},
            {"folder.cdf"},
            {""},
            {std::string(ARCHIVE_PATH_SIZE, 'a')},
        };
        for (const std::vector<std::string> &line : lines) {
            fs::current_path(temp_->path());
            uitest::BoxRecorder boxes;
            Chooser chooser;
            // A count no run should reach, so a step that never ran cannot pass for the expected
            // 1.
            std::size_t boxesBeforeChooser = 99;
            ModalSequence steps({
                [&](QWidget *window) {
                    // Read while the chooser is up: 1 shows that the failure box came before it.
                    boxesBeforeChooser = boxes.Seen().size();
                    chooser = Record(window);
                    Cancel(window);
                },
            });
            QCOMPARE(RunWinMain(CommandLine(line)), 0);
            QCOMPARE(steps.Done(), std::size_t{1});
            QCOMPARE(boxes.Texts(), QStringList{"Couldn't open file\nfor input!!!\n"});
            QCOMPARE(boxes.Seen()[0].owner, nullptr);
            QCOMPARE(boxes.Seen()[0].icon, QMessageBox::Critical);
            QCOMPARE(boxesBeforeChooser, std::size_t{1});
            QCOMPARE(chooser.title, QStringLiteral("OPEN CDF File"));
            QCOMPARE(chooser.folder, QString::fromStdString(temp_->path().string()));
            QCOMPARE(fs::current_path(), temp_->path());
        }
    }

    // The second step must not run: a window that still came after the cancel would be rejected so
    // that the run ends, and Done() would give 2.
    void cancellingTheFirstChooserEnds() {
        ModalSequence steps({
            [&](QWidget *window) { Cancel(window); },
            [&](QWidget *window) { qobject_cast<QDialog *>(window)->reject(); },
        });
        QCOMPARE(RunWinMain(), 0);
        QCOMPARE(steps.Done(), std::size_t{1});
    }
};

QTEST_MAIN(WinMainTest)
#include "winmain_test.moc"

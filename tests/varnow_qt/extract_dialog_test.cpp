// The Extract dialog: the real EXTRACTDLGPROC in the real DialogBox, driven
// through its widgets, on archives built for each case. Every case runs in
// a fresh working directory, which is where extracted files land.
#include <windows.h>

#include <QApplication>
#include <QCursor>
#include <QTest>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "resource.h"
#include "temp_dir.h"
#include "ui_driver.h"
#include "varnow.h"

namespace fs = std::filesystem;
using cdftest::File;
using uitest::BoxRecorder;
using uitest::Button;
using uitest::List;
using uitest::Rows;

namespace {

const QString kInputFailure = QStringLiteral("Couldn't open file\nfor input!!!\n");
const QString kOutputFailure = QStringLiteral("Couldn't open file\nfor output!!!\n");

// Directory order differs from sorted order; two names differ only in case
// (with different data), one holds bytes above 0x7F and one fills the whole
// 13-byte field.
const std::vector<File> kEntries = {
    {"ZETA.TXT", "zeta\r\n"},
    {"alpha.bin", std::string("\x00\x1A\xFF", 3)},
    {"9LIVES", ""},
    {"ALPHA.BIN", "upper twin"},
    {"CAF\xC9.TXT", "latin-1 name"},
    {"LONGNAME.DATA", "thirteen bytes"},
};

// Every regular file of `dir` as "name=content", names as Latin-1.
QStringList Listing(const fs::path &dir) {
    QStringList files;
    for (const auto &[name, content] : cdftest::FilesIn(dir)) {
        files << QString::fromLatin1(name + "=" + content);
    }
    return files;
}

QStringList Listing(const std::vector<File> &entries) {
    std::map<std::string, std::string> files;
    for (const File &file : entries) {
        files[file.name] = file.data;
    }
    QStringList listing;
    for (const auto &[name, content] : files) {
        listing << QString::fromLatin1(name + "=" + content);
    }
    return listing;
}

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

INT_PTR RunExtractDialog(const uitest::Script &script) {
    return uitest::RunDialog(IDD_EXTRACT, EXTRACTDLGPROC, script);
}

} // namespace

class ExtractDialogTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<cdftest::TempDir> temp_;
    fs::path work_;
    fs::path previousDir_;

    // Writes an archive of `entries` beside the working directory and makes
    // it the one the dialog opens.
    void UseArchive(const std::vector<File> &entries, const char *name = "test.cdf") {
        fs::path path = temp_->path() / name;
        QVERIFY(cdftest::WriteBytes(path.string(), cdftest::PackFiles(entries)));
        UsePath(path.string());
    }

    void UsePath(const std::string &path) {
        QVERIFY(path.size() < sizeof g_archivePath);
        std::strcpy(g_archivePath, path.c_str());
    }

private slots:
    void initTestCase() { qApp->setQuitOnLastWindowClosed(false); }

    void init() {
        temp_ = std::make_unique<cdftest::TempDir>();
        work_ = temp_->path() / "work";
        fs::create_directory(work_);
        previousDir_ = fs::current_path();
        fs::current_path(work_);
    }

    void cleanup() {
        fs::current_path(previousDir_);
        temp_.reset();
    }

    void listHoldsEveryNameSortedIgnoringCase() {
        UseArchive(kEntries);
        BoxRecorder boxes;
        QStringList rows;
        INT_PTR result = RunExtractDialog([&](QDialog *dialog) {
            rows = Rows(List(dialog, IDC_ENTRY_LIST));
            Button(dialog, IDC_CLOSE)->click();
        });
        QCOMPARE(result, INT_PTR{0});
        QCOMPARE(rows, QStringList({"9LIVES", "ALPHA.BIN", "alpha.bin",
                                    QString::fromLatin1("CAF\xC9.TXT"),
                                    "LONGNAME.DATA", "ZETA.TXT"}));
        QVERIFY(boxes.Seen().empty());
        QVERIFY(Listing(work_).isEmpty());
    }

    void extractWritesTheFirstEntryOfTheSelectedName_data() {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain name") << "ZETA.TXT" << "ZETA.TXT=zeta\r\n";
        QTest::newRow("lower twin: the lower index wins")
            << "ALPHA.BIN" << QString::fromLatin1("alpha.bin=\0\x1A\xFF", 13);
        QTest::newRow("upper twin: the lower index wins")
            << "alpha.bin" << QString::fromLatin1("alpha.bin=\0\x1A\xFF", 13);
        QTest::newRow("byte above 0x7F")
            << QString::fromLatin1("CAF\xC9.TXT") << QString::fromLatin1("CAF\xC9.TXT=latin-1 name");
        QTest::newRow("13-byte name") << "LONGNAME.DATA" << "LONGNAME.DATA=thirteen bytes";
        QTest::newRow("empty entry") << "9LIVES" << "9LIVES=";
    }

    void extractWritesTheFirstEntryOfTheSelectedName() {
        QFETCH(QString, item);
        QFETCH(QString, file);
        UseArchive(kEntries);
        BoxRecorder boxes;
        QStringList written;
        INT_PTR result = RunExtractDialog([&](QDialog *dialog) {
            QListView *list = List(dialog, IDC_ENTRY_LIST);
            int row = static_cast<int>(Rows(list).indexOf(item));
            QVERIFY(row >= 0);
            uitest::ClickRow(list, row);
            Button(dialog, IDC_EXTRACT)->click();
            written = Listing(work_);
            // Again: the file is replaced, not added to.
            Button(dialog, IDC_EXTRACT)->click();
            QCOMPARE(Listing(work_), written);
            Button(dialog, IDC_EXIT)->click();
        });
        QCOMPARE(result, INT_PTR{1});
        QCOMPARE(written, QStringList{file});
        QVERIFY(boxes.Seen().empty());
    }

    // Names as users read them (a stored name starts with a letter or digit):
    // the row shows UTF-8 as UTF-8, other bytes as
    // Windows-1252, a newline as a symbol on the one row; Extract writes the
    // file under the stored bytes exactly.
    void oddNamesShowReadablyAndExtractUnderTheirBytes_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("row");
        QTest::newRow("UTF-8") << QByteArray("caf\xC3\xA9.txt") << QString::fromUtf8("caf\u00E9.txt");
        QTest::newRow("Windows-1252") << QByteArray("Q\x93q\x94 \x80.txt")
                                      << QString::fromUtf8("Q\u201Cq\u201D \u20AC.txt");
        QTest::newRow("newline") << QByteArray("two\nlines") << QString::fromUtf8("two\u240Alines");
    }

    void oddNamesShowReadablyAndExtractUnderTheirBytes() {
        QFETCH(QByteArray, name);
        QFETCH(QString, row);
        UseArchive({{"AAA", "first"}, {name.toStdString(), "odd data"}});
        BoxRecorder boxes;
        QStringList rows;
        INT_PTR result = RunExtractDialog([&](QDialog *dialog) {
            QListView *list = List(dialog, IDC_ENTRY_LIST);
            rows = Rows(list);
            int at = static_cast<int>(rows.indexOf(row));
            QVERIFY2(at >= 0, qPrintable(rows.join(u'|')));
            // One row of one line, like every other.
            QCOMPARE(list->visualRect(list->model()->index(at, 0)).height(),
                     list->visualRect(list->model()->index(0, 0)).height());
            uitest::ClickRow(list, at);
            Button(dialog, IDC_EXTRACT)->click();
            Button(dialog, IDC_CLOSE)->click();
        });
        QCOMPARE(result, INT_PTR{0});
        QCOMPARE(rows.size(), 2);
        QVERIFY(rows.contains(row));
        QVERIFY(boxes.Seen().empty());
        QCOMPARE(cdftest::FilesIn(work_),
                 (std::map<std::string, std::string>{{name.toStdString(), "odd data"}}));
    }

    // Extract with nothing selected does nothing; a double click on an
    // item, and Enter (Return or the keypad's) while the list has the focus,
    // extract the item as Extract does; the dialog stays.
    void doubleClickAndEnterExtract() {
        UseArchive(kEntries);
        BoxRecorder boxes;
        QStringList afterNothing;
        QStringList afterDoubleClick;
        QStringList afterReturn;
        INT_PTR result = RunExtractDialog([&](QDialog *dialog) {
            QVERIFY(uitest::WaitActive(dialog));
            Button(dialog, IDC_EXTRACT)->click();
            QTest::qWait(50);
            afterNothing = Listing(work_);
            QListView *list = List(dialog, IDC_ENTRY_LIST);
            QModelIndex zeta = list->model()->index(5, 0); // ZETA.TXT
            list->scrollTo(zeta);
            // A double click as the window system sends it: press, release,
            // then the second press as a double click, and its release.
            QPoint at = list->visualRect(zeta).center();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
            QTRY_COMPARE(Listing(work_).size(), 1);
            afterDoubleClick = Listing(work_);
            QCOMPARE(QApplication::focusWidget(), list);
            list->setCurrentIndex(list->model()->index(0, 0)); // 9LIVES
            QTest::keyClick(list, Qt::Key_Return);
            QTRY_COMPARE(Listing(work_).size(), 2);
            afterReturn = Listing(work_);
            list->setCurrentIndex(list->model()->index(4, 0)); // LONGNAME.DATA
            QTest::keyClick(list, Qt::Key_Enter, Qt::KeypadModifier);
            QTRY_COMPARE(Listing(work_).size(), 3);
            QVERIFY(dialog->isVisible());
            Button(dialog, IDC_CLOSE)->click();
        });
        QCOMPARE(result, INT_PTR{0});
        QCOMPARE(afterNothing, QStringList());
        QCOMPARE(afterDoubleClick, QStringList{"ZETA.TXT=zeta\r\n"});
        QCOMPARE(afterReturn, QStringList({"9LIVES=", "ZETA.TXT=zeta\r\n"}));
        QCOMPARE(Listing(work_),
                 QStringList({"9LIVES=", "LONGNAME.DATA=thirteen bytes", "ZETA.TXT=zeta\r\n"}));
        QVERIFY(boxes.Seen().empty());
    }

    void extractAllWritesEveryEntry() {
        // Two entries of one name: the later one in directory order is
        // written last.
        std::vector<File> entries = kEntries;
        entries.push_back({"ZETA.TXT", "second zeta"});
        UseArchive(entries);
        BoxRecorder boxes;
        INT_PTR result = RunExtractDialog([&](QDialog *dialog) {
            Button(dialog, IDC_EXTRACT_ALL)->click();
            Button(dialog, IDC_CLOSE)->click();
        });
        QCOMPARE(result, INT_PTR{0});
        QCOMPARE(Listing(work_), Listing(entries));
        QVERIFY(boxes.Seen().empty());
    }

    // The third entry in directory order cannot be created: the two before
    // it are written, one box, nothing after it; then the dialog acts as
    // if empty until it ends, as Close or Exit.
    void outputFailureInExtractAll_data() {
        QTest::addColumn<int>("ending");
        QTest::addColumn<INT_PTR>("result");
        QTest::newRow("then Close") << IDC_CLOSE << INT_PTR{0};
        QTest::newRow("then Exit") << IDC_EXIT << INT_PTR{1};
    }

    void outputFailureInExtractAll() {
        QFETCH(int, ending);
        QFETCH(INT_PTR, result);
        UseArchive({{"ZED", "z"}, {"MID", "m"}, {"ABC", "a"}, {"LAST", "l"}});
        fs::create_directory(work_ / "ABC");
        int descriptors = OpenDescriptors();
        QStringList rowsAfter;
        QStringList afterFailure;
        bool cursorBusyDuringBox = false;
        bool arrowShownDuringBox = false;
        BoxRecorder boxes([&](QMessageBox *) {
            cursorBusyDuringBox = GetCursor() == LoadCursor(nullptr, IDC_WAIT);
            arrowShownDuringBox = QGuiApplication::overrideCursor() != nullptr &&
                                  QGuiApplication::overrideCursor()->shape() == Qt::ArrowCursor;
        });
        INT_PTR ended = RunExtractDialog([&](QDialog *dialog) {
            Button(dialog, IDC_EXTRACT_ALL)->click();
            afterFailure = Listing(work_);
            rowsAfter = Rows(List(dialog, IDC_ENTRY_LIST));
            QVERIFY(GetCursor() == LoadCursor(nullptr, IDC_ARROW));
            QVERIFY(QGuiApplication::overrideCursor() == nullptr);
            // Once the way is free, the commands still extract nothing.
            fs::remove(work_ / "ABC");
            Button(dialog, IDC_EXTRACT_ALL)->click();
            uitest::ClickRow(List(dialog, IDC_ENTRY_LIST), 0);
            Button(dialog, IDC_EXTRACT)->click();
            Button(dialog, ending)->click();
        });
        QCOMPARE(ended, result);
        QCOMPARE(afterFailure, QStringList({"ABC=<not a regular file>", "MID=m", "ZED=z"}));
        QCOMPARE(Listing(work_), QStringList({"MID=m", "ZED=z"}));
        QCOMPARE(rowsAfter, QStringList({"ABC", "LAST", "MID", "ZED"}));
        QCOMPARE(boxes.Texts(), QStringList{kOutputFailure});
        const uitest::BoxSeen &box = boxes.Seen().front();
        QCOMPARE(box.title, QStringLiteral("Error"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(box.ownerVisible);
        QVERIFY(cursorBusyDuringBox);
        QVERIFY(arrowShownDuringBox);
        QCOMPARE(OpenDescriptors(), descriptors);
    }

    // Extract All over existing files replaces them through a folder of
    // its own (cdf's way); the folder is gone before the failure's box
    // shows, and after the command: nothing of ours stays beside the
    // user's files while the program lives on.
    void extractAllReplacesAndLeavesNothingBehind() {
        UseArchive({{"ZED", "z"}, {"MID", "m"}, {"ABC", "a"}, {"LAST", "l"}});
        for (const char *name : {"ZED", "MID", "LAST"}) {
            QVERIFY(cdftest::WriteBytes((work_ / name).string(), "old"));
        }
        fs::create_directory(work_ / "ABC");
        QStringList duringBox;
        BoxRecorder boxes([&](QMessageBox *) { duringBox = Listing(work_); });
        QStringList afterSecond;
        RunExtractDialog([&](QDialog *dialog) {
            Button(dialog, IDC_EXTRACT_ALL)->click();
            Button(dialog, IDC_EXIT)->click();
        });
        const QStringList expected = {"ABC=<not a regular file>", "LAST=old", "MID=m", "ZED=z"};
        QCOMPARE(boxes.Texts(), QStringList{kOutputFailure});
        QCOMPARE(duringBox, expected);
        QCOMPARE(Listing(work_), expected);
        fs::remove(work_ / "ABC");
        BoxRecorder none;
        RunExtractDialog([&](QDialog *dialog) {
            Button(dialog, IDC_EXTRACT_ALL)->click();
            afterSecond = Listing(work_);
            Button(dialog, IDC_EXIT)->click();
        });
        QVERIFY(none.Seen().empty());
        QCOMPARE(afterSecond, QStringList({"ABC=a", "LAST=l", "MID=m", "ZED=z"}));
    }

    void outputFailureInExtract() {
        UseArchive({{"GOOD", "g"}, {"BAD", "b"}});
        fs::create_directory(work_ / "BAD");
        BoxRecorder boxes;
        INT_PTR result = RunExtractDialog([&](QDialog *dialog) {
            QListView *list = List(dialog, IDC_ENTRY_LIST);
            uitest::ClickRow(list, 0); // BAD
            Button(dialog, IDC_EXTRACT)->click();
            uitest::ClickRow(list, 1); // GOOD
            Button(dialog, IDC_EXTRACT)->click();
            Button(dialog, IDC_EXTRACT_ALL)->click();
            Button(dialog, IDC_CLOSE)->click();
        });
        QCOMPARE(result, INT_PTR{0});
        QCOMPARE(boxes.Texts(), QStringList{kOutputFailure});
        QCOMPARE(Listing(work_), QStringList{"BAD=<not a regular file>"});
    }

    // Extract All in the archive's own folder, where an entry carries the
    // archive's name: that entry is refused with the output box, and the
    // archive keeps every byte.
    void theArchiveItselfIsNeverWritten() {
        std::string bytes = cdftest::PackFiles({{"ARCH.CDF", "entry"}, {"ONE", "1"}});
        fs::path path = work_ / "ARCH.CDF";
        QVERIFY(cdftest::WriteBytes(path.string(), bytes));
        UsePath(path.string());
        BoxRecorder boxes;
        INT_PTR result = RunExtractDialog([&](QDialog *dialog) {
            Button(dialog, IDC_EXTRACT_ALL)->click();
            Button(dialog, IDC_CLOSE)->click();
        });
        QCOMPARE(result, INT_PTR{0});
        QCOMPARE(boxes.Texts(), QStringList{kOutputFailure});
        std::string now;
        QVERIFY(cdftest::ReadBytes(path.string(), now));
        QVERIFY(now == bytes);
    }

    // The box comes before the dialog; then an empty list and commands that
    // do nothing.
    void archiveThatCannotBeOpened() {
        UsePath((temp_->path() / "missing.cdf").string());
        BoxRecorder boxes;
        QStringList rows{"not read"};
        INT_PTR result = RunExtractDialog([&](QDialog *dialog) {
            rows = Rows(List(dialog, IDC_ENTRY_LIST));
            Button(dialog, IDC_EXTRACT)->click();
            Button(dialog, IDC_EXTRACT_ALL)->click();
            Button(dialog, IDC_CLOSE)->click();
        });
        QCOMPARE(result, INT_PTR{0});
        QCOMPARE(boxes.Texts(), QStringList{kInputFailure});
        QCOMPARE(boxes.Seen().front().icon, QMessageBox::Critical);
        QCOMPARE(boxes.Seen().front().title, QStringLiteral("Error"));
        QVERIFY(!boxes.Seen().front().ownerVisible);
        // Shown before the dialog, the box stands where the dialog will:
        // centred on the screen.
        QPoint offset = boxes.Seen().front().frame.center() -
                        QGuiApplication::primaryScreen()->availableGeometry().center();
        QVERIFY2(offset.manhattanLength() <= 2,
                 qPrintable(QStringLiteral("the box is off the screen's centre by %1, %2")
                                .arg(offset.x()).arg(offset.y())));
        QVERIFY(rows.isEmpty());
        QVERIFY(Listing(work_).isEmpty());
    }

    void archiveWithoutEntries() {
        cdftest::Record end;
        end.name = "_end";
        fs::path path = temp_->path() / "empty.cdf";
        QVERIFY(cdftest::WriteBytes(path.string(), cdftest::BuildArchive({end})));
        UsePath(path.string());
        BoxRecorder boxes;
        QStringList rows{"not read"};
        INT_PTR result = RunExtractDialog([&](QDialog *dialog) {
            rows = Rows(List(dialog, IDC_ENTRY_LIST));
            Button(dialog, IDC_EXTRACT_ALL)->click();
            Button(dialog, IDC_EXIT)->click();
        });
        QCOMPARE(result, INT_PTR{1});
        QVERIFY(rows.isEmpty());
        QVERIFY(boxes.Seen().empty());
        QVERIFY(Listing(work_).isEmpty());
    }

    // Every way out, by mouse and keyboard; the archive is closed after each.
    void endings_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("windowClose");
        QTest::addColumn<INT_PTR>("result");
        QTest::newRow("Close button") << 0 << 0 << IDC_CLOSE << false << INT_PTR{0};
        QTest::newRow("Exit button") << 0 << 0 << IDC_EXIT << false << INT_PTR{1};
        QTest::newRow("window Close") << 0 << 0 << 0 << true << INT_PTR{0};
        QTest::newRow("Escape") << int(Qt::Key_Escape) << 0 << 0 << false << INT_PTR{0};
        QTest::newRow("Alt+C") << int(Qt::Key_C) << int(Qt::AltModifier) << 0 << false << INT_PTR{0};
        QTest::newRow("Alt+E") << int(Qt::Key_E) << int(Qt::AltModifier) << 0 << false << INT_PTR{1};
        QTest::newRow("plain C on a button") << int(Qt::Key_C) << 0 << 0 << false << INT_PTR{0};
        QTest::newRow("plain E on a button") << int(Qt::Key_E) << 0 << 0 << false << INT_PTR{1};
        QTest::newRow("Space on Exit") << int(Qt::Key_Space) << 0 << IDC_EXIT << false << INT_PTR{1};
        QTest::newRow("Enter on Close") << int(Qt::Key_Return) << 0 << IDC_CLOSE << false << INT_PTR{0};
    }

    void endings() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, button);
        QFETCH(bool, windowClose);
        QFETCH(INT_PTR, result);
        UseArchive(kEntries);
        int descriptors = OpenDescriptors();
        BoxRecorder boxes;
        INT_PTR ended = RunExtractDialog([&](QDialog *dialog) {
            QVERIFY(uitest::WaitActive(dialog));
            QPointer<QDialog> alive(dialog);
            if (windowClose) {
                dialog->close();
            } else if (key == 0) {
                Button(dialog, button)->click();
            } else {
                if (button != 0) {
                    Button(dialog, button)->setFocus();
                }
                QTest::keyClick(QApplication::focusWidget(), Qt::Key(key),
                                Qt::KeyboardModifiers(modifiers));
            }
            QTRY_VERIFY(alive == nullptr || !alive->isVisible());
        });
        QCOMPARE(ended, result);
        QCOMPARE(OpenDescriptors(), descriptors);
        QVERIFY(boxes.Seen().empty());
        QVERIFY(Listing(work_).isEmpty());
    }

    // The keyboard alone, as a user without a mouse goes: the focus starts
    // at Extract; Tab goes through the four buttons and then the list (the
    // template's order); arrows select; Alt+X extracts the selection; in the
    // list a plain letter selects by name and runs no command; Alt+A
    // extracts all; Escape closes.
    void keyboardAlone() {
        UseArchive({{"ONE", "1"}, {"TWO", "2"}, {"THREE", "3"}});
        BoxRecorder boxes;
        QList<QWidget *> tabbed;
        QList<QWidget *> order;
        QStringList afterAltX;
        QStringList afterLetters;
        INT_PTR result = RunExtractDialog([&](QDialog *dialog) {
            QVERIFY(uitest::WaitActive(dialog));
            QListView *list = List(dialog, IDC_ENTRY_LIST);
            for (int id : {IDC_EXTRACT, IDC_EXTRACT_ALL, IDC_CLOSE, IDC_EXIT}) {
                order << Button(dialog, id);
            }
            order << list << order.front();
            tabbed << QApplication::focusWidget();
            for (int i = 0; i < 5; ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                tabbed << QApplication::focusWidget();
            }
            for (int i = 0; i < 4; ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            }
            QCOMPARE(QApplication::focusWidget(), list);
            // The focus came with the first row current, not selected: the
            // arrow selects the next one, as the platform's list does.
            QTest::keyClick(list, Qt::Key_Down); // ONE, THREE, TWO
            QTest::keyClick(list, Qt::Key_X, Qt::AltModifier);
            QTRY_COMPARE(Listing(work_).size(), 1);
            afterAltX = Listing(work_);
            list->setFocus();
            QTest::keyClick(list, Qt::Key_O);
            QTest::qWait(100);
            afterLetters = Listing(work_);
            QCOMPARE(Rows(list).at(list->currentIndex().row()), QStringLiteral("ONE"));
            QTest::keyClick(list, Qt::Key_A, Qt::AltModifier);
            QTRY_COMPARE(Listing(work_).size(), 3);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        });
        QCOMPARE(result, INT_PTR{0});
        QCOMPARE(tabbed, order);
        QCOMPARE(afterAltX, QStringList{"THREE=3"});
        QCOMPARE(afterLetters, afterAltX);
        QCOMPARE(Listing(work_), QStringList({"ONE=1", "THREE=3", "TWO=2"}));
        QVERIFY(boxes.Seen().empty());
    }

    // While a box is up the dialog takes no command.
    void messageBoxBlocksTheDialog() {
        UseArchive({{"BAD", "b"}, {"GOOD", "g"}});
        fs::create_directory(work_ / "BAD");
        QDialog *extractDialog = nullptr;
        BoxRecorder boxes([&](QMessageBox *) {
            QTest::mouseClick(Button(extractDialog, IDC_CLOSE), Qt::LeftButton);
            QTest::mouseClick(Button(extractDialog, IDC_EXIT), Qt::LeftButton);
            QTest::qWait(50);
        });
        INT_PTR result = RunExtractDialog([&](QDialog *dialog) {
            extractDialog = dialog;
            Button(dialog, IDC_EXTRACT_ALL)->click();
            QVERIFY(dialog->isVisible());
            Button(dialog, IDC_CLOSE)->click();
        });
        QCOMPARE(result, INT_PTR{0});
        QCOMPARE(boxes.Texts(), QStringList{kOutputFailure});
    }

    // Each run opens its archive afresh: another archive lists only its own
    // names, and after a failed run the next one extracts again.
    void everyRunStartsAfresh() {
        UseArchive({{"FIRST", "1"}, {"BLOCKED", "b"}}, "first.cdf");
        fs::create_directory(work_ / "BLOCKED");
        BoxRecorder boxes;
        QCOMPARE(RunExtractDialog([&](QDialog *dialog) {
                     Button(dialog, IDC_EXTRACT_ALL)->click();
                     Button(dialog, IDC_CLOSE)->click();
                 }),
                 INT_PTR{0});
        fs::remove(work_ / "BLOCKED");
        fs::remove(work_ / "FIRST");
        QStringList rows;
        QCOMPARE(RunExtractDialog([&](QDialog *dialog) {
                     rows = Rows(List(dialog, IDC_ENTRY_LIST));
                     Button(dialog, IDC_EXTRACT_ALL)->click();
                     Button(dialog, IDC_CLOSE)->click();
                 }),
                 INT_PTR{0});
        QCOMPARE(rows, QStringList({"BLOCKED", "FIRST"}));
        QCOMPARE(Listing(work_), QStringList({"BLOCKED=b", "FIRST=1"}));
        UseArchive({{"SECOND", "2"}}, "second.cdf");
        QCOMPARE(RunExtractDialog([&](QDialog *dialog) {
                     rows = Rows(List(dialog, IDC_ENTRY_LIST));
                     Button(dialog, IDC_EXIT)->click();
                 }),
                 INT_PTR{1});
        QCOMPARE(rows, QStringList{"SECOND"});
        QCOMPARE(boxes.Texts(), QStringList{kOutputFailure});
    }
};

QTEST_MAIN(ExtractDialogTest)
#include "extract_dialog_test.moc"

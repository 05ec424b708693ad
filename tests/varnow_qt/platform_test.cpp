// The platform layer under varnow: dialogs made from the generated template
// of varnow.rc, the dialog manager's messages, the list box, message boxes,
// the file-open dialog and cursors. A recording dialog procedure stands in
// for the program's.
#include <windows.h>
#include <commdlg.h>

#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "dialog_resource.h"
#include "platform_qt.h"
#include "resource.h"
#include "temp_dir.h"
#include "ui_driver.h"

namespace fs = std::filesystem;
using uitest::BoxRecorder;
using uitest::Button;
using uitest::List;

namespace {

struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Message &) const = default;
};

// What the recording procedure saw, and what it does.
std::vector<Message> g_messages;
std::vector<std::string> g_initialItems; // added in WM_INITDIALOG
INT_PTR g_endInInit = -1;                 // >= 0: EndDialog in WM_INITDIALOG
INT_PTR g_endOnCommand = -1;              // >= 0: EndDialog on any command
bool g_visibleAfterEnd = false;

INT_PTR CALLBACK RecordingProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_INITDIALOG && message != WM_COMMAND) {
        return FALSE;
    }
    g_messages.push_back({message, wParam, lParam});
    if (message == WM_INITDIALOG) {
        for (const std::string &item : g_initialItems) {
            SendDlgItemMessage(dialog, IDC_ENTRY_LIST, LB_ADDSTRING, 0,
                               reinterpret_cast<LPARAM>(item.c_str()));
        }
        if (g_endInInit >= 0) {
            EndDialog(dialog, g_endInInit);
        }
        return TRUE;
    }
    if (g_endOnCommand >= 0) {
        EndDialog(dialog, g_endOnCommand);
        // The dialog ends only once the procedure has returned.
        g_visibleAfterEnd = platform::WidgetOf(dialog)->isVisible();
    }
    return FALSE;
}

INT_PTR RunRecording(const uitest::Script &script) {
    g_messages.clear();
    return uitest::RunDialog(IDD_EXTRACT, RecordingProc, script);
}

LPARAM HandleParam(QWidget *widget) {
    return reinterpret_cast<LPARAM>(uitest::Handle(widget));
}

LRESULT SendList(QDialog *dialog, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return SendDlgItemMessage(uitest::Handle(dialog), IDC_ENTRY_LIST, message, wParam,
                              lParam);
}

std::string ItemText(QDialog *dialog, int index) {
    LRESULT length = SendList(dialog, LB_GETTEXTLEN, static_cast<WPARAM>(index));
    if (length < 0) {
        return "<LB_ERR>";
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\x7F');
    LRESULT copied = SendList(dialog, LB_GETTEXT, static_cast<WPARAM>(index),
                              reinterpret_cast<LPARAM>(text.data()));
    if (copied != length || text.back() != '\0') {
        return "<bad copy>";
    }
    text.pop_back();
    return text;
}

struct ControlCase {
    const char *className;
    const char *text;
    int id;
    int x, y, cx, cy;
    DWORD style;
};

const ControlCase kExtractControls[] = {
    {"BUTTON", "E&xtract", 101, 102, 16, 50, 14, 0x50010000},
    {"BUTTON", "Extract &All", 102, 102, 45, 50, 14, 0x50010000},
    {"BUTTON", "&Close", 103, 102, 74, 50, 14, 0x50010000},
    {"BUTTON", "&Exit", 104, 102, 103, 50, 14, 0x50010000},
    {"LISTBOX", "", 105, 10, 14, 76, 108, 0x50A00003},
};

const DialogResource *ExtractTemplate() {
    for (std::size_t i = 0; i < g_dialogResourceCount; ++i) {
        if (g_dialogResources[i].id == IDD_EXTRACT) {
            return &g_dialogResources[i];
        }
    }
    return nullptr;
}

int Round(int value, int unit, int parts) { return (value * unit + parts / 2) / parts; }

} // namespace

class PlatformTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qApp->setQuitOnLastWindowClosed(false); }

    void init() {
        g_initialItems.clear();
        g_endInInit = -1;
        g_endOnCommand = -1;
        g_visibleAfterEnd = false;
        g_messages.clear();
    }

    // rcgen read varnow.rc and resource.h into exactly this template.
    void generatedTemplateIsTheResourceScript() {
        const DialogResource *dialog = ExtractTemplate();
        QVERIFY(dialog != nullptr);
        QCOMPARE(QByteArray(dialog->caption), QByteArray("EXTRACT"));
        QCOMPARE(QByteArray(dialog->fontName), QByteArray("Helv"));
        QCOMPARE(dialog->pointSize, 8);
        QCOMPARE(QList<int>({dialog->x, dialog->y, dialog->cx, dialog->cy}),
                 QList<int>({37, 50, 162, 130}));
        QCOMPARE(dialog->style, DWORD{0x90CA00C0});
        QCOMPARE(dialog->controlCount, std::size(kExtractControls));
        for (std::size_t i = 0; i < dialog->controlCount; ++i) {
            const ControlResource &got = dialog->controls[i];
            const ControlCase &want = kExtractControls[i];
            QCOMPARE(QByteArray(got.className), QByteArray(want.className));
            QCOMPARE(QByteArray(got.text), QByteArray(want.text));
            QCOMPARE(got.id, want.id);
            QCOMPARE(QList<int>({got.x, got.y, got.cx, got.cy}),
                     QList<int>({want.x, want.y, want.cx, want.cy}));
            QCOMPARE(got.style, want.style);
        }
    }

    // Dialog units from the dialog font (the desktop's sans-serif at 8 pt):
    // a quarter of the average letter width, an eighth of the height.
    void dialogLayoutFollowsTheTemplate() {
        QRect geometry;
        QFont font;
        Qt::WindowFlags flags;
        QString title;
        QSize minimum, maximum;
        std::vector<QRect> controls;
        std::vector<QString> texts;
        std::vector<Qt::FocusPolicy> focus;
        QRect screen = QGuiApplication::primaryScreen()->geometry();
        INT_PTR result = RunRecording([&](QDialog *dialog) {
            geometry = QRect(dialog->pos(), dialog->size());
            font = dialog->font();
            flags = dialog->windowFlags();
            title = dialog->windowTitle();
            minimum = dialog->minimumSize();
            maximum = dialog->maximumSize();
            for (const ControlCase &control : kExtractControls) {
                QWidget *widget = uitest::Control(dialog, control.id);
                controls.push_back(widget->geometry());
                auto *button = qobject_cast<QPushButton *>(widget);
                texts.push_back(button != nullptr ? button->text() : QString());
                focus.push_back(widget->focusPolicy());
            }
            EndDialog(uitest::Handle(dialog), 0);
        });
        QCOMPARE(result, INT_PTR{0});
        QCOMPARE(QFontInfo(font).pointSize(), 8);
        QCOMPARE(QFontInfo(font).family(),
                 QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family());
        QFontMetrics metrics(font);
        int unitX = (metrics.horizontalAdvance(QStringLiteral(
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
        int unitY = metrics.height();
        // A sane layout: an 8-point font is a few pixels wide and tall.
        QVERIFY2(unitX >= 4 && unitX <= 12 && unitY >= 8 && unitY <= 24,
                 qPrintable(QStringLiteral("base units %1 x %2").arg(unitX).arg(unitY)));
        QCOMPARE(geometry, QRect(screen.x() + Round(37, unitX, 4), screen.y() + Round(50, unitY, 8),
                                 Round(162, unitX, 4), Round(130, unitY, 8)));
        QCOMPARE(minimum, geometry.size());
        QCOMPARE(maximum, geometry.size());
        QCOMPARE(title, QStringLiteral("EXTRACT"));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        for (std::size_t i = 0; i < std::size(kExtractControls); ++i) {
            const ControlCase &c = kExtractControls[i];
            QCOMPARE(controls[i], QRect(Round(c.x, unitX, 4), Round(c.y, unitY, 8),
                                        Round(c.cx, unitX, 4), Round(c.cy, unitY, 8)));
            QVERIFY(QRect(QPoint(0, 0), geometry.size()).contains(controls[i]));
            QCOMPARE(texts[i], QString::fromLatin1(c.text));
            // Nothing clipped: each label fits its button with room to spare.
            QString label = QString(c.text).remove(u'&');
            QVERIFY(metrics.horizontalAdvance(label) + 8 <= controls[i].width());
            QVERIFY(metrics.height() + 4 <= controls[i].height());
            QCOMPARE(focus[i], c.id == IDC_ENTRY_LIST ? Qt::ClickFocus : Qt::StrongFocus);
        }
    }

    // How clicks and keys reach the procedure: the command id in the low
    // word of wParam, the notification in the high word, the control in
    // lParam. The procedure ends nothing here, so the dialog stays.
    void messagesReachTheProcedure() {
        g_initialItems = {"B", "A"};
        std::vector<Message> expected;
        INT_PTR result = RunRecording([&](QDialog *dialog) {
            QVERIFY(uitest::WaitActive(dialog));
            QPushButton *extract = Button(dialog, IDC_EXTRACT);
            QListView *list = List(dialog, IDC_ENTRY_LIST);
            expected.push_back({WM_INITDIALOG, static_cast<WPARAM>(HandleParam(extract)), 0});
            QCOMPARE(QApplication::focusWidget(), extract);
            for (int id : {IDC_EXTRACT, IDC_EXTRACT_ALL, IDC_CLOSE, IDC_EXIT}) {
                QTest::mouseClick(Button(dialog, id), Qt::LeftButton);
                expected.push_back({WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                                    HandleParam(Button(dialog, id))});
            }
            uitest::ClickRow(list, 1);
            expected.push_back({WM_COMMAND, MAKEWPARAM(IDC_ENTRY_LIST, LBN_SELCHANGE),
                                HandleParam(list)});
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                               list->visualRect(list->model()->index(1, 0)).center());
            expected.push_back({WM_COMMAND, MAKEWPARAM(IDC_ENTRY_LIST, LBN_DBLCLK),
                                HandleParam(list)});
            QTest::keyClick(list, Qt::Key_Return);
            expected.push_back({WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0});
            QTest::keyClick(list, Qt::Key_Escape);
            expected.push_back({WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0});
            dialog->close();
            expected.push_back({WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0});
            QVERIFY(dialog->isVisible());
            EndDialog(uitest::Handle(dialog), 7);
        });
        QCOMPARE(result, INT_PTR{7});
        QCOMPARE(g_messages.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            QCOMPARE(g_messages[i].message, expected[i].message);
            QCOMPARE(LOWORD(g_messages[i].wParam), LOWORD(expected[i].wParam));
            QCOMPARE(HIWORD(g_messages[i].wParam), HIWORD(expected[i].wParam));
            QCOMPARE(g_messages[i].lParam, expected[i].lParam);
        }
    }

    void endDialogEndsOnceTheProcedureReturns() {
        g_endOnCommand = 5;
        INT_PTR result = RunRecording([](QDialog *dialog) {
            Button(dialog, IDC_CLOSE)->click();
            QVERIFY(!dialog->isVisible());
        });
        QCOMPARE(result, INT_PTR{5});
        QVERIFY(g_visibleAfterEnd);
    }

    void endDialogInInitDialogNeverShowsIt() {
        g_endInInit = 3;
        bool shown = false;
        INT_PTR result = RunRecording([&](QDialog *) { shown = true; });
        QCOMPARE(result, INT_PTR{3});
        QTest::qWait(20);
        QVERIFY(!shown);
        QCOMPARE(g_messages.size(), std::size_t{1});
    }

    void dialogBoxFailsWithoutTemplateOrProcedure() {
        QCOMPARE(DialogBox(nullptr, MAKEINTRESOURCE(999), nullptr, RecordingProc), INT_PTR{-1});
        QCOMPARE(DialogBox(nullptr, "EXTRACT", nullptr, RecordingProc), INT_PTR{-1});
        QCOMPARE(DialogBox(nullptr, MAKEINTRESOURCE(IDD_EXTRACT), nullptr, nullptr),
                 INT_PTR{-1});
        QVERIFY(g_messages.empty());
    }

    // The list keeps its items sorted ignoring case, gives each one back
    // byte for byte (every byte 0x01-0xFF), and reports no selection as
    // LB_ERR until the user selects.
    void listBoxMessages() {
        std::string allBytes;
        for (int byte = 1; byte <= 0xFF; ++byte) {
            allBytes += static_cast<char>(byte);
        }
        std::vector<LRESULT> added;
        std::vector<std::string> items;
        LRESULT before = 0, count = 0, selected = 0, outOfRange = 0, nullText = 0;
        QString shown;
        INT_PTR result = RunRecording([&](QDialog *dialog) {
            for (const char *text : {"beta", "Alpha", "GAMMA", "alpha", "beta", ""}) {
                added.push_back(SendList(dialog, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
            }
            added.push_back(SendList(dialog, LB_ADDSTRING, 0,
                                     reinterpret_cast<LPARAM>(allBytes.c_str())));
            nullText = SendList(dialog, LB_ADDSTRING, 0, 0);
            before = SendList(dialog, LB_GETCURSEL);
            count = SendList(dialog, LB_GETCOUNT);
            for (LRESULT i = 0; i < count; ++i) {
                items.push_back(ItemText(dialog, static_cast<int>(i)));
            }
            outOfRange = SendList(dialog, LB_GETTEXTLEN, static_cast<WPARAM>(count));
            QListView *list = List(dialog, IDC_ENTRY_LIST);
            uitest::ClickRow(list, 1);
            selected = SendList(dialog, LB_GETCURSEL);
            shown = uitest::Rows(list).at(1);
            EndDialog(uitest::Handle(dialog), 0);
        });
        QCOMPARE(result, INT_PTR{0});
        // Each result is the row the item went to at that moment.
        QCOMPARE(added, (std::vector<LRESULT>{0, 0, 2, 1, 3, 0, 1}));
        QCOMPARE(nullText, LRESULT{LB_ERR});
        QCOMPARE(before, LRESULT{LB_ERR});
        QCOMPARE(count, LRESULT{7});
        QCOMPARE(items, (std::vector<std::string>{"", allBytes, "Alpha", "alpha", "beta",
                                                  "beta", "GAMMA"}));
        QCOMPARE(outOfRange, LRESULT{LB_ERR});
        QCOMPARE(selected, LRESULT{1});
        QCOMPARE(shown, QString::fromLatin1(allBytes.c_str()));
    }

    void messageBoxes_data() {
        QTest::addColumn<QByteArray>("caption");
        QTest::addColumn<uint>("type");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("icon");
        QTest::addColumn<bool>("owned");
        QTest::newRow("stop, default caption")
            << QByteArray() << uint(MB_ICONSTOP) << "Error" << int(QMessageBox::Critical) << false;
        QTest::newRow("owned by the dialog")
            << QByteArray() << uint(MB_ICONSTOP) << "Error" << int(QMessageBox::Critical) << true;
        QTest::newRow("information, own caption")
            << QByteArray("Note") << uint(MB_ICONINFORMATION) << "Note"
            << int(QMessageBox::Information) << false;
    }

    void messageBoxes() {
        QFETCH(QByteArray, caption);
        QFETCH(uint, type);
        QFETCH(QString, title);
        QFETCH(int, icon);
        QFETCH(bool, owned);
        const char *text = "Couldn't open file\nfor output!!!\n";
        BoxRecorder boxes;
        int answer = 0;
        QDialog *owner = nullptr;
        auto show = [&](HWND handle) {
            answer = MessageBox(handle, text, caption.isNull() ? nullptr : caption.constData(),
                                type);
        };
        if (owned) {
            RunRecording([&](QDialog *dialog) {
                owner = dialog;
                show(uitest::Handle(dialog));
                EndDialog(uitest::Handle(dialog), 0);
            });
        } else {
            show(nullptr);
        }
        QCOMPARE(answer, IDOK);
        QCOMPARE(boxes.Seen().size(), std::size_t{1});
        const uitest::BoxSeen &box = boxes.Seen().front();
        QCOMPARE(box.text, QString::fromLatin1(text));
        QCOMPARE(box.title, title);
        QCOMPARE(int(box.icon), icon);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.owner, owner);
        QVERIFY(box.modality != Qt::NonModal);
    }

    void messageBoxWithOtherButtonsIsRefused() {
        BoxRecorder boxes;
        QCOMPARE(MessageBox(nullptr, "text", nullptr, 0x1 /* MB_OKCANCEL */), 0);
        QVERIFY(boxes.Seen().empty());
    }

    void cursors() {
        HCURSOR arrow = LoadCursor(nullptr, IDC_ARROW);
        HCURSOR wait = LoadCursor(nullptr, IDC_WAIT);
        QVERIFY(arrow != nullptr && wait != nullptr && arrow != wait);
        QCOMPARE(LoadCursor(nullptr, "NAMED"), HCURSOR{nullptr});
        QCOMPARE(GetCursor(), arrow);
        QCOMPARE(SetCursor(wait), arrow);
        QVERIFY(QGuiApplication::overrideCursor() != nullptr);
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        QCOMPARE(SetCursor(wait), wait);
        QCOMPARE(SetCursor(arrow), wait);
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    }
};

// The file-open dialog, driven through Qt's file dialog.
class OpenFileTest : public QObject {
    Q_OBJECT

    std::unique_ptr<cdftest::TempDir> temp_;
    fs::path previousDir_;
    fs::path archives_;

    struct Shown {
        QString title;
        QStringList filters;
        QString selectedFilter;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        QString directory;
        QString name;
        QString defaultSuffix;
    };

    // Runs GetOpenFileName; in the dialog types `typed` and Enter (or
    // cancels when it is empty), records what it showed, and cancels it if
    // it is still up after that.
    BOOL Open(OPENFILENAME &request, const QString &typed, Shown &shown, bool &stayed) {
        // Qt's dialog tells about a name it cannot take in a box of its own.
        BoxRecorder boxes;
        uitest::ModalSequence steps({[&](QWidget *window) {
            auto *dialog = qobject_cast<QFileDialog *>(window);
            QVERIFY(dialog != nullptr);
            QLineEdit *edit = uitest::FileNameBox(dialog);
            QVERIFY(edit != nullptr);
            shown = {dialog->windowTitle(), dialog->nameFilters(), dialog->selectedNameFilter(),
                     dialog->fileMode(), dialog->directory().absolutePath(), edit->text(),
                     dialog->defaultSuffix()};
            stayed = false;
            if (typed.isEmpty()) {
                dialog->reject();
                return;
            }
            uitest::EnterFileName(dialog, typed);
            QTest::qWait(20);
            if (dialog->isVisible()) {
                stayed = true;
                dialog->reject();
            }
        }});
        return GetOpenFileName(&request);
    }

    static OPENFILENAME Request(char *buffer, DWORD size) {
        OPENFILENAME request = {};
        request.lStructSize = sizeof request;
        request.lpstrFilter = "CDF Files\0*.cdf\0";
        request.nFilterIndex = 1;
        request.lpstrFile = buffer;
        request.nMaxFile = size;
        request.lpstrTitle = "OPEN CDF File";
        request.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
        request.lpstrDefExt = "*";
        return request;
    }

private slots:
    void initTestCase() { qApp->setQuitOnLastWindowClosed(false); }

    void init() {
        temp_ = std::make_unique<cdftest::TempDir>();
        archives_ = temp_->path() / "archives";
        fs::create_directory(archives_);
        QVERIFY(cdftest::WriteBytes((archives_ / "sample.cdf").string(), "x"));
        QVERIFY(cdftest::WriteBytes((archives_ / "other.txt").string(), "x"));
        previousDir_ = fs::current_path();
        fs::current_path(temp_->path());
    }

    void cleanup() {
        fs::current_path(previousDir_);
        temp_.reset();
    }

    void choosingWritesThePathAndMovesTheWorkingDirectory() {
        char buffer[256];
        buffer[0] = '\0';
        OPENFILENAME request = Request(buffer, sizeof buffer);
        Shown shown;
        bool stayed = true;
        std::string archive = (archives_ / "sample.cdf").string();
        // Qt's file dialog keeps its history in the user's Qt settings; the
        // program keeps no state, so those stay as they were.
        QFileInfo settings(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                           QStringLiteral("/QtProject.conf"));
        bool settingsExisted = settings.exists();
        QDateTime settingsWritten = settings.lastModified();
        QCOMPARE(Open(request, QString::fromStdString(archive), shown, stayed), TRUE);
        QVERIFY(!stayed);
        settings.refresh();
        QCOMPARE(settings.exists(), settingsExisted);
        QCOMPARE(settings.lastModified(), settingsWritten);
        QCOMPARE(shown.title, QStringLiteral("OPEN CDF File"));
        QCOMPARE(shown.filters, QStringList{"CDF Files (*.cdf)"});
        QCOMPARE(shown.selectedFilter, QStringLiteral("CDF Files"));
        QCOMPARE(shown.mode, QFileDialog::ExistingFile);
        QCOMPARE(shown.directory, QString::fromStdString(temp_->path().string()));
        QCOMPARE(shown.name, QString());
        QCOMPARE(std::string(buffer), archive);
        QCOMPARE(request.nFileOffset, WORD(archive.size() - std::strlen("sample.cdf")));
        QCOMPARE(request.nFileExtension, WORD(archive.size() - std::strlen("cdf")));
        QCOMPARE(fs::current_path(), archives_);
        QCOMPARE(CommDlgExtendedError(), DWORD{0});
    }

    // A typed name that names no existing file is not taken.
    void onlyExistingFilesAreTaken() {
        char buffer[256] = "";
        OPENFILENAME request = Request(buffer, sizeof buffer);
        Shown shown;
        bool stayed = false;
        QCOMPARE(Open(request, QString::fromStdString((archives_ / "absent.cdf").string()),
                      shown, stayed),
                 FALSE);
        QVERIFY(stayed);
        QCOMPARE(CommDlgExtendedError(), DWORD{0});
        QCOMPARE(fs::current_path(), temp_->path());
    }

    void pathLongerThanTheBufferFails() {
        std::string archive = (archives_ / "sample.cdf").string();
        std::vector<char> buffer(archive.size() + 8, '#');
        buffer[0] = '\0';
        // Room for the path but not its zero.
        OPENFILENAME request = Request(buffer.data(), static_cast<DWORD>(archive.size()));
        Shown shown;
        bool stayed = true;
        QCOMPARE(Open(request, QString::fromStdString(archive), shown, stayed), FALSE);
        QCOMPARE(CommDlgExtendedError(), DWORD{FNERR_BUFFERTOOSMALL});
        QCOMPARE(buffer[0], '\0');
        QCOMPARE(std::string(buffer.begin() + 1, buffer.end()), std::string(archive.size() + 7, '#'));
        QCOMPARE(fs::current_path(), temp_->path());
    }

    void cancelFails() {
        char buffer[256] = "";
        OPENFILENAME request = Request(buffer, sizeof buffer);
        Shown shown;
        bool stayed = true;
        QCOMPARE(Open(request, QString(), shown, stayed), FALSE);
        QCOMPARE(CommDlgExtendedError(), DWORD{0});
        QCOMPARE(buffer[0], '\0');
        QCOMPARE(fs::current_path(), temp_->path());
    }

    // The other fields: initial folder and name, a real default extension,
    // OFN_NOCHANGEDIR, and the size check of the request.
    void otherFieldsAreHonoured() {
        char buffer[256] = "sample";
        OPENFILENAME request = Request(buffer, sizeof buffer);
        std::string initial = archives_.string();
        request.lpstrInitialDir = initial.c_str();
        request.lpstrDefExt = "cdf";
        request.Flags |= OFN_NOCHANGEDIR;
        char title[32];
        request.lpstrFileTitle = title;
        request.nMaxFileTitle = sizeof title;
        Shown shown;
        bool stayed = true;
        QCOMPARE(Open(request, QStringLiteral("sample"), shown, stayed), TRUE);
        QCOMPARE(shown.directory, QString::fromStdString(initial));
        QCOMPARE(shown.name, QStringLiteral("sample"));
        QCOMPARE(shown.defaultSuffix, QStringLiteral("cdf"));
        QCOMPARE(std::string(buffer), (archives_ / "sample.cdf").string());
        QCOMPARE(std::string(title), std::string("sample.cdf"));
        QCOMPARE(fs::current_path(), temp_->path());

        request.lStructSize = 72;
        QCOMPARE(GetOpenFileName(&request), FALSE);
        QCOMPARE(CommDlgExtendedError(), DWORD{CDERR_STRUCTSIZE});
    }
};

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    PlatformTest platform;
    OpenFileTest openFile;
    int failures = QTest::qExec(&platform, argc, argv);
    failures += QTest::qExec(&openFile, argc, argv);
    return failures == 0 ? 0 : 1;
}

#include "platform_test.moc"

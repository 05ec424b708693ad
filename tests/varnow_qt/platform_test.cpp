// The platform layer under varnow: dialogs made from the generated template
// of varnow.rc, the dialog manager's messages, the list box, message boxes,
// the file-open dialog and cursors. A recording dialog procedure stands in
// for the program's.
#include <windows.h>
#include <commdlg.h>

#include <QApplication>
#include <QCursor>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QStandardPaths>
#include <QStyleOptionButton>
#include <QTest>
#include <QThread>

#include <climits>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cdf_builder.h"
#include "dialog_resource.h"
#include "winapi_qt.h"
#include "resource.h"
#include "temp_dir.h"
#include "ui_driver.h"

namespace fs = std::filesystem;
using uitest::BoxRecorder;
using uitest::Button;
using uitest::List;

namespace {

// One message as the procedure got it. The handles inside wParam and lParam are later compared as
// plain numbers and never followed, so an entry stays usable after its dialog is gone.
struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Message &) const = default;
};

// What the recording procedure saw, and what it does.
std::vector<Message> g_messages;
// Must be filled before the dialog runs, because the procedure reads it once, while handling
// WM_INITDIALOG. RunRecording leaves it alone; init() empties it between tests.
std::vector<std::string> g_initialItems; // added in WM_INITDIALOG
INT_PTR g_endInInit = -1;                 // >= 0: EndDialog in WM_INITDIALOG
INT_PTR g_endOnCommand = -1;              // >= 0: EndDialog on any command
bool g_visibleAfterEnd = false;
// Zero means that no command runs long. The command with this id sleeps 600 ms with the wait
// cursor set, and longCommandTakesNoInput times its checks to fall inside that sleep.
int g_longCommand = 0;                    // a command id that runs long, busy
int g_commandsSeen = 0;                   // commands given to the procedure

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
    ++g_commandsSeen;
    if (g_longCommand != 0 && LOWORD(wParam) == g_longCommand) {
        HCURSOR previous = SetCursor(LoadCursor(nullptr, IDC_WAIT));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        SetCursor(previous);
    }
    if (g_endOnCommand >= 0) {
        EndDialog(dialog, g_endOnCommand);
        // The dialog ends only once the procedure has returned.
        g_visibleAfterEnd = winapi::WidgetOf(dialog)->isVisible();
    }
    return FALSE;
}

// Runs the extract dialog with the recording procedure, hands the open dialog to the script, and
// returns the value given to EndDialog. A script has to end the dialog itself unless a switch
// makes the procedure do it. The messages stay in g_messages afterwards, so tests read them once
// this returns.
INT_PTR RunRecording(const uitest::Script &script) {
    g_messages.clear();
    return uitest::RunDialog(IDD_EXTRACT, RecordingProc, script);
}

// Gives a widget's handle in the form lParam carries it, so that expected messages can be built
// from widgets.
LPARAM HandleParam(QWidget *widget) {
    return reinterpret_cast<LPARAM>(uitest::Handle(widget));
}

// Sends to the entry list by control id, the same way a dialog procedure would, so the tests pass
// through SendDlgItemMessage and not through the Qt model.
LRESULT SendList(QDialog *dialog, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return SendDlgItemMessage(uitest::Handle(dialog), IDC_ENTRY_LIST, message, wParam,
                              lParam);
}

// Reads an item in two steps, length and then text, and returns a marker string on failure so that
// the comparison in the caller shows what went wrong. For "beta" the length is 4, the buffer gets
// 5 bytes, the copy reports 4 and the fifth byte must be zero; pop_back then leaves "beta".
std::string ItemText(QDialog *dialog, int index) {
    LRESULT length = SendList(dialog, LB_GETTEXTLEN, static_cast<WPARAM>(index));
    if (length < 0) {
        return "<LB_ERR>";
    }
    // LB_GETTEXTLEN does not count the closing zero, hence the extra byte. The filler is not zero,
    // so a copy that writes no terminator is caught by the check below.
    std::string text(static_cast<std::size_t>(length) + 1, '\x7F');
    LRESULT copied = SendList(dialog, LB_GETTEXT, static_cast<WPARAM>(index),
                              reinterpret_cast<LPARAM>(text.data()));
    if (copied != length || text.back() != '\0') {
        return "<bad copy>";
    }
    text.pop_back();
    return text;
}

// One control as the resource script should define it: positions and sizes are in dialog units,
// not pixels, and the ampersand in the text marks the Alt letter.
struct ControlCase {
    const char *className;
    const char *text;
    int id;
    int x, y, cx, cy;
    DWORD style;
};

// The order matters: the template test compares entry i with control i of the generated template.
// The ids are plain numbers and not IDC_ names, so the comparison does not lean on the values in
// resource.h.
const ControlCase kExtractControls[] = {
    {"BUTTON", "E&xtract", 101, 102, 16, 50, 14, 0x50010000},
    {"BUTTON", "Extract &All", 102, 102, 45, 50, 14, 0x50010000},
    {"BUTTON", "&Close", 103, 102, 74, 50, 14, 0x50010000},
    {"BUTTON", "&Exit", 104, 102, 103, 50, 14, 0x50010000},
    {"LISTBOX", "", 105, 10, 14, 76, 108, 0x50A10003},
};

// Looks the template up by number and returns null when there is none, which the caller checks
// before using it. The result points into the generated table and must not be freed.
const DialogResource *ExtractTemplate() {
    for (std::size_t i = 0; i < g_dialogResourceCount; ++i) {
        if (g_dialogResources[i].id == IDD_EXTRACT) {
            return &g_dialogResources[i];
        }
    }
    return nullptr;
}

// Scales dialog units to pixels, rounding to nearest with halves going up; it is meant for values
// of zero or more. With a unit of 6 pixels, Round(37, 6, 4) is (222 + 2) / 4 = 56, where the exact
// value is 55.5.
int Round(int value, int unit, int parts) { return (value * unit + parts / 2) / parts; }

} // namespace

class PlatformTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qApp->setQuitOnLastWindowClosed(false); }

    // Type-ahead in a list of 100,000 names: keys pressed 40 ms apart make
    // one prefix however late they are handled (here each 450 ms after the
    // one before, past the interval, as under a slow search); the search
    // starts at the current item; the same letter again, after a pause,
    // moves on to the next item that starts with it; a prefix no item has
    // changes nothing.
    void typeAheadKeepsItsPrefix() {
        for (int i = 0; i < 100000; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%07d.DAT", 99999 - i);
            g_initialItems.push_back(name);
        }
        g_initialItems.push_back("G0000000.DAT");
        QStringList current;
        RunRecording([&](QDialog *dialog) {
            QListView *list = uitest::List(dialog, IDC_ENTRY_LIST);
            list->setFocus();
            ulong time = 100000;
            // `keys` 40 ms apart, the first `pause` ms after the last key;
            // each handled `late` ms after the one before.
            auto type = [&](const QString &keys, ulong pause, unsigned long late = 0) {
                for (qsizetype i = 0; i < keys.size(); ++i) {
                    QChar c = keys[i];
                    time += i == 0 ? pause : 40;
                    QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, c);
                    press.setTimestamp(time);
                    QCoreApplication::sendEvent(list, &press);
                    QThread::msleep(late);
                }
                LRESULT row = SendList(dialog, LB_GETCURSEL);
                char text[32] = "";
                if (row >= 0) {
                    SendList(dialog, LB_GETTEXT, static_cast<WPARAM>(row),
                             reinterpret_cast<LPARAM>(text));
                }
                current << QString::fromLatin1(text);
            };
            type(QStringLiteral("F00999"), 40, 450);
            type(QStringLiteral("f"), 2000);
            // A new search moves off the current item, then keeps to it: not
            // back up to F0099000.
            type(QStringLiteral("F0099"), 2000);
            type(QStringLiteral("G"), 2000);
            type(QStringLiteral("q"), 2000);
            type(QStringLiteral("F0012345"), 2000);
            EndDialog(uitest::Handle(dialog), 0);
        });
        QCOMPARE(current, QStringList({"F0099900.DAT", "F0099901.DAT", "F0099902.DAT",
                                       "G0000000.DAT", "G0000000.DAT", "F0012345.DAT"}));
    }

    // Qt Test calls this before each test function and again before each data row, so no switch or
    // message carries over from one dialog to the next.
    void init() {
        g_initialItems.clear();
        g_endInInit = -1;
        g_endOnCommand = -1;
        g_visibleAfterEnd = false;
        g_longCommand = 0;
        g_commandsSeen = 0;
        // RunRecording clears this too, but dialogBoxFailsWithoutTemplateOrProcedure calls
        // DialogBox directly and then requires the list to be empty.
        g_messages.clear();
    }

    // No button is a default one (none is BS_DEFPUSHBUTTON), whichever
    // control has the focus and whether the dialog is active or not; Enter
    // presses the focused button, and sends IDOK from elsewhere.
    void noButtonIsDefault() {
        // Offending buttons are gathered here and compared once at the end, so one failure names
        // each state and button that was wrong.
        QStringList defaults;
        auto look = [&](QDialog *dialog, const QString &state) {
            for (int id : {IDC_EXTRACT, IDC_EXTRACT_ALL, IDC_CLOSE, IDC_EXIT}) {
                QPushButton *button = Button(dialog, id);
                if (button->isDefault() || button->autoDefault()) {
                    defaults << state + QStringLiteral(": ") + button->text();
                }
            }
        };
        g_initialItems = {"ONE", "TWO"};
        RunRecording([&](QDialog *dialog) {
            QVERIFY(uitest::WaitActive(dialog));
            look(dialog, QStringLiteral("start"));
            // Extract comes last because it already has the focus at the start; in this order each
            // step really moves the focus.
            for (int id : {IDC_EXTRACT_ALL, IDC_CLOSE, IDC_EXIT, IDC_EXTRACT}) {
                Button(dialog, id)->setFocus(Qt::TabFocusReason);
                look(dialog, QStringLiteral("focus on %1").arg(id));
            }
            uitest::ClickRow(List(dialog, IDC_ENTRY_LIST), 1);
            look(dialog, QStringLiteral("row clicked"));
            QTest::keyClick(List(dialog, IDC_ENTRY_LIST), Qt::Key_Return);
            Button(dialog, IDC_CLOSE)->setFocus(Qt::TabFocusReason);
            look(dialog, QStringLiteral("focus back on a button"));
            QTest::keyClick(Button(dialog, IDC_CLOSE), Qt::Key_Return);
            // A second window takes the activation away, which gives the inactive state. It is a
            // local of the script, so it stays up until the look at the buttons is done.
            QWidget other;
            other.show();
            other.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&other));
            look(dialog, QStringLiteral("inactive"));
            EndDialog(uitest::Handle(dialog), 0);
        });
        QCOMPARE(defaults, QStringList());
        // The four are WM_INITDIALOG at 0, the selection change from the row click at 1, Enter in
        // the list at 2 and Enter on Close at 3. Moving the focus adds none.
        QCOMPARE(g_messages.size(), std::size_t{4});
        QCOMPARE(LOWORD(g_messages[2].wParam), WORD{IDOK});
        QCOMPARE(LOWORD(g_messages[3].wParam), WORD{IDC_CLOSE});
    }

    // The first tab stop has the focus when the dialog shows, and the style
    // is told to draw its focus frame then, before any key was pressed.
    void focusFrameShowsFromTheStart() {
        g_initialItems = {};
        QStyle::State state;
        QWidget *focus = nullptr;
        QPushButton *extract = nullptr;
        RunRecording([&](QDialog *dialog) {
            QVERIFY(uitest::WaitActive(dialog));
            extract = Button(dialog, IDC_EXTRACT);
            focus = QApplication::focusWidget();
            // initFrom fills the option from the widget as it is now: the focus flag from the
            // button, the keyboard flag from its window. The state is copied out because the
            // button cannot be asked after the dialog ends; the two pointers are later compared
            // without being followed.
            QStyleOptionButton option;
            option.initFrom(extract);
            state = option.state;
            EndDialog(uitest::Handle(dialog), 0);
        });
        QCOMPARE(focus, extract);
        QVERIFY(state.testFlag(QStyle::State_HasFocus));
        QVERIFY(state.testFlag(QStyle::State_KeyboardFocusChange));
    }

    // While a command runs long, the dialog repaints, shows the busy
    // cursor, and drops the clicks, keys and Close that reach it; once it is
    // over the dialog takes commands again.
    void longCommandTakesNoInput() {
        // The timeline, counted from the click on Extract All: at 200 ms the timer checks the
        // cursor and sends the input that should be dropped, at 250 ms the paints are counted, and
        // at 600 ms the procedure returns. Changing the sleep in RecordingProc or a delay here
        // must keep that order.
        g_longCommand = IDC_EXTRACT_ALL;
        int paintsDuring = 0;
        bool busyDuring = false;
        bool visibleAfter = false;
        int commandsAfterLong = -1;
        RunRecording([&](QDialog *dialog) {
            QVERIFY(uitest::WaitActive(dialog));
            bool running = true;
            uitest::EventCounter paints(dialog, QEvent::Paint);
            // Has to be set before the click below, which does not return until the command is
            // over. The lambda uses locals of the script by reference, so it must also fire before
            // the script ends.
            QTimer::singleShot(200, dialog, [&] {
                busyDuring = QGuiApplication::overrideCursor() != nullptr &&
                             QGuiApplication::overrideCursor()->shape() == Qt::WaitCursor;
                // Starts the count afresh, so paints from before the command or from its first 200
                // ms do not pass for the repaint asked for on the next line.
                paints.Reset();
                dialog->update();
                QTest::mouseClick(Button(dialog, IDC_EXTRACT_ALL), Qt::LeftButton);
                QTest::keyClick(Button(dialog, IDC_EXTRACT), Qt::Key_E, Qt::AltModifier);
                QTest::keyClick(Button(dialog, IDC_EXTRACT), Qt::Key_Escape);
                QTest::keyClick(Button(dialog, IDC_EXTRACT), Qt::Key_Return);
                dialog->close();
                // If this fires after the command has finished, it stores -1, and the later check
                // for more than zero fails instead of accepting a late paint.
                QTimer::singleShot(50, dialog, [&] { paintsDuring = running ? paints.Count() : -1; });
            });
            QTest::mouseClick(Button(dialog, IDC_EXTRACT_ALL), Qt::LeftButton);
            running = false;
            // Taken straight after the long command, when it should be 1. The wait that follows
            // gives input that was held back, not dropped, time to show itself: as extra commands
            // in the final count or as a closed dialog.
            commandsAfterLong = g_commandsSeen;
            QTest::qWait(50);
            visibleAfter = dialog->isVisible();
            QTest::mouseClick(Button(dialog, IDC_CLOSE), Qt::LeftButton);
            EndDialog(uitest::Handle(dialog), 0);
        });
        QVERIFY(busyDuring);
        QVERIFY(paintsDuring > 0);
        QVERIFY(visibleAfter);
        QCOMPARE(commandsAfterLong, 1);
        // Extract All and the closing click on Close make two. Any more would mean that input sent
        // during the long command was delivered late.
        QCOMPARE(g_commandsSeen, 2);
        QCOMPARE(LOWORD(g_messages.back().wParam), WORD{IDC_CLOSE});
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    }

    // A click on the dialog behind its box makes the dialog the active
    // window; the box comes back to the front with the focus, so Return
    // and Escape reach it.
    void messageBoxTakesTheFocusBack_data() {
        // The test runs once for each key, since Return and Escape are handled separately and both
        // must reach the box. The key is stored as an int and turned back into Qt::Key in the
        // test.
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Escape") << int(Qt::Key_Escape);
    }

    void messageBoxTakesTheFocusBack() {
        QFETCH(int, key);
        bool boxActiveAgain = false;
        bool dismissedByKey = false;
        RunRecording([&](QDialog *dialog) {
            QVERIFY(uitest::WaitActive(dialog));
            // MessageBox does not return while its box is up, so the steps are queued first and
            // run from the event loop that the box starts. The dialog pointer is captured by value
            // because it is a parameter of the script.
            QTimer::singleShot(0, dialog, [&, dialog] {
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                QVERIFY(box != nullptr);
                QVERIFY(QTest::qWaitForWindowActive(box));
                // Stands in for the user's click on the dialog behind. What follows waits up to
                // two seconds for the focus to return to the box by itself.
                dialog->activateWindow();
                boxActiveAgain = QTest::qWaitFor(
                    [&] { return QGuiApplication::focusWindow() == box->windowHandle(); }, 2000);
                // The box may be destroyed as soon as it is dismissed. QPointer turns null then,
                // so the checks below never touch a dead object.
                QPointer<QMessageBox> alive(box);
                // The key goes to whichever window has the focus, as a real key press would.
                // Sending it to the box directly would pass even if the focus had stayed on the
                // dialog.
                QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key(key));
                dismissedByKey = QTest::qWaitFor([&] { return alive == nullptr || !alive->isVisible(); }, 2000);
                // Closes a box that ignored the key, so MessageBox returns and the failure is
                // reported instead of the test hanging.
                if (alive != nullptr && alive->isVisible()) {
                    alive->done(0);
                }
            });
            MessageBox(uitest::Handle(dialog), "Couldn't open file\nfor output!!!\n", nullptr,
                       MB_ICONSTOP);
            EndDialog(uitest::Handle(dialog), 0);
        });
        QVERIFY(boxActiveAgain);
        QVERIFY(dismissedByKey);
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
        QCOMPARE(dialog->style, DWORD{0x90CA08C0}); // with DS_CENTER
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
        // DS_CENTER: centred in the screen's work area, whatever the
        // template's position.
        QSize size(Round(162, unitX, 4), Round(130, unitY, 8));
        QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(geometry, QRect(area.center() - QPoint(size.width() / 2, size.height() / 2), size));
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
            QRect expected(Round(c.x, unitX, 4), Round(c.y, unitY, 8), Round(c.cx, unitX, 4),
                           Round(c.cy, unitY, 8));
            if (c.id == IDC_ENTRY_LIST) {
                // The list box is made shorter to show whole rows only (at
                // most a row less); listShowsWholeRows checks the rows.
                QVERIFY(controls[i].height() <= expected.height());
                QVERIFY(controls[i].height() > expected.height() - metrics.height() - 4);
                expected.setHeight(controls[i].height());
            }
            QCOMPARE(controls[i], expected);
            QVERIFY(QRect(QPoint(0, 0), geometry.size()).contains(controls[i]));
            QCOMPARE(texts[i], QString::fromLatin1(c.text));
            // Nothing clipped: each label fits its button with room to spare.
            QString label = QString(c.text).remove(u'&');
            QVERIFY(metrics.horizontalAdvance(label) + 8 <= controls[i].width());
            QVERIFY(metrics.height() + 4 <= controls[i].height());
            QCOMPARE(focus[i], Qt::StrongFocus); // every control is a tab stop
        }
    }

    // How clicks and keys reach the procedure: the command id in the low
    // word of wParam, the notification in the high word, the control in
    // lParam. The procedure ends nothing here, so the dialog stays.
    void messagesReachTheProcedure() {
        // Given out of order, so the list shows A and then B; row 1, which is clicked below, is B.
        g_initialItems = {"B", "A"};
        std::vector<Message> expected;
        INT_PTR result = RunRecording([&](QDialog *dialog) {
            QVERIFY(uitest::WaitActive(dialog));
            QPushButton *extract = Button(dialog, IDC_EXTRACT);
            QListView *list = List(dialog, IDC_ENTRY_LIST);
            // The wParam of WM_INITDIALOG carries the control that will get the focus, here the
            // first button. Expected messages are gathered in the script because the handles are
            // obtained from live widgets.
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
            // Row 1 is already selected by the click before, so the double click must add
            // LBN_DBLCLK and no second LBN_SELCHANGE.
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                               list->visualRect(list->model()->index(1, 0)).center());
            expected.push_back({WM_COMMAND, MAKEWPARAM(IDC_ENTRY_LIST, LBN_DBLCLK),
                                HandleParam(list)});
            // Enter and Escape in the list, and closing the window, arrive as IDOK or IDCANCEL
            // with a zero lParam, since no button of the dialog has these ids. The dialog must
            // stay visible after all three, as the procedure does not end it.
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
        // Ten in all: one WM_INITDIALOG, four button clicks, two list notifications and three
        // keyboard or close commands. The sizes are compared first so that the loop can index both
        // lists.
        QCOMPARE(g_messages.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            QCOMPARE(g_messages[i].message, expected[i].message);
            QCOMPARE(LOWORD(g_messages[i].wParam), LOWORD(expected[i].wParam));
            QCOMPARE(HIWORD(g_messages[i].wParam), HIWORD(expected[i].wParam));
            QCOMPARE(g_messages[i].lParam, expected[i].lParam);
        }
    }

    // Checks both sides of the moment: inside the procedure, right after EndDialog, the dialog is
    // still visible; once click() has returned, it is hidden. The script does not call EndDialog
    // because the command does.
    void endDialogEndsOnceTheProcedureReturns() {
        g_endOnCommand = 5;
        INT_PTR result = RunRecording([](QDialog *dialog) {
            Button(dialog, IDC_CLOSE)->click();
            QVERIFY(!dialog->isVisible());
        });
        QCOMPARE(result, INT_PTR{5});
        QVERIFY(g_visibleAfterEnd);
    }

    // Ending during WM_INITDIALOG must return the given value without the script ever running. The
    // short wait lets a script that was queued late still run and be noticed, and the single
    // message shows that no command followed.
    void endDialogInInitDialogNeverShowsIt() {
        g_endInInit = 3;
        bool shown = false;
        INT_PTR result = RunRecording([&](QDialog *) { shown = true; });
        QCOMPARE(result, INT_PTR{3});
        QTest::qWait(20);
        QVERIFY(!shown);
        QCOMPARE(g_messages.size(), std::size_t{1});
    }

    // Three ways to fail: an unknown number, a template asked for by name, and a null procedure.
    // Each returns -1, the failure value of DialogBox, and the procedure gets no message, not even
    // WM_INITDIALOG.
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
        // Starts at 1 because a zero byte would end the string passed to LB_ADDSTRING.
        std::string allBytes;
        for (int byte = 1; byte <= 0xFF; ++byte) {
            allBytes += static_cast<char>(byte);
        }
        std::vector<LRESULT> added;
        std::vector<std::string> items;
        LRESULT before = 0, count = 0, selected = 0, outOfRange = 0, nullText = 0;
        QString shown;
        INT_PTR result = RunRecording([&](QDialog *dialog) {
            // The rows returned are 0, 0, 2, 1, 3, 0. "Alpha" goes before "beta", "GAMMA" after
            // both, "alpha" at 1 behind its equal "Alpha", the second "beta" at 3 behind the
            // first, and the empty string before everything. The item with all bytes then lands
            // last, at 6.
            for (const char *text : {"beta", "Alpha", "GAMMA", "alpha", "beta", ""}) {
                added.push_back(SendList(dialog, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
            }
            added.push_back(SendList(dialog, LB_ADDSTRING, 0,
                                     reinterpret_cast<LPARAM>(allBytes.c_str())));
            // A null text is refused with LB_ERR and adds no row, which is why the count read next
            // is 7.
            nullText = SendList(dialog, LB_ADDSTRING, 0, 0);
            before = SendList(dialog, LB_GETCURSEL);
            count = SendList(dialog, LB_GETCOUNT);
            for (LRESULT i = 0; i < count; ++i) {
                items.push_back(ItemText(dialog, static_cast<int>(i)));
            }
            // The count is one past the last valid row, the smallest index that has to fail.
            outOfRange = SendList(dialog, LB_GETTEXTLEN, static_cast<WPARAM>(count));
            QListView *list = List(dialog, IDC_ENTRY_LIST);
            uitest::ClickRow(list, 1);
            selected = SendList(dialog, LB_GETCURSEL);
            shown = uitest::Rows(list).at(1);
            EndDialog(uitest::Handle(dialog), 0);
        });
        QCOMPARE(result, INT_PTR{0});
        // Each result is the row the item went to at that moment.
        // (The item of every byte shows a symbol first, sorted after letters.)
        QCOMPARE(added, (std::vector<LRESULT>{0, 0, 2, 1, 3, 0, 6}));
        QCOMPARE(nullText, LRESULT{LB_ERR});
        QCOMPARE(before, LRESULT{LB_ERR});
        QCOMPARE(count, LRESULT{7});
        QCOMPARE(items, (std::vector<std::string>{"", "Alpha", "alpha", "beta", "beta", "GAMMA",
                                                  allBytes}));
        QCOMPARE(outOfRange, LRESULT{LB_ERR});
        QCOMPARE(selected, LRESULT{1});
        QCOMPARE(shown, QStringLiteral("Alpha"));
    }

    // What the list shows for the bytes of a name: valid UTF-8 as UTF-8,
    // anything else as Windows-1252, controls as visible symbols; whatever
    // it shows, LB_GETTEXT gives the bytes back.
    void listShowsNamesAsUsersReadThem_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ASCII") << QByteArray("README.TXT") << QStringLiteral("README.TXT");
        QTest::newRow("UTF-8") << QByteArray("caf\xC3\xA9 \xE2\x82\xAC")
                               << QString::fromUtf8("caf\u00E9 \u20AC");
        // 0x80 and 0x93 cannot begin a UTF-8 sequence, so the name as a whole is read as
        // Windows-1252, where they are the euro sign and an opening quote.
        QTest::newRow("Windows-1252") << QByteArray("\x80 \x93x\x94 \xE9")
                                      << QString::fromUtf8("\u20AC \u201Cx\u201D \u00E9");
        QTest::newRow("bytes 1252 leaves undefined") << QByteArray("a\x81\x8D\x8F\x90\x9D")
                                                     << QString::fromUtf8("a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
        // C0 AF would be a slash in two bytes, which UTF-8 forbids. The name therefore falls back
        // to Windows-1252 and shows two characters, and no slash appears.
        QTest::newRow("overlong UTF-8 is Windows-1252") << QByteArray("\xC0\xAF")
                                                        << QString::fromUtf8("\u00C0\u00AF");
        // A control byte shows as the symbol at U+2400 plus its value: 0x0A becomes U+240A and
        // 0x1B becomes U+241B. DEL, 0x7F, does not follow that sum and has its own symbol, U+2421.
        QTest::newRow("newline, tab, escape, DEL") << QByteArray("A\nB\tC\x1B\x7F")
                                                   << QString::fromUtf8("A\u240AB\u2409C\u241B\u2421");
        QTest::newRow("carriage return") << QByteArray("\r\x01") << QString::fromUtf8("\u240D\u2401");
        // The literal is split after \x85 because the letter b is a hex digit and would otherwise
        // be read as part of the escape. The bytes are valid UTF-8 for U+0085 and U+2028, which
        // have no visible form here and show as U+FFFD.
        QTest::newRow("UTF-8 C1 control and line separator")
            << QByteArray("a\xC2\x85" "b\xE2\x80\xA8") << QString::fromUtf8("a\uFFFDb\uFFFD");
        // These bytes are U+202E, which would make the rest of the name display from right to
        // left. It shows as a replacement character, so the visible order stays that of the bytes.
        QTest::newRow("UTF-8 direction override") << QByteArray("\xE2\x80\xAEtxt.exe")
                                                  << QString::fromUtf8("\uFFFDtxt.exe");
    }

    // Adds one name and checks both directions: the row as displayed, and the bytes LB_GETTEXT
    // returns. The second check would fail if the list kept just the display text, because several
    // byte values show as the same U+FFFD.
    void listShowsNamesAsUsersReadThem() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        QStringList rows;
        std::string back;
        RunRecording([&](QDialog *dialog) {
            SendList(dialog, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(bytes.constData()));
            rows = uitest::Rows(List(dialog, IDC_ENTRY_LIST));
            back = ItemText(dialog, 0);
            EndDialog(uitest::Handle(dialog), 0);
        });
        QCOMPARE(rows, QStringList{shown});
        QCOMPARE(QByteArray::fromStdString(back), bytes);
    }

    // The list shows whole rows only, however many items it has: its view
    // is a whole number of rows high, each row one line.
    void listShowsWholeRows() {
        int rowHeight = 0, viewHeight = 0, lineHeight = 0;
        bool uniform = true;
        RunRecording([&](QDialog *dialog) {
            // Forty names are more than the view must hold. Each third one contains a newline, so
            // a row that grew to two lines would break the uniform height.
            for (int i = 0; i < 40; ++i) {
                std::string name = "NAME" + std::to_string(i) + (i % 3 == 0 ? "\nX" : "");
                SendList(dialog, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
            }
            QListView *list = List(dialog, IDC_ENTRY_LIST);
            rowHeight = list->visualRect(list->model()->index(0, 0)).height();
            for (int i = 1; i < 40; ++i) {
                uniform = uniform && list->visualRect(list->model()->index(i, 0)).height() == rowHeight;
            }
            viewHeight = list->viewport()->height();
            lineHeight = list->fontMetrics().height();
            EndDialog(uitest::Handle(dialog), 0);
        });
        QVERIFY(uniform);
        QVERIFY(rowHeight >= lineHeight && rowHeight < 2 * lineHeight);
        // A remainder would mean a partly visible row at the bottom. The viewport is measured
        // because it leaves out the frame of the list.
        QVERIFY2(viewHeight % rowHeight == 0,
                 qPrintable(QStringLiteral("view %1, row %2").arg(viewHeight).arg(rowHeight)));
        QVERIFY(viewHeight / rowHeight >= 10);
    }

    void messageBoxes_data() {
        QTest::addColumn<QByteArray>("caption");
        QTest::addColumn<uint>("type");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("icon");
        QTest::addColumn<bool>("owned");
        // A null QByteArray stands for a null caption pointer, for which the box is titled
        // "Error".
        QTest::newRow("stop, default caption")
            << QByteArray() << uint(MB_ICONSTOP) << "Error" << int(QMessageBox::Critical) << false;
        QTest::newRow("owned by the dialog")
            << QByteArray() << uint(MB_ICONSTOP) << "Error" << int(QMessageBox::Critical) << true;
        QTest::newRow("information, own caption")
            << QByteArray("Note") << uint(MB_ICONINFORMATION) << "Note"
            << int(QMessageBox::Information) << false;
    }

    // Shows one box, with or without an owner, and compares what the recorder noted. The owned
    // case runs inside a dialog script because it needs a live owner; in the other case owner
    // stays null, which is also what the recorder must report.
    void messageBoxes() {
        QFETCH(QByteArray, caption);
        QFETCH(uint, type);
        QFETCH(QString, title);
        QFETCH(int, icon);
        QFETCH(bool, owned);
        const char *text = "Couldn't open file\nfor output!!!\n";
        // Created before the call to MessageBox, which does not return while its box is up; the
        // box has to be observed during that call.
        BoxRecorder boxes;
        int answer = 0;
        QDialog *owner = nullptr;
        auto show = [&](HWND handle) {
            // Tests isNull and not isEmpty, since it is the null pointer that selects the default
            // caption.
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
        // Centred over its owner, or over the screen without one (to the
        // few pixels that window frames may shift it by).
        QRect over = owned ? box.ownerFrame : QGuiApplication::primaryScreen()->availableGeometry();
        QPoint offset = box.frame.center() - over.center();
        QVERIFY2(std::abs(offset.x()) <= 3 && std::abs(offset.y()) <= 3,
                 qPrintable(QStringLiteral("box at %1,%2 %3x%4, over %5,%6 %7x%8")
                                .arg(box.frame.x()).arg(box.frame.y()).arg(box.frame.width())
                                .arg(box.frame.height()).arg(over.x()).arg(over.y())
                                .arg(over.width()).arg(over.height())));
    }

    // A type that asks for buttons other than OK gives 0, the failure value of MessageBox, and no
    // box appears.
    void messageBoxWithOtherButtonsIsRefused() {
        BoxRecorder boxes;
        QCOMPARE(MessageBox(nullptr, "text", nullptr, 0x1 /* MB_OKCANCEL */), 0);
        QVERIFY(boxes.Seen().empty());
    }

    // Follows one cursor through a full round: each SetCursor returns the cursor that was set
    // before it. The arrow corresponds to no override cursor in Qt, the wait cursor to an
    // override. It relies on the current cursor being the arrow at the start, so earlier tests
    // must have restored it.
    void cursors() {
        HCURSOR arrow = LoadCursor(nullptr, IDC_ARROW);
        HCURSOR wait = LoadCursor(nullptr, IDC_WAIT);
        QVERIFY(arrow != nullptr && wait != nullptr && arrow != wait);
        QCOMPARE(LoadCursor(nullptr, "NAMED"), HCURSOR{nullptr});
        QCOMPARE(GetCursor(), arrow);
        QCOMPARE(SetCursor(wait), arrow);
        QVERIFY(QGuiApplication::overrideCursor() != nullptr);
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        // Qt keeps override cursors on a stack. Setting the wait cursor twice must not leave two
        // entries, or the single return to the arrow below would uncover another wait cursor and
        // the last check would fail.
        QCOMPARE(SetCursor(wait), wait);
        QCOMPARE(SetCursor(arrow), wait);
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    }
};

// The file-open dialog, driven through its widgets.
class OpenFileTest : public QObject {
    Q_OBJECT

    std::unique_ptr<cdftest::TempDir> temp_;
    // Working directory from before the test, to be restored by cleanup(), because a successful
    // choice moves the directory of the whole process.
    fs::path previousDir_;
    // Folder inside the scratch folder that holds sample.cdf, which the default filter shows, and
    // other.txt, which it hides.
    fs::path archives_;

    // What one run of Open saw. `last` is filled just when the dialog stayed open; after a choice
    // it keeps its default contents.
    struct Run {
        uitest::ChooserSeen first;  // as the dialog opened
        uitest::ChooserSeen last;   // after the last name typed
        bool stayed = false;        // still open after the last name
        QStringList boxes;          // what the dialog told in boxes of its own
    };

    // Runs GetOpenFileName; in the dialog types each of `typed` with Enter
    // (or cancels when there is none), records what it showed, and cancels
    // it if it is still up after the last.
    BOOL Open(OPENFILENAME &request, const QStringList &typed, Run &run) {
        // The recorder and the sequence below are both set up before GetOpenFileName, which does
        // not return until the chooser closes. The steps run while it is open.
        BoxRecorder boxes;
        uitest::ModalSequence steps({[&](QWidget *window) {
            QDialog *chooser = uitest::Chooser(window);
            QVERIFY(chooser != nullptr);
            run.first = uitest::SeeChooser(chooser);
            // An accepted name can destroy the chooser, so it is checked through this pointer
            // before each use. A name that closes the chooser too early fails the check for the
            // next name in the list.
            QPointer<QDialog> alive(chooser);
            for (const QString &name : typed) {
                QVERIFY(alive != nullptr && alive->isVisible());
                uitest::EnterFileName(chooser, name);
            }
            // Lets events still queued after the last Enter take effect, so a chooser about to
            // close is not taken for one that stayed.
            QTest::qWait(20);
            run.stayed = alive != nullptr && alive->isVisible();
            if (run.stayed) {
                run.last = uitest::SeeChooser(chooser);
                // Without this the chooser would stay up and GetOpenFileName would not return. It
                // also makes the result FALSE for any run that stayed.
                chooser->reject();
            }
        }});
        BOOL chosen = GetOpenFileName(&request);
        run.boxes = boxes.Texts();
        return chosen;
    }

    // Fills a request like the program's. It keeps the buffer pointer, so the buffer must outlive
    // the request, and its first byte must be set beforehand because the text in it is taken as
    // the initial name.
    static OPENFILENAME Request(char *buffer, DWORD size) {
        OPENFILENAME request = {};
        request.lStructSize = sizeof request;
        // The filter is a list of pairs, description then pattern, ended by an extra zero. The
        // literal writes one zero after the pattern and the compiler adds the second. The index in
        // the next line counts pairs from 1.
        request.lpstrFilter = "CDF Files\0*.cdf\0";
        request.nFilterIndex = 1;
        request.lpstrFile = buffer;
        request.nMaxFile = size;
        request.lpstrTitle = "OPEN CDF File";
        request.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
        request.lpstrDefExt = "*";
        return request;
    }

    QString Path(const fs::path &path) const { return QString::fromStdString(path.string()); }

private slots:
    void initTestCase() { qApp->setQuitOnLastWindowClosed(false); }

    // Builds a fresh scratch folder for each test and data row and makes it the working directory.
    // Relative entries and a request without an initial folder both start from there.
    void init() {
        temp_ = std::make_unique<cdftest::TempDir>();
        archives_ = temp_->path() / "archives";
        fs::create_directory(archives_);
        QVERIFY(cdftest::WriteBytes((archives_ / "sample.cdf").string(), "x"));
        QVERIFY(cdftest::WriteBytes((archives_ / "other.txt").string(), "x"));
        previousDir_ = fs::current_path();
        fs::current_path(temp_->path());
    }

    // Leaves the scratch folder before its owner is released, so the process does not stand in a
    // folder that is going away.
    void cleanup() {
        fs::current_path(previousDir_);
        temp_.reset();
    }

    void choosingWritesThePathAndMovesTheWorkingDirectory() {
        char buffer[256];
        buffer[0] = '\0';
        OPENFILENAME request = Request(buffer, sizeof buffer);
        Run run;
        std::string archive = (archives_ / "sample.cdf").string();
        // The program keeps no state between runs: the user's Qt settings
        // stay as they were.
        QFileInfo settings(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                           QStringLiteral("/QtProject.conf"));
        // Taken before the dialog opens. QFileInfo remembers what it read, so refresh() is needed
        // after the run for the comparison to see the file's new state.
        bool settingsExisted = settings.exists();
        QDateTime settingsWritten = settings.lastModified();
        QCOMPARE(Open(request, {QString::fromStdString(archive)}, run), TRUE);
        QVERIFY(!run.stayed);
        QVERIFY(run.boxes.isEmpty());
        settings.refresh();
        QCOMPARE(settings.exists(), settingsExisted);
        QCOMPARE(settings.lastModified(), settingsWritten);
        QCOMPARE(run.first.title, QStringLiteral("OPEN CDF File"));
        QCOMPARE(run.first.filters, QStringList{"CDF Files"});
        QCOMPARE(run.first.filter, QStringLiteral("CDF Files"));
        // The request names no initial folder, so the dialog starts in the working directory. The
        // archives folder is its one row; sample.cdf lies a level below.
        QCOMPARE(run.first.folder, Path(temp_->path()));
        QCOMPARE(run.first.name, QString());
        QCOMPARE(run.first.rows, QStringList{"archives"});
        QCOMPARE(std::string(buffer), archive);
        // Both offsets count from the start of the path. For "/tmp/t/archives/sample.cdf", 26
        // characters long, the name starts at 26 - 10 = 16 and the extension, without its dot, at
        // 26 - 3 = 23.
        QCOMPARE(request.nFileOffset, WORD(archive.size() - std::strlen("sample.cdf")));
        QCOMPARE(request.nFileExtension, WORD(archive.size() - std::strlen("cdf")));
        QCOMPARE(fs::current_path(), archives_);
        QCOMPARE(CommDlgExtendedError(), DWORD{0});
    }

    // The list: sub-folders first, then the files the filter matches
    // (ignoring case), each part sorted ignoring case; no hidden names.
    void listShowsFoldersAndMatchingFiles() {
        // The folder alpha.cdf matches the file pattern but must be listed among the folders.
        // ".hidden" must not appear at all.
        for (const char *folder : {"zeta", "Beta", ".hidden", "alpha.cdf"}) {
            fs::create_directory(archives_ / folder);
        }
        // Three of these stay out: ".dot.cdf" is hidden, "a.cdf.txt" ends otherwise, and "notcdf"
        // has no dot before cdf. "UPPER.CDF" is shown because the pattern ignores case.
        for (const char *file : {"UPPER.CDF", "b.cdf", ".dot.cdf", "a.cdf.txt", "notcdf"}) {
            QVERIFY(cdftest::WriteBytes((archives_ / file).string(), "x"));
        }
        // A link is sorted by what it points to: "link" goes with the folders, "linked.cdf" with
        // the files.
        fs::create_symlink(archives_ / "zeta", archives_ / "link");
        fs::create_symlink(archives_ / "b.cdf", archives_ / "linked.cdf");
        char buffer[256] = "";
        OPENFILENAME request = Request(buffer, sizeof buffer);
        request.lpstrInitialDir = "archives";
        Run run;
        QCOMPARE(Open(request, {}, run), FALSE);
        QCOMPARE(run.first.folder, Path(archives_));
        QCOMPARE(run.first.rows, QStringList({"alpha.cdf", "Beta", "link", "zeta", "b.cdf",
                                              "linked.cdf", "sample.cdf", "UPPER.CDF"}));
    }

    // What the name box takes, one entry after another: names and paths,
    // relative to the folder shown or absolute, folders to enter, patterns
    // to filter with; and what it refuses, telling why in a box and staying.
    void typedNames_data() {
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QString>("chosen"); // relative to the scratch folder; empty: stays
        QTest::addColumn<QString>("folder"); // shown at the end, when it stays
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("box");    // start of the one box's text
        QTest::newRow("relative path") << QStringList{"archives/sample.cdf"}
                                       << "archives/sample.cdf" << "" << QStringList{} << "";
        QTest::newRow("folder, then name") << QStringList{"archives", "sample.cdf"}
                                           << "archives/sample.cdf" << "" << QStringList{} << "";
        // A folder name enters the folder and keeps the dialog open, and ".." returns to the
        // start. The "." is the scratch folder itself once the path has been cleaned.
        QTest::newRow("into a folder and back out")
            << QStringList{"archives", ".."} << "" << "." << QStringList{"archives"} << "";
        // The filter ignores case when listing, but a typed name is looked up exactly, so this one
        // is not found although sample.cdf exists.
        QTest::newRow("name in another case is no file")
            << QStringList{"archives/SAMPLE.CDF"} << "" << "." << QStringList{"archives"}
            << "archives/SAMPLE.CDF\nFile not found.";
        QTest::newRow("pattern filters the list")
            << QStringList{"archives/*.txt"} << "" << "archives" << QStringList{"other.txt"} << "";
        // The pattern also moves the dialog into archives, so the second entry is found relative
        // to that folder.
        QTest::newRow("pattern, then a name it shows")
            << QStringList{"archives/*.txt", "other.txt"} << "archives/other.txt" << ""
            << QStringList{} << "";
        QTest::newRow("missing folder")
            << QStringList{"nowhere/sample.cdf"} << "" << "." << QStringList{"archives"}
            << "nowhere/sample.cdf\nThe folder does not exist.";
        QTest::newRow("missing file")
            << QStringList{"archives/absent.cdf"} << "" << "." << QStringList{"archives"}
            << "archives/absent.cdf\nFile not found.";
    }

    // Runs one row of entries. An empty `chosen` means two things at once: the dialog stays open
    // and the call returns FALSE, after which the last view is compared; otherwise the path in the
    // buffer is.
    void typedNames() {
        QFETCH(QStringList, typed);
        QFETCH(QString, chosen);
        QFETCH(QString, folder);
        QFETCH(QStringList, rows);
        QFETCH(QString, box);
        char buffer[256] = "";
        OPENFILENAME request = Request(buffer, sizeof buffer);
        Run run;
        BOOL result = Open(request, typed, run);
        QCOMPARE(result, chosen.isEmpty() ? FALSE : TRUE);
        QCOMPARE(run.stayed, chosen.isEmpty());
        if (chosen.isEmpty()) {
            QCOMPARE(run.last.folder, QDir::cleanPath(Path(temp_->path() / folder.toStdString())));
            QCOMPARE(run.last.rows, rows);
            // Entering folders inside the dialog does not move the process. After a cancel it is
            // still where init() put it.
            QCOMPARE(fs::current_path(), temp_->path());
        } else {
            QCOMPARE(QString::fromLocal8Bit(buffer), Path(temp_->path() / chosen.toStdString()));
        }
        QCOMPARE(run.boxes.size(), box.isEmpty() ? 0 : 1);
        if (!box.isEmpty()) {
            QVERIFY2(run.boxes.front().startsWith(box), qPrintable(run.boxes.front()));
        }
    }

    // Names are taken exactly as the folder holds them, by double click and
    // by typing: never trimmed, and bytes that are not UTF-8 kept (shown as
    // the entry list shows names). A step is "type TEXT" (then Enter),
    // "click TEXT" (a double click on the first row shown so; "click2" the
    // second), or "key NAME" in the list.
    void namesAreTakenExactly_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("chosen"); // under archives/; empty: stays
        QTest::addColumn<QString>("folder");    // shown at the end, under archives/
        // The character shown both for the UTF-8 bytes C3 A9 and for the single Windows-1252 byte
        // E9, so two different file names can look the same in the list.
        const QString e = QString::fromUtf8("\xC3\xA9");
        // The first space ends the word "click"; the second belongs to the name, which really
        // begins with a space.
        QTest::newRow("leading space, clicked") << QStringList{"click  lead.cdf"}
                                                << QByteArray(" lead.cdf") << "";
        QTest::newRow("leading space, typed") << QStringList{"type  lead.cdf"}
                                              << QByteArray(" lead.cdf") << "";
        // "trail.cdf " is no *.cdf file: the list leaves it out.
        QTest::newRow("trailing space, typed") << QStringList{"type trail.cdf "}
                                               << QByteArray("trail.cdf ") << "";
        QTest::newRow("without the space, clicked") << QStringList{"click trail.cdf"}
                                                    << QByteArray("trail.cdf") << "";
        QTest::newRow("only spaces, typed") << QStringList{"type  "} << QByteArray() << "";
        QTest::newRow("space added, typed") << QStringList{"type sample.cdf "} << QByteArray()
                                            << "";
        // Both names show alike, and this row expects the UTF-8 one first, so the second match is
        // the file with the single byte E9.
        QTest::newRow("Windows-1252 name, clicked")
            << QStringList{"click2 caf" + e + ".cdf"} << QByteArray("caf\xE9.cdf") << "";
        QTest::newRow("UTF-8 twin, clicked")
            << QStringList{"click caf" + e + ".cdf"} << QByteArray("caf\xC3\xA9.cdf") << "";
        // A typed name that fits both twins must select the UTF-8 one. In the next row just a
        // Windows-1252 name fits, and that one is taken.
        QTest::newRow("UTF-8 twin, typed as shown")
            << QStringList{"type caf" + e + ".cdf"} << QByteArray("caf\xC3\xA9.cdf") << "";
        QTest::newRow("Windows-1252 name, typed as shown")
            << QStringList{"type m" + e + "lange.cdf"} << QByteArray("m\xE9lange.cdf") << "";
        QTest::newRow("Windows-1252 folder, clicked")
            << QStringList{"click dir" + e, "click in.cdf"} << QByteArray("dir\xE9/in.cdf") << "";
        QTest::newRow("Windows-1252 folder, typed")
            << QStringList{"type dir" + e, "type in.cdf"} << QByteArray("dir\xE9/in.cdf") << "";
        QTest::newRow("Windows-1252 folder, shown")
            << QStringList{"click dir" + e} << QByteArray() << "/dir" + e;
        QTest::newRow("Backspace in the list goes up")
            << QStringList{"click dir" + e, "key Backspace"} << QByteArray() << "";
        // The first Alt+Up returns to archives, the second goes to the scratch folder above it,
        // written here as "/..".
        QTest::newRow("Alt+Up goes up")
            << QStringList{"click dir" + e, "key Alt+Up", "key Alt+Up"} << QByteArray() << "/..";
    }

    void namesAreTakenExactly() {
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, chosen);
        QFETCH(QString, folder);
        const fs::path folders[] = {archives_ / "dir\xE9"};
        // Must exist before the loop writes "in.cdf" into it. The byte E9 alone is not valid
        // UTF-8, so the name tests how raw bytes are handled.
        fs::create_directory(folders[0]);
        for (const char *name : {" lead.cdf", "trail.cdf", "trail.cdf ", "caf\xE9.cdf",
                                 "caf\xC3\xA9.cdf", "m\xE9lange.cdf", "dir\xE9/in.cdf"}) {
            // Each file contains its own name. Reading the chosen file back then proves which of
            // two names that look alike was opened.
            QVERIFY(cdftest::WriteBytes((archives_ / name).string(), name));
        }
        std::vector<char> buffer(PATH_MAX, '\0');
        OPENFILENAME request = Request(buffer.data(), PATH_MAX);
        request.lpstrInitialDir = "archives";
        BoxRecorder boxes;
        QString shown;
        bool stayed = false;
        uitest::ModalSequence sequence({[&](QWidget *window) {
            QDialog *chooser = uitest::Chooser(window);
            QVERIFY(chooser != nullptr);
            // Keys reach the shortcuts of the active window only.
            QVERIFY(uitest::WaitActive(chooser));
            auto *list = chooser->findChild<QListView *>(QStringLiteral("fileList"));
            QPointer<QDialog> alive(chooser);
            // A failed check returns early: the chooser is not left up.
            std::shared_ptr<void> closer(nullptr, [&](void *) {
                // A shared_ptr calls its deleter even for a null pointer, which makes it a guard
                // that runs on each way out of the lambda. If the chooser has already closed, it
                // does nothing.
                if (alive != nullptr && alive->isVisible()) {
                    alive->reject();
                }
            });
            for (const QString &step : steps) {
                QVERIFY2(alive != nullptr && alive->isVisible(), qPrintable(step));
                // The first field is the action and the rest is the text, with its further spaces
                // kept. "type  lead.cdf" splits into "type" and " lead.cdf", and "type  " leaves a
                // single space as the name.
                QString how = step.section(u' ', 0, 0);
                QString what = step.section(u' ', 1);
                if (how == "type") {
                    uitest::EnterFileName(chooser, what);
                } else if (how == "key") {
                    list->setFocus();
                    QTest::keyClick(list, what == "Backspace" ? Qt::Key_Backspace : Qt::Key_Up,
                                    what == "Backspace" ? Qt::NoModifier : Qt::AltModifier);
                } else {
                    QStringList rows = uitest::Rows(list);
                    int row = static_cast<int>(rows.indexOf(what));
                    if (how == "click2") {
                        // Searches again from just behind the first match, which finds the second
                        // row with the same text.
                        row = static_cast<int>(rows.indexOf(what, row + 1));
                    }
                    QVERIFY2(row >= 0, qPrintable(rows.join(u'|')));
                    QModelIndex index = list->model()->index(row, 0);
                    QPoint at = list->visualRect(index).center();
                    // A plain click comes before the double click, as with a real mouse, so the
                    // row is selected before it is opened.
                    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
                    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
                }
            }
            QTest::qWait(20);
            stayed = alive != nullptr && alive->isVisible();
            if (stayed) {
                shown = uitest::SeeChooser(chooser).folder;
                chooser->reject();
            }
        }});
        BOOL result = GetOpenFileName(&request);
        QCOMPARE(result, chosen.isEmpty() ? FALSE : TRUE);
        QCOMPARE(stayed, chosen.isEmpty());
        if (!chosen.isEmpty()) {
            // Compared as bytes, since a name in Windows-1252 would not survive being read as
            // UTF-8 into a QString.
            QCOMPARE(QByteArray(buffer.data()), QByteArray(archives_.string().c_str()) + '/' + chosen);
            std::string content;
            QVERIFY(cdftest::ReadBytes(buffer.data(), content));
            QCOMPARE(QByteArray::fromStdString(content), chosen);
        } else {
            QString expected = Path(archives_) + folder;
            QCOMPARE(shown, folder == "/.." ? Path(temp_->path()) : expected);
        }
        // A typed name that no file has is not found.
        bool typedMissing = steps == QStringList{"type  "} || steps == QStringList{"type sample.cdf "};
        QCOMPARE(boxes.Texts().size(), typedMissing ? 1 : 0);
        if (typedMissing) {
            QVERIFY2(boxes.Texts().front().contains(QStringLiteral("\nFile not found.")),
                     qPrintable(boxes.Texts().front()));
        }
    }

    // Backspace in the name box edits its text, Alt with a letter types
    // nothing; Alt+Up goes up from there too.
    void nameBoxKeepsBackspace() {
        fs::path deep = archives_;
        while (deep.string().size() < 400) {
            deep /= std::string(30, 'd');
        }
        fs::create_directories(deep / "end");
        std::string initial = (deep / "end").string();
        char buffer[PATH_MAX] = "";
        OPENFILENAME request = Request(buffer, sizeof buffer);
        request.lpstrInitialDir = initial.c_str();
        QString text;
        QString folder;
        uitest::ModalSequence sequence({[&](QWidget *window) {
            QDialog *chooser = uitest::Chooser(window);
            QVERIFY(chooser != nullptr);
            QVERIFY(uitest::WaitActive(chooser));
            QLineEdit *name = uitest::FileNameBox(chooser);
            name->setFocus();
            QTest::keyClicks(name, QStringLiteral("ab"));
            QTest::keyClick(name, Qt::Key_Backspace);
            // The access keys of the Extract dialog, pressed in the chooser
            // by a user who took it for that dialog, type nothing; AltGr
            // (no Alt) still types its character.
            for (Qt::Key key : {Qt::Key_E, Qt::Key_X, Qt::Key_Q, Qt::Key_A, Qt::Key_C}) {
                QTest::keyClick(name, key, Qt::AltModifier);
                QTest::keyClick(name, key, Qt::AltModifier | Qt::ShiftModifier);
            }
            QTest::keyClick(name, Qt::Key_At, Qt::GroupSwitchModifier);
            text = name->text();
            folder = uitest::SeeChooser(chooser).folder;
            QTest::keyClick(name, Qt::Key_Up, Qt::AltModifier);
            QCOMPARE(uitest::SeeChooser(chooser).folder, Path(deep));
            chooser->reject();
        }});
        QCOMPARE(GetOpenFileName(&request), FALSE);
        QCOMPARE(text, QStringLiteral("a@"));
        QCOMPARE(folder, QString::fromStdString(initial));
    }

    // A path that does not fit the buffer is refused inside the dialog,
    // which stays open; the buffer is left as it was.
    void pathLongerThanTheBufferStaysInTheDialog() {
        std::string archive = (archives_ / "sample.cdf").string();
        // Eight bytes longer than the size the request states, and filled with a marker. A write
        // past the stated end then shows up as a changed marker.
        std::vector<char> buffer(archive.size() + 8, '#');
        buffer[0] = '\0';
        // Room for the path but not its zero.
        OPENFILENAME request = Request(buffer.data(), static_cast<DWORD>(archive.size()));
        Run run;
        QCOMPARE(Open(request, {QString::fromStdString(archive)}, run), FALSE);
        QVERIFY(run.stayed);
        QCOMPARE(run.boxes.size(), 1);
        QVERIFY2(run.boxes.front().endsWith(QStringLiteral("\nThe path is too long.")),
                 qPrintable(run.boxes.front()));
        // The refusal was dealt with inside the dialog, so what the caller sees is an ordinary
        // cancel, with error 0.
        QCOMPARE(CommDlgExtendedError(), DWORD{0});
        QCOMPARE(buffer[0], '\0');
        // The first byte is the zero set above; the other archive.size() + 7 must still be
        // markers, so not even part of the path was copied.
        QCOMPARE(std::string(buffer.begin() + 1, buffer.end()), std::string(archive.size() + 7, '#'));
        QCOMPARE(fs::current_path(), temp_->path());
    }

    // A path of 300 characters and more fits varnow's buffer and is taken.
    void longPathIsTaken() {
        fs::path deep = archives_;
        // Each round adds 41 characters, so the loop stops with the folder at 300 or more. No
        // single name exceeds 40, so the length of the path is what is tested.
        while (deep.string().size() < 300) {
            deep /= std::string(40, 'd');
        }
        fs::create_directories(deep);
        QVERIFY(cdftest::WriteBytes((deep / "deep.cdf").string(), "x"));
        std::string archive = (deep / "deep.cdf").string();
        QVERIFY(archive.size() >= 300);
        std::vector<char> buffer(PATH_MAX, '#');
        buffer[0] = '\0';
        OPENFILENAME request = Request(buffer.data(), PATH_MAX);
        Run run;
        QCOMPARE(Open(request, {QString::fromStdString(archive)}, run), TRUE);
        QCOMPARE(std::string(buffer.data()), archive);
        QCOMPARE(fs::current_path(), deep);
    }

    // A cancel returns FALSE with error 0, which tells it apart from a failed request, and leaves
    // both the buffer and the working directory unchanged.
    void cancelFails() {
        char buffer[256] = "";
        OPENFILENAME request = Request(buffer, sizeof buffer);
        Run run;
        QCOMPARE(Open(request, {}, run), FALSE);
        QCOMPARE(CommDlgExtendedError(), DWORD{0});
        QCOMPARE(buffer[0], '\0');
        QCOMPARE(fs::current_path(), temp_->path());
    }

    // The other fields: initial folder and name, a real default extension,
    // OFN_NOCHANGEDIR, the file title, and the size check of the request.
    void otherFieldsAreHonoured() {
        // The text already in the buffer is the initial name. The same word is typed again, and
        // the default extension turns "sample" into sample.cdf, the file that exists.
        char buffer[256] = "sample";
        OPENFILENAME request = Request(buffer, sizeof buffer);
        std::string initial = archives_.string();
        request.lpstrInitialDir = initial.c_str();
        request.lpstrDefExt = "cdf";
        // With this flag a successful choice must leave the working directory in the scratch
        // folder, although the file lies in archives.
        request.Flags |= OFN_NOCHANGEDIR;
        char title[32];
        request.lpstrFileTitle = title;
        request.nMaxFileTitle = sizeof title;
        Run run;
        QCOMPARE(Open(request, {QStringLiteral("sample")}, run), TRUE);
        QCOMPARE(run.first.folder, QString::fromStdString(initial));
        QCOMPARE(run.first.name, QStringLiteral("sample"));
        QCOMPARE(std::string(buffer), (archives_ / "sample.cdf").string());
        QCOMPARE(std::string(title), std::string("sample.cdf"));
        QCOMPARE(fs::current_path(), temp_->path());

        // A structure size the call does not accept must fail before a dialog opens. The steps
        // that drove the chooser ended with Open, so nothing here would close one.
        request.lStructSize = 72;
        QCOMPARE(GetOpenFileName(&request), FALSE);
        QCOMPARE(CommDlgExtendedError(), DWORD{CDERR_STRUCTSIZE});
    }
};

// The application object comes first because both test classes create widgets. The second class
// runs even if the first has failures. The sum is reduced to 0 or 1, since a large count used as
// an exit status could be cut to its low bits and come out as 0.
int main(int argc, char **argv) {
    QApplication application(argc, argv);
    PlatformTest platform;
    OpenFileTest openFile;
    int failures = QTest::qExec(&platform, argc, argv);
    failures += QTest::qExec(&openFile, argc, argv);
    return failures == 0 ? 0 : 1;
}

#include "platform_test.moc"

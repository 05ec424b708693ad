// DialogBox and the dialog manager: a dialog template becomes a fixed-size
// QDialog with its controls; clicks, keys and the window's Close become
// WM_COMMAND messages to the dialog procedure.
#include "dialog_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <cstring>
#include <set>

#include "gui_thread.h"
#include "list_box.h"
#include "winapi_qt.h"
#include "program_icon.h"

namespace winapi {
namespace {

// How long a command runs before the dialog repaints and drops its input.
constexpr std::chrono::milliseconds kQuietCommand{50};

std::set<DialogWindow *> &LiveDialogs() {
    static std::set<DialogWindow *> dialogs;
    return dialogs;
}

// The template's font. The Windows dialog fonts are sans-serif faces; here
// they become the desktop's sans-serif at the same point size.
QFont DialogFont(const DialogResource &resource) {
    static const char *const kSansSerifFaces[] = {"Helv", "MS Sans Serif",
                                                  "MS Shell Dlg", "System"};
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (resource.fontName == nullptr) {
        return font;
    }
    bool sansSerif = false;
    for (const char *face : kSansSerifFaces) {
        sansSerif = sansSerif || std::strcmp(face, resource.fontName) == 0;
    }
    if (!sansSerif) {
        font.setFamilies({QString::fromLocal8Bit(resource.fontName)});
    }
    font.setStyleHint(QFont::SansSerif);
    if (resource.pointSize > 0) {
        font.setPointSize(resource.pointSize);
    }
    return font;
}

// Dialog base units: the average width of the letters A-Z and a-z, rounded,
// and the height of the font. A horizontal dialog unit is a quarter of the
// width, a vertical one an eighth of the height.
QSize BaseUnits(const QFont &font) {
    QFontMetrics metrics(font);
    int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(letters / 26 + 1) / 2, metrics.height()};
}

// value * numerator / denominator, rounded to the nearest integer.
int Scale(int value, int numerator, int denominator) {
    long long product = static_cast<long long>(value) * numerator;
    long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

Qt::WindowFlags WindowFlags(DWORD style) {
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
    if ((style & WS_CAPTION) == WS_CAPTION) {
        flags |= Qt::WindowTitleHint;
    } else if ((style & (WS_BORDER | WS_DLGFRAME | DS_MODALFRAME)) == 0) {
        flags |= Qt::FramelessWindowHint;
    }
    if ((style & WS_SYSMENU) != 0) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    if ((style & WS_MINIMIZEBOX) != 0) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if ((style & WS_MAXIMIZEBOX) != 0) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    return flags;
}

// Where a dialog of `resource` whose client area is `frame` stands. A
// DS_CENTER dialog is centred in the work area of its owner's screen (or
// of the primary screen without an owner), kept within it, as Windows
// places it; any other stands at the template's position, on the screen
// or, with an owner, in the owner's client area.
QPoint Place(const DialogResource &resource, const QRect &frame, QWidget *owner) {
    QScreen *screen = owner != nullptr && owner->screen() != nullptr
                          ? owner->screen()
                          : QGuiApplication::primaryScreen();
    if ((resource.style & DS_CENTER) != 0 && screen != nullptr) {
        QRect area = screen->availableGeometry();
        QPoint corner = area.center() - QPoint(frame.width() / 2, frame.height() / 2);
        corner.setX(std::max(area.left(), std::min(corner.x(), area.right() + 1 - frame.width())));
        corner.setY(std::max(area.top(), std::min(corner.y(), area.bottom() + 1 - frame.height())));
        return corner;
    }
    QPoint origin = owner != nullptr ? owner->mapToGlobal(QPoint(0, 0))
                    : screen != nullptr ? screen->geometry().topLeft()
                                        : QPoint();
    return origin + frame.topLeft();
}

const DialogResource *FindResource(LPCSTR name) {
    if (!IS_INTRESOURCE(name)) {
        return nullptr; // templates are numbered
    }
    int id = static_cast<int>(reinterpret_cast<ULONG_PTR>(name));
    for (std::size_t i = 0; i < g_dialogResourceCount; ++i) {
        if (g_dialogResources[i].id == id) {
            return &g_dialogResources[i];
        }
    }
    return nullptr;
}

} // namespace

DialogWindow::DialogWindow(const DialogResource &resource, DLGPROC procedure,
                           QWidget *owner)
    : QDialog(owner, WindowFlags(resource.style)), procedure_(procedure) {
    UseProgramIcon();
    LiveDialogs().insert(this);
    setWindowTitle(QString::fromLocal8Bit(resource.caption));
    setFont(DialogFont(resource));
    baseUnits_ = BaseUnits(font());
    QRect frame = MapRect(resource.x, resource.y, resource.cx, resource.cy);
    // The template gives the client area; the frame comes on top of it.
    setFixedSize(frame.size());
    move(Place(resource, frame, owner));
    // The window is made now, with its fixed size among its first hints: a
    // window manager that decides on its buttons when the window first
    // shows (openbox) then offers no maximise button for it.
    winId();
    CreateControls(resource);
}

DialogWindow::~DialogWindow() { LiveDialogs().erase(this); }

// A handle is only ever compared with the live dialogs, never cast to one:
// it may be a control's, or stale.
DialogWindow *DialogWindow::FromHandle(HWND handle) {
    auto *widget = reinterpret_cast<QWidget *>(handle);
    for (DialogWindow *dialog : LiveDialogs()) {
        if (static_cast<QWidget *>(dialog) == widget) {
            return dialog;
        }
    }
    return nullptr;
}

HWND DialogWindow::Handle() { return HandleOf(this); }

QRect DialogWindow::MapRect(int x, int y, int cx, int cy) const {
    return {Scale(x, baseUnits_.width(), 4), Scale(y, baseUnits_.height(), 8),
            Scale(cx, baseUnits_.width(), 4), Scale(cy, baseUnits_.height(), 8)};
}

void DialogWindow::CreateControls(const DialogResource &resource) {
    QWidget *previous = nullptr;
    for (std::size_t i = 0; i < resource.controlCount; ++i) {
        const ControlResource &item = resource.controls[i];
        QWidget *control = nullptr;
        int id = item.id;
        if (std::strcmp(item.className, "LISTBOX") == 0) {
            control = new ListBox(item.style, this, [this, id](int code) {
                Command(id, code, Control(id));
            });
        } else {
            auto *button = new QPushButton(QString::fromLocal8Bit(item.text), this);
            // Only a BS_DEFPUSHBUTTON is a default button, drawn as one and
            // pressed by Enter while no button has the focus. Qt's dialogs
            // would make every button an auto-default one and the first of
            // them the default whenever the focus is elsewhere; a focused
            // button takes Enter through keyPressEvent instead.
            button->setAutoDefault(false);
            if ((item.style & 0xF) == BS_DEFPUSHBUTTON) {
                button->setDefault(true);
                defaultId_ = id;
            }
            connect(button, &QPushButton::clicked, this,
                    [this, id, button] { Command(id, BN_CLICKED, button); });
            control = button;
        }
        QRect rect = MapRect(item.x, item.y, item.cx, item.cy);
        if (auto *list = dynamic_cast<ListBox *>(control)) {
            list->Place(rect);
        } else {
            control->setGeometry(rect);
        }
        // Tab moves among the tab stops in template order; a control that
        // is no tab stop still takes the focus when clicked.
        control->setFocusPolicy((item.style & WS_TABSTOP) != 0 ? Qt::StrongFocus
                                                               : Qt::ClickFocus);
        control->setEnabled((item.style & WS_DISABLED) == 0);
        control->setVisible((item.style & WS_VISIBLE) != 0);
        if (previous != nullptr) {
            QWidget::setTabOrder(previous, control);
        }
        previous = control;
        controls_.emplace_back(id, control);
    }
}

QWidget *DialogWindow::Control(int id) const {
    for (const auto &[controlId, widget] : controls_) {
        if (controlId == id) {
            return widget;
        }
    }
    return nullptr;
}

bool DialogWindow::HasControl(const QWidget *widget) const {
    for (const auto &control : controls_) {
        if (control.second == widget) {
            return true;
        }
    }
    return false;
}

QWidget *DialogWindow::FirstTabStop() const {
    for (const auto &control : controls_) {
        QWidget *widget = control.second;
        if (widget->focusPolicy() == Qt::StrongFocus && widget->isEnabled() &&
            !widget->isHidden()) {
            return widget;
        }
    }
    return nullptr;
}

INT_PTR DialogWindow::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    ++depth_;
    INT_PTR handled = FALSE;
    HWND handle = Handle();
    if (message == WM_COMMAND) {
        // A command may run long: beside the GUI thread, which repaints
        // and drops the dialog's input meanwhile (gui_thread.h).
        RunCommand([&] { handled = procedure_(handle, message, wParam, lParam); }, this,
                   kQuietCommand);
    } else {
        handled = procedure_(handle, message, wParam, lParam);
    }
    --depth_;
    if (ended_ && depth_ == 0 && running_) {
        QDialog::done(0);
    }
    return handled;
}

void DialogWindow::Command(int id, int code, QWidget *control) {
    // One command at a time: nothing that happens while the procedure waits
    // (in a message box, say) starts another one inside it.
    if (depth_ > 0 || ended_) {
        return;
    }
    Dispatch(WM_COMMAND, MAKEWPARAM(id, code),
             reinterpret_cast<LPARAM>(control != nullptr ? HandleOf(control) : nullptr));
}

INT_PTR DialogWindow::Run() {
    QWidget *focus = FirstTabStop();
    INT_PTR setFocus =
        Dispatch(WM_INITDIALOG, reinterpret_cast<WPARAM>(HandleOf(focus)), 0);
    if (ended_) {
        return result_;
    }
    // TRUE from WM_INITDIALOG: the first tab stop gets the focus.
    if (setFocus != 0 && focus != nullptr) {
        focus->setFocus(Qt::TabFocusReason);
    }
    running_ = true;
    exec();
    running_ = false;
    return result_;
}

void DialogWindow::End(INT_PTR result) {
    result_ = result;
    ended_ = true;
    if (depth_ == 0 && running_) {
        QDialog::done(0);
    }
}

// The letter after a single '&' in a control's text is its access key.
bool DialogWindow::PressMnemonic(QChar key) {
    for (const auto &control : controls_) {
        auto *button = qobject_cast<QPushButton *>(control.second);
        if (button == nullptr || !button->isEnabled() || button->isHidden()) {
            continue;
        }
        const QString text = button->text();
        for (qsizetype i = 0; i + 1 < text.size(); ++i) {
            if (text[i] == u'&' && text[i + 1] == u'&') {
                ++i;
            } else if (text[i] == u'&') {
                if (text[i + 1].toLower() == key.toLower()) {
                    button->animateClick();
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

void DialogWindow::keyPressEvent(QKeyEvent *event) {
    Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    int key = event->key();
    if (key == Qt::Key_Escape && modifiers == Qt::NoModifier) {
        Command(IDCANCEL, BN_CLICKED, Control(IDCANCEL));
        return;
    }
    // Enter presses the focused push button; while no button has the
    // focus it sends the default id.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
        auto *focused = qobject_cast<QPushButton *>(focusWidget());
        if (focused != nullptr && HasControl(focused)) {
            focused->click();
        } else {
            Command(defaultId_, BN_CLICKED, Control(defaultId_));
        }
        return;
    }
    // While a push button has the focus a plain letter works as its access
    // key too (Alt with the letter works everywhere, through Qt's shortcuts).
    const QString text = event->text();
    if ((modifiers & ~Qt::ShiftModifier) == Qt::NoModifier && text.size() == 1 &&
        text[0].isLetterOrNumber() &&
        qobject_cast<QPushButton *>(focusWidget()) != nullptr &&
        PressMnemonic(text[0])) {
        return;
    }
    event->ignore();
}

// The focused control shows its focus frame from the start, not only once
// a key has moved the focus (Qt's styles wait for that): the window is
// marked as if one had, whenever it becomes the active window.
bool DialogWindow::event(QEvent *event) {
    bool handled = QDialog::event(event);
    if (event->type() == QEvent::WindowActivate) {
        setAttribute(Qt::WA_KeyboardFocusChange);
        if (QWidget *focus = focusWidget()) {
            focus->update();
        }
    }
    return handled;
}

// The window's Close (its menu, its button, Alt+F4) is the cancel command.
void DialogWindow::closeEvent(QCloseEvent *event) {
    if (ended_) {
        event->accept();
        return;
    }
    event->ignore();
    Command(IDCANCEL, BN_CLICKED, Control(IDCANCEL));
}

// QDialog's own accept and reject become commands: only EndDialog ends.
void DialogWindow::accept() { Command(IDOK, BN_CLICKED, Control(IDOK)); }

void DialogWindow::reject() { Command(IDCANCEL, BN_CLICKED, Control(IDCANCEL)); }

HWND HandleOf(QWidget *widget) { return reinterpret_cast<HWND>(widget); }

QWidget *WidgetOf(HWND handle) {
    auto *widget = reinterpret_cast<QWidget *>(handle);
    for (DialogWindow *dialog : LiveDialogs()) {
        if (dialog == widget || dialog->HasControl(widget)) {
            return widget;
        }
    }
    return nullptr;
}

} // namespace winapi

using winapi::DialogWindow;

INT_PTR DialogBox(HINSTANCE, LPCSTR name, HWND owner, DLGPROC procedure) {
    INT_PTR result = -1;
    winapi::OnGuiThread([&] {
        const DialogResource *resource = winapi::FindResource(name);
        if (resource == nullptr || procedure == nullptr ||
            qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
            return;
        }
        auto *dialog = new DialogWindow(*resource, procedure, winapi::WidgetOf(owner));
        result = dialog->Run();
        delete dialog;
    });
    return result;
}

BOOL EndDialog(HWND handle, INT_PTR result) {
    BOOL ended = FALSE;
    winapi::OnGuiThread([&] {
        DialogWindow *dialog = DialogWindow::FromHandle(handle);
        if (dialog != nullptr) {
            dialog->End(result);
            ended = TRUE;
        }
    });
    return ended;
}

HWND GetDlgItem(HWND handle, int id) {
    HWND item = nullptr;
    winapi::OnGuiThread([&] {
        DialogWindow *dialog = DialogWindow::FromHandle(handle);
        QWidget *control = dialog != nullptr ? dialog->Control(id) : nullptr;
        item = control != nullptr ? winapi::HandleOf(control) : nullptr;
    });
    return item;
}

LRESULT SendDlgItemMessage(HWND handle, int id, UINT message, WPARAM wParam,
                           LPARAM lParam) {
    LRESULT answer = 0;
    winapi::OnGuiThread([&] {
        DialogWindow *dialog = DialogWindow::FromHandle(handle);
        auto *list = dialog != nullptr
                         ? dynamic_cast<winapi::ListBox *>(dialog->Control(id))
                         : nullptr;
        answer = list != nullptr ? list->Message(message, wParam, lParam) : 0;
    });
    return answer;
}

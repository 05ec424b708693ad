// MessageBox: a modal QMessageBox with the text as given, one OK button and
// the icon of the style.
#include <windows.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include "gui_thread.h"
#include "platform_qt.h"

namespace {

QMessageBox::Icon IconOf(UINT type) {
    switch (type & 0xF0) {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

int ShowBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    // Only the single OK button is offered.
    if ((type & 0xF) != MB_OK ||
        qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
        return 0;
    }
    QWidget *parent = platform::WidgetOf(owner);
    QMessageBox box(IconOf(type),
                    caption != nullptr ? QString::fromLocal8Bit(caption)
                                       : QStringLiteral("Error"),
                    text != nullptr ? QString::fromLocal8Bit(text) : QString(),
                    QMessageBox::Ok, parent != nullptr ? parent->window() : nullptr);
    // Plain text: line breaks stay where the text has them.
    box.setTextFormat(Qt::PlainText);
    // With an owner the box blocks it, so its commands wait until the box
    // is gone; without one it blocks every window of the program.
    box.setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    // A window it blocks may still become the active one (a click on it
    // makes the window manager activate it), and then the keys reach
    // nothing: the box comes back to the front with the focus, as a modal
    // box does on Windows.
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, &box, [&box](QWindow *window) {
        if (window == nullptr || window == box.windowHandle() || !box.isVisible()) {
            return;
        }
        QWidget *blockedOwner = box.parentWidget();
        bool blocked = box.windowModality() == Qt::ApplicationModal ||
                       (blockedOwner != nullptr && blockedOwner->windowHandle() == window);
        if (blocked) {
            QTimer::singleShot(0, &box, [&box] {
                if (!box.isVisible() || QGuiApplication::focusWindow() == box.windowHandle()) {
                    return;
                }
                box.raise();
                box.activateWindow();
            });
        }
    });
    // The box shows the normal pointer even while the program has set the
    // busy one, and hands the busy one back when it is dismissed.
    QGuiApplication::setOverrideCursor(Qt::ArrowCursor);
    box.exec();
    QGuiApplication::restoreOverrideCursor();
    return IDOK;
}

} // namespace

int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    int answer = 0;
    platform::OnGuiThread([&] { answer = ShowBox(owner, text, caption, type); });
    return answer;
}

// MessageBox: a modal QMessageBox with the text as given, one OK button and
// the icon of the style.
#include <windows.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>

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

} // namespace

int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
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
    // The box shows the normal pointer even while the program has set the
    // busy one, and hands the busy one back when it is dismissed.
    QGuiApplication::setOverrideCursor(Qt::ArrowCursor);
    box.exec();
    QGuiApplication::restoreOverrideCursor();
    return IDOK;
}

// MessageBox: a modal QMessageBox with the text as given, one OK button and
// the icon of the style.
#include <windows.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QStyle>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>

#include "centred_box.h"
#include "gui_thread.h"
#include "winapi_qt.h"
#include "program_icon.h"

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

// A box that places itself, as it is about to show, centred over the
// window it belongs to, or over the screen when it has none, within the
// screen. Its size is known only then (QMessageBox sizes itself in its
// showEvent, after QDialog has centred it at its old size); and the
// position is asked for explicitly, since a window manager places a window
// that asks for none where it likes (openbox: at the top left).
class CentredBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent *event) override {
        QMessageBox::showEvent(event);
        QWidget *owner = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
        QScreen *screen = owner != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
        if (screen == nullptr) {
            return;
        }
        QRect area = screen->availableGeometry();
        QPoint centre = owner != nullptr ? owner->frameGeometry().center() : area.center();
        // The box's frame is not known before it shows, and the position
        // is then taken for its client area: the frame is taken to be its
        // owner's, which the same window manager drew.
        QRect frame = owner != nullptr ? owner->frameGeometry() : QRect();
        QRect client = owner != nullptr ? owner->geometry() : QRect();
        QPoint inset = client.topLeft() - frame.topLeft();
        QSize size = this->size() + (frame.size() - client.size());
        QPoint corner = centre - QPoint(size.width() / 2, size.height() / 2);
        corner.setX(std::max(area.left(), std::min(corner.x(), area.right() + 1 - size.width())));
        corner.setY(std::max(area.top(), std::min(corner.y(), area.bottom() + 1 - size.height())));
        move(corner + inset);
    }

public:
    // The stop sign of MB_ICONSTOP, painted at the scale of the box's
    // screen, in the size of the style's picture: QMessageBox draws that
    // picture at scale 1, from an image of 32 pixels, which a display at
    // scale 2 blows up. A red disc with a white cross, as Windows shows it.
    // Called before the box shows, which sizes it to its contents.
    void DrawIconAtScale() {
        auto *label = findChild<QLabel *>(QStringLiteral("qt_msgboxex_icon_label"));
        if (icon() != QMessageBox::Critical || label == nullptr) {
            return;
        }
        QPixmap shown = label->pixmap();
        int side = !shown.isNull() ? qRound(shown.deviceIndependentSize().width())
                                   : style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
        qreal ratio = devicePixelRatioF();
        QPixmap picture(QSize(side, side) * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        qreal edge = side / 16.0;
        QRectF disc(edge, edge, side - 2 * edge, side - 2 * edge);
        painter.setPen(QPen(QColor(0x80, 0x00, 0x00), edge));
        painter.setBrush(QColor(0xE0, 0x20, 0x20));
        painter.drawEllipse(disc);
        qreal arm = side * 0.19;
        QPointF centre = disc.center();
        painter.setPen(QPen(Qt::white, side / 9.0, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(centre + QPointF(-arm, -arm), centre + QPointF(arm, arm));
        painter.drawLine(centre + QPointF(-arm, arm), centre + QPointF(arm, -arm));
        painter.end();
        label->setPixmap(picture);
    }
};

int ShowBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    // Only the single OK button is offered.
    if ((type & 0xF) != MB_OK ||
        qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
        return 0;
    }
    winapi::UseProgramIcon();
    QWidget *parent = winapi::WidgetOf(owner);
    CentredBox box(IconOf(type),
                    caption != nullptr ? QString::fromLocal8Bit(caption)
                                       : QStringLiteral("Error"),
                    text != nullptr ? QString::fromLocal8Bit(text) : QString(),
                    QMessageBox::Ok, parent != nullptr ? parent->window() : nullptr);
    // Plain text: line breaks stay where the text has them.
    box.setTextFormat(Qt::PlainText);
    box.DrawIconAtScale();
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

namespace winapi {

void ShowWarning(QWidget *owner, const QString &title, const QString &text) {
    CentredBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, owner);
    box.exec();
}

} // namespace winapi

int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    int answer = 0;
    winapi::OnGuiThread([&] { answer = ShowBox(owner, text, caption, type); });
    return answer;
}

// The chooser and the Extract dialog open within the screen's available
// area, at the scale the environment sets (QT_SCALE_FACTOR); ctest runs it
// on a 1280x800 screen at scale 1 and 2.
#include <windows.h>
#include <commdlg.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QTest>

#include <cmath>

#include "resource.h"
#include "ui_driver.h"

namespace {

INT_PTR CALLBACK QuietProc(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

QString Describe(const QRect &rect) {
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

} // namespace

class ScreenFitTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qApp->setQuitOnLastWindowClosed(false); }

    void chooserFits() {
        QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QRect shown;
        bool buttonsInside = false;
        uitest::ModalSequence steps({[&](QWidget *window) {
            QDialog *chooser = uitest::Chooser(window);
            QVERIFY(chooser != nullptr);
            shown = chooser->frameGeometry();
            // Every control is inside the window, none squeezed to nothing.
            buttonsInside = true;
            for (const char *name : {"openButton", "cancelButton", "fileTypeCombo", "fileNameEdit",
                                     "fileList"}) {
                auto *control = chooser->findChild<QWidget *>(QString::fromLatin1(name));
                buttonsInside = buttonsInside && control != nullptr && control->isVisible() &&
                                control->width() > 10 && control->height() > 10 &&
                                chooser->rect().contains(control->geometry());
            }
            chooser->reject();
        }});
        char path[256] = "";
        OPENFILENAME request = {};
        request.lStructSize = sizeof request;
        request.lpstrFilter = "CDF Files\0*.cdf\0";
        request.nFilterIndex = 1;
        request.lpstrFile = path;
        request.nMaxFile = sizeof path;
        request.lpstrTitle = "OPEN CDF File";
        request.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
        QCOMPARE(GetOpenFileName(&request), FALSE);
        QCOMPARE(steps.Done(), std::size_t{1});
        QVERIFY2(area.contains(shown), qPrintable(Describe(shown) + " in " + Describe(area)));
        QVERIFY(buttonsInside);
    }

    // A message box's stop sign is drawn at the screen's scale, as many
    // device pixels as the box shows it on, not blown up from a picture of
    // scale 1.
    void boxIconAtScale() {
        qreal ratio = 0;
        int side = 0;
        QPixmap picture;
        uitest::BoxRecorder boxes([&](QMessageBox *box) {
            ratio = box->devicePixelRatioF();
            side = 32; // the size of the style's picture
            auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgboxex_icon_label"));
            picture = label != nullptr ? label->pixmap() : QPixmap();
        });
        MessageBox(nullptr, "Couldn't open file\nfor input!!!\n", nullptr, MB_ICONSTOP);
        QCOMPARE(boxes.Seen().size(), std::size_t{1});
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.devicePixelRatio(), ratio);
        QCOMPARE(picture.width(), qRound(side * ratio));
        QCOMPARE(picture.height(), qRound(side * ratio));
    }

    // The dialog fits; the list's first and last pixels, where its frame's
    // lines start, lie on whole device pixels, so that the frame shows on
    // every side whatever the scale (at 1.5 a line starting between device
    // pixels was lost).
    void extractDialogFits() {
        QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QRect shown;
        QRect list;
        qreal ratio = 0;
        uitest::RunDialog(IDD_EXTRACT, QuietProc, [&](QDialog *dialog) {
            shown = dialog->frameGeometry();
            list = uitest::List(dialog, IDC_ENTRY_LIST)->geometry();
            ratio = dialog->devicePixelRatioF();
            EndDialog(uitest::Handle(dialog), 0);
        });
        QVERIFY2(area.contains(shown), qPrintable(Describe(shown) + " in " + Describe(area)));
        for (int edge : {list.left(), list.top(), list.right(), list.bottom()}) {
            qreal device = edge * ratio;
            QVERIFY2(std::abs(device - std::round(device)) < 0.01,
                     qPrintable(Describe(list) + QStringLiteral(" at scale %1").arg(ratio)));
        }
    }
};

QTEST_MAIN(ScreenFitTest)
#include "screen_fit_test.moc"

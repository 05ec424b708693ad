// The chooser and the Extract dialog open within the screen's available
// area, at the scale the environment sets (QT_SCALE_FACTOR); ctest runs it
// on a 1280x800 screen at scale 1 and 2.
#include <windows.h>
#include <commdlg.h>

#include <QApplication>
#include <QScreen>
#include <QTest>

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

    void extractDialogFits() {
        QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QRect shown;
        uitest::RunDialog(IDD_EXTRACT, QuietProc, [&](QDialog *dialog) {
            shown = dialog->frameGeometry();
            EndDialog(uitest::Handle(dialog), 0);
        });
        QVERIFY2(area.contains(shown), qPrintable(Describe(shown) + " in " + Describe(area)));
    }
};

QTEST_MAIN(ScreenFitTest)
#include "screen_fit_test.moc"

// A dialog made from a dialog template: a QDialog that holds the template's
// controls and hands the dialog manager's messages to the dialog procedure.
#ifndef CDF_WINAPI_DIALOG_WINDOW_H
#define CDF_WINAPI_DIALOG_WINDOW_H

#include <windows.h>

#include <QDialog>
#include <QSize>

#include <utility>
#include <vector>

#include "dialog_resource.h"

namespace winapi {

class DialogWindow : public QDialog {
public:
    DialogWindow(const DialogResource &resource, DLGPROC procedure, QWidget *owner);
    ~DialogWindow() override;

    // Sends WM_INITDIALOG, then runs the dialog modally until EndDialog.
    INT_PTR Run();
    // EndDialog: the dialog ends once the procedure call in progress returns.
    void End(INT_PTR result);

    HWND Handle();
    QWidget *Control(int id) const;
    bool HasControl(const QWidget *widget) const;
    // Converts dialog units to pixels with the dialog font's base units.
    QRect MapRect(int x, int y, int cx, int cy) const;

    // The live dialog behind `handle`, or null.
    static DialogWindow *FromHandle(HWND handle);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void accept() override;
    void reject() override;

private:
    void CreateControls(const DialogResource &resource);
    // WM_COMMAND with the control id and notification code, as a 32-bit
    // Windows build packs them: id in the low word of wParam, code in the
    // high word, the control's handle in lParam.
    void Command(int id, int code, QWidget *control);
    INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    QWidget *FirstTabStop() const;
    bool PressMnemonic(QChar key);

    DLGPROC procedure_;
    std::vector<std::pair<int, QWidget *>> controls_; // template order
    QSize baseUnits_;    // average character width and height in pixels
    int defaultId_ = IDOK; // what Enter sends when no button has the focus
    int depth_ = 0;      // procedure calls in progress
    bool running_ = false;
    bool ended_ = false;
    INT_PTR result_ = 0;
};

} // namespace winapi

#endif

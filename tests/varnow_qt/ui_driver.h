// Driving the platform's real dialogs from Qt Test: run a step inside a
// modal loop, find a dialog's controls by id, and record (and dismiss) every
// message box that comes up.
#ifndef CDF_UI_DRIVER_H
#define CDF_UI_DRIVER_H

#include <windows.h>

#include <QDialog>
#include <QEvent>
#include <QIcon>
#include <QRect>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

namespace uitest {

// The dialog procedure of a test and what it runs in the dialog.
using Script = std::function<void(QDialog *dialog)>;

// Runs DialogBox(template, procedure) and, once the dialog is up, `script`
// on it. A dialog the script leaves open is ended with kAbandoned, so a
// failing script fails its test instead of hanging it.
constexpr INT_PTR kAbandoned = -99;
INT_PTR RunDialog(int templateId, DLGPROC procedure, const Script &script);

// Runs `step` from the innermost event loop, once it is running.
void Soon(std::function<void()> step);

HWND Handle(QWidget *widget);
QWidget *Control(QDialog *dialog, int id);
QPushButton *Button(QDialog *dialog, int id);
QListView *List(QDialog *dialog, int id);
// The texts of the list's rows, as the user sees them.
QStringList Rows(QListView *list);
// Clicks row `row` of a list, as the user does.
void ClickRow(QListView *list, int row);
// Waits until `dialog` is the active window and holds the keyboard focus.
bool WaitActive(QDialog *dialog);

// What the platform's file-open dialog shows.
struct ChooserSeen {
    QString title;
    QStringList filters;  // the "Files of type" list
    QString filter;       // the one selected
    QString folder;       // the folder shown
    QString name;         // the file-name box
    QStringList rows;     // the list: sub-folders, then matching files
};

// The window `window` as the file-open dialog, or null when it is another.
QDialog *Chooser(QWidget *window);
ChooserSeen SeeChooser(QDialog *chooser);
// The file-name box of the file-open dialog, or null.
QLineEdit *FileNameBox(QDialog *chooser);
// Puts `name` into the file-name box at once, as if pasted, and presses
// Enter.
void EnterFileName(QDialog *chooser, const QString &name);

// Counts the events of one type that reach a widget.
class EventCounter : public QObject {
public:
    EventCounter(QWidget *widget, QEvent::Type type) : type_(type) {
        widget->installEventFilter(this);
    }
    int Count() const { return count_; }
    void Reset() { count_ = 0; }
    bool eventFilter(QObject *, QEvent *event) override {
        count_ += event->type() == type_ ? 1 : 0;
        return false;
    }

private:
    QEvent::Type type_;
    int count_ = 0;
};

// What one message box showed.
struct BoxSeen {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QWidget *owner = nullptr;
    Qt::WindowModality modality = Qt::NonModal;
    bool ownerVisible = false; // was the owner on screen behind the box
    QRect frame;               // where the box stood, with its frame
    QRect ownerFrame;          // and its owner's window
    QIcon windowIcon;          // the icon of the box's window
};

// While it lives, every message box that comes up is recorded and then
// dismissed with its OK button. `during` runs while a box is shown.
class BoxRecorder {
public:
    explicit BoxRecorder(std::function<void(QMessageBox *)> during = {});
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    const std::vector<BoxSeen> &Seen() const { return seen_; }
    QStringList Texts() const;

private:
    void Poll();

    QTimer timer_;
    std::function<void(QMessageBox *)> during_;
    std::vector<BoxSeen> seen_;
    bool inside_ = false;
};

// While it lives, runs its steps in order, each on the next modal window
// that comes up (a file dialog, a dialog, a message box).
class ModalSequence {
public:
    using Step = std::function<void(QWidget *window)>;
    explicit ModalSequence(std::vector<Step> steps);
    ~ModalSequence();
    ModalSequence(const ModalSequence &) = delete;
    ModalSequence &operator=(const ModalSequence &) = delete;

    std::size_t Done() const { return done_; }

private:
    void Poll();

    QTimer timer_;
    std::vector<Step> steps_;
    QPointer<QWidget> last_;
    std::size_t done_ = 0;
    bool inside_ = false;
};

} // namespace uitest

#endif

/*
 * Steps a test through windows that block it: a call such as DialogBox or MessageBox returns only
 * when its window closes, so the work inside has to be queued first and run from the window's own
 * event loop. RunDialog() queues one script on a timer, while BoxRecorder and ModalSequence poll
 * the active modal window every 5 ms for as long as they live. Both must therefore exist before
 * the blocking call starts. The remaining helpers turn control ids and object names into Qt
 * widgets, read what those show and send them clicks and keys.
 */
#include "ui_driver.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "winapi_qt.h"

namespace uitest {

void Soon(std::function<void()> step) { QTimer::singleShot(0, qApp, std::move(step)); }

namespace {

// Runs `script` once a dialog of the platform is the active modal window
// and on screen (not while a message box of its WM_INITDIALOG is up).
void WhenDialogUp(const Script &script, int attempt) {
    // The first try waits only for an event loop to run, later ones 5 ms each, so 2000 retries
    // give a slow dialog at least 10 seconds. The lambda holds its own copy of the script, since
    // it outlives this call.
    QTimer::singleShot(attempt == 0 ? 0 : 5, qApp, [script, attempt] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        // QMessageBox is a QDialog too, so the cast alone would let one through; the dialog must
        // also be the widget its handle leads back to.
        if (dialog == nullptr || winapi::WidgetOf(Handle(dialog)) != dialog ||
            !dialog->isVisible()) {
            if (attempt < 2000) {
                WhenDialogUp(script, attempt + 1);
            }
            return;
        }
        // The script may close and delete the dialog, which sets the guard to null; only one still
        // visible is ended here.
        QPointer<QDialog> guard(dialog);
        script(dialog);
        if (guard != nullptr && guard->isVisible()) {
            EndDialog(Handle(dialog), kAbandoned);
        }
    });
}

} // namespace

INT_PTR RunDialog(int templateId, DLGPROC procedure, const Script &script) {
    WhenDialogUp(script, 0);
    return DialogBox(nullptr, MAKEINTRESOURCE(templateId), nullptr, procedure);
}

HWND Handle(QWidget *widget) { return winapi::HandleOf(widget); }

QWidget *Control(QDialog *dialog, int id) {
    return winapi::WidgetOf(GetDlgItem(Handle(dialog), id));
}

QPushButton *Button(QDialog *dialog, int id) {
    return qobject_cast<QPushButton *>(Control(dialog, id));
}

QListView *List(QDialog *dialog, int id) {
    return qobject_cast<QListView *>(Control(dialog, id));
}

QStringList Rows(QListView *list) {
    QStringList rows;
    QAbstractItemModel *model = list->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        rows << model->data(model->index(row, 0)).toString();
    }
    return rows;
}

void ClickRow(QListView *list, int row) {
    QModelIndex index = list->model()->index(row, 0);
    // visualRect() depends on the scroll position, so the row has to be in view before its centre
    // is clicked.
    list->scrollTo(index);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(index).center());
}

bool WaitActive(QDialog *dialog) {
    dialog->activateWindow();
    return QTest::qWaitForWindowActive(dialog);
}

QDialog *Chooser(QWidget *window) {
    auto *dialog = qobject_cast<QDialog *>(window);
    return dialog != nullptr && dialog->objectName() == QStringLiteral("openFileDialog")
               ? dialog
               : nullptr;
}

ChooserSeen SeeChooser(QDialog *chooser) {
    ChooserSeen seen;
    seen.title = chooser->windowTitle();
    if (auto *types = chooser->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"))) {
        for (int i = 0; i < types->count(); ++i) {
            seen.filters << types->itemText(i);
        }
        seen.filter = types->currentText();
    }
    if (auto *folder = chooser->findChild<QLabel *>(QStringLiteral("folderLabel"))) {
        seen.folder = folder->text();
    }
    if (QLineEdit *edit = FileNameBox(chooser)) {
        seen.name = edit->text();
    }
    if (auto *list = chooser->findChild<QListView *>(QStringLiteral("fileList"))) {
        seen.rows = Rows(list);
    }
    return seen;
}

QLineEdit *FileNameBox(QDialog *chooser) {
    return chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
}

void EnterFileName(QDialog *chooser, const QString &name) {
    QLineEdit *edit = FileNameBox(chooser);
    QVERIFY(edit != nullptr);
    edit->setFocus();
    edit->setText(name);
    QTest::keyClick(edit, Qt::Key_Return);
}

BoxRecorder::BoxRecorder(std::function<void(QMessageBox *)> during)
    : during_(std::move(during)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
}

BoxRecorder::~BoxRecorder() { timer_.stop(); }

void BoxRecorder::Poll() {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible() || inside_) {
        return;
    }
    inside_ = true;
    BoxSeen seen;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.buttons = box->standardButtons();
    seen.owner = box->parentWidget();
    seen.modality = box->windowModality();
    seen.ownerVisible = seen.owner != nullptr && seen.owner->isVisible();
    seen.frame = box->frameGeometry();
    if (seen.owner != nullptr) {
        seen.ownerFrame = seen.owner->window()->frameGeometry();
    }
    seen.windowIcon = box->windowIcon();
    // Stored before the callback runs, so that it already finds this box in Seen().
    seen_.push_back(seen);
    if (during_) {
        during_(box);
    }
    inside_ = false;
    if (QAbstractButton *ok = box->button(QMessageBox::Ok)) {
        ok->click();
    } else {
        box->reject();
    }
}

QStringList BoxRecorder::Texts() const {
    QStringList texts;
    for (const BoxSeen &seen : seen_) {
        texts << seen.text;
    }
    return texts;
}

ModalSequence::ModalSequence(std::vector<Step> steps) : steps_(std::move(steps)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
}

ModalSequence::~ModalSequence() { timer_.stop(); }

void ModalSequence::Poll() {
    QWidget *window = QApplication::activeModalWidget();
    // One window gets one step: last_ skips a window already served, and as a QPointer it goes
    // null when that window is deleted, so a new one at the same address still counts. While a
    // step runs, inside_ holds back the next, which leaves a message box raised by the step to a
    // BoxRecorder with its own timer.
    if (inside_ || window == nullptr || window == last_ || !window->isVisible() ||
        done_ >= steps_.size()) {
        return;
    }
    last_ = window;
    inside_ = true;
    steps_[done_++](window);
    inside_ = false;
}

} // namespace uitest

// GetOpenFileName: a file-open dialog of the platform's own, made of plain
// widgets. It reads a folder with readdir and keeps only its sub-folders and
// the files that match the filter, so a folder of 100,000 files opens at
// once (Qt's file dialog models and stats every file of the folder first:
// seconds and over 100 MB there, see bench/README.md).
//
// What it offers: the caption, the filter pairs in a "Files of type" list,
// the folder's sub-folders and matching files, the parent folder, a name box
// that takes a name or a path (relative to the folder shown, or absolute),
// a folder there to enter, a pattern there to filter with, the default
// extension, and the must-exist checks of the request's flags, reported in a
// box inside the dialog, which stays open.
#include <commdlg.h>

#include <QAbstractListModel>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "centred_box.h"
#include "gui_thread.h"
#include "list_box.h"
#include "winapi_qt.h"
#include "program_icon.h"

namespace {

DWORD g_lastError = 0;

struct Filter {
    QString description;
    std::vector<QByteArray> patterns; // as fnmatch patterns, in the local encoding
};

// The zero-separated pairs of description and pattern; several patterns of
// one pair are separated by ';'.
std::vector<Filter> Filters(LPCSTR filter) {
    std::vector<Filter> filters;
    while (filter != nullptr && *filter != '\0') {
        Filter item;
        item.description = QString::fromLocal8Bit(filter);
        filter += std::strlen(filter) + 1;
        for (const QByteArray &pattern : QByteArray(filter).split(';')) {
            QByteArray trimmed = pattern.trimmed();
            if (!trimmed.isEmpty()) {
                item.patterns.push_back(trimmed);
            }
        }
        bool last = *filter == '\0';
        filter += std::strlen(filter) + 1;
        filters.push_back(std::move(item));
        if (last) {
            break;
        }
    }
    return filters;
}

// Paths are kept as the bytes the file system holds, whatever their
// encoding: a name that is not UTF-8 is shown as the list box shows names
// (DisplayName) and opened as its very bytes.

// `path` made absolute against `folder` and cleaned: no empty or "."
// components, ".." taken back by name (as the name box means it).
QByteArray Resolve(const QByteArray &folder, const QByteArray &path) {
    QByteArray whole = path.startsWith('/') ? path : folder + '/' + path;
    QList<QByteArray> kept;
    for (const QByteArray &part : whole.split('/')) {
        if (part.isEmpty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!kept.isEmpty()) {
                kept.removeLast();
            }
            continue;
        }
        kept.push_back(part);
    }
    return '/' + kept.join('/');
}

QByteArray BaseName(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

QByteArray ParentOf(const QByteArray &path) {
    qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

bool IsFolder(const QByteArray &path) {
    struct stat info;
    return stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exists(const QByteArray &path) {
    struct stat info;
    return stat(path.constData(), &info) == 0;
}

// A path as the user reads it: each name shown as the list shows it.
QString ShownPath(const QByteArray &path) {
    QStringList parts;
    for (const QByteArray &part : path.split('/')) {
        parts << winapi::DisplayName(part);
    }
    return parts.join(u'/');
}

// One folder's listing: its sub-folders, then the matching files, each
// part sorted ignoring case.
class FolderModel : public QAbstractListModel {
public:
    explicit FolderModel(QObject *parent) : QAbstractListModel(parent) {}

    struct Entry {
        QByteArray bytes; // the name as the folder holds it
        QString shown;    // as the list shows it
        bool folder;
    };

    int rowCount(const QModelIndex &parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(entries_.size());
    }

    QVariant data(const QModelIndex &index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) {
            return {};
        }
        const Entry &entry = entries_[static_cast<std::size_t>(index.row())];
        if (role == Qt::DisplayRole) {
            return entry.shown;
        }
        if (role == Qt::DecorationRole) {
            return QApplication::style()->standardIcon(entry.folder ? QStyle::SP_DirIcon
                                                                    : QStyle::SP_FileIcon);
        }
        return {};
    }

    const Entry &At(int row) const { return entries_[static_cast<std::size_t>(row)]; }

    // The first entry shown as `shown`, or null.
    const Entry *ShownAs(const QString &shown) const {
        for (const Entry &entry : entries_) {
            if (entry.shown == shown) {
                return &entry;
            }
        }
        return nullptr;
    }

    // Reads `folder` once: one readdir pass, a stat only for names whose
    // kind the directory does not tell (symbolic links, some file systems).
    // Names starting with a dot are left out, as file dialogs do.
    bool Read(const QByteArray &folder, const std::vector<QByteArray> &patterns) {
        std::vector<Entry> entries;
        DIR *dir = opendir(folder.constData());
        if (dir == nullptr) {
            return false;
        }
        int fd = dirfd(dir);
        while (const dirent *item = readdir(dir)) {
            const char *name = item->d_name;
            if (name[0] == '.') {
                continue;
            }
            bool isFolder = item->d_type == DT_DIR;
            if (item->d_type == DT_LNK || item->d_type == DT_UNKNOWN) {
                struct stat info;
                isFolder = fstatat(fd, name, &info, 0) == 0 && S_ISDIR(info.st_mode);
            }
            bool wanted = isFolder;
            for (std::size_t i = 0; !wanted && i < patterns.size(); ++i) {
                wanted = fnmatch(patterns[i].constData(), name, FNM_CASEFOLD) == 0;
            }
            if (wanted) {
                QByteArray bytes(name);
                entries.push_back({bytes, winapi::DisplayName(bytes), isFolder});
            }
        }
        closedir(dir);
        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
            if (a.folder != b.folder) {
                return a.folder;
            }
            int order = QString::compare(a.shown, b.shown, Qt::CaseInsensitive);
            if (order == 0) {
                order = QString::compare(a.shown, b.shown, Qt::CaseSensitive);
            }
            return order != 0 ? order < 0 : a.bytes < b.bytes;
        });
        beginResetModel();
        entries_ = std::move(entries);
        endResetModel();
        return true;
    }

private:
    std::vector<Entry> entries_;
};

// A label for a path that may not fit: it shows the path's end, with "…"
// in place of what is cut, and never a glyph cut in half. text() stays
// the whole path.
class PathLabel : public QLabel {
public:
    explicit PathLabel(QWidget *parent) : QLabel(parent) {}

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        QRect room = contentsRect();
        QString shown = fontMetrics().elidedText(text(), Qt::ElideLeft, room.width());
        style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(),
                              isEnabled(), shown, foregroundRole());
    }
};

// Alt with a key that no shortcut of the dialog takes (the Extract
// dialog's Alt+E, Alt+X, say, pressed here) reaches a line edit as a key
// press that would type its letter: on Windows it types nothing, and so it
// does here. AltGr is no Alt: its characters still type.
class AltKeysTypeNothing : public QObject {
public:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        auto *key = static_cast<QKeyEvent *>(event);
        Qt::KeyboardModifiers modifiers = key->modifiers();
        return (modifiers & Qt::AltModifier) != 0 && (modifiers & Qt::ControlModifier) == 0 &&
               !key->text().isEmpty();
    }
};

class OpenFileDialog : public QDialog {
public:
    OpenFileDialog(const OPENFILENAME &request, QWidget *owner)
        : QDialog(owner), request_(request), filters_(Filters(request.lpstrFilter)) {
        winapi::UseProgramIcon();
        setObjectName(QStringLiteral("openFileDialog"));
        setWindowTitle(request.lpstrTitle != nullptr ? QString::fromLocal8Bit(request.lpstrTitle)
                                                     : QStringLiteral("Open"));
        if (request.lpstrDefExt != nullptr && std::strpbrk(request.lpstrDefExt, "*?") == nullptr) {
            // A wildcard would make the name a pattern that no file is
            // called, so such a default extension adds nothing.
            defaultExtension_ = request.lpstrDefExt;
        }

        folderLabel_ = new PathLabel(this);
        folderLabel_->setObjectName(QStringLiteral("folderLabel"));
        folderLabel_->setTextFormat(Qt::PlainText);
        // A long path is cut at its start, never widening the dialog.
        folderLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto *up = new QToolButton(this);
        up->setObjectName(QStringLiteral("parentFolderButton"));
        up->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
        up->setToolTip(QStringLiteral("Parent folder (Backspace, Alt+Up)"));
        up->setAutoRaise(true);
        connect(up, &QToolButton::clicked, this, [this] { EnterParent(); });
        // As in the desktop's file dialogs. The name box keeps Backspace
        // for its text: a line edit takes the key before any shortcut.
        for (QKeySequence keys : {QKeySequence(Qt::Key_Backspace),
                                  QKeySequence(Qt::AltModifier | Qt::Key_Up)}) {
            auto *shortcut = new QShortcut(keys, this);
            connect(shortcut, &QShortcut::activated, this, [this] { EnterParent(); });
        }

        model_ = new FolderModel(this);
        list_ = new QListView(this);
        list_->setObjectName(QStringLiteral("fileList"));
        list_->setModel(model_);
        list_->setUniformItemSizes(true);
        list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        list_->setSelectionMode(QAbstractItemView::SingleSelection);
        connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
                [this](const QModelIndex &current) {
                    if (current.isValid() && !model_->At(current.row()).folder) {
                        Pick(model_->At(current.row()).bytes);
                    }
                });
        connect(list_, &QListView::activated, this, [this](const QModelIndex &index) {
            const FolderModel::Entry &entry = model_->At(index.row());
            if (entry.folder) {
                Enter(Resolve(folder_, entry.bytes));
            } else {
                Take(entry.bytes, entry.shown);
            }
        });

        name_ = new QLineEdit(this);
        name_->setObjectName(QStringLiteral("fileNameEdit"));
        name_->installEventFilter(&altKeys_);
        types_ = new QComboBox(this);
        types_->setObjectName(QStringLiteral("fileTypeCombo"));
        for (const Filter &filter : filters_) {
            types_->addItem(filter.description);
        }
        if (!filters_.empty()) {
            DWORD index = request.nFilterIndex > 0 ? request.nFilterIndex - 1 : 0;
            types_->setCurrentIndex(index < filters_.size() ? static_cast<int>(index) : 0);
        }
        connect(types_, &QComboBox::currentIndexChanged, this, [this] {
            typedPattern_.clear();
            Refresh();
        });

        auto *open = new QPushButton(QStringLiteral("&Open"), this);
        open->setObjectName(QStringLiteral("openButton"));
        open->setDefault(true);
        connect(open, &QPushButton::clicked, this, [this] { TakeTyped(); });
        auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
        cancel->setObjectName(QStringLiteral("cancelButton"));
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

        auto *nameLabel = new QLabel(QStringLiteral("File &name:"), this);
        nameLabel->setBuddy(name_);
        auto *typeLabel = new QLabel(QStringLiteral("Files of &type:"), this);
        typeLabel->setBuddy(types_);
        auto *top = new QHBoxLayout;
        top->addWidget(new QLabel(QStringLiteral("Folder:"), this));
        top->addWidget(folderLabel_, 1);
        top->addWidget(up);
        auto *grid = new QGridLayout(this);
        grid->addLayout(top, 0, 0, 1, 3);
        grid->addWidget(list_, 1, 0, 1, 3);
        grid->addWidget(nameLabel, 2, 0);
        grid->addWidget(name_, 2, 1);
        grid->addWidget(open, 2, 2);
        grid->addWidget(typeLabel, 3, 0);
        grid->addWidget(types_, 3, 1);
        grid->addWidget(cancel, 3, 2);
        grid->setRowStretch(1, 1);

        QByteArray current = CurrentFolder();
        if (request.lpstrInitialDir == nullptr ||
            !SetFolder(Resolve(current, request.lpstrInitialDir))) {
            SetFolder(current);
        }
        if (request.lpstrFile != nullptr && request.lpstrFile[0] != '\0') {
            Pick(request.lpstrFile);
        }
        name_->setFocus();
        FitScreen();
    }

    // The chosen file's full path, as the file system's bytes.
    QByteArray chosen() const { return chosen_; }

protected:
    // Enter in the name box takes its text; Enter in the list acts on its
    // item (QListView's activated) and on nothing else.
    void keyPressEvent(QKeyEvent *event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            if (focusWidget() == name_) {
                TakeTyped();
                return;
            }
            if (focusWidget() == list_) {
                return; // the list has acted on its item already
            }
        }
        QDialog::keyPressEvent(event);
    }

private:
    static QByteArray CurrentFolder() {
        char path[PATH_MAX];
        DWORD length = GetCurrentDirectoryA(sizeof path, path);
        return length > 0 && length < sizeof path ? QByteArray(path, length) : QByteArray("/");
    }

    const std::vector<QByteArray> &Patterns() const {
        static const std::vector<QByteArray> kEverything{QByteArrayLiteral("*")};
        if (!typedPattern_.empty()) {
            return typedPattern_;
        }
        int index = types_->currentIndex();
        return index >= 0 && static_cast<std::size_t>(index) < filters_.size()
                   ? filters_[static_cast<std::size_t>(index)].patterns
                   : kEverything;
    }

    void Refresh() { model_->Read(folder_, Patterns()); }

    // Shows the folder at the absolute `path`.
    bool SetFolder(const QByteArray &path) {
        if (!model_->Read(path, Patterns())) {
            return false;
        }
        folder_ = path;
        folderLabel_->setText(ShownPath(folder_));
        folderLabel_->setToolTip(folderLabel_->text());
        return true;
    }

    void Enter(const QByteArray &path) {
        if (!SetFolder(path)) {
            Warn(QStringLiteral("%1\nThe folder cannot be opened.").arg(ShownPath(path)));
        }
    }

    void EnterParent() { Enter(ParentOf(folder_)); }

    void Warn(const QString &text) {
        winapi::ShowWarning(this, windowTitle(), text);
    }

    // Puts a file's name into the name box; taken as it stands there, it
    // means that file's very bytes.
    void Pick(const QByteArray &bytes) {
        picked_ = bytes;
        pickedShown_ = winapi::DisplayName(bytes);
        name_->setText(pickedShown_);
    }

    // The name box's text, taken as typed, never trimmed. It names bytes:
    // those of the file picked into it while the text is still what the
    // box showed for it; else the text as UTF-8 where such a file or path
    // exists, or the listed file or folder that is shown so (a name that
    // is not UTF-8, typed as the list shows it); else the text as UTF-8.
    void TakeTyped() {
        QString text = name_->text();
        if (text.isEmpty()) {
            return;
        }
        QByteArray bytes = QFile::encodeName(text);
        if (!picked_.isEmpty() && text == pickedShown_) {
            bytes = picked_;
        } else if (!Exists(Resolve(folder_, bytes)) && !text.contains(u'/')) {
            if (const FolderModel::Entry *entry = model_->ShownAs(text)) {
                bytes = entry->bytes;
            }
        }
        Take(bytes, text);
    }

    // A name or path (bytes, relative to the folder shown or absolute; the
    // user wrote it as `shown`): a folder is entered, a pattern filters the
    // list, a file is taken when the flags allow it.
    void Take(const QByteArray &name, const QString &shown) {
        QByteArray target = Resolve(folder_, name);
        QByteArray base = BaseName(target);
        if (std::strpbrk(base.constData(), "*?") != nullptr) {
            if (SetFolder(ParentOf(target))) {
                typedPattern_ = {base};
                Refresh();
                Pick(base);
            } else {
                Warn(QStringLiteral("%1\nThe folder does not exist.").arg(shown));
            }
            return;
        }
        if (IsFolder(target)) {
            Enter(target);
            name_->clear();
            return;
        }
        if (!Exists(target) && !defaultExtension_.isEmpty() && !base.contains('.')) {
            QByteArray extended = target + '.' + defaultExtension_;
            if (Exists(extended) || (request_.Flags & OFN_FILEMUSTEXIST) == 0) {
                target = extended;
            }
        }
        if ((request_.Flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) != 0 &&
            !IsFolder(ParentOf(target))) {
            Warn(QStringLiteral("%1\nThe folder does not exist.").arg(shown));
            return;
        }
        if ((request_.Flags & OFN_FILEMUSTEXIST) != 0 && !Exists(target)) {
            Warn(QStringLiteral("%1\nFile not found.\nCheck the file name and try again.")
                     .arg(shown));
            return;
        }
        // The path and its zero must fit the caller's buffer; the program
        // sizes it for the longest path there is, so this is a path the
        // system could not open either.
        if (static_cast<std::size_t>(target.size()) >= request_.nMaxFile) {
            Warn(QStringLiteral("%1\nThe path is too long.").arg(shown));
            return;
        }
        chosen_ = target;
        accept();
    }

    // Within the screen's available area whatever the scale: a size that
    // fits and a minimum well below it.
    void FitScreen() {
        QScreen *screen = nullptr;
        if (parentWidget() != nullptr) {
            screen = parentWidget()->screen();
        }
        if (screen == nullptr) {
            screen = QGuiApplication::primaryScreen();
        }
        if (screen == nullptr) {
            return;
        }
        QRect area = screen->availableGeometry();
        // Room for a frame and title bar of the window manager's.
        QSize room(area.width() * 9 / 10, area.height() * 8 / 10);
        layout()->setSizeConstraint(QLayout::SetNoConstraint);
        setMinimumSize(minimumSizeHint().boundedTo(room));
        QSize size = QSize(fontMetrics().averageCharWidth() * 70,
                           fontMetrics().height() * 24).boundedTo(room);
        resize(size);
        move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }

    const OPENFILENAME &request_;
    std::vector<Filter> filters_;
    std::vector<QByteArray> typedPattern_;
    QByteArray defaultExtension_;
    QByteArray folder_;
    QByteArray chosen_;
    QByteArray picked_;   // the file last put into the name box
    QString pickedShown_; // and how the box showed it
    QLabel *folderLabel_;
    FolderModel *model_;
    QListView *list_;
    AltKeysTypeNothing altKeys_;
    QLineEdit *name_;
    QComboBox *types_;
};

BOOL Fail(DWORD error) {
    g_lastError = error;
    return FALSE;
}

} // namespace

namespace {

// GetOpenFileName, on the GUI thread.
BOOL Choose(LPOPENFILENAME request) {
    g_lastError = 0;
    if (request == nullptr || request->lStructSize != sizeof(OPENFILENAME)) {
        return Fail(CDERR_STRUCTSIZE);
    }
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr ||
        request->lpstrFile == nullptr || request->nMaxFile == 0) {
        return Fail(CDERR_INITIALIZATION);
    }
    OpenFileDialog dialog(*request, winapi::WidgetOf(request->hwndOwner));
    if (dialog.exec() != QDialog::Accepted) {
        return Fail(0);
    }
    QByteArray path = dialog.chosen();
    QByteArray name = BaseName(path);
    // The dialog took only a path that fits with its zero.
    if (static_cast<std::size_t>(path.size()) >= request->nMaxFile || path.contains('\0')) {
        return Fail(FNERR_BUFFERTOOSMALL);
    }
    std::memcpy(request->lpstrFile, path.constData(), static_cast<std::size_t>(path.size()) + 1);
    auto fileOffset = static_cast<WORD>(path.size() - name.size());
    qsizetype dot = name.lastIndexOf('.');
    request->nFileOffset = fileOffset;
    request->nFileExtension = static_cast<WORD>(dot < 0 ? path.size() : fileOffset + dot + 1);
    if (request->lpstrFileTitle != nullptr &&
        static_cast<std::size_t>(name.size()) < request->nMaxFileTitle) {
        std::memcpy(request->lpstrFileTitle, name.constData(),
                    static_cast<std::size_t>(name.size()) + 1);
    }
    if ((request->Flags & OFN_NOCHANGEDIR) == 0) {
        SetCurrentDirectoryA(ParentOf(path).constData());
    }
    return TRUE;
}

} // namespace

BOOL GetOpenFileName(LPOPENFILENAME request) {
    BOOL chosen = FALSE;
    winapi::OnGuiThread([&] { chosen = Choose(request); });
    return chosen;
}

DWORD CommDlgExtendedError() { return g_lastError; }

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
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolButton>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gui_thread.h"
#include "platform_qt.h"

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

bool HasWildcard(const QString &text) {
    return text.contains(u'*') || text.contains(u'?');
}

// One folder's listing: its sub-folders, then the matching files, each
// part sorted ignoring case.
class FolderModel : public QAbstractListModel {
public:
    explicit FolderModel(QObject *parent) : QAbstractListModel(parent) {}

    struct Entry {
        QString name;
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
            return entry.name;
        }
        if (role == Qt::DecorationRole) {
            return QApplication::style()->standardIcon(entry.folder ? QStyle::SP_DirIcon
                                                                    : QStyle::SP_FileIcon);
        }
        return {};
    }

    const Entry &At(int row) const { return entries_[static_cast<std::size_t>(row)]; }

    // Reads `folder` once: one readdir pass, a stat only for names whose
    // kind the directory does not tell (symbolic links, some file systems).
    // Names starting with a dot are left out, as file dialogs do.
    bool Read(const QString &folder, const std::vector<QByteArray> &patterns) {
        std::vector<Entry> entries;
        QByteArray path = QFile::encodeName(folder);
        DIR *dir = opendir(path.constData());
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
                entries.push_back({QFile::decodeName(name), isFolder});
            }
        }
        closedir(dir);
        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
            if (a.folder != b.folder) {
                return a.folder;
            }
            int order = QString::compare(a.name, b.name, Qt::CaseInsensitive);
            return order != 0 ? order < 0 : a.name < b.name;
        });
        beginResetModel();
        entries_ = std::move(entries);
        endResetModel();
        return true;
    }

private:
    std::vector<Entry> entries_;
};

class OpenFileDialog : public QDialog {
public:
    OpenFileDialog(const OPENFILENAME &request, QWidget *owner)
        : QDialog(owner), request_(request), filters_(Filters(request.lpstrFilter)) {
        setObjectName(QStringLiteral("openFileDialog"));
        setWindowTitle(request.lpstrTitle != nullptr ? QString::fromLocal8Bit(request.lpstrTitle)
                                                     : QStringLiteral("Open"));
        if (request.lpstrDefExt != nullptr && std::strpbrk(request.lpstrDefExt, "*?") == nullptr) {
            // A wildcard would make the name a pattern that no file is
            // called, so such a default extension adds nothing.
            defaultExtension_ = QString::fromLocal8Bit(request.lpstrDefExt);
        }

        folderLabel_ = new QLabel(this);
        folderLabel_->setObjectName(QStringLiteral("folderLabel"));
        folderLabel_->setTextFormat(Qt::PlainText);
        // A long path is cut at its start, never widening the dialog.
        folderLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto *up = new QToolButton(this);
        up->setObjectName(QStringLiteral("parentFolderButton"));
        up->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
        up->setToolTip(QStringLiteral("Parent folder"));
        up->setAutoRaise(true);
        connect(up, &QToolButton::clicked, this, [this] { Enter(QStringLiteral("..")); });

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
                        name_->setText(model_->At(current.row()).name);
                    }
                });
        connect(list_, &QListView::activated, this, [this](const QModelIndex &index) {
            const FolderModel::Entry &entry = model_->At(index.row());
            if (entry.folder) {
                Enter(entry.name);
            } else {
                Take(entry.name);
            }
        });

        name_ = new QLineEdit(this);
        name_->setObjectName(QStringLiteral("fileNameEdit"));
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
        connect(open, &QPushButton::clicked, this, [this] { Take(name_->text()); });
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

        QString start = request.lpstrInitialDir != nullptr
                            ? QString::fromLocal8Bit(request.lpstrInitialDir)
                            : QDir::currentPath();
        if (!SetFolder(start)) {
            SetFolder(QDir::currentPath());
        }
        if (request.lpstrFile != nullptr && request.lpstrFile[0] != '\0') {
            name_->setText(QFile::decodeName(request.lpstrFile));
        }
        name_->setFocus();
        FitScreen();
    }

    QString chosen() const { return chosen_; }

protected:
    // Enter in the name box takes its text; Enter in the list acts on its
    // item (QListView's activated) and on nothing else.
    void keyPressEvent(QKeyEvent *event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            if (focusWidget() == name_) {
                Take(name_->text());
                return;
            }
            if (focusWidget() == list_) {
                return; // the list has acted on its item already
            }
        }
        QDialog::keyPressEvent(event);
    }

private:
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

    bool SetFolder(const QString &path) {
        QString folder = QDir::cleanPath(QDir(folder_).absoluteFilePath(path));
        if (!model_->Read(folder, Patterns())) {
            return false;
        }
        folder_ = folder;
        folderLabel_->setText(QDir::toNativeSeparators(folder_));
        folderLabel_->setToolTip(folderLabel_->text());
        return true;
    }

    void Enter(const QString &path) {
        if (!SetFolder(path)) {
            Warn(QStringLiteral("%1\nThe folder cannot be opened.").arg(path));
        }
    }

    void Warn(const QString &text) {
        QMessageBox::warning(this, windowTitle(), text);
    }

    // The name box's text or a file of the list: a folder is entered, a
    // pattern filters the list, a file is taken when the flags allow it.
    void Take(const QString &text) {
        QString typed = text.trimmed();
        if (typed.isEmpty()) {
            return;
        }
        QFileInfo target(QDir(folder_).absoluteFilePath(typed));
        if (HasWildcard(target.fileName())) {
            if (SetFolder(target.path())) {
                typedPattern_ = {QFile::encodeName(target.fileName())};
                Refresh();
                name_->setText(target.fileName());
            } else {
                Warn(QStringLiteral("%1\nThe folder does not exist.").arg(typed));
            }
            return;
        }
        if (target.isDir()) {
            Enter(target.absoluteFilePath());
            name_->clear();
            return;
        }
        if (!target.exists() && !defaultExtension_.isEmpty() && target.suffix().isEmpty()) {
            QFileInfo extended(target.absoluteFilePath() + u'.' + defaultExtension_);
            if (extended.exists() || (request_.Flags & OFN_FILEMUSTEXIST) == 0) {
                target = extended;
            }
        }
        if ((request_.Flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) != 0 &&
            !QFileInfo(target.path()).isDir()) {
            Warn(QStringLiteral("%1\nThe folder does not exist.").arg(typed));
            return;
        }
        if ((request_.Flags & OFN_FILEMUSTEXIST) != 0 && !target.exists()) {
            Warn(QStringLiteral("%1\nFile not found.\nCheck the file name and try again.")
                     .arg(typed));
            return;
        }
        QString path = QDir::cleanPath(target.absoluteFilePath());
        // The path and its zero must fit the caller's buffer; the program
        // sizes it for the longest path there is, so this is a path the
        // system could not open either.
        if (static_cast<std::size_t>(QFile::encodeName(path).size()) >= request_.nMaxFile) {
            Warn(QStringLiteral("%1\nThe path is too long.").arg(typed));
            return;
        }
        chosen_ = path;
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
    QString defaultExtension_;
    QString folder_;
    QString chosen_;
    QLabel *folderLabel_;
    FolderModel *model_;
    QListView *list_;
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
    OpenFileDialog dialog(*request, platform::WidgetOf(request->hwndOwner));
    if (dialog.exec() != QDialog::Accepted) {
        return Fail(0);
    }
    QFileInfo chosen(dialog.chosen());
    QByteArray path = QFile::encodeName(QDir::toNativeSeparators(chosen.absoluteFilePath()));
    QByteArray name = QFile::encodeName(chosen.fileName());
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
        QDir::setCurrent(chosen.absolutePath());
    }
    return TRUE;
}

} // namespace

BOOL GetOpenFileName(LPOPENFILENAME request) {
    BOOL chosen = FALSE;
    platform::OnGuiThread([&] { chosen = Choose(request); });
    return chosen;
}

DWORD CommDlgExtendedError() { return g_lastError; }

BOOL SetCurrentDirectoryA(LPCSTR path) { return chdir(path) == 0 ? TRUE : FALSE; }

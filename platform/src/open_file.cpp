// GetOpenFileName over Qt's own file dialog (never a desktop's native one,
// so it behaves the same everywhere).
#include <commdlg.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <cstring>

#include <unistd.h>

#include "platform_qt.h"

namespace {

DWORD g_lastError = 0;

// The zero-separated pairs of description and pattern, as Qt name
// filters: "CDF Files (*.cdf)". Several patterns are separated by ';'.
QStringList NameFilters(LPCSTR filter) {
    QStringList filters;
    while (filter != nullptr && *filter != '\0') {
        QString description = QString::fromLocal8Bit(filter);
        filter += std::strlen(filter) + 1;
        QString patterns = QString::fromLocal8Bit(filter);
        filter += std::strlen(filter) + 1;
        patterns.replace(u';', u' ');
        filters << description + QStringLiteral(" (") + patterns + u')';
        if (patterns.isEmpty()) {
            break;
        }
    }
    return filters;
}

// Qt's file dialog keeps its history, folder and view in the user's Qt
// settings. The program keeps no state between runs, so those settings go
// to a folder of the process's own, removed when it ends.
void KeepNoSettings() {
    static QTemporaryDir settings;
    static bool done = false;
    if (!done && settings.isValid()) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    }
    done = true;
}

BOOL Fail(DWORD error) {
    g_lastError = error;
    return FALSE;
}

} // namespace

BOOL GetOpenFileName(LPOPENFILENAME request) {
    g_lastError = 0;
    if (request == nullptr || request->lStructSize != sizeof(OPENFILENAME)) {
        return Fail(CDERR_STRUCTSIZE);
    }
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr ||
        request->lpstrFile == nullptr || request->nMaxFile == 0) {
        return Fail(CDERR_INITIALIZATION);
    }
    KeepNoSettings();
    QFileDialog dialog(platform::WidgetOf(request->hwndOwner));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowTitle(request->lpstrTitle != nullptr
                              ? QString::fromLocal8Bit(request->lpstrTitle)
                              : QStringLiteral("Open"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's dialog has no read-only check box, so OFN_HIDEREADONLY holds
    // whether it is set or not.
    dialog.setFileMode((request->Flags & OFN_FILEMUSTEXIST) != 0
                           ? QFileDialog::ExistingFile
                           : QFileDialog::AnyFile);
    // The list shows the descriptions; the patterns do the filtering.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    QStringList filters = NameFilters(request->lpstrFilter);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        qsizetype index = request->nFilterIndex > 0 ? request->nFilterIndex - 1 : 0;
        dialog.selectNameFilter(filters.value(index, filters.first()));
    }
    dialog.setDirectory(request->lpstrInitialDir != nullptr
                            ? QString::fromLocal8Bit(request->lpstrInitialDir)
                            : QDir::currentPath());
    // A default extension is added to a typed name that has none. A
    // wildcard would make the name a pattern that no file is called, so
    // such a default extension adds nothing.
    if (request->lpstrDefExt != nullptr &&
        std::strpbrk(request->lpstrDefExt, "*?") == nullptr) {
        dialog.setDefaultSuffix(QString::fromLocal8Bit(request->lpstrDefExt));
    }
    if (request->lpstrFile[0] != '\0') {
        dialog.selectFile(QFile::decodeName(request->lpstrFile));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return Fail(0);
    }
    QFileInfo chosen(dialog.selectedFiles().first());
    QByteArray path = QFile::encodeName(QDir::toNativeSeparators(chosen.absoluteFilePath()));
    QByteArray name = QFile::encodeName(chosen.fileName());
    // The path and its zero must fit: a longer one is a failure, and the
    // buffer is left as it was.
    if (static_cast<std::size_t>(path.size()) >= request->nMaxFile ||
        path.contains('\0')) {
        return Fail(FNERR_BUFFERTOOSMALL);
    }
    std::memcpy(request->lpstrFile, path.constData(),
                static_cast<std::size_t>(path.size()) + 1);
    auto fileOffset = static_cast<WORD>(path.size() - name.size());
    qsizetype dot = name.lastIndexOf('.');
    request->nFileOffset = fileOffset;
    request->nFileExtension = static_cast<WORD>(
        dot < 0 ? path.size() : fileOffset + dot + 1);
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

DWORD CommDlgExtendedError() { return g_lastError; }

BOOL SetCurrentDirectoryA(LPCSTR path) { return chdir(path) == 0 ? TRUE : FALSE; }

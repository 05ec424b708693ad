/*
 * Builds one icon from the files of a resource folder and installs it application-wide.
 */
#include "program_icon.h"

#include <QDir>
#include <QGuiApplication>
#include <QIcon>

namespace winapi {

void UseProgramIcon() {
    static bool done = false;
    // Without an application object, done stays false, so a later call can still set the icon.
    if (done || QGuiApplication::instance() == nullptr) {
        return;
    }
    done = true;
    QDir images(QStringLiteral(":/icons/1"));
    QIcon icon;
    for (const QString &name : images.entryList(QDir::Files)) {
        icon.addFile(images.filePath(name));
    }
    if (!icon.isNull()) {
        QGuiApplication::setWindowIcon(icon);
    }
    // A desktop file name already set is kept.
    if (QGuiApplication::desktopFileName().isEmpty()) {
        QGuiApplication::setDesktopFileName(QCoreApplication::applicationName());
    }
}

} // namespace winapi

/*
 * Creates the data folder if it is missing, then walks it and everything below it. It clears each
 * permission bit beyond owner-only access on the folder, its subfolders and its files. Each
 * change, and each failure, goes to the debug log.
 */
#include "base/DataFolder.h"

#include "base/DebugLog.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace quorvel {
namespace {

// Tightens one entry to mode; never follows a link, never widens a mode already stricter.
void tighten(const QString& path, mode_t mode) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info = {};
    // lstat rather than stat, so a link is seen as a link and its target's mode is never changed.
    if (::lstat(native.constData(), &info) != 0 || S_ISLNK(info.st_mode))
        return;
    // Only the permission bits are kept. Example: 0644 against 0600 has 0044 outside the mask and
    // becomes 0644 & 0600 = 0600. A file at 0400 has nothing outside the mask and is left alone.
    const mode_t current = info.st_mode & 07777;
    if ((current & ~mode) == 0)
        return;
    const mode_t wanted = current & mode;
    if (::chmod(native.constData(), wanted) != 0) {
        debugLog(QStringLiteral("[DataFolder] Cannot restrict %1 (mode %2): %3")
                     .arg(path, QString::number(current, 8), QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    debugLog(QStringLiteral("[DataFolder] Restricted %1 from mode %2 to %3")
                 .arg(path, QString::number(current, 8), QString::number(wanted, 8)));
}

} // namespace

bool makeDataFolderPrivate(const QString& directory) {
    const QString absolute = QDir(directory).absolutePath();
    if (!QDir(absolute).exists()) {
        if (!QDir().mkpath(absolute)) {
            debugLog(QStringLiteral("[DataFolder] Cannot create %1").arg(absolute));
            return false;
        }
    }
    // The top folder is tightened before the walk; a failure here is only logged and still returns
    // true.
    tighten(absolute, S_IRWXU);
    QDirIterator entries(absolute, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QFileInfo info = entries.fileInfo();
        // The iterator is not asked to follow links, so a linked folder's contents are never
        // walked either.
        if (info.isSymLink())
            continue;
        // Folders keep the owner's execute bit so they can still be entered.
        tighten(path, info.isDir() ? S_IRWXU : (S_IRUSR | S_IWUSR));
    }
    return true;
}

} // namespace quorvel

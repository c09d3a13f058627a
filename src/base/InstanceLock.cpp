#include "base/InstanceLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quorvel {

InstanceLock::InstanceLock(const QString& dataDirectory)
    : m_path(QDir(dataDirectory).filePath(QStringLiteral("quorvel.lock")))
    , m_lock(m_path) {
    // Staleness is decided by whether the owning process still runs, never by the lock's age:
    // a window may stay open for weeks.
    m_lock.setStaleLockTime(0);
}

QString InstanceLock::directory() const {
    return QFileInfo(m_path).absolutePath();
}

InstanceLock::Outcome InstanceLock::lock() {
    QDir().mkpath(directory());
    if (m_lock.tryLock(0)) {
        // Made with the umask's mode; it names this machine and process, the user's business only.
        QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return Outcome::locked;
    }
    // Only a lock another live process holds means "already running"; any other failure is the
    // folder refusing the file (a read-only folder also keeps a stale lock it cannot replace).
    const bool held = m_lock.error() == QLockFile::LockFailedError && QFileInfo(directory()).isWritable();
    return held ? Outcome::heldByAnotherInstance : Outcome::folderNotWritable;
}

} // namespace quorvel

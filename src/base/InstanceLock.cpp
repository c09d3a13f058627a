#include "base/InstanceLock.h"

#include <QDir>
#include <QFileInfo>

namespace quorvel {

InstanceLock::InstanceLock(const QString& dataDirectory)
    : m_path(QDir(dataDirectory).filePath(QStringLiteral("quorvel.lock")))
    , m_lock(m_path) {
    // Staleness is decided by whether the owning process still runs, never by the lock's age:
    // a window may stay open for weeks.
    m_lock.setStaleLockTime(0);
}

bool InstanceLock::tryLock() {
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    return m_lock.tryLock(0);
}

} // namespace quorvel

#pragma once

#include <QLockFile>
#include <QString>

namespace quorvel {

// One running application per data folder: two windows on one store would overwrite each
// other's notes with whole-list saves. A lock left by a process that no longer runs is taken over.
class InstanceLock {
public:
    explicit InstanceLock(const QString& dataDirectory);

    // False when another running instance holds the folder.
    bool tryLock();
    QString filePath() const { return m_path; }

private:
    QString m_path;
    QLockFile m_lock;
};

} // namespace quorvel

#pragma once

#include <QLockFile>
#include <QString>

namespace quorvel {

// One running application per data folder: two windows on one store would overwrite each
// other's notes with whole-list saves. A lock left by a process that no longer runs is taken over.
class InstanceLock {
public:
    enum class Outcome {
        locked,
        // Another running instance holds the folder.
        heldByAnotherInstance,
        // The lock file cannot be made: the folder is read-only, not a folder, or out of reach.
        folderNotWritable,
    };

    explicit InstanceLock(const QString& dataDirectory);

    Outcome lock();
    // True when locked.
    bool tryLock() { return lock() == Outcome::locked; }
    QString filePath() const { return m_path; }
    QString directory() const;

private:
    QString m_path;
    QLockFile m_lock;
};

} // namespace quorvel

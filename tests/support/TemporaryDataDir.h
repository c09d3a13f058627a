#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace quorvel::test {

// A data directory of its own for one test, removed with it; the settings store's file goes
// where the application would put it.
class TemporaryDataDir {
public:
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }
    QString settingsPath() const;
    // The value stored under key as another process would read it now: through a connection of
    // its own, not the application's store. Empty when absent.
    QByteArray storedBytes(const QString& key) const;

private:
    QTemporaryDir m_dir;
};

} // namespace quorvel::test

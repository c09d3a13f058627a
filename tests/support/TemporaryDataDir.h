#pragma once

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

private:
    QTemporaryDir m_dir;
};

} // namespace quorvel::test

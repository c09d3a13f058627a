/*
 * Reads one value from the test's settings database through its own short-lived, read-only SQLite
 * connection, so what a test sees is what is on disk and not what the application's connection
 * holds.
 */
#include "support/TemporaryDataDir.h"

#include <QAtomicInteger>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace quorvel::test {

QString TemporaryDataDir::settingsPath() const {
    return m_dir.filePath(QStringLiteral("settings.sqlite"));
}

QByteArray TemporaryDataDir::storedBytes(const QString& key) const {
    // Each call registers a new connection name, so overlapping readers never replace one
    // another's connection.
    static QAtomicInteger<int> counter;
    const QString name = QStringLiteral("test-reader-%1").arg(++counter);
    QByteArray value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(settingsPath());
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT value FROM settings WHERE key = ?"));
            query.addBindValue(key);
            if (query.exec() && query.next())
                value = query.value(0).toByteArray();
        }
        db.close();
    }
    // Runs after the block ends, so no QSqlDatabase or QSqlQuery still refers to the named
    // connection.
    QSqlDatabase::removeDatabase(name);
    return value;
}

} // namespace quorvel::test

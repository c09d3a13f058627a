#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <optional>
#include <stdexcept>

namespace quorvel::server {

// Thrown for storage failures; handlers turn it into a refusal without internals.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DatabaseSettings {
    bool postgres = false;
    QString sqlitePath;
    QString host;
    int port = 5432;
    QString user;
    QString password;
    QString name;
    QString options; // QPSQL connect options, e.g. "sslmode=require"

    QString description() const; // for logs: no password
};

// sqlite:PATH, postgresql://USER:PASSWORD@HOST:PORT/DB?sslmode=…, or empty for the default
// SQLite file in the data directory.
std::optional<DatabaseSettings> parseDatabaseUrl(const QString& url, const QString& dataDir, QString* error);

// One connection per thread (Qt SQL connections must not cross threads). Migrations run once
// at start under a lock so that several servers may start against one database.
class Database {
public:
    explicit Database(DatabaseSettings settings);
    ~Database();

    bool open(QString* error);
    bool migrate(QString* error);
    bool ping();
    bool isPostgres() const { return m_settings.postgres; }
    QString description() const { return m_settings.description(); }

    QSqlDatabase connection();
    // Prepares (or fetches the already prepared) statement for this thread's connection.
    QSqlQuery& prepared(const QString& sql);
    // Runs a prepared statement with bound values; throws DatabaseError on failure.
    QSqlQuery& run(const QString& sql, const QVariantList& values = {});

private:
    void restrictSideFiles();

    DatabaseSettings m_settings;
    QString m_prefix;
};

} // namespace quorvel::server

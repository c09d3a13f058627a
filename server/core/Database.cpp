/*
 * Owns the SQL connection for SQLite or PostgreSQL and runs every statement through run(), which
 * reuses a per-thread connection and a per-thread cache of prepared statements keyed by SQL text.
 * Start-up calls open() to create the file and the first connection, then migrate() to bring the
 * schema to the newest version in one locked transaction. After a failing statement, run() drops
 * the thread's cached statements and may close the connection, so the next call reconnects. A
 * returned QSqlQuery reference stays valid only until that thread's cache is cleared.
 */
#include "core/Database.h"

#include "core/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <QThreadStorage>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace quorvel::server {

namespace {

// One schema step: its statements run in order inside migrate()'s transaction, followed by
// recording its version.
struct Migration {
    int version;
    QStringList statements;
};

// Versions must stay ascending and unique, because migrate() applies, in list order, each entry
// above the highest recorded version. A new step goes at the end with the next number.
const QList<Migration>& migrations() {
    static const QList<Migration> list = {
        {1,
         {QStringLiteral("CREATE TABLE IF NOT EXISTS users ("
                         " id TEXT PRIMARY KEY,"
                         " email TEXT NOT NULL,"
                         " email_norm TEXT NOT NULL,"
                         " nickname TEXT,"
                         " password_hash TEXT,"
                         " google_sub TEXT,"
                         " token_version BIGINT NOT NULL DEFAULT 0,"
                         " created_at BIGINT NOT NULL,"
                         " updated_at BIGINT NOT NULL)"),
          QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS users_email_norm ON users (email_norm)"),
          QStringLiteral("CREATE TABLE IF NOT EXISTS reset_codes ("
                         " email_norm TEXT PRIMARY KEY,"
                         " user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,"
                         " code_hash TEXT NOT NULL,"
                         " attempts INTEGER NOT NULL DEFAULT 0,"
                         " expires_at BIGINT NOT NULL,"
                         " created_at BIGINT NOT NULL)")}},
        // One account per Google subject. Earlier versions could pin a subject to several
        // accounts; the oldest keeps it, the others sign in by password or reset it.
        {2,
         {QStringLiteral("UPDATE users SET google_sub = NULL WHERE google_sub IS NOT NULL AND id <> "
                         "(SELECT e.id FROM users e WHERE e.google_sub = users.google_sub "
                         "ORDER BY e.created_at, e.id LIMIT 1)"),
          QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS users_google_sub ON users (google_sub)")}},
        // Sign-in and sign-up limits, shared by every server process on the database.
        {3,
         {QStringLiteral("CREATE TABLE IF NOT EXISTS rate_limits ("
                         " bucket TEXT NOT NULL,"
                         " subject TEXT NOT NULL,"
                         " window_start BIGINT NOT NULL,"
                         " hits INTEGER NOT NULL,"
                         " PRIMARY KEY (bucket, subject))")}},
    };
    return list;
}

// Per-thread cache of prepared statements, keyed by SQL text.
struct ThreadStatements {
    // Derived once per thread from the Database prefix and the thread id.
    QString connectionName;
    QHash<QString, std::shared_ptr<QSqlQuery>> queries;
};
// QThreadStorage deletes each thread's ThreadStatements when that thread ends.
QThreadStorage<ThreadStatements*> g_statements;

} // namespace

QString DatabaseSettings::description() const {
    if (!postgres)
        return QStringLiteral("sqlite:") + sqlitePath;
    // The password is left out, so this text can go into logs and error messages.
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, host).arg(port).arg(name);
}

std::optional<DatabaseSettings> parseDatabaseUrl(const QString& url, const QString& dataDir, QString* error) {
    DatabaseSettings s;
    if (url.isEmpty()) {
        // Without a URL, the database is quorvel.sqlite3 in the data directory. error must be
        // non-null for the failure paths.
        if (dataDir.isEmpty()) {
            *error = QStringLiteral("no data directory and no database URL given");
            return std::nullopt;
        }
        s.sqlitePath = QDir(dataDir).filePath(QStringLiteral("quorvel.sqlite3"));
        return s;
    }
    if (url.startsWith(QLatin1String("sqlite:"))) {
        s.sqlitePath = url.mid(7);
        if (s.sqlitePath.startsWith(QLatin1String("//")))
            s.sqlitePath = s.sqlitePath.mid(2);
        if (s.sqlitePath.isEmpty()) {
            *error = QStringLiteral("sqlite: URL without a file path");
            return std::nullopt;
        }
        return s;
    }
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() ||
        (u.scheme() != QLatin1String("postgresql") && u.scheme() != QLatin1String("postgres"))) {
        *error = QStringLiteral("database URL must start with postgresql:// or sqlite:");
        return std::nullopt;
    }
    s.postgres = true;
    s.host = u.host().isEmpty() ? QStringLiteral("localhost") : u.host();
    s.port = u.port(5432);
    s.user = u.userName(QUrl::FullyDecoded);
    s.password = u.password(QUrl::FullyDecoded);
    s.name = u.path(QUrl::FullyDecoded).mid(1);
    if (s.name.isEmpty()) {
        *error = QStringLiteral("database URL names no database");
        return std::nullopt;
    }
    QStringList options;
    const QUrlQuery query(u);
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        static const QStringList allowed = {QStringLiteral("sslmode"), QStringLiteral("connect_timeout"),
                                            QStringLiteral("sslrootcert"),
                                            QStringLiteral("application_name")};
        if (!allowed.contains(key)) {
            *error = QStringLiteral("unsupported database URL option: %1").arg(key);
            return std::nullopt;
        }
        // Options are joined with ';' into the driver's connect options, so a ';' inside a value
        // would read as the start of another option.
        if (value.contains(QLatin1Char(';'))) {
            *error = QStringLiteral("invalid database URL option value");
            return std::nullopt;
        }
        options << key + QLatin1Char('=') + value;
    }
    // A 10 second connect timeout is added unless the URL gives its own.
    if (!query.hasQueryItem(QStringLiteral("connect_timeout")))
        options << QStringLiteral("connect_timeout=10");
    s.options = options.join(QLatin1Char(';'));
    return s;
}

// The random prefix keeps the connection names of separate Database objects apart within one
// process.
Database::Database(DatabaseSettings settings)
    : m_settings(std::move(settings))
    , m_prefix(QStringLiteral("quorvel-") + QUuid::createUuid().toString(QUuid::WithoutBraces) +
               QLatin1Char('-')) {}

Database::~Database() {
    // Only the calling thread's cache is cleared here.
    if (g_statements.hasLocalData()) {
        ThreadStatements* ts = g_statements.localData();
        ts->queries.clear();
    }
}

QSqlDatabase Database::connection() {
    if (!g_statements.hasLocalData())
        g_statements.setLocalData(new ThreadStatements);
    ThreadStatements* ts = g_statements.localData();
    if (ts->connectionName.isEmpty())
        ts->connectionName = m_prefix + QString::number(quintptr(QThread::currentThreadId()), 16);
    if (QSqlDatabase::contains(ts->connectionName)) {
        QSqlDatabase db = QSqlDatabase::database(ts->connectionName, false);
        // A connection closed after a failure in run() or prepared() is reopened. Its cached
        // statements belong to the old session, so they are dropped first. The returned handle may
        // still be closed if reopening fails, which open() checks.
        if (!db.isOpen()) {
            ts->queries.clear();
            db.open();
        }
        return db;
    }
    QSqlDatabase db;
    if (m_settings.postgres) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), ts->connectionName);
        db.setHostName(m_settings.host);
        db.setPort(m_settings.port);
        db.setUserName(m_settings.user);
        db.setPassword(m_settings.password);
        db.setDatabaseName(m_settings.name);
        db.setConnectOptions(m_settings.options);
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), ts->connectionName);
        db.setDatabaseName(m_settings.sqlitePath);
        // Waits up to 10 seconds on a locked SQLite file instead of failing at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    }
    if (db.open() && !m_settings.postgres) {
        QSqlQuery q(db);
        q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        q.exec(QStringLiteral("PRAGMA foreign_keys=ON"));
        q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    }
    return db;
}

bool Database::open(QString* error) {
    if (!m_settings.postgres) {
        const QFileInfo info(m_settings.sqlitePath);
        QDir().mkpath(info.absolutePath());
        // Created owner-only here rather than left to SQLite and the umask: SQLite gives its -wal
        // and -shm files the mode of the database file.
        const QByteArray native = QFile::encodeName(m_settings.sqlitePath);
        // O_EXCL creates the file only when it is absent, so an existing database keeps its mode.
        // A failing open here is ignored and left to the connection below to report.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    QSqlDatabase db = connection();
    if (!db.isOpen()) {
        *error = QStringLiteral("cannot open database %1: %2")
                     .arg(m_settings.description(), db.lastError().text());
        return false;
    }
    restrictSideFiles();
    return true;
}

void Database::restrictSideFiles() {
    if (m_settings.postgres)
        return;
    // Side files left by an earlier run may be more open than the database itself.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const QString path = m_settings.sqlitePath + QLatin1String(suffix);
        if (QFileInfo::exists(path))
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

bool Database::migrate(QString* error) {
    QSqlDatabase db = connection();
    QSqlQuery q(db);
    // The lambda reads q's last error, so it must be called straight after the failing exec. It
    // rolls back and, on PostgreSQL, releases the advisory lock; the results of those two
    // statements are ignored.
    auto fail = [&](const QString& what) {
        *error = QStringLiteral("migration failed (%1): %2").arg(what, q.lastError().text());
        q.exec(QStringLiteral("ROLLBACK"));
        if (m_settings.postgres)
            q.exec(QStringLiteral("SELECT pg_advisory_unlock(7150461)"));
        return false;
    };
    // Several servers may start at once against one database: serialise the migrations.
    if (m_settings.postgres) {
        // The same lock key is used in every unlock call, so a second PostgreSQL server waits here
        // until the first has finished. On SQLite, BEGIN IMMEDIATE takes the write lock up front,
        // so two starting servers cannot both read the old version.
        if (!q.exec(QStringLiteral("SELECT pg_advisory_lock(7150461)")))
            return fail(QStringLiteral("lock"));
        if (!q.exec(QStringLiteral("BEGIN")))
            return fail(QStringLiteral("begin"));
    } else if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        return fail(QStringLiteral("begin"));
    }
    // The version table is created inside the transaction, so its creation rolls back with any
    // failure.
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")))
        return fail(QStringLiteral("schema_version"));
    if (!q.exec(QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_version")) || !q.next())
        return fail(QStringLiteral("read version"));
    // With no recorded version, COALESCE gives 0, so every migration runs on a fresh database.
    const int current = q.value(0).toInt();
    for (const Migration& m : migrations()) {
        if (m.version <= current)
            continue;
        for (const QString& sql : m.statements) {
            if (!q.exec(sql))
                return fail(QStringLiteral("version %1").arg(m.version));
        }
        // Each applied version gets its own row, and MAX(version) above finds the newest.
        q.prepare(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"));
        q.addBindValue(m.version);
        if (!q.exec())
            return fail(QStringLiteral("record version"));
        logInfo(QStringLiteral("migration_applied"), {{QStringLiteral("version"), m.version}});
    }
    // All steps commit together, so a failure anywhere leaves the schema at its previous version.
    if (!q.exec(QStringLiteral("COMMIT")))
        return fail(QStringLiteral("commit"));
    if (m_settings.postgres)
        q.exec(QStringLiteral("SELECT pg_advisory_unlock(7150461)"));
    // WAL and shared-memory files may first appear during migration, so their modes are restricted
    // again.
    restrictSideFiles();
    return true;
}

bool Database::ping() {
    try {
        QSqlQuery& q = run(QStringLiteral("SELECT 1"));
        // A result with no row gives false, as does any DatabaseError from run.
        return q.next();
    } catch (const DatabaseError&) {
        return false;
    }
}

QSqlQuery& Database::prepared(const QString& sql) {
    // Hot path: a statement prepared earlier on this thread's open connection.
    if (g_statements.hasLocalData()) {
        // Finds cached statements without calling connection(), so a hit does not check that the
        // connection is open. This relies on run() and the failure path below clearing the cache
        // whenever they close the connection.
        ThreadStatements* ts = g_statements.localData();
        const auto found = ts->queries.constFind(sql);
        if (found != ts->queries.constEnd())
            return **found;
    }
    QSqlDatabase db = connection();
    // connection() has just created this thread's entry if it was missing, so localData is set
    // here.
    ThreadStatements* ts = g_statements.localData();
    auto it = ts->queries.find(sql);
    if (it == ts->queries.end()) {
        auto q = std::make_shared<QSqlQuery>(db);
        if (!q->prepare(sql)) {
            const QString text = q->lastError().text();
            // Closing and clearing makes the next call reconnect with an empty cache.
            db.close();
            ts->queries.clear();
            throw DatabaseError(text.toStdString());
        }
        it = ts->queries.insert(sql, q);
    }
    return **it;
}

QSqlQuery& Database::run(const QString& sql, const QVariantList& values) {
    QSqlQuery& q = prepared(sql);
    // One QSqlQuery serves every user of the same SQL text on a thread, so the previous results
    // are discarded here. A caller still reading rows must finish before anything runs the same
    // statement again.
    q.finish();
    // Values bind by position, so the list must match the placeholders in count and order.
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values[i]);
    if (!q.exec()) {
        const QSqlError err = q.lastError();
        const QString text = err.text();
        logError(QStringLiteral("database_error"), {{QStringLiteral("detail"), text.left(300)}});
        // A PostgreSQL failure may mean a lost session, which the driver does not always report
        // as a connection error: start afresh on next use.
        if (m_settings.postgres || err.type() == QSqlError::ConnectionError || !q.driver() ||
            !q.driver()->isOpen()) {
            // Reopened with fresh statements on next use.
            g_statements.localData()->queries.clear();
            // Closing here makes connection() reopen on the next call.
            QSqlDatabase db = QSqlDatabase::database(g_statements.localData()->connectionName, false);
            db.close();
        }
        // The exception is thrown after the cleanup, so a caller that catches it, as
        // UserStore::create does, can query again on a fresh connection.
        throw DatabaseError(text.toStdString());
    }
    return q;
}

} // namespace quorvel::server

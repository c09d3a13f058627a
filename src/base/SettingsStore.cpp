/*
 * Keeps typed key-value settings in one SQLite table whose rows hold a key, a type code and a
 * value. The constructor first checks the file read-only for damage, moves a damaged file aside
 * under a timestamped name, and then opens the owner thread's named connection. withConnection
 * gives each operation either that connection or a temporary one made for the calling thread.
 * Every typed getter goes through read, which looks at the background writer's pending and
 * in-flight maps before the table. Direct setters and remove first settle any background write of
 * the same key; background writes are batched on a writer thread that starts on first use and is
 * drained by flush or the destructor.
 */
#include "base/SettingsStore.h"

#include "base/AppConfig.h"
#include "base/DebugLog.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>
#include <QVariant>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvel {

// One row as read back: the type code from the type column and the raw value column, which the
// typed getters then convert or reject.
struct SettingsStore::Stored {
    ValueType type;
    QVariant value;
};

namespace {

const QString kDriver = QStringLiteral("QSQLITE");

QString nextConnectionName(const char* kind) {
    // Atomic so that connections made on several threads at once still get distinct names; Qt's
    // connection registry is keyed by name, so a repeated name would clash with a connection still
    // in use.
    static QAtomicInteger<quint64> counter;
    // With kind "check" and a counter that reaches 3, this yields quorvel-settings-check-3.
    return QStringLiteral("quorvel-settings-%1-%2").arg(QLatin1String(kind)).arg(++counter);
}

// Large pages keep a multi-megabyte note list to a few hundred pages; WAL with NORMAL sync is
// durable against a crash of the application and lets readers run beside the writer thread.
void configure(QSqlDatabase& db) {
    QSqlQuery pragma(db);
    pragma.exec(QStringLiteral("PRAGMA page_size=65536"));
    pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    pragma.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
}

QSqlDatabase openConnection(const QString& name, const QString& path) {
    // Registers the connection under name. The caller must call removeDatabase with the same name
    // once no QSqlDatabase handle for it is left.
    QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, name);
    db.setDatabaseName(path);
    // With this timeout, a connection waits up to five seconds for another connection's lock (the
    // writer thread's, say) before a statement fails as busy.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    // A handle that failed to open is still returned; callers check isOpen and lastError, and
    // ensureOpen tries it again later.
    if (db.open())
        configure(db);
    return db;
}

// Opens without writing anything to the file: no journal switch, no checkpoint of its log.
QSqlDatabase openReadOnly(const QString& name, const QString& path) {
    QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, name);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
    // The open result is ignored here; callers test isOpen on the returned handle.
    db.open();
    return db;
}

// SQLite's SQLITE_CORRUPT and SQLITE_NOTADB: the file is not, or no longer, a sound database.
bool isDamage(const QSqlError& error) {
    const QString code = error.nativeErrorCode();
    const QString text = error.databaseText();
    // Both the native code and the message text are tested, so the match holds whether the driver
    // reports one or the other.
    return code == QLatin1String("11") || code == QLatin1String("26") ||
           text.contains(QLatin1String("malformed")) || text.contains(QLatin1String("not a database"));
}

// What is wrong with the database file at path, or empty when it is sound or cannot be read.
QString damageOf(const QString& path) {
    // A name of its own, so the check never reuses or disturbs the store's main connection.
    const QString name = nextConnectionName("check");
    QString problem;
    {
        QSqlDatabase db = openReadOnly(name, path);
        if (db.isOpen()) {
            QSqlQuery check(db);
            check.setForwardOnly(true);
            // quick_check(1) stops at the first problem it finds and returns a single row reading
            // "ok" when the file is sound.
            if (!check.exec(QStringLiteral("PRAGMA quick_check(1)"))) {
                // A failure that is not damage, such as a lock held past the busy timeout, leaves
                // problem empty, so a momentary lock does not trigger recovery.
                if (isDamage(check.lastError()))
                    problem = check.lastError().text();
            } else if (check.next() && check.value(0).toString() != QLatin1String("ok")) {
                problem = check.value(0).toString();
            }
        }
        db.close();
    }
    // Runs after the block has closed, because Qt reports a connection as still in use while any
    // handle for its name is alive.
    QSqlDatabase::removeDatabase(name);
    return problem;
}

// Opening WriteOnly truncates an existing file, so callers use this only when path is absent or
// has just been removed.
bool createOwnerOnlyFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The file exists once open succeeds; the return value reports only whether the 0600 mode
    // could be set.
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// A store that could not be opened (a folder made writable again, a disk with room again) is
// tried again at the next write instead of failing for the rest of the session.
bool ensureOpen(QSqlDatabase& db) {
    if (db.isOpen())
        return true;
    // An invalid handle means no connection is registered under that name, so there is nothing to
    // reopen.
    if (!db.isValid())
        return false;
    // The file may have been deleted since the store was built; recreate it with owner-only mode
    // before SQLite creates it with the default mode.
    if (!QFileInfo::exists(db.databaseName()))
        createOwnerOnlyFile(db.databaseName());
    if (!db.open())
        return false;
    configure(db);
    QSqlQuery create(db);
    // The result is not checked; a missing table shows up as a failing statement on the caller's
    // next query.
    create.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS settings ("
                               "key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, value)"));
    return true;
}

// Upserts one row in its own transaction. Because key is the primary key, INSERT OR REPLACE swaps
// out any older row. On failure it fills *error, rolls back and returns false, so the previous
// value stays.
bool commitValue(QSqlDatabase& db, const QString& key, int type, const QVariant& value, QString* error) {
    if (!ensureOpen(db)) {
        // For example, an open that fails with an empty driver message yields "database is not
        // open"; one with a message gets that text appended.
        const QString reason = db.lastError().text().trimmed();
        *error = reason.isEmpty() ? QStringLiteral("database is not open")
                                  : QStringLiteral("database is not open: ") + reason;
        return false;
    }
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO settings (key, type, value) VALUES (?, ?, ?)"));
    query.addBindValue(key);
    query.addBindValue(type);
    query.addBindValue(value);
    if (!query.exec()) {
        *error = query.lastError().text();
        // The statement is finished before rollback so that it no longer holds the transaction
        // open.
        query.finish();
        db.rollback();
        return false;
    }
    query.finish();
    // Commit can still fail, for instance when the lock is not granted within the busy timeout;
    // rolling back then leaves the old row in place.
    if (!db.commit()) {
        *error = db.lastError().text();
        db.rollback();
        return false;
    }
    return true;
}

} // namespace

// Shared by the API threads and the writer thread; every field except thread is guarded by mutex.
// A key moves from pending to inFlight when the writer takes a batch. inFlight is cleared after
// the whole batch is committed, and settled is then notified.
struct SettingsStore::Writer {
    std::mutex mutex;
    // Signalled when pending gains a key or stopping is set.
    std::condition_variable wake;
    // Notified after each batch, which wakes both settleBackgroundWrite and flush.
    std::condition_variable settled;
    QHash<QString, QByteArrayList> pending;  // handed in, not yet taken by the writer
    QHash<QString, QByteArrayList> inFlight; // being committed
    bool failed = false;                     // since the last flush
    bool stopping = false;
    // Started by the first background write and joined in the destructor.
    std::thread thread;
};

// m_path is made absolute so that later connections, including those opened on other threads, do
// not depend on the working directory.
SettingsStore::SettingsStore(const QString& databasePath, QObject* parent)
    : QObject(parent)
    , m_path(QFileInfo(databasePath).absoluteFilePath())
    , m_connectionName(nextConnectionName("main"))
    , m_ownerThread(QThread::currentThread())
    , m_writer(std::make_unique<Writer>()) {
    // The result of mkpath is not checked; if the folder cannot be made, the open below fails and
    // records the error.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Notes and account data are the user's alone; SQLite gives its side files the same mode.
    if (!QFileInfo::exists(m_path))
        createOwnerOnlyFile(m_path);
    // Failure is not thrown: it is left in lastError, and ensureOpen tries again at the next read
    // or write.
    openAndCheck();
}

bool SettingsStore::openAndCheck() {
    // A damaged file must be recognised before anything is read from it (a failed read would
    // look like an empty store) and before anything is written into it: opening it for writing
    // already switches its journal and checkpoints its log, so the check reads it read-only.
    if (const QString problem = damageOf(m_path); !problem.isEmpty() && !recoverDamagedFile(problem))
        return false;
    // After a successful recovery the path holds a fresh empty file. When recovery fails, a
    // read-only connection is already registered under this name and we return before reaching
    // this point.
    QSqlDatabase db = openConnection(m_connectionName, m_path);
    if (!db.isOpen()) {
        setLastError(db.lastError().text());
        debugLog(QStringLiteral("[SettingsStore] Cannot open %1: %2").arg(m_path, lastError()));
        return false;
    }
    // A new or just-recovered file has no table yet.
    QSqlQuery create(db);
    if (!create.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS settings ("
                                    "key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, value)"))) {
        setLastError(create.lastError().text());
        debugLog(QStringLiteral("[SettingsStore] Cannot create table in %1: %2").arg(m_path, lastError()));
        return false;
    }
    return true;
}

bool SettingsStore::recoverDamagedFile(const QString& problem) {
    // The stamp is the current UTC time in the form yyyyMMddTHHmmssZ, so copies taken at different
    // times never share a name.
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString base = m_path + QStringLiteral(".damaged-") + stamp;
    QString copy = base;
    // When that name is taken, -2, -3 and so on are appended until a free name is found.
    for (int n = 2; QFileInfo::exists(copy); ++n)
        copy = base + QLatin1Char('-') + QString::number(n);
    const QString wal = m_path + QStringLiteral("-wal");
    // The WAL file is copied along with the database, because committed changes may still sit only
    // in the log.
    bool copied = QFile::copy(m_path, copy);
    if (copied && QFileInfo::exists(wal))
        copied = QFile::copy(wal, copy + QStringLiteral("-wal"));
    if (!copied) {
        // From here on, writeRefusal blocks every write and removal, including background ones,
        // for the rest of the store's life.
        m_refuseWrites = true;
        setLastError(QStringLiteral("The settings database %1 is damaged (%2) and could not be copied aside")
                         .arg(m_path, problem));
        debugLog(QStringLiteral("[SettingsStore] ") + lastError());
        // Readable as far as it goes, and never written.
        openReadOnly(m_connectionName, m_path);
        return false;
    }
    // The copies keep user data, so they get the same owner-only mode as the store.
    for (const QString& kept : {copy, copy + QStringLiteral("-wal")}) {
        if (QFileInfo::exists(kept))
            QFile::setPermissions(kept, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // The old -wal and -shm files are removed along with the database, so the fresh file does not
    // pick up the damaged log.
    QFile::remove(m_path);
    QFile::remove(wal);
    QFile::remove(m_path + QStringLiteral("-shm"));
    createOwnerOnlyFile(m_path);
    // Records where the damaged data was kept.
    m_damagedCopyPath = copy;
    debugLog(QStringLiteral("[SettingsStore] %1 was damaged (%2); kept as %3, starting afresh")
                 .arg(m_path, problem, copy));
    return true;
}

// Setting stopping wakes the writer, but its loop breaks only once pending is empty, so every
// write already handed in is committed before join returns.
SettingsStore::~SettingsStore() {
    if (m_writer->thread.joinable()) {
        {
            std::lock_guard lock(m_writer->mutex);
            m_writer->stopping = true;
        }
        m_writer->wake.notify_all();
        m_writer->thread.join();
    }
    {
        // Passing false fetches the handle without opening it. The enclosing block drops the
        // handle before removeDatabase runs.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

namespace {

// Function-local static, so the directory is ready whenever shared() first runs.
QString& sharedDataDirectory() {
    static QString directory;
    return directory;
}

} // namespace

// Only has an effect before the first call to shared(), because the instance is built just once.
void SettingsStore::setSharedDataDirectory(const QString& directory) {
    sharedDataDirectory() = directory;
}

SettingsStore& SettingsStore::shared() {
    // Never destroyed: other singletons may still read settings while the process shuts down.
    static SettingsStore* const instance = [] {
        const QString directory =
            sharedDataDirectory().isEmpty() ? AppConfig::standardDataDirectory() : sharedDataDirectory();
        auto* store = new SettingsStore(directory + QLatin1Char('/') + databaseFileName());
        // Background writes must reach the disk before the process ends.
        qAddPostRoutine([] { SettingsStore::shared().flush(); });
        return store;
    }();
    return *instance;
}

template <typename F> auto SettingsStore::withConnection(F&& work) const {
    // On the owner thread the registered connection is reused; ensureOpen inside work may reopen
    // it.
    if (QThread::currentThread() == m_ownerThread) {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        return work(db);
    }
    // A connection belongs to the thread that made it; other threads get a short-lived one.
    const QString name = nextConnectionName("thread");
    using Result = decltype(work(std::declval<QSqlDatabase&>()));
    // An optional is used so that Result need not be default-constructible; it is filled while the
    // connection is alive and moved out after it has been removed.
    std::optional<Result> result;
    {
        QSqlDatabase db = openConnection(name, m_path);
        result.emplace(work(db));
        db.close();
    }
    // Runs after the block has closed, for the same reason as in damageOf.
    QSqlDatabase::removeDatabase(name);
    return std::move(*result);
}

// const together with a mutable member lets const readers record errors. The mutex is needed
// because the writer thread and other threads set the error too.
void SettingsStore::setLastError(const QString& error) const {
    QMutexLocker lock(&m_errorMutex);
    m_lastError = error;
}

QString SettingsStore::lastError() const {
    QMutexLocker lock(&m_errorMutex);
    return m_lastError;
}

bool SettingsStore::isOpen() const {
    // On any thread other than the owner, this reports whether a freshly opened connection
    // succeeded.
    return withConnection([](QSqlDatabase& db) { return db.isOpen(); });
}

std::optional<SettingsStore::Stored> SettingsStore::read(const QString& key) const {
    // A background value not yet committed shadows the table. It is always reported as Bytes,
    // since only bytes take the background path.
    if (std::optional<QByteArray> pending = pendingBytes(key))
        return Stored{ValueType::Bytes, *pending};
    return withConnection([&](QSqlDatabase& db) -> std::optional<Stored> {
        if (!ensureOpen(db))
            return std::nullopt;
        QSqlQuery query(db);
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT type, value FROM settings WHERE key = ?"));
        query.addBindValue(key);
        // A failed exec, or a step that fails with an error, marks the key unreadable. A plain
        // empty result, where next is false with no error, is not an error.
        if (!query.exec() || (!query.next() && query.lastError().isValid())) {
            setLastError(query.lastError().text());
            {
                QMutexLocker lock(&m_errorMutex);
                // Remembering the key makes writeRefusal block any overwrite of a value that
                // exists but could not be read.
                m_unreadableKeys.insert(key);
            }
            debugLog(QStringLiteral("[SettingsStore] Cannot read \"%1\": %2").arg(key, lastError()));
            return std::nullopt;
        }
        // No row means the key is absent.
        if (!query.isValid())
            return std::nullopt;
        bool ok = false;
        const int type = query.value(0).toInt(&ok);
        // A type code outside 1 to 5, or one that is not an integer, reads as absent.
        if (!ok || type < int(ValueType::String) || type > int(ValueType::Bytes))
            return std::nullopt;
        const Stored stored{ValueType(type), query.value(1)};
        QMutexLocker lock(&m_errorMutex);
        // A successful read clears an earlier unreadable mark, which allows writes to the key
        // again.
        m_unreadableKeys.remove(key);
        return stored;
    });
}

bool SettingsStore::isUnreadable(const QString& key) const {
    QMutexLocker lock(&m_errorMutex);
    return m_unreadableKeys.contains(key);
}

// Returns the reason a write or removal of key is refused, or an empty string when it is allowed.
// Direct writes, removals and each background write all check it.
QString SettingsStore::writeRefusal(const QString& key) const {
    if (m_refuseWrites)
        return QStringLiteral("the settings database is damaged and could not be copied aside, so nothing "
                              "is written to it");
    if (isUnreadable(key))
        return QStringLiteral("the stored value of \"%1\" could not be read, so it is not replaced").arg(key);
    return {};
}

std::optional<SettingsStore::ValueType> SettingsStore::typeOf(const QString& key) const {
    const auto stored = read(key);
    if (!stored)
        return std::nullopt;
    return stored->type;
}

bool SettingsStore::contains(const QString& key) const {
    // True for any pending background value and for any row with a valid type code, whatever its
    // value.
    return read(key).has_value();
}

std::optional<QString> SettingsStore::optionalString(const QString& key) const {
    const auto stored = read(key);
    // An SQL NULL in a String row counts as absent, just like a row of another type.
    if (!stored || stored->type != ValueType::String || stored->value.isNull())
        return std::nullopt;
    return stored->value.toString();
}

QString SettingsStore::string(const QString& key, const QString& defaultValue) const {
    return optionalString(key).value_or(defaultValue);
}

// Numbers convert where nothing is lost (integer ↔ boolean 0/1, integer → double, whole double →
// integer); every other mismatch reads as the default.
bool SettingsStore::boolean(const QString& key, bool defaultValue) const {
    // Traces: Bool 1 gives true; Int64 0 gives false; Int64 5 gives the default; a Double or
    // String row gives the default even when it converts to a number.
    const auto stored = read(key);
    if (!stored)
        return defaultValue;
    bool ok = false;
    const qint64 number = stored->value.toLongLong(&ok);
    if (!ok)
        return defaultValue;
    if (stored->type == ValueType::Bool || (stored->type == ValueType::Int64 && (number == 0 || number == 1)))
        return number != 0;
    return defaultValue;
}

double SettingsStore::real(const QString& key, double defaultValue) const {
    const auto stored = read(key);
    // Int64 rows are converted, so Int64 3 reads as 3.0; every other type gives the default.
    if (!stored || (stored->type != ValueType::Double && stored->type != ValueType::Int64))
        return defaultValue;
    bool ok = false;
    const double value = stored->type == ValueType::Double ? stored->value.toDouble(&ok)
                                                           : double(stored->value.toLongLong(&ok));
    return ok ? value : defaultValue;
}

// Bool rows read as 0 or 1. String and Bytes rows give the default.
qint64 SettingsStore::integer(const QString& key, qint64 defaultValue) const {
    const auto stored = read(key);
    if (!stored)
        return defaultValue;
    bool ok = false;
    switch (stored->type) {
    case ValueType::Int64:
    case ValueType::Bool: {
        const qint64 value = stored->value.toLongLong(&ok);
        return ok ? value : defaultValue;
    }
    case ValueType::Double: {
        // Traces: 3.0 gives 3; 3.5 gives the default because trunc changes it; NaN and infinity
        // fail isfinite; -2^63 is accepted.
        const double value = stored->value.toDouble(&ok);
        // 2^63 itself is out of range, hence the strict upper bound.
        if (ok && std::isfinite(value) && std::trunc(value) == value && value >= -9223372036854775808.0 &&
            value < 9223372036854775808.0)
            return qint64(value);
        return defaultValue;
    }
    default:
        return defaultValue;
    }
}

QByteArray SettingsStore::bytes(const QString& key, const QByteArray& defaultValue) const {
    const auto stored = read(key);
    // Only Bytes rows are returned; a String row holding the same text gives the default.
    if (!stored || stored->type != ValueType::Bytes)
        return defaultValue;
    return stored->value.toByteArray();
}

bool SettingsStore::write(const QString& key, ValueType type, const QVariant& value) {
    // Settling first drops or waits out a background write of key, so that older value cannot land
    // on top of this one.
    settleBackgroundWrite(key);
    QString error = writeRefusal(key);
    // When refused, the && skips the database entirely, so no connection is opened for the
    // attempt.
    const bool committed = error.isEmpty() && withConnection([&](QSqlDatabase& db) {
                               return commitValue(db, key, int(type), value, &error);
                           });
    if (!committed) {
        setLastError(error);
        debugLog(QStringLiteral("[SettingsStore] Cannot write \"%1\": %2").arg(key, error));
        return false;
    }
    // Emitted on the calling thread, and only after the commit succeeded.
    emit valueChanged(key);
    return true;
}

std::optional<QByteArray> SettingsStore::pendingBytes(const QString& key) const {
    std::lock_guard lock(m_writer->mutex);
    // pending is checked first because it holds a newer value than inFlight. join concatenates the
    // parts, just as the writer will.
    if (const auto it = m_writer->pending.constFind(key); it != m_writer->pending.constEnd())
        return it->join();
    if (const auto it = m_writer->inFlight.constFind(key); it != m_writer->inFlight.constEnd())
        return it->join();
    return std::nullopt;
}

void SettingsStore::settleBackgroundWrite(const QString& key) {
    std::unique_lock lock(m_writer->mutex);
    // The direct write replaces any value not yet taken, so that value is dropped outright.
    m_writer->pending.remove(key);
    // A value already in the writer's batch cannot be pulled back, so this waits until the batch
    // finishes and settled is notified.
    m_writer->settled.wait(lock, [&] { return !m_writer->inFlight.contains(key); });
}

void SettingsStore::setBytesInBackground(const QString& key, const QByteArray& value) {
    setBytesInBackground(key, QByteArrayList{value});
}

void SettingsStore::setBytesInBackground(const QString& key, const QByteArrayList& parts) {
    std::unique_lock startLock(m_writer->mutex);
    // The writer thread starts with the first background write; stores that never use it have none.
    if (!m_writer->thread.joinable()) {
        // The thread captures this and runs until the destructor sets stopping and joins it.
        m_writer->thread = std::thread([this] {
            // Background work: on a busy machine the window's thread goes first.
            setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
            Writer& w = *m_writer;
            // The thread opens its own connection, because a Qt connection may only be used by the
            // thread that made it.
            const QString name = nextConnectionName("writer");
            {
                QSqlDatabase db = openConnection(name, m_path);
                while (true) {
                    {
                        std::unique_lock lock(w.mutex);
                        w.wake.wait(lock, [&] { return w.stopping || !w.pending.isEmpty(); });
                        // Reached either with work or on stop. Breaking only when pending is empty
                        // makes shutdown drain the last hand-ins.
                        if (w.pending.isEmpty())
                            break;
                        // inFlight is empty here because the previous batch cleared it. The swap
                        // takes the whole batch at once and leaves pending empty for new hand-ins.
                        w.inFlight.swap(w.pending);
                    }
                    for (auto it = w.inFlight.cbegin(); it != w.inFlight.cend(); ++it) {
                        // The refusal is checked for each key at commit time, so a key that became
                        // unreadable after hand-in is not overwritten.
                        QString error = writeRefusal(it.key());
                        const QByteArray bytes = it.value().join();
                        if (error.isEmpty() &&
                            commitValue(db, it.key(), int(ValueType::Bytes),
                                        bytes.isNull() ? QVariant(QByteArray("")) : QVariant(bytes),
                                        &error)) {
                            // Emitted on the writer thread.
                            emit valueChanged(it.key());
                            continue;
                        }
                        setLastError(error);
                        debugLog(
                            QStringLiteral("[SettingsStore] Cannot write \"%1\": %2").arg(it.key(), error));
                        {
                            std::lock_guard lock(w.mutex);
                            // Kept until the next flush, which reports it and then resets it.
                            w.failed = true;
                        }
                        emit writeFailed(it.key(), error);
                    }
                    {
                        std::lock_guard lock(w.mutex);
                        // Cleared under the lock before notifying, so waiters see the whole batch
                        // gone at once.
                        w.inFlight.clear();
                    }
                    w.settled.notify_all();
                }
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
        });
    }
    // insert replaces any value for key that is still pending, so only the newest value handed in
    // before the writer wakes gets written.
    m_writer->pending.insert(key, parts);
    // Unlocking before notify means the woken writer does not block at once on a mutex still held
    // here.
    startLock.unlock();
    m_writer->wake.notify_one();
}

bool SettingsStore::flush() {
    std::unique_lock lock(m_writer->mutex);
    // Returns at once when nothing is pending or in flight, which includes a writer thread that
    // was never started.
    m_writer->settled.wait(lock, [&] { return m_writer->pending.isEmpty() && m_writer->inFlight.isEmpty(); });
    // Reports whether any background write failed since the last flush, and resets the flag for
    // the next one.
    return !std::exchange(m_writer->failed, false);
}

bool SettingsStore::setString(const QString& key, const QString& value) {
    // A null QString would bind as SQL NULL; store the empty text instead.
    return write(key, ValueType::String, value.isNull() ? QVariant(QStringLiteral("")) : QVariant(value));
}

bool SettingsStore::setBool(const QString& key, bool value) {
    // Stored as the integer 0 or 1 tagged Bool; integer() and boolean() both read it back.
    return write(key, ValueType::Bool, QVariant(qint64(value ? 1 : 0)));
}

bool SettingsStore::setDouble(const QString& key, double value) {
    return write(key, ValueType::Double, QVariant(value));
}

bool SettingsStore::setInt64(const QString& key, qint64 value) {
    return write(key, ValueType::Int64, QVariant(value));
}

bool SettingsStore::setBytes(const QString& key, const QByteArray& value) {
    // Keep an empty value a (zero-length) blob rather than NULL.
    return write(key, ValueType::Bytes, value.isNull() ? QVariant(QByteArray("")) : QVariant(value));
}

bool SettingsStore::remove(const QString& key) {
    // Same ordering as in write: a background value of key must not reappear after the delete.
    settleBackgroundWrite(key);
    if (const QString refusal = writeRefusal(key); !refusal.isEmpty()) {
        setLastError(refusal);
        debugLog(QStringLiteral("[SettingsStore] Cannot remove \"%1\": %2").arg(key, refusal));
        return false;
    }
    // Deleting a key that is absent still commits and returns true, so valueChanged is emitted for
    // it too.
    const bool done = withConnection([&](QSqlDatabase& db) {
        if (!ensureOpen(db))
            return false;
        if (!db.transaction())
            return false;
        QSqlQuery query(db);
        query.prepare(QStringLiteral("DELETE FROM settings WHERE key = ?"));
        query.addBindValue(key);
        if (!query.exec()) {
            setLastError(query.lastError().text());
            query.finish();
            db.rollback();
            return false;
        }
        query.finish();
        return db.commit();
    });
    if (!done) {
        debugLog(QStringLiteral("[SettingsStore] Cannot remove \"%1\": %2").arg(key, lastError()));
        return false;
    }
    emit valueChanged(key);
    return true;
}

QStringList SettingsStore::keys() const {
    // If the query fails, the result holds only the keys of background writes added below.
    QStringList stored = withConnection([&](QSqlDatabase& db) {
        QStringList result;
        if (!ensureOpen(db))
            return result;
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (query.exec(QStringLiteral("SELECT key FROM settings ORDER BY key"))) {
            while (query.next())
                result.append(query.value(0).toString());
        }
        return result;
    });
    {
        std::lock_guard lock(m_writer->mutex);
        // Background keys not yet in the table are merged in, each only once, and the whole list
        // is sorted again.
        for (const auto* map : {&m_writer->pending, &m_writer->inFlight}) {
            for (auto it = map->cbegin(); it != map->cend(); ++it) {
                if (!stored.contains(it.key()))
                    stored.append(it.key());
            }
        }
        stored.sort();
    }
    return stored;
}

} // namespace quorvel

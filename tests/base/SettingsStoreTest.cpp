/*
 * Exercises SettingsStore against real SQLite files in a temporary folder. The cases cover typed
 * values written and read back, defaults for missing or mismatched types, and file permissions.
 * They also cover sharing one file between instances and threads, queued background writes and
 * their order against direct writes, and a damaged file being copied aside before the store
 * touches it. Most tests open the store through the fixture. Helpers run raw SQL on a connection
 * of their own to build files the store did not write.
 */
#include "base/SettingsStore.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <limits>
#include <memory>

using quorvel::SettingsStore;

namespace {

// The database path names a subfolder "nested" that does not exist yet, so a successful open, as
// asserted in the round-trip test, shows that the store creates missing parent folders.
class SettingsStoreTest : public ::testing::Test {
protected:
    QString dbPath() const { return dir.filePath(QStringLiteral("nested/settings.sqlite")); }
    // Returns a new store on the same path on each call, so several stores on one file can be
    // alive at once, as the two-instance test needs.
    std::unique_ptr<SettingsStore> open() const { return std::make_unique<SettingsStore>(dbPath()); }

    QTemporaryDir dir;
};

// Writes one value of each setter's type, picking edge values. These are non-ASCII text with
// quotes and a newline, an empty string, both booleans, a double with many significant digits, and
// both ends of qint64. The bytes start and end with NUL, so the explicit length 8 is needed to
// keep them.
void writeEveryType(SettingsStore& store) {
    EXPECT_TRUE(store.setString(QStringLiteral("s"), QStringLiteral("Grüße \"quoted\"\n中文 🎙")));
    EXPECT_TRUE(store.setString(QStringLiteral("empty"), QString()));
    EXPECT_TRUE(store.setBool(QStringLiteral("t"), true));
    EXPECT_TRUE(store.setBool(QStringLiteral("f"), false));
    EXPECT_TRUE(store.setDouble(QStringLiteral("d"), -0.1234567890123));
    EXPECT_TRUE(store.setInt64(QStringLiteral("max"), std::numeric_limits<qint64>::max()));
    EXPECT_TRUE(store.setInt64(QStringLiteral("min"), std::numeric_limits<qint64>::min()));
    EXPECT_TRUE(store.setBytes(QStringLiteral("b"), QByteArray("\x00\xff[1,2]\x00", 8)));
}

// Each read passes a default that differs from the stored value, so a silent fallback to the
// default fails the comparison. The double is compared exactly, so every bit of it must survive.
void expectEveryType(const SettingsStore& store) {
    EXPECT_EQ(store.string(QStringLiteral("s"), QStringLiteral("x")),
              QStringLiteral("Grüße \"quoted\"\n中文 🎙"));
    // An empty text is a stored value, not a missing one.
    EXPECT_EQ(store.string(QStringLiteral("empty"), QStringLiteral("x")), QString());
    EXPECT_TRUE(store.contains(QStringLiteral("empty")));
    EXPECT_TRUE(store.boolean(QStringLiteral("t"), false));
    EXPECT_FALSE(store.boolean(QStringLiteral("f"), true));
    EXPECT_EQ(store.real(QStringLiteral("d"), 9.0), -0.1234567890123);
    EXPECT_EQ(store.integer(QStringLiteral("max")), std::numeric_limits<qint64>::max());
    EXPECT_EQ(store.integer(QStringLiteral("min")), std::numeric_limits<qint64>::min());
    EXPECT_EQ(store.bytes(QStringLiteral("b")), QByteArray("\x00\xff[1,2]\x00", 8));
}

// The second round of checks runs on a new store after the first is destroyed, so the values must
// have reached the file and not only memory. keys() is compared with an alphabetically sorted
// list, so it must return keys in that order.
TEST_F(SettingsStoreTest, TypedValuesRoundTripAndSurviveReopen) {
    {
        auto store = open();
        ASSERT_TRUE(store->isOpen()) << store->lastError().toStdString();
        writeEveryType(*store);
        expectEveryType(*store);
    }
    auto reopened = open();
    expectEveryType(*reopened);
    EXPECT_EQ(reopened->keys(), (QStringList{"b", "d", "empty", "f", "max", "min", "s", "t"}));
}

// Writes once so that the file exists, then requires owner read and write and no group or other
// read or write bit.
TEST_F(SettingsStoreTest, DatabaseFileIsPrivateToTheUser) {
    auto store = open();
    store->setString(QStringLiteral("k"), QStringLiteral("v"));
    const QFileDevice::Permissions permissions = QFile::permissions(dbPath());
    EXPECT_TRUE(permissions.testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    EXPECT_FALSE(permissions & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                                QFileDevice::WriteOther));
}

// Storing an Int64 under a key that held text replaces it. The type changes, a string read falls
// back to the default, and the key is counted once.
TEST_F(SettingsStoreTest, OverwriteReplacesValueAndType) {
    auto store = open();
    store->setString(QStringLiteral("k"), QStringLiteral("text"));
    store->setInt64(QStringLiteral("k"), 7);
    EXPECT_EQ(store->typeOf(QStringLiteral("k")), SettingsStore::ValueType::Int64);
    EXPECT_EQ(store->integer(QStringLiteral("k")), 7);
    EXPECT_EQ(store->string(QStringLiteral("k"), QStringLiteral("default")), QStringLiteral("default"));
    EXPECT_EQ(store->keys().size(), 1);
}

TEST_F(SettingsStoreTest, MissingOrMismatchedValueReadsAsDefault) {
    auto store = open();
    store->setString(QStringLiteral("text"), QStringLiteral("1"));
    store->setDouble(QStringLiteral("half"), 2.5);
    store->setDouble(QStringLiteral("whole"), 3.0);
    store->setInt64(QStringLiteral("two"), 2);
    store->setInt64(QStringLiteral("one"), 1);

    // An absent key and a key of another type (the text "1", which is not converted) both give
    // every typed reader's default.
    for (const QString& key : {QStringLiteral("absent"), QStringLiteral("text")}) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_TRUE(store->boolean(key, true));
        EXPECT_EQ(store->real(key, 4.5), 4.5);
        EXPECT_EQ(store->integer(key, -3), -3);
        EXPECT_EQ(store->bytes(key, "dflt"), QByteArray("dflt"));
    }
    EXPECT_EQ(store->string(QStringLiteral("absent"), QStringLiteral("dflt")), QStringLiteral("dflt"));
    // optionalString tells absence apart from a stored empty text by returning an empty optional.
    EXPECT_FALSE(store->optionalString(QStringLiteral("absent")).has_value());

    // Conversions that lose nothing are allowed; the others fall back.
    EXPECT_EQ(store->integer(QStringLiteral("half"), -1), -1);
    // Worked cases: the double 3.0 reads as the integer 3, while 2.5 gives the default -1. The
    // integer 2 reads as the real 2.0. As a boolean, 1 gives true, while 2 does not read as true.
    // The integer 2 is not read as a string.
    EXPECT_EQ(store->integer(QStringLiteral("whole"), -1), 3);
    EXPECT_EQ(store->real(QStringLiteral("two"), 0.0), 2.0);
    EXPECT_TRUE(store->boolean(QStringLiteral("one"), false));
    EXPECT_FALSE(store->boolean(QStringLiteral("two"), false));
    EXPECT_EQ(store->string(QStringLiteral("two"), QStringLiteral("dflt")), QStringLiteral("dflt"));
}

// setBool and remove each emit valueChanged with the key, giving two signals, the second for the
// removal. After removal, boolean returns the default true.
TEST_F(SettingsStoreTest, RemoveAndContainsAndChangeSignal) {
    auto store = open();
    QSignalSpy changed(store.get(), &SettingsStore::valueChanged);
    store->setBool(QStringLiteral("flag"), true);
    EXPECT_TRUE(store->contains(QStringLiteral("flag")));
    EXPECT_TRUE(store->remove(QStringLiteral("flag")));
    EXPECT_FALSE(store->contains(QStringLiteral("flag")));
    EXPECT_TRUE(store->boolean(QStringLiteral("flag"), true));
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(1).at(0).toString(), QStringLiteral("flag"));
}

// A write through one store is read by the other at once, without reopening it.
TEST_F(SettingsStoreTest, TwoInstancesOnOneFileSeeEachOther) {
    auto first = open();
    auto second = open();
    first->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    EXPECT_EQ(second->string(QStringLiteral("appLanguage")), QStringLiteral("de"));
    second.reset();
    // Closing one instance must not close the other's connection.
    EXPECT_TRUE(first->setString(QStringLiteral("appLanguage"), QStringLiteral("fr")));
    EXPECT_EQ(first->string(QStringLiteral("appLanguage")), QStringLiteral("fr"));
}

// The lambda uses the same store object from another thread, for both a read and a write. The
// results are only checked after wait() has joined the thread, which is bounded at ten seconds.
TEST_F(SettingsStoreTest, OtherThreadsReadAndWrite) {
    auto store = open();
    store->setString(QStringLiteral("fromMain"), QStringLiteral("hello"));
    QString readThere;
    bool wroteThere = false;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        readThere = store->string(QStringLiteral("fromMain"));
        wroteThere = store->setInt64(QStringLiteral("fromWorker"), 42);
    }));
    worker->start();
    ASSERT_TRUE(worker->wait(10000));
    EXPECT_EQ(readThere, QStringLiteral("hello"));
    EXPECT_TRUE(wroteThere);
    EXPECT_EQ(store->integer(QStringLiteral("fromWorker")), 42);
}

// Fifty queued writes to one key must end at "49", and reads served before the queue drains
// already see it. The scope ends with a write still queued, so destroying the store must complete
// it: the reopened store reads all three keys, and no writeFailed may fire.
TEST_F(SettingsStoreTest, BackgroundWritesAreVisibleOrderedAndDurable) {
    {
        auto store = open();
        QSignalSpy failed(store.get(), &SettingsStore::writeFailed);
        for (int i = 0; i < 50; ++i)
            store->setBytesInBackground(QStringLiteral("notes"), QByteArray::number(i));
        // Reads see the newest value whether or not it has reached the disk.
        EXPECT_EQ(store->bytes(QStringLiteral("notes")), QByteArray("49"));
        EXPECT_TRUE(store->keys().contains(QStringLiteral("notes")));

        // A direct write after a background one must not be overtaken by it.
        store->setBytesInBackground(QStringLiteral("order"), QByteArray("older"));
        store->setBytes(QStringLiteral("order"), QByteArray("newer"));
        // flush returns true once the queue is written, and the value read after it must still be
        // the direct write's.
        EXPECT_TRUE(store->flush());
        EXPECT_EQ(store->bytes(QStringLiteral("order")), QByteArray("newer"));

        store->setBytesInBackground(QStringLiteral("last"), QByteArray("written at shutdown"));
        EXPECT_EQ(failed.count(), 0);
    }
    auto reopened = open();
    EXPECT_EQ(reopened->bytes(QStringLiteral("notes")), QByteArray("49"));
    EXPECT_EQ(reopened->bytes(QStringLiteral("order")), QByteArray("newer"));
    EXPECT_EQ(reopened->bytes(QStringLiteral("last")), QByteArray("written at shutdown"));
}

// An unopenable file reads as an empty array. In rollback-journal mode both the log and its copy
// are absent, so the -wal comparisons below still hold.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs statements on a connection of their own, as another program (or an older version of this
// one) would have written the file.
void runSql(QSqlDatabase& db, const QStringList& statements) {
    for (const QString& statement : statements) {
        QSqlQuery query(db);
        // ASSERT in a void helper only returns from the helper, so the caller goes on after a
        // failed statement, and the failure is still recorded.
        ASSERT_TRUE(query.exec(statement))
            << statement.toStdString() << ": " << query.lastError().text().toStdString();
    }
}

// A damaged file is copied aside exactly as the user had it, before the store writes anything to
// it: an older database still in rollback-journal mode (the store would switch it to a log) and
// one in log mode with committed changes still in its log (closing a writer would checkpoint them).
TEST_F(SettingsStoreTest, ADamagedFileIsKeptAsideByteForByteBeforeAnythingWrites) {
    // Each of the six rows holds 20000 random bytes, far more than one 4096-byte page. The values
    // therefore spill into overflow pages, and the file grows past the seven pages the size check
    // below needs.
    const QString big = QStringLiteral("randomblob(20000)");
    QStringList fill;
    for (int i = 0; i < 6; ++i)
        fill << QStringLiteral("INSERT INTO settings VALUES ('k%1', 5, %2)").arg(i).arg(big);
    // page_size comes before CREATE TABLE because SQLite fixes the page size once the file has
    // content; the noise offsets below assume 4096.
    const QStringList table{QStringLiteral("PRAGMA page_size=4096"),
                            QStringLiteral("CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, "
                                           "type INTEGER NOT NULL, value)")};
    // The first run writes rollback-journal mode directly at the store's path. The second writes
    // WAL mode at source.sqlite and copies it to the store's path.
    for (const bool logMode : {false, true}) {
        SCOPED_TRACE(logMode ? "log mode, changes in the log" : "rollback journal");
        QTemporaryDir folder;
        const QString source = folder.filePath(QStringLiteral("source.sqlite"));
        const QString path = folder.filePath(QStringLiteral("settings.sqlite"));
        {
            // A named connection keeps this SQL apart from the store's connections. It is removed
            // only after the scope ends and the handle is gone, as QSqlDatabase requires.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("writer"));
            db.setDatabaseName(logMode ? source : path);
            ASSERT_TRUE(db.open());
            runSql(db, table);
            if (logMode) {
                // With automatic checkpoints off, nothing leaves the log on its own.
                runSql(db, {QStringLiteral("PRAGMA journal_mode=WAL"),
                            QStringLiteral("PRAGMA wal_autocheckpoint=0")});
                runSql(db, fill);
                // The TRUNCATE checkpoint moves the fill rows into the main file and empties the
                // log, so the next insert exists only in the log.
                runSql(db, {QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"),
                            QStringLiteral("INSERT INTO settings VALUES ('late', 1, 'still in the log')")});
                // The files as a crash leaves them: the last change only in the log.
                ASSERT_TRUE(QFile::copy(source, path));
                // The copies are taken before db.close(), because closing the last connection
                // checkpoints source's log; the files at path keep the state before that.
                ASSERT_TRUE(QFile::copy(source + QStringLiteral("-wal"), path + QStringLiteral("-wal")));
            } else {
                runSql(db, fill);
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("writer"));
        // After close, a -wal file exists at path only in log mode, where it was copied there.
        ASSERT_EQ(QFileInfo::exists(path + QStringLiteral("-wal")), logMode);

        // Noise over pages 3 to 6, which hold the values' overflow chains.
        QByteArray damaged = fileBytes(path);
        // Pages 3 to 6 cover bytes 12288 to 28671, so the file must exceed 7 × 4096 = 28672 bytes
        // for the whole range to fall inside it.
        ASSERT_GT(damaged.size(), 7 * 4096);
        quint32 seed = 11;
        // A fixed seed and update rule give the same noise on every run, and the top byte of each
        // state overwrites one byte of the file.
        for (int i = 3 * 4096; i < 7 * 4096; ++i) {
            seed = seed * 1664525u + 1013904223u;
            damaged[i] = char(seed >> 24);
        }
        {
            // Rewrites the main file only; in log mode the -wal file beside it is left as it was
            // and is read into log for comparison.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(damaged);
        }
        const QByteArray log = fileBytes(path + QStringLiteral("-wal"));

        // The store must report a copy path. The copy and its log must equal the bytes captured
        // before the store opened, and must still equal them after the store writes and is
        // destroyed.
        auto store = std::make_unique<SettingsStore>(path);
        const QString copy = store->damagedCopyPath();
        ASSERT_FALSE(copy.isEmpty());
        EXPECT_TRUE(fileBytes(copy) == damaged) << "the kept copy differs from the damaged file";
        EXPECT_EQ(QFileInfo::exists(copy + QStringLiteral("-wal")), logMode);
        EXPECT_TRUE(fileBytes(copy + QStringLiteral("-wal")) == log) << "the kept log differs";
        EXPECT_TRUE(store->setString(QStringLiteral("after"), QStringLiteral("fresh store")));
        store.reset();
        EXPECT_TRUE(fileBytes(copy) == damaged);
    }
}

// A regular file stands where the folder should be, so the store cannot open. Reads give defaults
// and direct writes return false. A queued write makes flush return false and emits writeFailed
// once with its key, and the key is not reported as present afterwards.
TEST_F(SettingsStoreTest, UnusableLocationReadsDefaultsAndRefusesWrites) {
    // A regular file where the database folder should be.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SettingsStore store(dir.filePath(QStringLiteral("blocker/settings.sqlite")));
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(store.string(QStringLiteral("k"), QStringLiteral("dflt")), QStringLiteral("dflt"));
    EXPECT_FALSE(store.setString(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_TRUE(store.keys().isEmpty());

    QSignalSpy failed(&store, &SettingsStore::writeFailed);
    store.setBytesInBackground(QStringLiteral("notes"), QByteArray("[]"));
    EXPECT_FALSE(store.flush());
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("notes"));
    EXPECT_FALSE(store.contains(QStringLiteral("notes")));
}

} // namespace

/*
 * Checks that the SQLite accounts file and its "-wal" and "-shm" side files get mode 0600, even
 * when a umask of 022 would otherwise leave them group- and world-readable. The database is
 * opened, migrated and written to before each file's mode is read with stat.
 */
#include "core/Database.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace quorvel::server;

TEST(DatabaseFiles, TheSqliteFileAndItsSideFilesAreTheOwnersAlone) {
    // Whatever umask the process runs under, accounts must not become readable by others.
    struct Umask {
        // umask returns the mask it replaces. The destructor puts that mask back, so 022 does not
        // carry over into later tests, even when an ASSERT returns early.
        mode_t previous = ::umask(022);
        ~Umask() { ::umask(previous); }
    } umask022;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DatabaseSettings settings;
    settings.sqlitePath = dir.filePath(QStringLiteral("accounts.sqlite3"));
    {
        Database db(settings);
        QString error;
        ASSERT_TRUE(db.open(&error)) << error.toStdString();
        ASSERT_TRUE(db.migrate(&error)) << error.toStdString();
        db.run(QStringLiteral("INSERT INTO schema_version (version) VALUES (99)"));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const QString path = settings.sqlitePath + QLatin1String(suffix);
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << suffix;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "accounts.sqlite3" << suffix;
        }
    }
}

// The data folder is the user's alone at start, whatever modes its files were left with and
// whatever the umask is.
#include "base/DataFolder.h"
#include "base/DebugLog.h"
#include "base/InstanceLock.h"
#include "base/SettingsStore.h"
#include "support/TemporaryDataDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace quorvel;

namespace {

mode_t modeOf(const QString& path) {
    struct stat info = {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 07777;
}

void makeFile(const QString& path, mode_t mode) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("x");
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Sets the process's umask for one test.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

TEST(DataFolder, LooseFolderAndFilesAreTightenedAndTheLogSaysSo) {
    const ScopedUmask open(0);
    test::TemporaryDataDir root;
    const QString data = root.filePath(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/recordings")));
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(data + QStringLiteral("/recordings")).constData(), 0755), 0);
    const QStringList files{QStringLiteral("secure-items.json"), QStringLiteral("settings.sqlite"),
                            QStringLiteral("settings.sqlite-wal"), QStringLiteral("settings.sqlite-shm"),
                            QStringLiteral("recordings/a.opus")};
    for (const QString& name : files)
        makeFile(data + u'/' + name, 0644);
    makeFile(data + QStringLiteral("/already-strict"), 0400);
    // A link out of the folder: what it points to is not the application's to change.
    const QString outside = root.filePath(QStringLiteral("outside.txt"));
    makeFile(outside, 0644);
    ASSERT_TRUE(QFile::link(outside, data + QStringLiteral("/link")));

    DebugLogCapture log;
    ASSERT_TRUE(makeDataFolderPrivate(data));

    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data + QStringLiteral("/recordings")), 0700u);
    for (const QString& name : files) {
        EXPECT_EQ(modeOf(data + u'/' + name), 0600u) << name.toStdString();
        EXPECT_TRUE(log.contains(data + u'/' + name + QStringLiteral(" from mode 644 to 600")))
            << log.lines().join(u'\n').toStdString();
    }
    EXPECT_EQ(modeOf(data + QStringLiteral("/already-strict")), 0400u);
    EXPECT_EQ(modeOf(outside), 0644u);
    EXPECT_TRUE(log.contains(data + QStringLiteral(" from mode 777 to 700")));
}

// Under umask 000 a first start makes the folder, the lock, the database and its log, none of
// them readable by others.
TEST(DataFolder, AFirstStartUnderAnOpenUmaskMakesOnlyPrivateFiles) {
    const ScopedUmask open(0);
    test::TemporaryDataDir root;
    const QString data = root.filePath(QStringLiteral("new/data"));
    ASSERT_TRUE(makeDataFolderPrivate(data));
    EXPECT_EQ(modeOf(data), 0700u);
    InstanceLock lock(data);
    ASSERT_EQ(lock.lock(), InstanceLock::Outcome::locked);
    EXPECT_EQ(modeOf(lock.filePath()), 0600u);
    SettingsStore store(data + QStringLiteral("/settings.sqlite"));
    ASSERT_TRUE(store.setString(QStringLiteral("k"), QStringLiteral("v")));
    for (const char* name : {"/settings.sqlite", "/settings.sqlite-wal", "/settings.sqlite-shm"})
        EXPECT_EQ(modeOf(data + QLatin1String(name)), 0600u) << name;
}

} // namespace

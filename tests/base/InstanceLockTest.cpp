#include "base/InstanceLock.h"
#include "support/TemporaryDataDir.h"

#include <QFile>
#include <QHostInfo>

#include <gtest/gtest.h>

using namespace quorvel;

TEST(InstanceLock, OneHolderPerDataFolderUntilReleased) {
    test::TemporaryDataDir dir;
    test::TemporaryDataDir other;
    {
        InstanceLock first(dir.path());
        ASSERT_TRUE(first.tryLock());
        InstanceLock second(dir.path());
        EXPECT_FALSE(second.tryLock());
        InstanceLock elsewhere(other.path());
        EXPECT_TRUE(elsewhere.tryLock());
    }
    InstanceLock afterRelease(dir.path());
    EXPECT_TRUE(afterRelease.tryLock());
}

TEST(InstanceLock, LockOfAProcessThatEndedIsTakenOver) {
    test::TemporaryDataDir dir;
    // A process id above the kernel's limit belongs to no running process.
    QFile limit(QStringLiteral("/proc/sys/kernel/pid_max"));
    ASSERT_TRUE(limit.open(QIODevice::ReadOnly));
    const qint64 deadPid = limit.readAll().trimmed().toLongLong() + 1;
    InstanceLock probe(dir.path());
    QFile file(probe.filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // QLockFile's own layout: pid, application name, host name.
    file.write(QByteArray::number(deadPid) + "\nquorvel\n" + QHostInfo::localHostName().toUtf8() + "\n");
    file.close();

    EXPECT_TRUE(probe.tryLock());
}

// A folder that refuses the lock file is not "already running": the window names the folder.
TEST(InstanceLock, AFolderThatCannotBeWrittenIsToldApartFromARunningInstance) {
    test::TemporaryDataDir dir;
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    InstanceLock belowAFile(dir.filePath(QStringLiteral("file/data")));
    EXPECT_EQ(belowAFile.lock(), InstanceLock::Outcome::folderNotWritable);

    InstanceLock holder(dir.path());
    ASSERT_EQ(holder.lock(), InstanceLock::Outcome::locked);
    InstanceLock second(dir.path());
    EXPECT_EQ(second.lock(), InstanceLock::Outcome::heldByAnotherInstance);
}

// The real program started as a user starts it, on a data folder of the test's own: a second
// start on the same folder, and a start on a folder it cannot write. Each says why it stops (on
// standard error as well as in its message box, which the test cannot press, so it ends it).
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 60000;

// The application on dataDir, its own text in English. As root it can be made to run as nobody,
// for whom a folder can be read-only.
std::unique_ptr<QProcess> startProgram(const QString& dataDir, bool asNobody = false) {
    auto program = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QUORVEL_DATA_DIR"), dataDir);
    // Nothing to reach: the start must not depend on a network.
    environment.insert(QStringLiteral("QUORVEL_BACKEND_URL"), QStringLiteral("http://127.0.0.1:9/api/v1"));
    environment.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    program->setProcessEnvironment(environment);
    if (asNobody && ::geteuid() == 0) {
        program->setChildProcessModifier([] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(97);
        });
    }
    program->start(QStringLiteral(QUORVEL_PROGRAM), {});
    return program;
}

// Reads standard error until it holds fragment or the program ends.
QByteArray errorOutputUntil(QProcess& program, const QByteArray& fragment) {
    program.setReadChannel(QProcess::StandardError);
    QByteArray said;
    while (!said.contains(fragment)) {
        if (!program.waitForReadyRead(kWaitMs))
            break;
        said += program.readAllStandardError();
    }
    return said + program.readAllStandardError();
}

void stop(QProcess& program) {
    if (program.state() != QProcess::NotRunning) {
        program.kill();
        program.waitForFinished(kWaitMs);
    }
}

TEST(ProgramStart, ASecondStartOnTheSameDataFolderStopsAndSaysTheFirstIsRunning) {
    quorvel::test::TemporaryDataDir dir;
    auto first = startProgram(dir.path());
    ASSERT_TRUE(first->waitForStarted(kWaitMs));
    // The first holds the lock once its lock file names it.
    const QString lockPath = dir.filePath(QStringLiteral("quorvel.lock"));
    for (int i = 0; i < 600 && !QFile::exists(lockPath); ++i)
        first->waitForFinished(100);
    ASSERT_TRUE(QFile::exists(lockPath));
    ASSERT_EQ(first->state(), QProcess::Running);

    auto second = startProgram(dir.path());
    const QByteArray said = errorOutputUntil(*second, "already running");
    stop(*second);
    EXPECT_TRUE(said.contains("Quorvel is already running with this data folder.")) << said.constData();
    EXPECT_EQ(first->state(), QProcess::Running);
    stop(*first);
}

TEST(ProgramStart, AReadOnlyDataFolderIsNamedAsNotWritableNotAsAlreadyRunning) {
    quorvel::test::TemporaryDataDir dir;
    // Reachable by nobody, writable by nobody but its owner.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString data = dir.filePath(QStringLiteral("read-only"));
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0555), 0);

    auto program = startProgram(data, true);
    const QByteArray said = errorOutputUntil(*program, "cannot write");
    stop(*program);
    ::chmod(QFile::encodeName(data).constData(), 0755);
    EXPECT_TRUE(
        said.contains(QStringLiteral("Quorvel cannot write to its data folder %1.").arg(data).toUtf8()))
        << said.constData();
    EXPECT_FALSE(said.contains("already running")) << said.constData();
}

} // namespace

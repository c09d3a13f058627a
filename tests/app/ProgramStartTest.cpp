// The real program started as a user starts it, on a data folder of the test's own: a second
// start on the same folder hands its file to the first (or, where it cannot reach it, says that
// the first runs), and a start on a folder it cannot write says why it stops (on standard error as
// well as in its message box, which the test cannot press, so it ends it).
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

struct Start {
    QString dataDir;
    // The user's runtime folder, where the running instance listens; empty: the inherited one.
    QString runtimeDir;
    QStringList arguments;
    QString workingDir;
    // As root it can be made to run as nobody, for whom a folder can be read-only.
    bool asNobody = false;
};

// The application with its own text in English and its debug log on standard error.
std::unique_ptr<QProcess> startProgram(const Start& start) {
    const QString dataDir = start.dataDir;
    const bool asNobody = start.asNobody;
    auto program = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!start.runtimeDir.isEmpty())
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), start.runtimeDir);
    environment.insert(QStringLiteral("QUORVEL_DEBUG"), QStringLiteral("1"));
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
    if (!start.workingDir.isEmpty())
        program->setWorkingDirectory(start.workingDir);
    program->start(QStringLiteral(QUORVEL_PROGRAM), start.arguments);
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

// A runtime folder as the session makes it: the user's alone.
QString makeRuntimeDir(const quorvel::test::TemporaryDataDir& dir, const QString& name) {
    const QString path = dir.filePath(name);
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), 0700);
    return path;
}

// Started on dir with runtimeDir; returns once it holds the data folder and listens.
std::unique_ptr<QProcess> startFirst(const quorvel::test::TemporaryDataDir& dir, const QString& runtimeDir) {
    auto first = startProgram({dir.path(), runtimeDir, {}, {}, false});
    EXPECT_TRUE(first->waitForStarted(kWaitMs));
    const QString lockPath = dir.filePath(QStringLiteral("quorvel.lock"));
    const auto listening = [&runtimeDir] {
        return !QDir(runtimeDir)
                    .entryList({QStringLiteral("quorvel-*.socket")}, QDir::System | QDir::Files)
                    .isEmpty();
    };
    for (int i = 0; i < 600 && !(QFile::exists(lockPath) && listening()); ++i)
        first->waitForFinished(100);
    EXPECT_TRUE(QFile::exists(lockPath));
    EXPECT_TRUE(listening());
    EXPECT_EQ(first->state(), QProcess::Running);
    return first;
}

// "Open with Quorvel" while Quorvel runs: the file, named as the desktop names it (relative to
// where the second start runs), goes to the running instance, and the second start ends quietly.
TEST(ProgramStart, ASecondStartWithAFileHandsItToTheRunningInstance) {
    quorvel::test::TemporaryDataDir dir;
    const QString runtimeDir = makeRuntimeDir(dir, QStringLiteral("runtime"));
    const QString audioDir = dir.filePath(QStringLiteral("audio"));
    ASSERT_TRUE(QDir().mkpath(audioDir));
    QFile audio(QDir(audioDir).filePath(QStringLiteral("talk.wav")));
    ASSERT_TRUE(audio.open(QIODevice::WriteOnly));
    audio.close();
    auto first = startFirst(dir, runtimeDir);
    ASSERT_EQ(first->state(), QProcess::Running);

    auto second = startProgram({dir.path(), runtimeDir, {QStringLiteral("talk.wav")}, audioDir, false});
    ASSERT_TRUE(second->waitForFinished(kWaitMs));
    const QByteArray secondSaid = second->readAllStandardError();
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0) << secondSaid.constData();
    EXPECT_FALSE(secondSaid.contains("already running")) << secondSaid.constData();

    const QByteArray handed = "Another start handed over " + QFile::encodeName(audio.fileName());
    const QByteArray firstSaid = errorOutputUntil(*first, handed);
    EXPECT_TRUE(firstSaid.contains(handed)) << firstSaid.constData();
    EXPECT_EQ(first->state(), QProcess::Running);
    stop(*first);
}

// Without a file the running window comes to the front; a second start that cannot reach the
// running instance (here: another runtime folder) still says that it runs, in a message box.
TEST(ProgramStart, ASecondStartWithoutAFileSaysTheFirstIsRunning) {
    quorvel::test::TemporaryDataDir dir;
    const QString runtimeDir = makeRuntimeDir(dir, QStringLiteral("runtime"));
    auto first = startFirst(dir, runtimeDir);
    ASSERT_EQ(first->state(), QProcess::Running);

    auto reaching = startProgram({dir.path(), runtimeDir, {}, {}, false});
    ASSERT_TRUE(reaching->waitForFinished(kWaitMs));
    const QByteArray reachingSaid = reaching->readAllStandardError();
    EXPECT_EQ(reaching->exitCode(), 0) << reachingSaid.constData();
    EXPECT_TRUE(reachingSaid.contains("Quorvel is already running with this data folder."))
        << reachingSaid.constData();
    const QByteArray firstSaid = errorOutputUntil(*first, "Another start asked for the window");
    EXPECT_TRUE(firstSaid.contains("Another start asked for the window")) << firstSaid.constData();

    auto unreaching =
        startProgram({dir.path(), makeRuntimeDir(dir, QStringLiteral("elsewhere")), {}, {}, false});
    const QByteArray said = errorOutputUntil(*unreaching, "already running");
    // Still there: it waits for its message box to be pressed.
    EXPECT_EQ(unreaching->state(), QProcess::Running);
    stop(*unreaching);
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

    auto program = startProgram({data, {}, {}, {}, true});
    const QByteArray said = errorOutputUntil(*program, "cannot write");
    stop(*program);
    ::chmod(QFile::encodeName(data).constData(), 0755);
    EXPECT_TRUE(
        said.contains(QStringLiteral("Quorvel cannot write to its data folder %1.").arg(data).toUtf8()))
        << said.constData();
    EXPECT_FALSE(said.contains("already running")) << said.constData();
}

} // namespace

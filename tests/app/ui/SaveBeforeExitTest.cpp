// A termination signal saves what is being typed: the editor-and-guard program is ended by each
// signal a desktop or a shell sends, and the database is read afterwards by another connection.
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// One signal to deliver; the name becomes the suffix of each instantiated test's name through the
// generator passed to INSTANTIATE_TEST_SUITE_P.
struct SignalCase {
    const char* name;
    int signal;
};

class SaveBeforeExitTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SaveBeforeExitTest, TheSignalSavesTheTextNotYetCommittedBeforeTheProcessEnds) {
    quorvel::test::TemporaryDataDir dataDir;
    ASSERT_TRUE(dataDir.isValid());
    const QString text = QStringLiteral("typed right before the signal");
    QProcess harness;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the harness open its window with no display attached.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    harness.setProcessEnvironment(environment);
    harness.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    harness.start(QStringLiteral(QUORVEL_SAVE_HARNESS), {dataDir.settingsPath(), text});
    ASSERT_TRUE(harness.waitForStarted());
    QByteArray said;
    // Reads standard output until the "typed" marker arrives; each wait is bounded at 60 s, so a
    // harness that never prints ends the loop and the assertion below shows what it did print.
    while (!said.contains("typed\n") && harness.waitForReadyRead(60000))
        said += harness.readAllStandardOutput();
    ASSERT_TRUE(said.contains("typed\n")) << said.constData();
    // The text must not be stored yet before the signal, so finding it afterwards shows the guard
    // saved it rather than the editor's commit.
    EXPECT_FALSE(dataDir.storedBytes(QStringLiteral("SavedNotes_Guest")).contains(text.toUtf8()));

    ASSERT_EQ(::kill(pid_t(harness.processId()), GetParam().signal), 0);
    ASSERT_TRUE(harness.waitForFinished(60000));
    EXPECT_EQ(harness.exitStatus(), QProcess::NormalExit);
    // A normal exit with code 128 plus the signal number means the process caught the signal and
    // exited by itself, e.g. SIGINT (2) gives 130, instead of being killed by it.
    EXPECT_EQ(harness.exitCode(), 128 + GetParam().signal);
    EXPECT_TRUE(dataDir.storedBytes(QStringLiteral("SavedNotes_Guest")).contains(text.toUtf8()));
}

INSTANTIATE_TEST_SUITE_P(Signals, SaveBeforeExitTest,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

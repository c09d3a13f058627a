// The entry point of every test program. The build picks the application object: a plain core
// application (event loop, sockets, processes), a GUI one (text documents, fonts, clipboard) or a
// widget one; the last two draw off screen.
#if defined(QUORVEL_TEST_APP_WIDGETS)
#include <QApplication>
using TestApplication = QApplication;
#elif defined(QUORVEL_TEST_APP_GUI)
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing a test does may reach the user's real data: the program's data directory is a
    // temporary one unless the caller chose one on purpose.
    QTemporaryDir dataDir;
    if (qEnvironmentVariableIsEmpty("QUORVEL_DATA_DIR"))
        qputenv("QUORVEL_DATA_DIR", dataDir.path().toUtf8());
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

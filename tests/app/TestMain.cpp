// Test entry point for suites that need a Qt application object (text documents, SQL, signals).
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing a test does may reach the user's real settings.
    QTemporaryDir dataDir;
    if (qEnvironmentVariableIsEmpty("QUORVEL_DATA_DIR"))
        qputenv("QUORVEL_DATA_DIR", dataDir.path().toUtf8());
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

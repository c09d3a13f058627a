#include "base/AppConfig.h"

#include "support/Printers.h"
#include "support/TemporaryDataDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// A configuration file and an environment of the test's own, never the machine's.
class AppConfigTest : public ::testing::Test {
protected:
    void writeFile(const QByteArray& content) {
        QFile file(configFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QString configFile() const { return dir.filePath(QStringLiteral("quorvel.conf")); }
    AppConfig load() const { return AppConfig::load(configFile(), environment); }

    test::TemporaryDataDir dir;
    QProcessEnvironment environment;
};

TEST_F(AppConfigTest, EnvironmentBeatsFileBeatsBuiltInDefault) {
    struct Case {
        const char* name;
        QByteArray fileLine;      // under [backend]; empty: no file entry
        QString environmentValue; // empty: not set
        QString expected;
    };
    const Case cases[] = {
        {"nothing set", {}, {}, QStringLiteral("https://api.quorvel.app/api/v1")},
        {"file only", "url=https://file.example/api/v1", {}, QStringLiteral("https://file.example/api/v1")},
        {"environment only",
         {},
         QStringLiteral("https://env.example/api/v1"),
         QStringLiteral("https://env.example/api/v1")},
        {"both", "url=https://file.example/api/v1", QStringLiteral("https://env.example/api/v1"),
         QStringLiteral("https://env.example/api/v1")},
        {"empty variable counts as unset",
         "url=https://file.example/api/v1",
         {},
         QStringLiteral("https://file.example/api/v1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.fileLine.isEmpty() ? QByteArray() : "[backend]\n" + c.fileLine + "\n");
        environment.clear();
        environment.insert(QStringLiteral("QUORVEL_BACKEND_URL"), c.environmentValue);
        const AppConfig config = load();
        EXPECT_EQ(config.backendUrl.toString(), c.expected);
        EXPECT_TRUE(config.problems.isEmpty()) << config.problems.join('\n').toStdString();
    }
}

TEST_F(AppConfigTest, EveryKeyIsReadFromFileAndEnvironment) {
    writeFile("[backend]\n"
              "ca_cert=/etc/quorvel/ca.pem\n"
              "[google]\n"
              "client_id=file-client.apps\n"
              "token_endpoint=http://127.0.0.1:9000/token\n"
              "[models]\n"
              "repository=someone/models\n"
              "[storage]\n"
              "data_dir=/var/tmp/quorvel-data\n"
              "[audio]\n"
              "fake_mic=/tmp/speech.wav\n"
              "fake_mic_speed=20\n"
              "[engine]\n"
              "cpu=avx2\n"
              "[debug]\n"
              "enabled=true\n"
              "[appearance]\n"
              "color_scheme=light\n");
    environment.insert(QStringLiteral("QUORVEL_SIGNING_KEY"),
                       QStringLiteral("c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTEyMzQ="));
    environment.insert(QStringLiteral("QUORVEL_HUB_ENDPOINT"), QStringLiteral("http://localhost:8088"));
    environment.insert(QStringLiteral("QUORVEL_GOOGLE_AUTH_ENDPOINT"),
                       QStringLiteral("https://sso.example/auth"));
    environment.insert(QStringLiteral("QUORVEL_TERMS_URL"), QStringLiteral("https://legal.example/terms"));
    environment.insert(QStringLiteral("QUORVEL_CPU"), QStringLiteral("generic"));
    environment.insert(QStringLiteral("QUORVEL_COLOR_SCHEME"), QStringLiteral("Dark"));

    const AppConfig config = load();
    EXPECT_TRUE(config.problems.isEmpty()) << config.problems.join('\n').toStdString();
    EXPECT_EQ(config.caCertificateFile, QStringLiteral("/etc/quorvel/ca.pem"));
    EXPECT_EQ(config.googleClientId, QStringLiteral("file-client.apps"));
    EXPECT_EQ(config.googleTokenEndpoint, QUrl(QStringLiteral("http://127.0.0.1:9000/token")));
    EXPECT_EQ(config.googleAuthorizationEndpoint, QUrl(QStringLiteral("https://sso.example/auth")));
    EXPECT_EQ(config.defaultModelRepository, QStringLiteral("someone/models"));
    EXPECT_EQ(config.dataDirectory, QStringLiteral("/var/tmp/quorvel-data"));
    EXPECT_EQ(config.fakeMicrophoneFile, QStringLiteral("/tmp/speech.wav"));
    EXPECT_DOUBLE_EQ(config.fakeMicrophoneSpeed, 20.0);
    EXPECT_EQ(config.cpuLevel, QStringLiteral("generic"));
    EXPECT_TRUE(config.debug);
    EXPECT_EQ(config.colorScheme, AppConfig::ColorScheme::dark);
    EXPECT_EQ(config.signingKey, QStringLiteral("c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTEyMzQ="));
    EXPECT_EQ(config.hubEndpoint, QUrl(QStringLiteral("http://localhost:8088")));
    EXPECT_EQ(config.termsPage, QUrl(QStringLiteral("https://legal.example/terms")));
}

TEST_F(AppConfigTest, PlainHttpOnlyForThisMachine) {
    struct Case {
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        {"https://api.example.org/api/v1", true},
        {"http://127.0.0.1:8443/api/v1", true},
        {"http://127.8.9.10/api/v1", true},
        {"http://localhost:8443/api/v1", true},
        {"http://LOCALHOST/api/v1", true},
        {"http://[::1]:8443/api/v1", true},
        {"http://192.168.1.20/api/v1", false},
        {"http://api.example.org/api/v1", false},
        {"http://localhost.example.org/api/v1", false},
        {"http://127.0.0.1.example.org/api/v1", false},
        {"ftp://127.0.0.1/api/v1", false},
        {"https://user:secret@api.example.org/api/v1", false},
        {"not a url", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        environment.clear();
        environment.insert(QStringLiteral("QUORVEL_BACKEND_URL"), QString::fromLatin1(c.url));
        const AppConfig config = load();
        if (c.accepted) {
            EXPECT_EQ(config.backendUrl, QUrl(QString::fromLatin1(c.url)));
            EXPECT_TRUE(config.problems.isEmpty());
        } else {
            EXPECT_EQ(config.backendUrl, AppConfig::defaults().backendUrl);
            ASSERT_EQ(config.problems.size(), 1);
            EXPECT_TRUE(config.problems.first().contains(QStringLiteral("QUORVEL_BACKEND_URL")));
        }
    }
}

TEST_F(AppConfigTest, RefusedValueFallsBackToTheNextSourceAndIsReported) {
    writeFile("[models]\nhub_endpoint=http://127.0.0.1:7000\n[audio]\nfake_mic_speed=3\n"
              "[appearance]\ncolor_scheme=light\n");
    environment.insert(QStringLiteral("QUORVEL_HUB_ENDPOINT"), QStringLiteral("http://hub.example.org"));
    environment.insert(QStringLiteral("QUORVEL_FAKE_MIC_SPEED"), QStringLiteral("fast"));
    environment.insert(QStringLiteral("QUORVEL_CPU"), QStringLiteral("avx9000"));
    environment.insert(QStringLiteral("QUORVEL_DEBUG"), QStringLiteral("maybe"));
    environment.insert(QStringLiteral("QUORVEL_COLOR_SCHEME"), QStringLiteral("black"));
    const AppConfig config = load();
    EXPECT_EQ(config.hubEndpoint, QUrl(QStringLiteral("http://127.0.0.1:7000")));
    EXPECT_DOUBLE_EQ(config.fakeMicrophoneSpeed, 3.0);
    EXPECT_TRUE(config.cpuLevel.isEmpty());
    EXPECT_FALSE(config.debug);
    EXPECT_EQ(config.colorScheme, AppConfig::ColorScheme::light);
    ASSERT_EQ(config.problems.size(), 5) << config.problems.join('\n').toStdString();
    for (const char* variable : {"QUORVEL_HUB_ENDPOINT", "QUORVEL_FAKE_MIC_SPEED", "QUORVEL_CPU",
                                 "QUORVEL_DEBUG", "QUORVEL_COLOR_SCHEME"})
        EXPECT_EQ(config.problems.filter(QString::fromLatin1(variable)).size(), 1) << variable;
}

TEST_F(AppConfigTest, ProblemsNeverQuoteCredentials) {
    environment.insert(QStringLiteral("QUORVEL_BACKEND_URL"),
                       QStringLiteral("https://user:hunter2@api.example.org/api/v1"));
    const AppConfig config = load();
    EXPECT_EQ(config.backendUrl, AppConfig::defaults().backendUrl);
    ASSERT_EQ(config.problems.size(), 1);
    EXPECT_FALSE(config.problems.first().contains(QStringLiteral("hunter2")));
    EXPECT_TRUE(config.problems.first().contains(QStringLiteral("api.example.org")));
}

TEST_F(AppConfigTest, BackendPagesFollowTheConfiguredBackendUnlessSetThemselves) {
    environment.insert(QStringLiteral("QUORVEL_BACKEND_URL"),
                       QStringLiteral("https://127.0.0.1:8443/api/v1/"));
    environment.insert(QStringLiteral("QUORVEL_PRIVACY_URL"),
                       QStringLiteral("https://legal.example/privacy"));
    const AppConfig config = load();
    EXPECT_EQ(config.backendUrl.toString(), QStringLiteral("https://127.0.0.1:8443/api/v1"));
    EXPECT_EQ(config.signUpPage.toString(), QStringLiteral("https://127.0.0.1:8443/api/v1/signup"));
    EXPECT_EQ(config.termsPage.toString(), QStringLiteral("https://127.0.0.1:8443/api/v1/terms"));
    EXPECT_EQ(config.privacyPage.toString(), QStringLiteral("https://legal.example/privacy"));
}

TEST_F(AppConfigTest, FileIsFoundUnderXdgConfigHomeOrHome) {
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("/xdg/config"));
    environment.insert(QStringLiteral("HOME"), QStringLiteral("/home/someone"));
    EXPECT_EQ(AppConfig::configFilePath(environment), QStringLiteral("/xdg/config/quorvel/quorvel.conf"));
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("relative/config"));
    EXPECT_EQ(AppConfig::configFilePath(environment),
              QStringLiteral("/home/someone/.config/quorvel/quorvel.conf"));
    environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    EXPECT_EQ(AppConfig::configFilePath(environment),
              QStringLiteral("/home/someone/.config/quorvel/quorvel.conf"));

    // load() without a file name reads that file.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("quorvel")));
    QFile file(dir.filePath(QStringLiteral("quorvel/quorvel.conf")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[google]\nclient_id=from-xdg\n");
    file.close();
    EXPECT_EQ(AppConfig::load(environment).googleClientId, QStringLiteral("from-xdg"));
}

TEST_F(AppConfigTest, DataDirectoryFollowsEnvironment) {
    environment.insert(QStringLiteral("QUORVEL_DATA_DIR"), QStringLiteral("/tmp/quorvel-elsewhere"));
    EXPECT_EQ(load().dataDirectory, QStringLiteral("/tmp/quorvel-elsewhere"));
    environment.insert(QStringLiteral("QUORVEL_DATA_DIR"), QString());
    EXPECT_FALSE(load().dataDirectory.isEmpty());
    EXPECT_EQ(load().dataDirectory, AppConfig::standardDataDirectory());
}

} // namespace

// The start-up version check against a scripted backend: what is sent, which answers count, and
// which update links are opened.
#include "app/VersionService.h"
#include "accounts/AccountServices.h"
#include "base/DebugLog.h"
#include "base/SettingsStore.h"
#include "support/Printers.h"
#include "support/ScriptedHttpPeer.h"
#include "support/TemporaryDataDir.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;

namespace {

// A scripted HTTP peer stands in for the backend, and a real AccountServices supplies the
// transport that VersionService uses in the application.
class VersionServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        AccountServices::Options options;
        // With /api/v1 in the base URL, the check is sent to /api/v1/version/check, as the first
        // test expects.
        options.backend.baseUrl = QUrl(peer.baseUrl() + QStringLiteral("/api/v1"));
        options.secureStoreDirectory = dir.path();
        options.fileOnlySecureStore = true;
        services = std::make_unique<AccountServices>(*settings, options);
    }

    // Either value may be absent: without a build number the request has no build_number, and
    // without a version no request is sent and an error is logged.
    std::unique_ptr<VersionService> makeService(std::optional<QString> version,
                                                std::optional<QString> build) {
        VersionService::Options options;
        options.transport = services->anonymousTransport();
        options.version = std::move(version);
        options.buildNumber = std::move(build);
        // Records each URL instead of opening it and reports success, so a test can count what
        // openUpdateLink() asked to open.
        options.openUrl = [this](const QUrl& url) {
            opened.append(url);
            return true;
        };
        return std::make_unique<VersionService>(options);
    }

    // Spins the event loop until the wrapper coroutine has seen checkForUpdates() finish.
    void check(VersionService& service) {
        bool done = false;
        auto run = [&]() -> QCoro::Task<> {
            QCoro::Task<> inner = service.checkForUpdates();
            co_await inner;
            done = true;
        };
        QCoro::Task<> running = run();
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
    }

    test::TemporaryDataDir dir;
    test::ScriptedHttpPeer peer;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<AccountServices> services;
    QList<QUrl> opened;
};

// Builds a successful answer around url; the url is inserted without JSON escaping, so every url
// given to it is free of quotes and backslashes. For example, answer("x", false) ends in
// "is_update_available":false,"update_url":"x"}}}.
QByteArray answer(const char* url, bool available = true) {
    return QByteArray(R"({"code":200,"message":"ok","data":{"version_info":{"current_version":"1.0.0",)"
                      R"("latest_version":"2.0.0","is_update_available":)") +
           (available ? "true" : "false") + R"(,"update_url":")" + url + R"("}}})";
}

TEST_F(VersionServiceTest, SendsThisPlatformAndVersion) {
    peer.body = answer("https://example.org/get");
    auto service = makeService(QStringLiteral("1.0.0"), QStringLiteral("42"));
    check(*service);
    EXPECT_EQ(peer.last.path, QByteArray("/api/v1/version/check"));
    EXPECT_FALSE(peer.last.headers.contains("authorization"));
    const QJsonObject body = peer.last.json();
    EXPECT_EQ(body.value("platform").toString(), QStringLiteral("linux"));
    EXPECT_EQ(body.value("current_version").toString(), QStringLiteral("1.0.0"));
    EXPECT_EQ(body.value("build_number").toString(), QStringLiteral("42"));
    EXPECT_TRUE(service->isUpdateAvailable());
    EXPECT_FALSE(service->updateMessage());

    auto withoutBuild = makeService(QStringLiteral("1.0.0"), std::nullopt);
    check(*withoutBuild);
    EXPECT_FALSE(peer.last.json().contains("build_number"));

    // The count before the third check; if it is unchanged afterwards, a service with no version
    // sent no request.
    const int sent = peer.requestCount;
    DebugLogCapture log;
    auto withoutVersion = makeService(std::nullopt, std::nullopt);
    check(*withoutVersion);
    EXPECT_EQ(peer.requestCount, sent);
    EXPECT_TRUE(log.contains(QStringLiteral("[VersionService] ERROR: Unable to get current app version")));
}

TEST_F(VersionServiceTest, OnlyAGoodAnswerChangesTheState) {
    // Only HTTP 200 with code 200 and a version_info that reports an update makes one available; a
    // 404 inside the envelope, empty data, HTTP 500 and a body that is not JSON leave it false.
    const struct {
        int status;
        QByteArray body;
        bool available;
    } cases[] = {
        {200, answer("https://example.org/get", false), false},
        {200, R"({"code":404,"message":"Unknown platform"})", false},
        {200, R"({"code":200,"data":{}})", false},
        {500, "{}", false},
        {200, "garbage", false},
        {200, answer("https://example.org/get"), true},
    };
    for (const auto& c : cases) {
        peer.status = c.status;
        peer.body = c.body;
        // A fresh service for each case, so no answer from an earlier case remains.
        auto service = makeService(QStringLiteral("1.0.0"), std::nullopt);
        QSignalSpy published(service.get(), &VersionService::isUpdateAvailableChanged);
        check(*service);
        EXPECT_EQ(service->isUpdateAvailable(), c.available) << c.body.constData();
        // The change is published whenever the answer has a version_info, even when it keeps the
        // value false, as in the first case; no other answer publishes one.
        EXPECT_EQ(published.count(), c.body.contains("version_info") ? 1 : 0) << c.body.constData();
    }
}

TEST_F(VersionServiceTest, OpensOnlyWebPagesOverHttps) {
    const struct {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://example.org/quorvel/download", true},
        {"HTTPS://example.org/x", true},
        {"http://example.org/download", false},
        {"file:///usr/share/applications/x.desktop", false},
        {"quorvel-evil:run", false},
        {"https://", false},
        {"not a url at all", false},
    };
    for (const auto& c : cases) {
        peer.body = answer(c.url);
        auto service = makeService(QStringLiteral("1.0.0"), std::nullopt);
        check(*service);
        // Cleared after the check, so only the call made by openUpdateLink() is counted.
        opened.clear();
        EXPECT_EQ(service->openUpdateLink(), c.opens) << c.url;
        EXPECT_EQ(opened.size(), c.opens ? 1 : 0) << c.url;
    }
}

} // namespace

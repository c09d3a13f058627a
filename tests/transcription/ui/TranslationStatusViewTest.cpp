// The live view's translation status line against a real manager talking to a scripted peer: it
// follows the queue, the request under way and the last error, in the interface language.
#include "transcription/ui/TranslationStatusView.h"

#include "backend/NetworkClient.h"
#include "base/SettingsStore.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/ScriptedHttpPeer.h"
#include "support/TemporaryDataDir.h"
#include "translation/TranslationManager.h"
#include "translation/TranslationService.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

class TranslationStatusViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dataDir.isValid());
        settings = std::make_unique<SettingsStore>(dataDir.settingsPath());
        localization = test::englishInterface(settings.get());
        BackendConnection connection;
        connection.baseUrl = QUrl(peer.baseUrl() + QStringLiteral("/api/v1"));
        service = std::make_shared<TranslationService>(
            connection, makeTokenProvider([] { return std::optional<QString>(QStringLiteral("tok")); }),
            NetworkClient::Options{});
        TranslationManager::Intervals intervals;
        intervals.poll = 5ms;
        intervals.statusRefresh = 10ms;
        manager = std::make_unique<TranslationManager>(service, intervals);
        view = std::make_unique<TranslationStatusView>(*manager);
        view->setActive(true);
    }

    void enqueue(const QString& text) { manager->enqueue(text, QStringLiteral("en"), QStringLiteral("es")); }

    bool waitUntil(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 30000); }

    test::TemporaryDataDir dataDir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    test::ScriptedHttpPeer peer;
    std::shared_ptr<TranslationService> service;
    std::unique_ptr<TranslationManager> manager;
    std::unique_ptr<TranslationStatusView> view;
};

TEST_F(TranslationStatusViewTest, FollowsTheQueueTheRequestUnderWayAndTheLastError) {
    EXPECT_TRUE(view->isHidden()) << "nothing to report before the first sentence";

    // One sentence held by the peer, two more waiting behind it.
    peer.silent = true;
    manager->startProcessing({});
    enqueue(QStringLiteral("One."));
    ASSERT_TRUE(waitUntil([&] { return peer.requestCount == 1; }));
    enqueue(QStringLiteral("Two."));
    enqueue(QStringLiteral("Three."));
    ASSERT_TRUE(waitUntil([&] {
        return view->progressText() == QStringLiteral("Translating... · Waiting for translation: 2");
    })) << view->progressText().toStdString();
    EXPECT_FALSE(view->isHidden());
    EXPECT_EQ(view->errorText(), QString());

    // Stopping cancels the held call: that is no failure to report, and nothing waits any more.
    manager->stop();
    ASSERT_TRUE(waitUntil([&] { return manager->lastError().has_value(); }));
    EXPECT_TRUE(manager->lastError()->isCancellation());
    EXPECT_EQ(view->errorText(), QString());
    EXPECT_EQ(view->progressText(), QString());
    EXPECT_TRUE(view->isHidden());

    // A server error stays on the line once the loop is idle again, greyed text with the reason.
    peer.answerHeld(500, "{}");
    peer.status = 500;
    peer.body = "<html><body><b>Internal error</b></body></html>";
    manager->startProcessing({});
    enqueue(QStringLiteral("Four."));
    ASSERT_TRUE(waitUntil([&] { return !view->errorText().isEmpty() && view->progressText().isEmpty(); }));
    EXPECT_EQ(view->errorText(), QStringLiteral("Last translation failed: Translation failed (HTTP 500)"));
    EXPECT_FALSE(view->isHidden());

    // It follows the interface language.
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    QEvent languageChange(QEvent::LanguageChange);
    QCoreApplication::sendEvent(view.get(), &languageChange);
    EXPECT_EQ(view->errorText(),
              QStringLiteral("Letzte Übersetzung fehlgeschlagen: Übersetzung fehlgeschlagen (HTTP 500)"));
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("en"));
    QCoreApplication::sendEvent(view.get(), &languageChange);

    // Outside a translating recording the line is hidden, whatever the manager still holds.
    view->setActive(false);
    EXPECT_TRUE(view->isHidden());
    view->setActive(true);
    EXPECT_FALSE(view->isHidden());

    // The next sentence that comes through clears the error.
    peer.status = 200;
    peer.body = R"({"code": 200, "message": "ok", "data": {"translated_text": "Cinco."}})";
    enqueue(QStringLiteral("Five."));
    ASSERT_TRUE(waitUntil([&] { return peer.requestCount == 3 && !manager->isProcessing(); }));
    EXPECT_EQ(view->errorText(), QString());
    EXPECT_EQ(view->progressText(), QString());
    EXPECT_TRUE(view->isHidden());
}

TEST_F(TranslationStatusViewTest, AnAnswerWithoutTranslationShowsTheServersWordsAsPlainText) {
    peer.body = R"({"code": 400, "message": "Unsupported language pair: <i>en</i> → xx"})";
    manager->startProcessing({});
    enqueue(QStringLiteral("One."));
    ASSERT_TRUE(waitUntil([&] { return !view->errorText().isEmpty(); }));
    EXPECT_EQ(view->errorText(), QStringLiteral("Last translation failed: Translation service is currently "
                                                "unavailable: Unsupported language pair: <i>en</i> → xx"));
    for (const QLabel* label : view->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

} // namespace

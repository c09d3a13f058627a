// The live loop's translator built from the translation manager: every sentence gets its own
// translation or the reason it has none; nothing arrives after a stop, all of it after a finish.
#include "app/QueuedSentenceTranslator.h"
#include "support/Printers.h"
#include "support/ScriptedHttpPeer.h"
#include "translation/TranslationService.h"

#include <gtest/gtest.h>

#include <QTest>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

class QueuedSentenceTranslatorTest : public ::testing::Test {
protected:
    QueuedSentenceTranslatorTest() {
        BackendConnection connection;
        connection.baseUrl = QUrl(peer.baseUrl() + QStringLiteral("/api/v1"));
        NetworkClient::Options options;
        options.timeout = 30s;
        service = std::make_shared<TranslationService>(
            connection, makeTokenProvider([] { return std::optional<QString>(QStringLiteral("tok")); }),
            options);
        TranslationManager::Intervals intervals;
        intervals.poll = 5ms;
        intervals.statusRefresh = 10ms;
        manager = std::make_unique<TranslationManager>(service, intervals);
        translator = std::make_unique<QueuedSentenceTranslator>(*manager);
        translator->setFailureHandler(
            [this](quint64 id, const QString& reason) { failures.insert(id, reason); });
    }

    void start() {
        translator->startProcessing([this](quint64 id, const QString& text) { results.insert(id, text); });
    }

    test::ScriptedHttpPeer peer;
    std::shared_ptr<TranslationService> service;
    std::unique_ptr<TranslationManager> manager;
    std::unique_ptr<QueuedSentenceTranslator> translator;
    QHash<quint64, QString> results;
    QHash<quint64, QString> failures;
};

} // namespace

TEST_F(QueuedSentenceTranslatorTest, RepeatedSentencesShareTheirTranslation) {
    peer.body = R"({"code": 200, "data": {"translated_text": "Hola."}})";
    // Queued before the loop runs, so the second is a duplicate of a waiting one.
    translator->enqueue(1, QStringLiteral("Hello."), QStringLiteral("en"), QStringLiteral("es"));
    translator->enqueue(2, QStringLiteral("Hello."), QStringLiteral("en"), QStringLiteral("es"));
    start();
    // The manager is done with the one request once it has been sent and nothing is processing
    // or waiting: by then its answer has reached every sentence it belongs to, or never will.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return peer.requestCount >= 1 && !manager->isProcessing() &&
                   manager->queue().status().queueSize == 0;
        },
        30000));
    EXPECT_EQ(results.value(1), QStringLiteral("Hola."));
    EXPECT_EQ(results.value(2), QStringLiteral("Hola."));
    EXPECT_EQ(peer.requestCount, 1);
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(QueuedSentenceTranslatorTest, FailuresAndSkippedSentencesReportTheirReason) {
    peer.status = 502;
    peer.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    for (quint64 id = 1; id <= 6; ++id)
        translator->enqueue(id, QStringLiteral("Sentence %1.").arg(id), QStringLiteral("en"),
                            QStringLiteral("es"));
    EXPECT_EQ(failures.value(1), QStringLiteral("Skipped: too many sentences were waiting for translation"));
    start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return failures.size() == 6; }, 30000));
    for (quint64 id = 2; id <= 6; ++id)
        EXPECT_EQ(failures.value(id), QStringLiteral("Translation failed (HTTP 502)")) << id;
    EXPECT_TRUE(results.isEmpty());
}

TEST_F(QueuedSentenceTranslatorTest, NothingArrivesAfterAStop) {
    peer.silent = true;
    translator->enqueue(1, QStringLiteral("Unanswered."), QStringLiteral("en"), QStringLiteral("es"));
    start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.requestCount == 1; }, 30000));
    translator->stop();
    EXPECT_FALSE(manager->isRunning());
    // The cancelled call ends on its own; its failure reaches nobody.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->lastError().has_value(); }, 30000));
    EXPECT_TRUE(failures.isEmpty());
    EXPECT_TRUE(results.isEmpty());
}

// After a recording stops, what waits is still sent and answered; then the loop ends by itself. A
// sentence closed by the stop itself, enqueued after that, is still sent.
TEST_F(QueuedSentenceTranslatorTest, FinishDeliversWhatWaitsThenEnds) {
    peer.body = R"({"code": 200, "data": {"translated_text": "Hola."}})";
    start();
    translator->enqueue(1, QStringLiteral("Hello."), QStringLiteral("en"), QStringLiteral("es"));
    translator->finish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return results.contains(1) || !failures.isEmpty(); }, 30000));
    EXPECT_EQ(results.value(1), QStringLiteral("Hola."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->isRunning(); }, 30000));

    translator->enqueue(2, QStringLiteral("Bye."), QStringLiteral("en"), QStringLiteral("es"));
    EXPECT_TRUE(manager->isRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return results.contains(2) || !failures.isEmpty(); }, 30000));
    EXPECT_EQ(results.value(2), QStringLiteral("Hola."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->isRunning(); }, 30000));
    EXPECT_TRUE(failures.isEmpty());
    EXPECT_EQ(peer.requestCount, 2);
}

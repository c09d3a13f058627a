// The translation manager and service against a scripted peer (forced statuses, silence) and, end to
// end, against the real quorvel-server translating through Apertium.
#include "translation/TranslationManager.h"
#include "backend/NetworkClient.h"
#include "base/DebugLog.h"
#include "support/Printers.h"
#include "support/ScriptedHttpPeer.h"
#include "support/ServerHarness.h"
#include "translation/TranslationService.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// The token provider hands back the captured token on every call, so passing std::nullopt gives a
// signed-out service, as the refusal test below relies on.
std::shared_ptr<TranslationService> serviceFor(const QString& baseUrl, std::optional<QString> token) {
    BackendConnection connection;
    connection.baseUrl = QUrl(baseUrl);
    NetworkClient::Options options;
    options.timeout = 30s;
    return std::make_shared<TranslationService>(connection, makeTokenProvider([token] { return token; }),
                                                options);
}

// Polling every 5 ms and refreshing the status every 10 ms keeps the waits short. The default
// limit of 20 s stays under the 30 s that waitUntil allows, so a hung call fails as a timeout
// before the wait gives up.
TranslationManager::Intervals fast(std::chrono::milliseconds timeout = 20s) {
    TranslationManager::Intervals intervals;
    intervals.poll = 5ms;
    intervals.statusRefresh = 10ms;
    intervals.timeout = timeout;
    return intervals;
}

// The text is pasted in without JSON escaping, so it must hold no quote or backslash. For example,
// translated("hecho") gives {"code": 200, "message": "ok", "data": {"translated_text": "hecho"}}.
QByteArray translated(const char* text) {
    return QByteArray(R"({"code": 200, "message": "ok", "data": {"translated_text": ")") + text + "\"}}";
}

// Collects what a manager reports, in order.
struct Outcomes {
    // These are the texts passed to the handler given to startProcessing. They are compared with
    // succeeded to show that the handler runs once per successful translation and never on a
    // failure.
    QStringList handled;
    QStringList succeeded;
    // The id is kept with each failure so a test can tell which enqueued sentence was reported, as
    // the full-queue test does with the id it passed to enqueue.
    QList<QPair<QUuid, TranslationFailure>> failed;

    // Both connections use the manager as their context object, so they are disconnected once the
    // manager is destroyed.
    explicit Outcomes(TranslationManager& manager) {
        QObject::connect(&manager, &TranslationManager::translationSucceeded, &manager,
                         [this](QUuid, const QString& text) { succeeded.append(text); });
        QObject::connect(&manager, &TranslationManager::translationFailed, &manager,
                         [this](QUuid id, const TranslationFailure& failure) {
                             failed.append({id, failure});
                         });
    }
    TranslationManager::TranslationHandler handler() {
        return [this](const QString& text) { handled.append(text); };
    }
    // This counts successes and failures together, so waitUntil(ended() == n) waits for the nth
    // sentence to finish, whichever way it ends.
    int ended() const { return int(succeeded.size() + failed.size()); }
};

// This runs the Qt event loop until the condition holds or 30 seconds pass. It returns false on
// expiry, and the ASSERTs turn that into a test failure.
bool waitUntil(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, 30000);
}

// The peer is declared before service because the service's initializer reads peer.baseUrl(). Each
// test gets a fresh peer and a service with the token "tok".
class ManagerWithPeer : public ::testing::Test {
protected:
    test::ScriptedHttpPeer peer;
    std::shared_ptr<TranslationService> service =
        serviceFor(peer.baseUrl() + QStringLiteral("/api/v1"), QStringLiteral("tok"));
};

} // namespace

// With no source language, toJson leaves the sourceLanguage key out entirely, so the object holds
// only text and targetLanguage.
TEST(TranslateRequestBody, SourceLanguageOnlyWhenGiven) {
    EXPECT_EQ((TranslateRequestBody{QStringLiteral("Hi."), QStringLiteral("es"), std::nullopt}.toJson()),
              (QJsonObject{{QStringLiteral("text"), QStringLiteral("Hi.")},
                           {QStringLiteral("targetLanguage"), "es"}}));
    EXPECT_EQ(
        (TranslateRequestBody{QStringLiteral("Hi."), QStringLiteral("es"), QStringLiteral("en")}.toJson())
            .value(QStringLiteral("sourceLanguage")),
        QJsonValue(QStringLiteral("en")));
}

TEST_F(ManagerWithPeer, ServerErrorThenTheNextSentenceIsTranslated) {
    DebugLogCapture log;
    TranslationManager manager(service, fast());
    Outcomes outcomes(manager);
    // The HTML body is not JSON, so the failure has to come from the 500 status alone.
    peer.status = 500;
    peer.body = "<html><body>Internal error</body></html>";
    manager.enqueue(QStringLiteral("First sentence."), QStringLiteral("en"), QStringLiteral("es"));
    manager.startProcessing(outcomes.handler());
    ASSERT_TRUE(waitUntil([&] { return outcomes.ended() == 1; }));
    ASSERT_EQ(outcomes.failed.size(), 1);
    ASSERT_TRUE(manager.lastError());
    EXPECT_EQ(manager.lastError()->kind, TranslationFailure::Kind::backend);
    EXPECT_EQ(manager.lastError()->backendError->domain, QStringLiteral("HTTP"));
    EXPECT_EQ(manager.lastError()->backendError->code, 500);
    EXPECT_EQ(manager.lastError()->userText(), QStringLiteral("Translation failed (HTTP 500)"));
    EXPECT_TRUE(outcomes.handled.isEmpty());
    // On the wire the source language travels as source_language, and the token provider's value
    // arrives as a Bearer authorization header.
    EXPECT_EQ(peer.last.json().value(QStringLiteral("source_language")).toString(), QStringLiteral("en"));
    EXPECT_EQ(peer.last.headers.value("authorization"), QByteArray("Bearer tok"));

    peer.status = 200;
    peer.body = translated("Segunda frase.");
    // This second sentence is enqueued while the loop from the first call is still running, so the
    // loop picks it up without another startProcessing.
    manager.enqueue(QStringLiteral("Second sentence."), QStringLiteral("en"), QStringLiteral("es"));
    ASSERT_TRUE(waitUntil([&] { return outcomes.ended() == 2; }));
    EXPECT_EQ(outcomes.handled, QStringList{QStringLiteral("Segunda frase.")});
    EXPECT_EQ(outcomes.succeeded, QStringList{QStringLiteral("Segunda frase.")});
    EXPECT_FALSE(manager.lastError()) << "cleared when the next request started";
    EXPECT_TRUE(waitUntil([&] { return !manager.isProcessing(); }));
    // The log quotes a sentence as at most its first 30 characters followed by "...". The
    // 15-character "First sentence." therefore appears as 'First sentence....'.
    EXPECT_TRUE(log.contains(
        QStringLiteral("[TranslationManager] ❌ Error for: 'First sentence....': HTTP protocol error")));
    EXPECT_TRUE(log.contains(QStringLiteral("[TranslationManager] Success: 'Segunda frase....'")));
}

// Any answer that lacks translated_text, or whose code is not 200, counts as translationError. The
// third case shows that a translation under code 0 is still refused. userText appends the server's
// message when there is one, and the second case has none, so it gets no suffix.
TEST_F(ManagerWithPeer, AnswersWithoutATranslationAreServiceUnavailable) {
    const struct {
        QByteArray body;
        QString userText;
    } cases[] = {
        {R"({"code": 200, "message": "ok"})",
         QStringLiteral("Translation service is currently unavailable: ok")},
        {R"({"code": 200, "data": {"detected_source_language": "en"}})",
         QStringLiteral("Translation service is currently unavailable")},
        {R"({"code": 0, "data": {"translated_text": "hola"}})",
         QStringLiteral("Translation service is currently unavailable")},
        {R"({"code": 400, "message": "Unsupported language pair: en → de"})",
         QStringLiteral("Translation service is currently unavailable: Unsupported language pair: en → de")},
    };
    TranslationManager manager(service, fast());
    Outcomes outcomes(manager);
    manager.startProcessing(outcomes.handler());
    // ++sent inside the enqueue call numbers the sentence and sets the count that the following
    // wait expects.
    int sent = 0;
    for (const auto& c : cases) {
        peer.body = c.body;
        manager.enqueue(QStringLiteral("Sentence %1.").arg(++sent), QStringLiteral("en"),
                        QStringLiteral("es"));
        ASSERT_TRUE(waitUntil([&] { return outcomes.ended() == sent; })) << c.body.constData();
        ASSERT_TRUE(manager.lastError()) << c.body.constData();
        EXPECT_EQ(manager.lastError()->kind, TranslationFailure::Kind::translationError);
        EXPECT_EQ(manager.lastError()->description(),
                  QStringLiteral("Translation service is currently unavailable"));
        EXPECT_EQ(outcomes.failed.last().second.userText(), c.userText);
    }
    EXPECT_TRUE(outcomes.handled.isEmpty());
}

TEST_F(ManagerWithPeer, ACallPastTheLimitTimesOutAndTheNextStartsRightAfter) {
    // A 100 ms limit against a silent peer makes every call time out quickly.
    TranslationManager manager(service, fast(100ms));
    Outcomes outcomes(manager);
    peer.silent = true;
    manager.enqueue(QStringLiteral("Never answered."), QStringLiteral("en"), QStringLiteral("es"));
    manager.enqueue(QStringLiteral("Answered."), QStringLiteral("en"), QStringLiteral("es"));
    manager.startProcessing(outcomes.handler());
    ASSERT_TRUE(waitUntil([&] { return outcomes.ended() == 1; }));
    EXPECT_EQ(outcomes.failed.first().second.kind, TranslationFailure::Kind::timeout);
    // The description is a fixed text saying 30 seconds, whatever limit was configured. Here the
    // limit is 100 ms.
    EXPECT_EQ(outcomes.failed.first().second.description(),
              QStringLiteral("Translation request timed out after 30 seconds"));
    // The second request went out at once (the peer, still silent, times it out too).
    ASSERT_TRUE(waitUntil([&] { return outcomes.ended() == 2; }));
    ASSERT_TRUE(manager.lastError());
    EXPECT_EQ(manager.lastError()->kind, TranslationFailure::Kind::timeout);
    // Exactly two requests show that the second sentence went out only after the first call's
    // limit ended it.
    EXPECT_EQ(peer.requestCount, 2);
    EXPECT_EQ(peer.last.json().value(QStringLiteral("text")).toString(), QStringLiteral("Answered."));
}

TEST_F(ManagerWithPeer, StopThenStartBeginsWithAnEmptyQueue) {
    TranslationManager manager(service, fast());
    Outcomes outcomes(manager);
    peer.body = translated("hecho");
    manager.enqueue(QStringLiteral("Left over."), QStringLiteral("en"), QStringLiteral("es"));
    manager.startProcessing(outcomes.handler());
    manager.startProcessing(outcomes.handler());
    EXPECT_TRUE(manager.isRunning());
    manager.stop();
    EXPECT_FALSE(manager.isRunning());
    // stop empties the queue, so "Left over." is no longer waiting.
    EXPECT_EQ(manager.queue().status(), (TranslationQueue::Status{0, false}));
    manager.startProcessing(outcomes.handler());
    manager.enqueue(QStringLiteral("Fresh."), QStringLiteral("en"), QStringLiteral("es"));
    ASSERT_TRUE(waitUntil([&] { return outcomes.succeeded.size() == 1; }));
    EXPECT_EQ(outcomes.handled, QStringList{QStringLiteral("hecho")}) << "one loop, one handler call";
    EXPECT_EQ(peer.last.json().value(QStringLiteral("text")).toString(), QStringLiteral("Fresh."));
    // Nothing of the stopped loop arrives later.
    EXPECT_TRUE(waitUntil([&] { return manager.queueStatus() == TranslationQueue::Status{0, false}; }));
    EXPECT_TRUE(outcomes.failed.isEmpty());
}

// The sixth enqueue happens before processing starts, so the bound of five drops the oldest
// sentence at once. Its failure of kind skipped is reported during enqueue itself, under the id
// passed as the fourth argument.
TEST_F(ManagerWithPeer, TheOldestOfAFullQueueIsNeverTranslated) {
    TranslationManager manager(service, fast());
    Outcomes outcomes(manager);
    QSignalSpy statusChanges(&manager, &TranslationManager::queueStatusChanged);
    peer.body = translated("ok");
    QList<QUuid> ids;
    for (int i = 1; i <= 6; ++i) {
        ids.append(QUuid::createUuid());
        manager.enqueue(QStringLiteral("Sentence %1.").arg(i), QStringLiteral("en"), QStringLiteral("es"),
                        ids.last());
    }
    EXPECT_EQ(manager.queueStatus(), (TranslationQueue::Status{5, false}));
    EXPECT_FALSE(statusChanges.isEmpty());
    ASSERT_EQ(outcomes.failed.size(), 1);
    EXPECT_EQ(outcomes.failed.first().first, ids.first());
    EXPECT_EQ(outcomes.failed.first().second.kind, TranslationFailure::Kind::skipped);

    manager.startProcessing(outcomes.handler());
    ASSERT_TRUE(waitUntil([&] { return outcomes.succeeded.size() == 5; }));
    // Only the five survivors reach the peer, the last being "Sentence 6.".
    EXPECT_EQ(peer.requestCount, 5);
    EXPECT_EQ(peer.last.json().value(QStringLiteral("text")).toString(), QStringLiteral("Sentence 6."));
}

TEST_F(ManagerWithPeer, TheStatusCountsASentenceAsSentOnceItLeavesTheQueue) {
    // The status timer never fires here: the snapshot must be current without it.
    TranslationManager::Intervals intervals = fast();
    // An hour-long refresh means the timer never fires during the test, so queueStatus must be
    // computed on demand.
    intervals.statusRefresh = std::chrono::hours(1);
    TranslationManager manager(service, intervals);
    peer.silent = true;
    manager.enqueue(QStringLiteral("Held."), QStringLiteral("en"), QStringLiteral("es"));
    manager.enqueue(QStringLiteral("Waiting."), QStringLiteral("en"), QStringLiteral("es"));
    EXPECT_EQ(manager.queueStatus(), (TranslationQueue::Status{2, false}));
    manager.startProcessing({});
    ASSERT_TRUE(waitUntil([&] { return peer.requestCount == 1; }));
    EXPECT_TRUE(manager.isProcessing());
    // Once "Held." has been sent, queueSize counts only "Waiting.", and the sent sentence shows up
    // only as the processing flag. So {2, false} becomes {1, true}.
    EXPECT_EQ(manager.queueStatus(), (TranslationQueue::Status{1, true}));
    // stop ends the call the silent peer is still holding.
    manager.stop();
}

class EndToEnd : public ::testing::Test {
protected:
    // One server process is started for the whole suite, and a user is created and logged in once.
    // Every test reuses the same token.
    static void SetUpTestSuite() {
        server = new test::ServerProcess;
        ASSERT_TRUE(server->start()) << qPrintable(server->output());
        token =
            server->createUserAndLogin(QStringLiteral("translate@example.com"), QStringLiteral("secret1"));
        ASSERT_FALSE(token.isEmpty());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static test::ServerProcess* server;
    static QString token;
};

// These static members need a definition outside the class.
test::ServerProcess* EndToEnd::server = nullptr;
QString EndToEnd::token;

TEST_F(EndToEnd, SentencesTranslatedThroughApertiumDirectAndPivoted) {
    TranslationManager manager(serviceFor(server->baseUrl(), token), fast());
    Outcomes outcomes(manager);
    manager.startProcessing(outcomes.handler());
    const struct {
        const char* text;
        const char* target;
        const char* expectedWord;
    } cases[] = {
        {"The cat is big and the dog sleeps.", "es", "gato"},
        // No English-Italian pair is installed: the server goes through Spanish.
        {"The cat is big and the dog sleeps.", "it", "gatto"},
    };
    int sent = 0;
    for (const auto& c : cases) {
        // enqueue returns true when the sentence was accepted into the queue.
        ASSERT_TRUE(
            manager.enqueue(QString::fromUtf8(c.text), QStringLiteral("en"), QString::fromLatin1(c.target)));
        ++sent;
        ASSERT_TRUE(waitUntil([&] { return outcomes.ended() == sent; }));
        // On failure, the message shows the target language and the last failure's description.
        ASSERT_EQ(outcomes.succeeded.size(), sent)
            << c.target << ": "
            << qPrintable(outcomes.failed.isEmpty() ? QString()
                                                    : outcomes.failed.last().second.description());
        // Machine output can vary, so the test only looks for one expected word, ignoring case.
        EXPECT_TRUE(
            outcomes.succeeded.last().contains(QString::fromLatin1(c.expectedWord), Qt::CaseInsensitive))
            << c.target << ": " << qPrintable(outcomes.succeeded.last());
    }
    // The handler saw every success, in the same order as the translationSucceeded signals.
    EXPECT_EQ(outcomes.handled, outcomes.succeeded);
}

TEST_F(EndToEnd, RefusalsReachTheUserAsReasons) {
    // A pair nothing connects, and a signed-out user.
    TranslationManager signedIn(serviceFor(server->baseUrl(), token), fast());
    Outcomes refused(signedIn);
    signedIn.startProcessing(refused.handler());
    signedIn.enqueue(QStringLiteral("Hello."), QStringLiteral("en"), QStringLiteral("de"));
    ASSERT_TRUE(waitUntil([&] { return refused.ended() == 1; }));
    ASSERT_EQ(refused.failed.size(), 1);
    EXPECT_EQ(
        refused.failed.first().second.userText(),
        QStringLiteral("Translation service is currently unavailable: Unsupported language pair: en → de"));

    // With no token, the server answers 401, which becomes the sign-in prompt rather than a
    // generic failure.
    TranslationManager signedOut(serviceFor(server->baseUrl(), std::nullopt), fast());
    Outcomes unauthorised(signedOut);
    signedOut.startProcessing(unauthorised.handler());
    signedOut.enqueue(QStringLiteral("Hello."), QStringLiteral("en"), QStringLiteral("es"));
    ASSERT_TRUE(waitUntil([&] { return unauthorised.ended() == 1; }));
    ASSERT_EQ(unauthorised.failed.size(), 1);
    EXPECT_EQ(unauthorised.failed.first().second.backendError->code, 401);
    EXPECT_EQ(unauthorised.failed.first().second.userText(),
              QStringLiteral("Sign in to translate sentences."));
}

// The AI summary of a note, end to end: the main window's state asks the real quorvel-server on
// 127.0.0.1 (built-in summariser), or a scripted peer where a status or body must be forced.
#include "app/MainContentViewMacOS.h"

#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "notes/RichText.h"
#include "summary/AISummaryGenerator.h"
#include "summary/SummaryRecords.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/ScriptedHttpPeer.h"
#include "support/ServerHarness.h"
#include "support/TemporaryDataDir.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// Shared signing key: startServer hands it to the server process through its environment,
// openState puts it in the client config, and the signing test uses it to recompute the expected
// x-hash.
const QString kKey = QStringLiteral("summaryAppTestKeysummaryAppTestKeysummary0=");

// Seven meeting sentences that mix launch-of-the-app lines with unrelated ones, and one entry
// holds the entity "&amp;". The first test takes entries 0, 5 and 6, and the switching test joins
// all seven and checks that none of them, decoded, appears in another note's summary.
const QStringList kMeeting{
    QStringLiteral("The launch of the mobile app is planned for the first week of March."),
    QStringLiteral("By the way, the coffee machine on the third floor is broken again."),
    QStringLiteral("Marketing needs the final screenshots of the app two weeks before the launch."),
    QStringLiteral("The budget for the launch campaign of the app is forty thousand euros."),
    QStringLiteral("Parking permits expire on Friday."),
    QStringLiteral("Fish &amp; chips are served at the launch party of the app."),
    QStringLiteral("All critical bugs of the app must be fixed before the launch in March."),
};

// Each test gets a fresh temporary data directory with its own settings store and English
// localisation. The server, the window state and the signal spy exist only once a test calls
// startServer or openState.
class AISummaryGeneration : public ::testing::Test {
protected:
    void SetUp() override {
        // Asserting in SetUp stops the test before anything tries to write settings into a
        // directory that was not created.
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        localization = test::englishInterface(settings.get());
    }

    // Must run before openState. The key is set in the environment before start so the process
    // sees it, and the token is stored under "jwt" before the window state is built.
    void startServer() {
        server.setEnv(QStringLiteral("QUORVEL_SIGNING_KEY"), kKey);
        // On a failed start the server's own output is printed with the assertion.
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
        const QString token =
            server.createUserAndLogin(QStringLiteral("notes@example.com"), QStringLiteral("secret12"));
        ASSERT_FALSE(token.isEmpty());
        // Where a signed-in application keeps it.
        settings->setString(QStringLiteral("jwt"), token);
    }

    // The window's state talking to `baseUrl` (".../api/v1"); requests give up after `timeout`.
    void openState(const QString& baseUrl, std::chrono::milliseconds timeout = 30s) {
        // The data directory is pointed at the test's temporary directory, so notes are saved into
        // the same settings file that storedNotes reads back.
        AppConfig config = AppConfig::defaults();
        config.backendUrl = QUrl(baseUrl);
        config.signingKey = kKey;
        config.dataDirectory = dir.path();
        MainContentViewMacOS::TranscriptionEnvironment environment =
            MainContentViewMacOS::defaultTranscriptionEnvironment(config);
        // The timeout is set on the environment before the state is constructed. The failure test
        // passes 500ms so that its silent-peer case ends quickly.
        environment.network.timeout = timeout;
        state = std::make_unique<MainContentViewMacOS>(*settings, guestUserIdProvider(), environment, config);
        // Created right after the state, the spy records every generationEnded of this state's
        // generator. openSummaryTabAndWait compares its size against a count taken before each
        // attempt.
        ended = std::make_unique<QSignalSpy>(&state->summary(), &AISummaryGenerator::generationEnded);
    }

    // createNewSession makes the new note the selected one. The returned pointer is the object the
    // state holds, so a summary the state writes later is visible through it.
    SessionPtr addNote(const QString& title, const QString& transcription) {
        state->notes().createNewSession();
        SessionPtr note = state->notes().selectedSession();
        note->setTitle(title);
        note->setTranscriptionContent(transcription);
        note->setHasTranscription(true);
        return note;
    }

    // Opening the summary tab of the selected note starts the generation; waits for its end.
    bool openSummaryTabAndWait(int timeoutMs = 30000) {
        // The count is taken before selecting the tab. If generation ends while selectTab is still
        // running, size() already exceeds `before` and the helper does not wait; otherwise wait
        // blocks for up to timeoutMs.
        const int before = int(ended->size());
        state->workspace().selectTab(TranscriptionViewSegment::aiSummary);
        // Returns false when selecting the tab started nothing, for example because the note
        // already has a summary.
        if (!state->isGeneratingAISummary())
            return false;
        return ended->size() > before || ended->wait(timeoutMs);
    }

    // Flushes first so pending writes reach the file, then decodes the "SavedNotes_Guest" bytes.
    // The key is the guest one because the state was built with guestUserIdProvider(). Returns
    // nullopt when decoding fails.
    std::optional<SessionList> storedNotes() const {
        settings->flush();
        return decodeSessions(settings->bytes(QStringLiteral("SavedNotes_Guest")), NullRichTextCodec());
    }

    test::TemporaryDataDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    test::ServerProcess server;
    // Members are destroyed in reverse order, so the state goes before the server, settings and
    // directory it uses.
    std::unique_ptr<MainContentViewMacOS> state;
    // Declared last so the spy is destroyed before the generator it watches.
    std::unique_ptr<QSignalSpy> ended;
};

} // namespace

TEST_F(AISummaryGeneration, SummaryFromTheServerIsStoredDecodedInTheNote) {
    startServer();
    openState(server.baseUrl());
    // Three sentences: the built-in summariser keeps every one of them.
    const SessionPtr note =
        addNote(QStringLiteral("Launch"), QStringList{kMeeting[0], kMeeting[5], kMeeting[6]}.join(u' '));
    // Taken before generation so the check below shows that storing the summary updated the note;
    // EXPECT_GE also accepts the same instant.
    const QDateTime before = note->updatedAt();

    ASSERT_TRUE(openSummaryTabAndWait());
    // takeFirst removes the recorded emission; argument 0 is the success flag, and on failure the
    // error message is printed.
    ASSERT_EQ(ended->takeFirst().at(0).toBool(), true) << state->errorMessage().toStdString();
    EXPECT_FALSE(state->isGeneratingAISummary());
    // The state keeps no summary content of its own once the generation ends; the result is read
    // from the note below.
    EXPECT_TRUE(state->currentAISummaryContent().isEmpty());
    EXPECT_FALSE(state->showErrorAlert());
    EXPECT_FALSE(state->aiSummaryGenerationTask().has_value());

    const QString summary = note->aiSummaryContent();
    EXPECT_TRUE(summary.startsWith(QStringLiteral("## "))) << summary.toStdString();
    EXPECT_EQ(summary, summary.trimmed());
    // The sentence with an entity comes back decoded.
    EXPECT_TRUE(summary.contains(QStringLiteral("Fish & chips are served"))) << summary.toStdString();
    EXPECT_FALSE(summary.contains(QStringLiteral("&amp;")));
    EXPECT_TRUE(note->hasAISummary());
    EXPECT_GE(note->updatedAt(), before);

    // Reading the settings back shows that the summary and its flag were saved, not just set in
    // memory.
    const std::optional<SessionList> stored = storedNotes();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1);
    EXPECT_EQ(stored->first()->aiSummaryContent(), summary);
    EXPECT_TRUE(stored->first()->hasAISummary());

    // A note with a summary does not start another one.
    state->workspace().selectTab(TranscriptionViewSegment::transcription);
    // Leaving the tab and selecting it again is what would start a generation; the note's existing
    // summary prevents it.
    state->workspace().selectTab(TranscriptionViewSegment::aiSummary);
    EXPECT_FALSE(state->isGeneratingAISummary());
}

TEST_F(AISummaryGeneration, RequestIsSignedAuthorisedAndCarriesThePromptExactly) {
    test::ScriptedHttpPeer peer;
    // The returned text has surrounding whitespace and newlines; the expected "## Done" shows the
    // client trims it.
    peer.body = R"({"code":200,"message":"ok","data":{"text":"\n  ## Done  \n"}})";
    settings->setString(QStringLiteral("jwt"), QStringLiteral("token-from-the-store"));
    // The scripted peer serves at its root, so the API prefix is appended here.
    openState(peer.baseUrl() + QStringLiteral("/api/v1"));
    // Sent exactly as stored: neither trimmed nor decoded.
    const QString transcript = QStringLiteral("  Tom &amp; Ann agreed.\n");
    addNote(QStringLiteral("Signed"), transcript);

    ASSERT_TRUE(openSummaryTabAndWait());
    EXPECT_EQ(state->notes().selectedSession()->aiSummaryContent(), QStringLiteral("## Done"));

    const test::ScriptedHttpPeer::Request& sent = peer.last;
    EXPECT_EQ(sent.method, QByteArray("POST"));
    EXPECT_EQ(sent.path, QByteArray("/api/v1/ai/generate"));
    EXPECT_EQ(sent.headers.value("content-type"), QByteArray("application/json"));
    EXPECT_EQ(sent.headers.value("accept"), QByteArray("application/json"));
    EXPECT_EQ(sent.headers.value("authorization"), QByteArray("Bearer token-from-the-store"));
    EXPECT_EQ(sent.headers.value("x-client-id"), QByteArray("3"));
    // The same timestamp the client sent is fed into the signature recomputed below, so the two
    // hashes cover identical input.
    const qint64 timestamp = sent.headers.value("x-timestamp").toLongLong();
    EXPECT_GT(timestamp, 1700000000);
    // 64 lowercase hex digits, the hex form of a 256-bit digest.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                    .match(QString::fromLatin1(sent.headers.value("x-hash")))
                    .hasMatch());
    // Recomputed from method, path, timestamp and the shared key. A change in any signed field on
    // the client side breaks this equality.
    EXPECT_EQ(sent.headers.value("x-hash"),
              test::signatureFor("POST", QStringLiteral("/api/v1/ai/generate"), timestamp, kKey.toLatin1()));

    const QJsonObject body = sent.json();
    // QJsonObject returns its keys sorted, so this checks that exactly these three keys are
    // present and none other.
    EXPECT_EQ(body.keys(), (QStringList{"maxOutputTokens", "prompt", "stream"}));
    EXPECT_EQ(body.value("prompt").toString(), summaryPrompt(transcript));
    // The transcript is appended verbatim after the "Transcript:" line, leading spaces and entity
    // included.
    EXPECT_TRUE(body.value("prompt").toString().endsWith(QStringLiteral("\n\nTranscript:\n") + transcript));
    EXPECT_EQ(body.value("stream"), QJsonValue(false));
    EXPECT_EQ(body.value("maxOutputTokens"), QJsonValue(65535));

    // Without a stored token the request goes out without "Authorization".
    settings->remove(QStringLiteral("jwt"));
    addNote(QStringLiteral("Anonymous"), QStringLiteral("Words."));
    ASSERT_TRUE(openSummaryTabAndWait());
    EXPECT_FALSE(peer.last.headers.contains("authorization"));
}

TEST_F(AISummaryGeneration, FailuresEndInTheAlertAndLeaveTheNoteAsItWas) {
    test::ScriptedHttpPeer peer;
    // A short timeout so that the silent case fails quickly instead of waiting the default 30s.
    openState(peer.baseUrl() + QStringLiteral("/api/v1"), 500ms);
    const QString prefix = QStringLiteral("Failed to generate AI summary: ");
    QByteArray proxyPage = "<!DOCTYPE html>\n<html>\n<head><title>502 Bad Gateway</title></head>\n<body>\n"
                           "<center><h1>502 Bad Gateway</h1></center>\n";
    // Padding past 8000 bytes forces the error text to be shortened. The expected message shows
    // newlines turned into spaces and the text cut after "The upstream".
    while (proxyPage.size() < 8000)
        proxyPage += "<p>The upstream server did not answer in time. Please try again later.</p>\n";
    proxyPage += "</body>\n</html>\n";

    struct Case {
        const char* name;
        int status;
        QByteArray body;
        bool silent;
        QString expected; // the whole message, or its start when it ends with "*"
    };
    // HTTP errors show the body, or "<no body>" when it is not UTF-8. A 200 envelope with blank
    // text, null data or a non-200 code shows its message. Malformed or cut-off JSON gives the
    // generic "could not be read" text.
    const QList<Case> cases{
        {"proxy error page", 502, proxyPage, false,
         prefix + QStringLiteral("<!DOCTYPE html> <html> <head><title>502 Bad Gateway</title></head> <body> "
                                 "<center><h1>502 Bad Gateway</h1></center> <p>The upstream*")},
        {"refusal not in UTF-8", 401, QByteArray("\xff\xfe\xfa bad", 7), false,
         prefix + QStringLiteral("<no body>")},
        {"code 200 with blank text", 200,
         R"({"code":200,"message":"Nothing to say","data":{"text":"  \n "}})", false,
         prefix + QStringLiteral("Nothing to say")},
        {"code 200 without data", 200, R"({"code":200,"message":"No data","data":null})", false,
         prefix + QStringLiteral("No data")},
        {"service code", 200, R"({"code":429,"message":"Please wait 1 second","data":{"text":"ignored"}})",
         false, prefix + QStringLiteral("Please wait 1 second")},
        {"not JSON", 200, "<html>OK</html>", false,
         prefix + QStringLiteral("The server's answer could not be read*")},
        {"code as text", 200, R"({"code":"200","message":"ok","data":{"text":"x"}})", false,
         prefix + QStringLiteral("The server's answer could not be read*")},
        {"message missing", 200, R"({"code":200,"data":{"text":"x"}})", false,
         prefix + QStringLiteral("The server's answer could not be read*")},
        {"text of the wrong type", 200, R"({"code":200,"message":"ok","data":{"text":5}})", false,
         prefix + QStringLiteral("The server's answer could not be read*")},
        {"answer cut off inside the JSON", 200, R"({"code":200,"message":"ok","da)", false,
         prefix + QStringLiteral("The server's answer could not be read*")},
        {"no answer", 200, {}, true, prefix + QStringLiteral("*")},
    };
    // One note serves every case. Each failure leaves it without a summary, so re-selecting the
    // tab must start a new generation, which the helper asserts.
    const SessionPtr note = addNote(QStringLiteral("Failing"), QStringLiteral("Some words."));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.status = c.status;
        peer.body = c.body;
        peer.silent = c.silent;
        // Cleared before each case so that every case must raise its own alert.
        state->setShowErrorAlert(false);
        ASSERT_TRUE(openSummaryTabAndWait());
        // last() rather than takeFirst(), because the spy keeps every emission across the cases.
        EXPECT_EQ(ended->last().at(0).toBool(), false);
        EXPECT_TRUE(state->showErrorAlert());
        EXPECT_FALSE(state->isGeneratingAISummary());
        const QString message = state->errorMessage();
        // A trailing "*" means prefix match. For example, "no answer" only requires the message to
        // begin with the prefix.
        if (c.expected.endsWith(QLatin1Char('*')))
            EXPECT_TRUE(message.startsWith(c.expected.chopped(1))) << message.toStdString();
        else
            EXPECT_EQ(message, c.expected);
        // Short enough for an alert, whatever the server sent.
        EXPECT_LE(message.size(), prefix.size() + kServerTextLimit + 80) << message.toStdString();
        EXPECT_TRUE(note->aiSummaryContent().isEmpty());
        EXPECT_FALSE(note->hasAISummary());
    }
}

TEST_F(AISummaryGeneration, SwitchingNotesCancelsAndLeavesBothNotesUntouched) {
    startServer();
    openState(server.baseUrl());
    const QStringList other{
        QStringLiteral("The new library opens in September for all students."),
        QStringLiteral("Parking is free on Sundays."),
        QStringLiteral("The library will lend laptops to students of every faculty."),
        QStringLiteral("Students can book rooms of the library online."),
        QStringLiteral("The cafeteria menu changes weekly."),
    };
    const SessionPtr library = addNote(QStringLiteral("Library"), other.join(QLatin1Char(' ')));
    const SessionPtr launch = addNote(QStringLiteral("Launch"), kMeeting.join(QLatin1Char(' ')));

    // Selecting the tab directly rather than through the helper leaves the generation running when
    // the note is switched.
    state->workspace().selectTab(TranscriptionViewSegment::aiSummary);
    ASSERT_TRUE(state->isGeneratingAISummary());
    // The handle is kept so its cancellation can be checked after the state has cleared its own
    // copy.
    const std::optional<TaskHandle> first = state->aiSummaryGenerationTask();
    ASSERT_TRUE(first);

    // Selecting the other note resets the window: the running generation is cancelled.
    state->notes().setSelectedSession(library);
    EXPECT_TRUE(first->isCancelled());
    EXPECT_FALSE(state->isGeneratingAISummary());
    EXPECT_FALSE(state->aiSummaryGenerationTask().has_value());

    // The other note's own generation runs to its end; by then the cancelled one would have
    // been answered too.
    ASSERT_TRUE(openSummaryTabAndWait());
    // Only the library note's generation emitted generationEnded; the cancelled one emitted
    // nothing by the time the other finished.
    ASSERT_EQ(ended->size(), 1);
    EXPECT_TRUE(ended->first().at(0).toBool()) << state->errorMessage().toStdString();
    EXPECT_TRUE(launch->aiSummaryContent().isEmpty());
    EXPECT_FALSE(launch->hasAISummary());
    EXPECT_FALSE(state->showErrorAlert());
    const QString summary = library->aiSummaryContent();
    EXPECT_TRUE(summary.contains(QStringLiteral("library"))) << summary.toStdString();
    // Compared in decoded form, because returned summaries have their entities decoded.
    for (const QString& sentence : kMeeting)
        EXPECT_FALSE(summary.contains(decodeHTMLEntities(sentence))) << sentence.toStdString();
}

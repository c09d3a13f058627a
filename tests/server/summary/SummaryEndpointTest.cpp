// /ai/generate through the real server process: the built-in summariser, and an OpenAI-compatible
// upstream played by a scripted peer on 127.0.0.1.
#include "support/ServerHarness.h"

#include "support/ScriptedHttpPeer.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

using namespace quorvel::test;

namespace {

// Shared signing key. The server gets it through QUORVEL_SIGNING_KEY, and signatureFor uses it for
// each request's X-Hash, so both sides hash with the same secret.
const QByteArray kKey = "summaryTestKeysummaryTestKeysummaryTestKey0=";
// Fixed instruction that generate puts in front of every transcript. The upstream test expects the
// server to forward the whole prompt, instruction included, as the first message.
const QString kInstruction = QStringLiteral(
    "Please generate a concise summary of the following transcription content, including main points and key "
    "information. Use clear and concise language to summarize and highlight important content. IMPORTANT: "
    "You "
    "must respond in the same language as the transcript content.\n\nTranscript:\n");

class SummaryEndpoint : public ::testing::Test {
protected:
    // The environment and the configuration must be set before start, because the process reads
    // them at launch. An account is then created and its session token kept for the bearer header.
    void startServer(const QByteArray& config = "{}") {
        server.setEnv(QStringLiteral("QUORVEL_SIGNING_KEY"), QString::fromLatin1(kKey));
        server.writeConfig(config);
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
        token = server.createUserAndLogin(QStringLiteral("summary@example.com"), QStringLiteral("secret1"));
        ASSERT_FALSE(token.isEmpty());
    }

    // Signed and authorised like the application's request.
    HttpResult generate(const QString& transcript) {
        // The timestamp and the hash come from the same second. The hash covers
        // "/api/v1/ai/generate" although the request goes to "/ai/generate", so the test expects
        // the server to check against the application's full path.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const Headers h{
            {QStringLiteral("X-Client-ID"), QStringLiteral("3")},
            {QStringLiteral("X-Timestamp"), QString::number(now)},
            {QStringLiteral("X-Hash"),
             QString::fromLatin1(signatureFor("POST", QStringLiteral("/api/v1/ai/generate"), now, kKey))},
            {QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token},
        };
        // stream false asks for a single JSON answer. maxOutputTokens 65535 is what the
        // application sends; the upstream test shows that the configured limit replaces it.
        const QJsonObject body{
            {"prompt", kInstruction + transcript}, {"stream", false}, {"maxOutputTokens", 65535}};
        return server.request("POST", QStringLiteral("/ai/generate"),
                              QJsonDocument(body).toJson(QJsonDocument::Compact), h);
    }

    // Headers of the application's request; either part may be left out.
    Headers access(bool signature, bool bearer) const {
        // Builds the same headers as generate, but either part can be left out to test the
        // refusals.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        Headers h;
        if (signature)
            h << Headers{{QStringLiteral("X-Client-ID"), QStringLiteral("3")},
                         {QStringLiteral("X-Timestamp"), QString::number(now)},
                         {QStringLiteral("X-Hash"),
                          QString::fromLatin1(
                              signatureFor("POST", QStringLiteral("/api/v1/ai/generate"), now, kKey))}};
        if (bearer)
            h << qMakePair(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
        return h;
    }

    // Keeps the text of lines that start with "- ", so "- Parking is free on Sundays." yields
    // "Parking is free on Sundays.". Other lines, the heading among them, are skipped.
    static QStringList bullets(const QString& markdown) {
        QStringList out;
        for (const QString& line : markdown.split(u'\n')) {
            if (line.startsWith(QStringLiteral("- ")))
                out << line.mid(2);
        }
        return out;
    }

    ServerProcess server;
    // Session token set by startServer; it stays empty until startServer has run.
    QString token;
};

} // namespace

// The signature and the token are checked before the body is read: a malformed body without them
// gets the 401 refusal, never an envelope that tells the caller how its body was wrong.
TEST_F(SummaryEndpoint, AccessIsCheckedBeforeTheBodyIsRead) {
    startServer();
    // One body that is not valid JSON and one whose prompt is a number; both would get a 400
    // envelope if they were read.
    for (const QByteArray& body : {QByteArray("{"), QByteArray(R"({"prompt": 7})")}) {
        SCOPED_TRACE(body.constData());
        const struct {
            bool signature;
            bool bearer;
        } missing[] = {{false, false}, {true, false}, {false, true}};
        for (const auto& m : missing) {
            const HttpResult refused =
                server.request("POST", QStringLiteral("/ai/generate"), body, access(m.signature, m.bearer));
            EXPECT_EQ(refused.status, 401) << m.signature << m.bearer << " " << refused.body.constData();
            EXPECT_FALSE(refused.body.contains("\"code\":400")) << refused.body.constData();
        }
        const HttpResult read =
            server.request("POST", QStringLiteral("/ai/generate"), body, access(true, true));
        // With full access the body is read. The HTTP status stays 200 and the failure shows up in
        // the envelope code.
        EXPECT_EQ(read.status, 200) << read.body.constData();
        EXPECT_EQ(read.code(), 400) << read.body.constData();
    }
}

TEST_F(SummaryEndpoint, BuiltInSummariesKeepTheLanguageOfTheTranscript) {
    startServer();
    struct Case {
        QStringList sentences;
        QString joiner;
        QString heading;
    };
    // Six sentences per language, joined with spaces in English and with nothing in Chinese, which
    // puts no spaces between sentences.
    const QList<Case> cases{
        {{"The new library opens in September.", "Parking is free on Sundays.",
          "The library will lend laptops to students.", "Students can book library rooms online.",
          "The cafeteria menu changes weekly.", "Opening hours of the library are longer in exam weeks."},
         " ",
         "## Summary"},
        {{"新图书馆九月开放。", "周日停车免费。", "图书馆将向学生出借电脑。",
          "学生可以在网上预订图书馆房间。", "食堂菜单每周更换。", "考试周图书馆开放时间更长。"},
         "",
         "## 摘要"},
    };
    for (const Case& c : cases) {
        const HttpResult r = generate(c.sentences.join(c.joiner));
        ASSERT_EQ(r.status, 200) << r.body.constData();
        ASSERT_EQ(r.code(), 200) << r.body.constData();
        const QString text = r.data().value("text").toString();
        // The heading follows the transcript's language and is followed by a blank line.
        EXPECT_TRUE(text.startsWith(c.heading + QStringLiteral("\n\n"))) << qPrintable(text);
        const QStringList found = bullets(text);
        EXPECT_EQ(found.size(), 3) << qPrintable(text);
        // Starting at -1 lets index 0 pass. A bullet that is not an input sentence gives -1, which
        // is never greater, and a repeated or earlier sentence fails as well. So the three bullets
        // must be three distinct input sentences in transcript order.
        qsizetype previous = -1;
        for (const QString& b : found) {
            const qsizetype at = c.sentences.indexOf(b);
            EXPECT_GT(at, previous) << "not an input sentence, or out of order: " << qPrintable(b);
            previous = at;
        }
    }

    // An empty transcript leaves only the instruction as the prompt; it is refused in the
    // envelope, with a message.
    const HttpResult empty = generate(QString());
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.code(), 400) << empty.body.constData();
    EXPECT_FALSE(empty.message().isEmpty());
}

TEST_F(SummaryEndpoint, UpstreamAnswersArePassedOnAndMalformedOnesRefused) {
    ensureApplication();
    ScriptedHttpPeer peer;
    // The upstream base is the peer's address plus "/v1", configured with a model, a key and an
    // output limit.
    startServer(QStringLiteral(R"({"summary": {"upstream_url": "%1/v1", "model": "notes-model",
                                                "api_key": "sk-local", "max_output_tokens": 1024}})")
                    .arg(peer.baseUrl())
                    .toUtf8());

    // The peer answers with one chat choice, whose content must come back unchanged as the summary
    // text.
    peer.body = R"({"choices":[{"message":{"role":"assistant","content":"## Plan\n- Ship in May"}}]})";
    HttpResult r = generate(QStringLiteral("We ship in May."));
    ASSERT_EQ(r.status, 200) << r.body.constData();
    EXPECT_EQ(r.code(), 200) << r.body.constData();
    EXPECT_EQ(r.data().value("text").toString(), QStringLiteral("## Plan\n- Ship in May"));
    // The configured api_key reaches the upstream as a bearer token.
    EXPECT_EQ(peer.last.headers.value("authorization"), QByteArray("Bearer sk-local"));
    const QJsonObject sent = peer.last.json();
    EXPECT_EQ(sent.value("model").toString(), QStringLiteral("notes-model"));
    // The configured 1024 replaces the 65535 from the client's body.
    EXPECT_EQ(sent.value("max_tokens").toInteger(), 1024);
    EXPECT_EQ(sent.value("messages").toArray().at(0).toObject().value("content").toString(),
              kInstruction + QStringLiteral("We ship in May."));

    // A choice with null content counts as malformed and becomes envelope code 502, still with
    // HTTP 200.
    peer.body = R"({"choices":[{"message":{"content":null}}]})";
    r = generate(QStringLiteral("We ship in May."));
    ASSERT_EQ(r.status, 200) << r.body.constData();
    EXPECT_EQ(r.code(), 502) << r.body.constData();
    EXPECT_EQ(r.message(), QStringLiteral("The summary service returned a malformed answer"));
}

// The signed summary endpoint: signature, clock skew, client kinds and the bearer token.
#include "support/ServerHarness.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>

using namespace quorvel::test;

namespace {

// 43 characters; a generated key (base64 of 32 bytes) has 44.
const QByteArray kKey = "q0rv3lT3stK3yq0rv3lT3stK3yq0rv3lT3stK3y00A=";
// Path the signature is computed over. It carries the /api/v1 prefix that harness paths such as
// /ai/generate leave out, and the "path without prefix" case shows that a signature over the short
// form is refused.
const QString kPath = QStringLiteral("/api/v1/ai/generate");

class SignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key has to be in the environment before start(), because a child process's
        // environment is fixed when it launches.
        server.setEnv(QStringLiteral("QUORVEL_SIGNING_KEY"), QString::fromLatin1(kKey));
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
        token = server.createUserAndLogin(QStringLiteral("sig@example.com"), QStringLiteral("secret1"));
        ASSERT_FALSE(token.isEmpty());
    }

    // Builds the four headers the endpoint checks and posts a fixed summary prompt. A null
    // clientId or hash, or a ts of 0, leaves that header out entirely, so refusal cases can test a
    // missing header. An empty but non-null value would still be sent.
    HttpResult generate(qint64 ts, const QByteArray& clientId, const QByteArray& hash,
                        bool withToken = true) {
        Headers h;
        if (!clientId.isNull())
            h.append({QStringLiteral("X-Client-ID"), QString::fromLatin1(clientId)});
        if (ts != 0)
            h.append({QStringLiteral("X-Timestamp"), QString::number(ts)});
        if (!hash.isNull())
            h.append({QStringLiteral("X-Hash"), QString::fromLatin1(hash)});
        if (withToken)
            h.append({QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token});
        // The body is the same on every call, and signatureFor is never given it. So only method,
        // path, timestamp and key decide whether the signature matches.
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("prompt"),
                                                           QStringLiteral("Summarise.\n\nTranscript:\n"
                                                                          "The budget was approved. "
                                                                          "The launch moves to May. "
                                                                          "Everyone agreed on the plan.")},
                                                          {QStringLiteral("stream"), false},
                                                          {QStringLiteral("maxOutputTokens"), 65535}})
                                    .toJson(QJsonDocument::Compact);
        return server.request("POST", QStringLiteral("/ai/generate"), body, h);
    }

    ServerProcess server;
    QString token;
};

} // namespace

TEST_F(SignatureTest, ValidSignatureAndTokenReachTheSummariser) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The method is passed in lower case here and the request is still expected to succeed, so the
    // case of the method name does not change the outcome.
    HttpResult r = generate(now, "3", signatureFor("post", kPath, now, kKey));
    ASSERT_EQ(r.status, 200) << r.body.constData();
    EXPECT_EQ(r.code(), 200);
    EXPECT_FALSE(r.data().value(QStringLiteral("text")).toString().trimmed().isEmpty()) << r.body.constData();
    // Clock skew inside the 300 s window either way is accepted. Each timestamp is taken right
    // before its own request, and 30 s keeps the case clear of the edge however slow the run.
    for (qint64 skew : {-270, 270}) {
        const qint64 ts = QDateTime::currentSecsSinceEpoch() + skew;
        HttpResult s = generate(ts, "3", signatureFor("POST", kPath, ts, kKey));
        EXPECT_EQ(s.status, 200) << skew;
    }
    // Other known client kinds are accepted too.
    EXPECT_EQ(generate(now, "default_client", signatureFor("POST", kPath, now, kKey)).status, 200);
}

// Every refusal made before the body is read is a bare HTTP status with a short text/plain body,
// not the JSON envelope used for body errors in the next test. Each case changes one input of an
// otherwise valid request.
TEST_F(SignatureTest, RefusalsAreHttpStatusesWithAShortPlainText) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char* name;
        qint64 ts;
        QByteArray client;
        QByteArray hash;
        bool token;
        int status;
    };
    // Outside the 300 s window by 30 s: a run slower than that would be needed to cross the edge.
    const qint64 behind = now - 330;
    const qint64 ahead = now + 330;
    // Any of these gives 401: a missing header, a timestamp 330 s or an hour away, a signature
    // made with another key, path or method, or no bearer token. Only the unrecognised client kind
    // "7" gives 403. The upper-case hex case shows the hash is compared without folding case.
    const QList<Case> cases = {
        {"stale, 330 s behind", behind, "3", signatureFor("POST", kPath, behind, kKey), true, 401},
        {"ahead, 330 s", ahead, "3", signatureFor("POST", kPath, ahead, kKey), true, 401},
        {"replayed from an hour ago", now - 3600, "3", signatureFor("POST", kPath, now - 3600, kKey), true,
         401},
        {"another key", now, "3",
         signatureFor("POST", kPath, now, "another-key-another-key-another-key-another="), true, 401},
        {"another path", now, "3", signatureFor("POST", QStringLiteral("/api/v1/auth/login"), now, kKey),
         true, 401},
        {"another method", now, "3", signatureFor("GET", kPath, now, kKey), true, 401},
        {"path without prefix", now, "3", signatureFor("POST", QStringLiteral("/ai/generate"), now, kKey),
         true, 401},
        {"upper-case hex", now, "3", signatureFor("POST", kPath, now, kKey).toUpper(), true, 401},
        {"unknown client kind", now, "7", signatureFor("POST", kPath, now, kKey), true, 403},
        {"no client id", now, QByteArray(), signatureFor("POST", kPath, now, kKey), true, 401},
        {"no hash", now, "3", QByteArray(), true, 401},
        {"no timestamp", 0, "3", signatureFor("POST", kPath, now, kKey), true, 401},
        {"valid signature, no token", now, "3", signatureFor("POST", kPath, now, kKey), false, 401},
    };
    // The case name is streamed into every expectation, so a failure says which case broke.
    for (const Case& c : cases) {
        HttpResult r = generate(c.ts, c.client, c.hash, c.token);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.header("Content-Type").startsWith("text/plain")) << c.name;
        EXPECT_FALSE(r.body.isEmpty()) << c.name;
        EXPECT_LT(r.body.size(), 200) << c.name;
    }
}

// Once headers and token pass, body errors come back as HTTP 200 with an envelope code of 400 and
// a message. One header set, with a single timestamp and signature, serves all six bodies. This
// shows the signature is not tied to the body and is accepted again within the window.
TEST_F(SignatureTest, BodyProblemsAfterAValidSignatureAreEnvelopeRefusals) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const Headers h = {
        {QStringLiteral("X-Client-ID"), QStringLiteral("3")},
        {QStringLiteral("X-Timestamp"), QString::number(now)},
        {QStringLiteral("X-Hash"), QString::fromLatin1(signatureFor("POST", kPath, now, kKey))},
        {QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}};
    // The last body has the prompt's heading but nothing after "Transcript:", and it is refused
    // like the malformed ones.
    const QList<QByteArray> bodies = {
        "not json",
        R"({"stream": false})",
        R"({"prompt": 42})",
        R"({"prompt": "x", "maxOutputTokens": "many"})",
        R"({"prompt": "x", "maxOutputTokens": 1.5})",
        R"({"prompt": "Summarise.\n\nTranscript:\n"})",
    };
    for (const QByteArray& body : bodies) {
        HttpResult r = server.request("POST", QStringLiteral("/ai/generate"), body, h);
        EXPECT_EQ(r.status, 200) << body.constData();
        EXPECT_EQ(r.code(), 400) << body.constData() << " → " << r.body.constData();
        EXPECT_FALSE(r.message().isEmpty());
    }
}

// QUORVEL_SIGNING_KEY is never set for this server, and every other header is present. The 503
// therefore comes from the missing key rather than from a missing header.
TEST(SignatureWithoutKey, EveryRequestIsRefusedWhenNoKeyIsConfigured) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    const QString token =
        server.createUserAndLogin(QStringLiteral("nokey@example.com"), QStringLiteral("secret1"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    HttpResult r =
        server.request("POST", QStringLiteral("/ai/generate"), R"({"prompt":"x"})",
                       {{QStringLiteral("X-Client-ID"), QStringLiteral("3")},
                        {QStringLiteral("X-Timestamp"), QString::number(now)},
                        {QStringLiteral("X-Hash"), QString::fromLatin1(signatureFor("POST", kPath, now, ""))},
                        {QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}});
    EXPECT_EQ(r.status, 503);
    EXPECT_FALSE(r.body.isEmpty());
}

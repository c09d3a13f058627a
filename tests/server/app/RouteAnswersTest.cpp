// What every service route puts on the wire for its main outcomes and refusals, byte for byte: the
// application reads the HTTP status, the content type and the envelope, so none of them may drift.
#include "support/ServerHarness.h"

#include <gtest/gtest.h>

#include <QDateTime>

using namespace quorvel::test;

namespace {

// The server receives this value as its signing key through the environment, and signature()
// hashes with the same value, so the signed cases pass only while both stay identical.
const QByteArray kKey = "routeAnswersKeyrouteAnswersKeyrouteAnswers0=";

// Each test gets its own server process, configured with a 20-character translation cap and one
// linux release, plus a newly created user whose bearer token is kept in token.
class RouteAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before start() so the launched process inherits it.
        server.setEnv(QStringLiteral("QUORVEL_SIGNING_KEY"), QString::fromLatin1(kKey));
        // The 20-character cap decides two translation cases: "Hi." has 3 characters and goes
        // through, while "A sentence far too long." has 24 and is refused with 413. A client at
        // 1.0.0 checked against latest 1.2.0 is told an update is available.
        server.writeConfig(R"({"translation": {"max_chars": 20},
                               "version": {"linux": {"latest_version": "1.2.0",
                                                     "update_url": "https://example.org/get"}}})");
        // If the process fails to start, the test stops before any request and prints what the
        // process wrote.
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
        token = server.createUserAndLogin(QStringLiteral("wire@example.com"), QStringLiteral("secret1"));
        ASSERT_FALSE(token.isEmpty());
    }

    Headers bearer() const { return {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}}; }
    // Built anew on each call so X-Timestamp is the current second; the hash covers POST, the
    // generate route's full path, that timestamp and kKey, so these headers fit only the
    // /ai/generate cases.
    static Headers signature() {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return {{QStringLiteral("X-Client-ID"), QStringLiteral("3")},
                {QStringLiteral("X-Timestamp"), QString::number(now)},
                {QStringLiteral("X-Hash"), QString::fromLatin1(signatureFor(
                                               "POST", QStringLiteral("/api/v1/ai/generate"), now, kKey))}};
    }

    ServerProcess server;
    QString token;
};

} // namespace

// Each case sends one request with the credentials it names and checks status, content type and
// body. Missing credentials get HTTP 401 itself, while validation and business errors get HTTP 200
// with their real code inside the JSON envelope.
TEST_F(RouteAnswers, StatusContentTypeAndBodyOfEachOutcome) {
    // SignatureAndToken attaches both header sets; the /ai/generate cases show that either one
    // alone is refused.
    enum Credentials { None, Token, Signature, SignatureAndToken };
    struct Case {
        const char* method;
        const char* path;
        Credentials credentials;
        QByteArray body;
        int status;
        QByteArray contentType;
        QByteArray answer;
    };
    const QByteArray json = "application/json";
    // Only the /ai/generate refusals for a missing signature or missing token answer in plain text
    // instead of the JSON envelope.
    const QByteArray text = "text/plain; charset=utf-8";
    // Bodies are compared as exact bytes, so key order (code, data, message, nested keys
    // alphabetical) and the absence of spaces must match what the server writes; an equal but
    // reordered literal fails. Where a request has two faults, the answer shows which check runs
    // first: a 5-character password is refused for its length before the never-requested code
    // "000000" is looked at.
    const QList<Case> cases{
        {"GET", "/health", None, {}, 200, json, R"({"code":200,"data":{"status":"ok"},"message":"ok"})"},
        {"POST", "/version/check", None, R"({"current_version":"1.0.0","platform":"linux"})", 200, json,
         R"({"code":200,"data":{"version_info":{"current_version":"1.0.0","is_update_available":true,)"
         R"("latest_version":"1.2.0","update_url":"https://example.org/get"}},"message":"ok"})"},
        {"POST", "/version/check", None, R"({"current_version":"1.0.0","platform":"beos"})", 200, json,
         R"({"code":404,"message":"No release information for this platform"})"},
        {"POST", "/version/check", None, R"({"current_version":"1..0","platform":"linux"})", 200, json,
         R"({"code":400,"message":"current_version is not a version such as 1.2.0"})"},
        {"POST", "/version/check", None, R"({"platform":"linux"})", 200, json,
         R"({"code":400,"message":"Missing field: current_version"})"},
        {"POST", "/translation/translate", None, R"({"text":"Hi.","target_language":"es"})", 401, json,
         R"({"code":401,"message":"Unauthorized"})"},
        {"POST", "/translation/translate", Token, R"({"text":"Hi.","source_language":"en"})", 200, json,
         R"({"code":400,"message":"Missing field: target_language"})"},
        {"POST", "/translation/translate", Token,
         R"({"text":"Hi.","target_language":"de","source_language":"en"})", 200, json,
         R"({"code":400,"message":"Unsupported language pair: en → de"})"},
        {"POST", "/translation/translate", Token,
         R"({"text":"A sentence far too long.","target_language":"es","source_language":"en"})", 200, json,
         R"({"code":413,"message":"The text is too long: at most 20 characters can be translated at once"})"},
        {"POST", "/translation/translate", Token,
         R"({"text":"Hi.","target_language":"en","source_language":"en"})", 200, json,
         R"({"code":200,"data":{"detected_source_language":"en","translated_text":"Hi."},"message":"ok"})"},
        {"POST", "/ai/generate", Token, R"({"prompt":"x"})", 401, text, "Missing request signature"},
        {"POST", "/ai/generate", Signature, R"({"prompt":"x"})", 401, text, "Unauthorized"},
        {"POST", "/ai/generate", SignatureAndToken, R"({"prompt":"x","stream":"yes"})", 200, json,
         R"({"code":400,"message":"Field stream must be a boolean"})"},
        {"POST", "/ai/generate", SignatureAndToken, R"({"prompt":"x","maxOutputTokens":1.5})", 200, json,
         R"({"code":400,"message":"Field maxOutputTokens must be an integer"})"},
        {"POST", "/ai/generate", SignatureAndToken, R"({"prompt":"Transcript:\n"})", 200, json,
         R"({"code":400,"message":"The transcript is empty: there is nothing to summarise"})"},
        {"GET", "/auth/me", None, {}, 401, json, R"({"code":401,"message":"Unauthorized"})"},
        {"POST", "/auth/login", None, R"({"password":"x"})", 200, json,
         R"({"code":400,"message":"Missing field: email"})"},
        {"POST", "/auth/login", None, R"({"email":"","password":""})", 200, json,
         R"({"code":400,"message":"Please enter email and password"})"},
        {"POST", "/auth/login", None, R"({"email":"wire","password":"secret1"})", 200, json,
         R"({"code":400,"message":"Please enter a valid email address"})"},
        {"POST", "/auth/login", None, R"({"email":"wire@example.com","password":"wrong1"})", 200, json,
         R"({"code":401,"message":"Invalid email or password"})"},
        {"POST", "/auth/google/login", None, R"({})", 200, json,
         R"({"code":400,"message":"Missing field: id_token"})"},
        {"POST", "/auth/send_code", None, R"({"email":"wire@example.com","action":"delete"})", 200, json,
         R"({"code":400,"message":"Unsupported action"})"},
        {"POST", "/auth/send_code", None, R"({"email":"wire"})", 200, json,
         R"({"code":400,"message":"Please enter a valid email address"})"},
        {"POST", "/auth/reset_password", None,
         R"({"email":"wire@example.com","verification_code":"000000","new_password":"short"})", 200, json,
         R"({"code":400,"message":"Password must be at least 6 characters"})"},
        {"POST", "/auth/reset_password", None,
         R"({"email":"wire@example.com","verification_code":"000000","new_password":"longenough"})", 200,
         json, R"({"code":400,"message":"Invalid or expired verification code"})"},
    };
    // Cases run in order against one process and user, and EXPECT keeps going after a mismatch, so
    // one run reports every route that drifted.
    for (const Case& c : cases) {
        Headers headers;
        if (c.credentials == Token || c.credentials == SignatureAndToken)
            headers << bearer();
        if (c.credentials == Signature || c.credentials == SignatureAndToken)
            headers << signature();
        const HttpResult r = server.request(c.method, QString::fromLatin1(c.path), c.body, headers);
        // Path plus body names the failing case, since several cases share a path.
        const std::string label = std::string(c.path) + " " + c.body.toStdString();
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.header("content-type").toStdString(), c.contentType.toStdString()) << label;
        EXPECT_EQ(r.body.toStdString(), c.answer.toStdString()) << label;
    }
}

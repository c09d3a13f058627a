// Hostile and malformed requests: each gets a clear refusal, the server keeps serving and the
// stored accounts do not change.
#include "ServerHarness.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpSocket>

using namespace quorvel::test;

namespace {

// Each test gets a fresh server with one account and that account's bearer token.
class HostileInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The failure limits are raised to 1000 so that the many wrong logins below never turn
        // into 429 lockouts, which would change the expected codes.
        server.writeConfig(
            R"({"auth": {"login_max_failures_per_ip": 1000, "login_max_failures_per_email": 1000}})");
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
        token =
            server.createUserAndLogin(QStringLiteral("victim@example.com"), QStringLiteral("victim-pass"));
        ASSERT_FALSE(token.isEmpty());
    }
    // Output of the user command's list action. Comparing it before and after checks that the
    // hostile cases left the listing unchanged.
    QByteArray userList() {
        QByteArray list;
        server.userCommand({QStringLiteral("list")}, {}, &list);
        return list;
    }
    ServerProcess server;
    QString token;
};

} // namespace

// JSON endpoints answer body problems with HTTP 200 and an envelope code plus message.
// Injection-style emails, control characters, invalid UTF-8 and a 5012-byte email (5000 letters
// plus "@example.com") all get 400, as do wrong JSON types and missing fields.
TEST_F(HostileInputTest, JsonEndpointsRefuseBadBodiesWithEnvelopeCodes) {
    const QByteArray before = userList();
    const QByteArray longEmail = QByteArray(5000, 'a') + "@example.com";
    struct Case {
        const char* path;
        QByteArray body;
        int code;
    };
    // A NUL inside the password is not a format error: that case reaches the password check and
    // gets 401, while a NUL in the email gets 400.
    const QList<Case> cases = {
        {"/auth/login", "", 400},
        {"/auth/login", "{", 400},
        {"/auth/login", "[1,2,3]", 400},
        {"/auth/login", "\"just a string\"", 400},
        {"/auth/login", R"({"email": 5, "password": "x"})", 400},
        {"/auth/login", R"({"email": "victim@example.com"})", 400},
        {"/auth/login", R"({"email": "victim@example.com", "password": ["victim-pass"]})", 400},
        {"/auth/login", R"({"email": "victim@example.com' OR '1'='1", "password": "x' OR '1'='1"})", 400},
        {"/auth/login", R"({"email": "victim@example.com'--", "password": "anything"})", 400},
        {"/auth/login", R"({"email": "a@example.com; DROP TABLE users; --", "password": "x"})", 400},
        {"/auth/login", R"({"email": "victim@example.com\u0000", "password": "victim-pass"})", 400},
        {"/auth/login", R"({"email": "vic\ntim@example.com", "password": "victim-pass"})", 400},
        {"/auth/login", "{\"email\": \"\xff\xfe@example.com\", \"password\": \"x\"}", 400},
        {"/auth/login", "{\"email\": \"" + longEmail + "\", \"password\": \"x\"}", 400},
        {"/auth/login", R"({"email": "victim@example.com", "password": "victim-pass\u0000tail"})", 401},
        {"/auth/google/login", R"({"id_token": null})", 400},
        {"/auth/google/login", R"({"id_token": {"alg": "none"}})", 400},
        {"/auth/send_code", R"({"email": "victim@example.com", "action": "delete_account"})", 400},
        {"/auth/send_code", R"({"email": "x@example.com\r\nBcc: all@example.com"})", 400},
        {"/auth/reset_password",
         R"({"email": "victim@example.com", "verification_code": 123456, "new_password": "p4ssword"})", 400},
        {"/auth/reset_password",
         R"({"email": "victim@example.com", "verification_code": "' OR 1=1 --", "new_password": "p4ssword"})",
         400},
        {"/auth/reset_password", R"({"email": "victim@example.com", "verification_code": "000000"})", 400},
        {"/version/check", R"({"current_version": 1.2, "platform": "macos"})", 400},
        {"/version/check", R"({"platform": "macos"})", 400},
    };
    for (const Case& c : cases) {
        HttpResult r = server.request("POST", QString::fromLatin1(c.path), c.body);
        // The HTTP status stays 200 for all of these; the refusal is only in the envelope's code.
        EXPECT_EQ(r.status, 200) << c.path << " " << c.body.left(80).constData();
        EXPECT_EQ(r.code(), c.code) << c.path << " " << c.body.left(80).constData() << " → "
                                    << r.body.left(200).constData();
        EXPECT_FALSE(r.message().isEmpty()) << c.path;
    }
    EXPECT_EQ(userList(), before);
    EXPECT_FALSE(server.login(QStringLiteral("victim@example.com"), QStringLiteral("victim-pass")).isEmpty());
}

// Without a token, a mistyped, a truncated and a valid body all get HTTP 401, so the token check
// runs before parsing. With a token, the same mistyped body reaches parsing and gets envelope 400.
TEST_F(HostileInputTest, AuthenticatedEndpointsRefuseMissingTokensBeforeReadingTheBody) {
    // A body that would be refused on its own: without a token the answer must still be 401.
    for (const QByteArray& body : {QByteArray(R"({"text": 7, "target_language": "es"})"), QByteArray("{"),
                                   QByteArray(R"({"text": "hello", "target_language": "es"})")}) {
        HttpResult r = server.request("POST", QStringLiteral("/translation/translate"), body);
        EXPECT_EQ(r.status, 401) << body.constData();
    }
    HttpResult badType = server.request(
        "POST", QStringLiteral("/translation/translate"), R"({"text": 7, "target_language": "es"})",
        {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}});
    EXPECT_EQ(badType.status, 200);
    EXPECT_EQ(badType.code(), 400);
}

TEST_F(HostileInputTest, TransportLevelRefusals) {
    // One byte over 2 MiB, 2097153 bytes, is refused with 413 as both the HTTP status and the
    // envelope code.
    const QByteArray big(2 * 1024 * 1024 + 1, 'x');
    HttpResult tooBig = server.request("POST", QStringLiteral("/auth/login"), big);
    EXPECT_EQ(tooBig.status, 413);
    EXPECT_EQ(tooBig.code(), 413);

    // Unknown paths give 404; a known path with the wrong method gives 405.
    EXPECT_EQ(server.get(QStringLiteral("/no/such/path")).status, 404);
    EXPECT_EQ(server.get(QStringLiteral("/auth/login")).status, 405);
    EXPECT_EQ(server.request("PUT", QStringLiteral("/auth/me"), "{}").status, 405);
    EXPECT_EQ(server.request("DELETE", QStringLiteral("/health")).status, 405);

    struct RawCase {
        const char* name;
        QByteArray bytes;
        QByteArray status;
    };
    // Malformed framing is refused at the HTTP layer with its own status line. Unparseable or
    // ambiguous heads get 400, methods the server does not handle get 501, and a chunked instead
    // of sized body gets 411. A head over 70 KiB gets 431, and a declared length that is too large
    // gets 413 before that body arrives.
    const QList<RawCase> raw = {
        {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400"},
        {"unknown method", "BREW /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501"},
        {"tunnel request", "CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501"},
        {"chunked body",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 411"},
        {"negative length", "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
         "HTTP/1.1 400"},
        {"conflicting lengths",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
         "HTTP/1.1 400"},
        {"huge head", "GET /api/v1/health HTTP/1.1\r\nX-Fill: " + QByteArray(70 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"declared huge body",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n{", "HTTP/1.1 413"},
        // Heads the HTTP layer could frame differently from the size guard are refused outright.
        {"space before the colon",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length : 2\r\n\r\n{}", "HTTP/1.1 400"},
        {"folded header line",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n Content-Length: 2\r\n\r\n{}",
         "HTTP/1.1 400"},
        {"bare line feeds", "POST /api/v1/auth/login HTTP/1.1\nHost: x\nContent-Length: 2\n\n{}",
         "HTTP/1.1 400"},
        {"signed length", "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\n{}",
         "HTTP/1.1 400"},
    };
    for (const RawCase& c : raw) {
        const QByteArray answer = server.raw(c.bytes, 3000);
        EXPECT_TRUE(answer.startsWith(c.status)) << c.name << ": " << answer.left(120).constData();
    }
    // Two requests on one connection are both answered (keep-alive framing stays in step).
    const QByteArray pipelined =
        server.raw("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                   3000);
    // Connection: close on the second request ends the exchange. Two 200 lines show that the end
    // of the first request was found exactly.
    EXPECT_EQ(pipelined.count("HTTP/1.1 200"), 2) << pipelined.constData();
    // A small request and a large body in one write: the guard must count each byte once.
    const QByteArray bigBody =
        R"({"email": "victim@example.com", "password": ")" + QByteArray(500 * 1024, 'p') + R"("})";
    // The health request and a login with a body of about 500 KiB arrive in one write. The login
    // carries its exact Content-Length and Connection: close, so two 200 statuses mean both
    // requests were framed correctly despite sharing a read.
    const QByteArray getThenPost =
        server.raw("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
                   "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Connection: close\r\nContent-Length: " +
                       QByteArray::number(bigBody.size()) + "\r\n\r\n" + bigBody,
                   10000);
    EXPECT_EQ(getThenPost.count("HTTP/1.1 200"), 2) << getThenPost.left(600).constData();
    EXPECT_TRUE(getThenPost.contains(R"("code":400)")) << "the over-long password is read and refused";

    // After all the malformed traffic, the server process is still up and answering.
    EXPECT_EQ(server.get(QStringLiteral("/health")).status, 200);
    EXPECT_TRUE(server.running());
}

// With idle_timeout at 1 s, the server must close two kinds of connection: one that sends nothing,
// and one that stops mid-head before the blank line that ends a request.
TEST(IdleConnections, SilentAndHalfSentRequestsAreClosed) {
    ServerProcess server;
    server.writeConfig(R"({"server": {"idle_timeout": "1s"}})");
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    for (const QByteArray& partial :
         {QByteArray(), QByteArray("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n")}) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(partial);
        socket.waitForBytesWritten(1000);
        // The server closes on its own; the wait is only an upper bound.
        QElapsedTimer t;
        t.start();
        // waitForDisconnected returns after at most 500 ms, so the state is checked again until
        // the socket closes or 15 s pass.
        while (socket.state() == QAbstractSocket::ConnectedState && t.elapsed() < 15000)
            socket.waitForDisconnected(500);
        EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState) << partial.constData();
    }
    // Closing idle connections does not stop the server from accepting and answering new ones.
    EXPECT_EQ(server.get(QStringLiteral("/health")).status, 200);
}

// Hostile and malformed requests: each gets a clear refusal, the server keeps serving and the
// stored accounts do not change.
#include "support/ServerHarness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <vector>

using namespace quorvel::test;

namespace {

class HostileInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.writeConfig(
            R"({"auth": {"login_max_failures_per_ip": 1000, "login_max_failures_per_email": 1000}})");
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
        token =
            server.createUserAndLogin(QStringLiteral("victim@example.com"), QStringLiteral("victim-pass"));
        ASSERT_FALSE(token.isEmpty());
    }
    QByteArray userList() {
        QByteArray list;
        server.userCommand({QStringLiteral("list")}, {}, &list);
        return list;
    }
    ServerProcess server;
    QString token;
};

} // namespace

TEST_F(HostileInputTest, JsonEndpointsRefuseBadBodiesWithEnvelopeCodes) {
    const QByteArray before = userList();
    const QByteArray longEmail = QByteArray(5000, 'a') + "@example.com";
    struct Case {
        const char* path;
        QByteArray body;
        int code;
    };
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
        EXPECT_EQ(r.status, 200) << c.path << " " << c.body.left(80).constData();
        EXPECT_EQ(r.code(), c.code) << c.path << " " << c.body.left(80).constData() << " → "
                                    << r.body.left(200).constData();
        EXPECT_FALSE(r.message().isEmpty()) << c.path;
    }
    EXPECT_EQ(userList(), before);
    EXPECT_FALSE(server.login(QStringLiteral("victim@example.com"), QStringLiteral("victim-pass")).isEmpty());
}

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
    const QByteArray big(2 * 1024 * 1024 + 1, 'x');
    HttpResult tooBig = server.request("POST", QStringLiteral("/auth/login"), big);
    EXPECT_EQ(tooBig.status, 413);
    EXPECT_EQ(tooBig.code(), 413);

    EXPECT_EQ(server.get(QStringLiteral("/no/such/path")).status, 404);
    EXPECT_EQ(server.get(QStringLiteral("/auth/login")).status, 405);
    EXPECT_EQ(server.request("PUT", QStringLiteral("/auth/me"), "{}").status, 405);
    EXPECT_EQ(server.request("DELETE", QStringLiteral("/health")).status, 405);

    struct RawCase {
        const char* name;
        QByteArray bytes;
        QByteArray status;
    };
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
    EXPECT_EQ(pipelined.count("HTTP/1.1 200"), 2) << pipelined.constData();
    // A small request and a large body in one write: the guard must count each byte once.
    const QByteArray bigBody =
        R"({"email": "victim@example.com", "password": ")" + QByteArray(500 * 1024, 'p') + R"("})";
    const QByteArray getThenPost =
        server.raw("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
                   "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Connection: close\r\nContent-Length: " +
                       QByteArray::number(bigBody.size()) + "\r\n\r\n" + bigBody,
                   10000);
    EXPECT_EQ(getThenPost.count("HTTP/1.1 200"), 2) << getThenPost.left(600).constData();
    EXPECT_TRUE(getThenPost.contains(R"("code":400)")) << "the over-long password is read and refused";

    EXPECT_EQ(server.get(QStringLiteral("/health")).status, 200);
    EXPECT_TRUE(server.running());
}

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
        while (socket.state() == QAbstractSocket::ConnectedState && t.elapsed() < 15000)
            socket.waitForDisconnected(500);
        EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState) << partial.constData();
    }
    EXPECT_EQ(server.get(QStringLiteral("/health")).status, 200);
}

namespace {

// A plain request on a connection of its own from the given loopback address (the server tells
// clients apart by address); the status, or 0 when no answer came.
int statusFrom(const QString& source, quint16 port, const QByteArray& path) {
    QTcpSocket socket;
    if (!socket.bind(QHostAddress(source), 0))
        return -1;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(10000))
        return 0;
    socket.write("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n") && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

// Opens count connections from 127.0.0.1 that send nothing, and waits until the server has
// settled them (the refused ones closed); returns how many it keeps open.
int flood(quint16 port, int count, std::vector<std::unique_ptr<QTcpSocket>>& sockets) {
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), port);
        sockets.push_back(std::move(socket));
    }
    const auto inState = [&](QAbstractSocket::SocketState state) {
        return int(std::count_if(sockets.begin(), sockets.end(),
                                 [state](const auto& s) { return s->state() == state; }));
    };
    // Settled when no connection is still being made (the kernel's queue overflows and retries)
    // and the count of open ones stopped falling; bounded in case it never does.
    int last = -1;
    for (int round = 0; round < 120; ++round) {
        waitMs(500);
        const int open = inState(QAbstractSocket::ConnectedState);
        const int pending =
            inState(QAbstractSocket::ConnectingState) + inState(QAbstractSocket::HostLookupState);
        if (pending == 0 && open == last)
            break;
        last = open;
    }
    return inState(QAbstractSocket::ConnectedState);
}

// Descriptors the server process with this data directory holds (counted by the kernel, so the
// connections still queued for accepting are not mistaken for held ones); -1 when not found.
int serverDescriptors(const QString& dataDir) {
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (pid.toInt() > 0 && cmdline.open(QIODevice::ReadOnly) &&
            cmdline.readAll().contains(dataDir.toUtf8()))
            return int(
                QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System).size());
    }
    return -1;
}

} // namespace

// A head sent a line at a time never completes in time: the deadline is for the whole head, not
// renewed by each line.
TEST(ConnectionLimits, ATricklingRequestHeadIsCutAtItsDeadline) {
    ServerProcess server;
    server.writeConfig(R"({"server": {"request_head_timeout": "1s", "idle_timeout": "120s"}})");
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write("GET /api/v1/health HTTP/1.1\r\n");
    int lines = 0;
    QByteArray answer;
    // A line every 200 ms for up to 60 s, while the connection lasts.
    for (; lines < 300 && socket.state() == QAbstractSocket::ConnectedState; ++lines) {
        socket.write("X-Trickle: " + QByteArray::number(lines) + "\r\n");
        socket.waitForBytesWritten(1000);
        socket.waitForReadyRead(200);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    EXPECT_LT(lines, 300) << "the trickling head kept its connection";
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 408")) << answer.left(200).constData();
    EXPECT_EQ(statusFrom(QStringLiteral("127.0.0.1"), server.port(), "/api/v1/health"), 200);
}

// One address opening far more connections than the server has descriptors for: it gets its
// share, and a health check from another address and a client connected before are still served.
TEST(ConnectionLimits, AFloodFromOneAddressLeavesRoomForOthers) {
    struct Row {
        const char* name;
        const char* config;
        int kept; // most connections the flood may keep (0: only the descriptor limit bounds it)
    };
    const Row rows[] = {
        {"per-address cap",
         R"({"server": {"max_connections_per_client": 40, "request_head_timeout": "60s"}})", 40},
        // No useful per-address cap: the reserve alone keeps the server reachable.
        {"reserve", R"({"server": {"max_connections_per_client": 100000, "request_head_timeout": "60s"}})",
         256},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ServerProcess server;
        server.setOpenFileLimit(256);
        server.writeConfig(row.config);
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
        // A client connected before the flood, with a keep-alive connection.
        QTcpSocket established;
        ASSERT_TRUE(established.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
        established.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        ASSERT_TRUE(established.waitForConnected(5000));

        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        EXPECT_GT(flood(server.port(), 600, sockets), 0);
        if (row.kept > 0) {
            // The flood's share, and a few dozen descriptors of the server's own.
            const int held = serverDescriptors(server.dataDir());
            EXPECT_GT(held, 0);
            EXPECT_LE(held, row.kept + 40);
        }

        EXPECT_EQ(statusFrom(QStringLiteral("127.0.0.2"), server.port(), "/api/v1/health"), 200);
        established.write("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        while (!answer.contains("\r\n") && established.waitForReadyRead(10000))
            answer += established.readAll();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(200).constData();
        EXPECT_TRUE(server.running());
    }
}

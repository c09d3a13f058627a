// The backend client against the real quorvel-server on 127.0.0.1 and, where a status or a broken
// answer must be forced, a scripted peer.
#include "backend/NetworkClient.h"
#include "backend/ConnectivityMonitor.h"
#include "backend/SignatureHelper.h"
#include "base/AppConfig.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/ScriptedHttpPeer.h"
#include "support/ServerHarness.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QJsonDocument>
#include <QSslSocket>
#include <QTimer>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// The signing key is shared with the real server through its environment and used again to
// recompute the expected X-Hash.
const QString kKey = QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");

// Smallest envelope payload: one required text field.
struct Echo {
    QString translatedText;
    static BackendResult<Echo> fromJson(const QJsonValue& value) {
        JsonFields fields(value);
        Echo echo{fields.text("translatedText")};
        return fields.finish(std::move(echo));
    }
};

// Needs a required date, so decoding fails if the server's createdAt is not valid ISO 8601.
struct Me {
    QString email;
    QDateTime createdAt;
    static BackendResult<Me> fromJson(const QJsonValue& value) {
        JsonFields fields(value);
        Me me{fields.text("email"), fields.date("createdAt")};
        return fields.finish(std::move(me));
    }
};

// Stands in for the system's network state, which a test cannot switch off.
class SwitchableConnectivity : public ConnectivityMonitor {
public:
    // Assigning online directly changes isOnline without a signal, which sets up the offline state
    // before a request; setOnline also emits onlineChanged so a waiting client wakes.
    bool online = true;
    bool isOnline() const override { return online; }
    void setOnline(bool up) {
        online = up;
        emit onlineChanged(up);
    }
};

BackendConnection connectionTo(const QString& baseUrl, const QString& key = kKey) {
    BackendConnection connection;
    connection.baseUrl = QUrl(baseUrl);
    connection.signingKey = key;
    return connection;
}

// The provider returns the same value on every call; nullopt means no token, while an empty string
// is still sent as a token.
std::shared_ptr<const TokenProvider> token(std::optional<QString> value) {
    return makeTokenProvider([value] { return value; });
}

// Without a given monitor each client gets one that reports online, so no test depends on the
// machine's real network state.
NetworkClient::Options withTimeout(std::chrono::milliseconds timeout,
                                   std::shared_ptr<ConnectivityMonitor> connectivity = nullptr) {
    NetworkClient::Options options;
    options.timeout = timeout;
    options.connectivity = std::move(connectivity);
    if (!options.connectivity)
        options.connectivity = std::make_shared<SwitchableConnectivity>();
    return options;
}

template <typename T> T run(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
}

// The peer is declared first so it already exists when the client's initialiser reads
// peer.baseUrl().
class ScriptedPeerTest : public ::testing::Test {
protected:
    test::ScriptedHttpPeer peer;
    NetworkClient client{connectionTo(peer.baseUrl() + QStringLiteral("/api/v1")),
                         token(QStringLiteral("tok")), withTimeout(10s)};
};

} // namespace

// With "/translation/translate" and true the request carries Authorization and no signature
// headers; with "/ai/models" and false it carries the timestamp, client ID and hash instead, and
// in both the headers come in a fixed order.
TEST(NetworkClientRequest, HeadersInOrderUserAgentTokenAndSignature) {
    NetworkClient::Options options = withTimeout(60s);
    options.application = ApplicationInfo{QStringLiteral("1.2.0"), std::nullopt, QStringLiteral("Linux"),
                                          QStringLiteral("Debian GNU/Linux 12 (bookworm) 6.1.0")};
    NetworkClient client(connectionTo(QStringLiteral("https://backend.example/api/v1")), token(QString()),
                         options);

    BackendResult<QNetworkRequest> exempt =
        client.buildRequest("POST", QStringLiteral("/translation/translate"), true);
    ASSERT_TRUE(exempt);
    EXPECT_EQ(exempt->url(), QUrl(QStringLiteral("https://backend.example/api/v1/translation/translate")));
    EXPECT_EQ(exempt->rawHeaderList(),
              (QList<QByteArray>{"Content-Type", "Accept", "User-Agent", "Authorization"}));
    // Version, platform and OS description from ApplicationInfo, with "build 1" where no build is
    // given.
    EXPECT_EQ(exempt->rawHeader("User-Agent"),
              QByteArray("Quorvel/1.2.0 (Linux Debian GNU/Linux 12 (bookworm) 6.1.0; build 1)"));
    // An empty token is still a token.
    EXPECT_EQ(exempt->rawHeader("Authorization"), QByteArray("Bearer "));

    BackendResult<QNetworkRequest> signedGet =
        client.buildRequest("GET", QStringLiteral("/ai/models"), false);
    ASSERT_TRUE(signedGet);
    EXPECT_EQ(signedGet->rawHeaderList(), (QList<QByteArray>{"Content-Type", "Accept", "User-Agent",
                                                             "X-Timestamp", "X-Client-ID", "X-Hash"}));
    EXPECT_EQ(signedGet->rawHeader("X-Client-ID"), QByteArray("3"));
    // The signature covers the method, the whole path including the "/api/v1" base, the timestamp
    // sent in X-Timestamp and the key, so it can be recomputed from the request alone.
    EXPECT_EQ(QString::fromLatin1(signedGet->rawHeader("X-Hash")),
              SignatureHelper::generateSignature(QStringLiteral("GET"), QStringLiteral("/api/v1/ai/models"),
                                                 signedGet->rawHeader("X-Timestamp").toLongLong(), kKey));

    NetworkClient noToken(connectionTo(QStringLiteral("https://backend.example/api/v1")), token(std::nullopt),
                          withTimeout(60s));
    // No token gives no Authorization header even with true, and false leaves it out even when a
    // token exists.
    EXPECT_FALSE(
        noToken.buildRequest("GET", QStringLiteral("/auth/me"), true)->hasRawHeader("Authorization"));
    EXPECT_FALSE(
        client.buildRequest("GET", QStringLiteral("/auth/me"), false)->hasRawHeader("Authorization"));

    const QString userAgent = ApplicationInfo::current().userAgent();
    EXPECT_TRUE(userAgent.startsWith(QStringLiteral("Quorvel/1.0.0 (Linux "))) << qPrintable(userAgent);
    EXPECT_TRUE(userAgent.endsWith(QStringLiteral("; build 1)"))) << qPrintable(userAgent);
}

// A space in host or path, an empty base and plain http all fail before anything is sent: the
// first three with badUrl, plain http with unsupportedUrl.
TEST(NetworkClientRequest, BadAndPlainHttpAddressesSendNothing) {
    const struct {
        const char* base;
        const char* path;
        UrlErrorCode code;
    } cases[] = {
        {"https://exa mple.com/api/v1", "/auth/me", UrlErrorCode::badUrl},
        {"https://backend.example/api/v1", "/auth/me x", UrlErrorCode::badUrl},
        {"", "/auth/me", UrlErrorCode::badUrl},
        {"http://backend.example/api/v1", "/auth/me", UrlErrorCode::unsupportedUrl},
    };
    for (const auto& c : cases) {
        NetworkClient client(connectionTo(QString::fromLatin1(c.base)), token(std::nullopt), withTimeout(1s));
        const BackendResult<QJsonValue> answer =
            run(client.get<QJsonValue>(QString::fromLatin1(c.path), false));
        ASSERT_FALSE(answer) << c.base << c.path;
        EXPECT_TRUE(answer.error().isUrlError(c.code)) << c.base << c.path << " " << answer.error().code;
    }
}

// Request keys are written in snake case and answer keys read back in camel case; the body goes
// with a Content-Length, not chunked, and with no x-hash header.
TEST_F(ScriptedPeerTest, PostWritesSnakeCaseWithALengthAndReadsCamelCase) {
    peer.body = R"({"code": 200, "message": "ok", "data": {"translated_text": "hola"}})";
    const BackendResult<ApiEnvelope<Echo>> answer =
        run(client.post<ApiEnvelope<Echo>>(QStringLiteral("/translation/translate"),
                                           QJsonObject{{QStringLiteral("text"), QStringLiteral("hello")},
                                                       {QStringLiteral("targetLanguage"), "es"}},
                                           true));
    ASSERT_TRUE(answer) << qPrintable(answer.error().description);
    ASSERT_TRUE(answer->data);
    EXPECT_EQ(answer->data->translatedText, QStringLiteral("hola"));

    EXPECT_EQ(peer.last.method, QByteArray("POST"));
    EXPECT_EQ(peer.last.path, QByteArray("/api/v1/translation/translate"));
    EXPECT_EQ(peer.last.json(), (QJsonObject{{QStringLiteral("text"), QStringLiteral("hello")},
                                             {QStringLiteral("target_language"), QStringLiteral("es")}}));
    EXPECT_EQ(peer.last.headers.value("content-length").toInt(), peer.last.body.size());
    EXPECT_FALSE(peer.last.headers.contains("transfer-encoding"));
    EXPECT_EQ(peer.last.headers.value("content-type"), QByteArray("application/json"));
    EXPECT_EQ(peer.last.headers.value("accept"), QByteArray("application/json"));
    EXPECT_EQ(peer.last.headers.value("authorization"), QByteArray("Bearer tok"));
    EXPECT_TRUE(peer.last.headers.value("user-agent").startsWith("Quorvel/"));
    EXPECT_FALSE(peer.last.headers.contains("x-hash"));
}

// 299 is still success and 300 already fails; every failing status becomes an http error with the
// status as code and the same fixed description, whatever the body says.
TEST_F(ScriptedPeerTest, OnlyStatusesFrom200To299AreSuccess) {
    const struct {
        int status;
        bool success;
    } cases[] = {{200, true}, {201, true}, {299, true}, {300, false}, {401, false}, {500, false}};
    for (const auto& c : cases) {
        peer.status = c.status;
        peer.body = R"({"code": 200})";
        const BackendResult<ApiEnvelope<Echo>> answer =
            run(client.get<ApiEnvelope<Echo>>(QStringLiteral("/version/x"), false));
        ASSERT_EQ(bool(answer), c.success) << c.status;
        if (!c.success) {
            EXPECT_EQ(answer.error().kind, BackendError::Kind::http);
            EXPECT_EQ(answer.error().domain, QStringLiteral("HTTP"));
            EXPECT_EQ(answer.error().code, c.status);
            EXPECT_EQ(answer.error().description, QStringLiteral("HTTP protocol error"));
        }
    }
}

TEST_F(ScriptedPeerTest, Status199IsAnHttpError) {
    // An informational status as the final answer: the HTTP layer may treat it as no valid answer at
    // all, but it never counts as success.
    peer.raw =
        "HTTP/1.1 199 Odd\r\nContent-Type: application/json\r\nContent-Length: 13\r\nConnection: close\r\n"
        "\r\n{\"code\": 200}";
    const BackendResult<QJsonValue> answer = run(client.get<QJsonValue>(QStringLiteral("/version/x"), false));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, BackendError::Kind::http) << qPrintable(answer.error().description);
    EXPECT_EQ(answer.error().code, 199);
}

// A 2xx answer whose body is not an envelope is a decoding error with code 0, a non-2xx status is
// an http error with that status even when the body is HTML, and a transport that breaks off is a
// url error.
TEST_F(ScriptedPeerTest, MalformedAnswersEndInTheirErrors) {
    const QByteArray html = "<html><body><h1>502 Bad Gateway</h1>" + QByteArray(4000, 'x') + "</body></html>";
    // Builds a 200 answer that promises more bytes than follow, e.g. 400 declared against 17 sent,
    // so the body is cut short.
    const auto cutShort = [](const QByteArray& body, int declared) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               QByteArray::number(declared) + "\r\n\r\n" + body;
    };
    const struct {
        const char* name;
        int status;
        QByteArray body;
        QByteArray raw;
        BackendError::Kind kind;
        int code;
    } cases[] = {
        {"empty 2xx body", 200, QByteArray(), {}, BackendError::Kind::decoding, 0},
        {"HTML with 200", 200, html, {}, BackendError::Kind::decoding, 0},
        {"HTML with 502", 502, html, {}, BackendError::Kind::http, 502},
        {"array instead of envelope", 200, "[1, 2]", {}, BackendError::Kind::decoding, 0},
        {"truncated JSON", 200, R"({"code": 200, "data": {"transl)", {}, BackendError::Kind::decoding, 0},
        {"connection closed mid-body",
         0,
         {},
         cutShort(R"({"code": 200, "da)", 400),
         BackendError::Kind::url,
         int(UrlErrorCode::networkConnectionLost)},
        // The HTTP layer gives up on a peer that speaks something else and hangs up.
        {"not HTTP at all",
         0,
         {},
         "SSH-2.0-OpenSSH_9.2\r\n\r\n",
         BackendError::Kind::url,
         int(UrlErrorCode::networkConnectionLost)},
    };
    for (const auto& c : cases) {
        peer.status = c.status;
        peer.body = c.body;
        peer.raw = c.raw;
        const BackendResult<ApiEnvelope<Echo>> answer = run(
            client.post<ApiEnvelope<Echo>>(QStringLiteral("/translation/translate"), QJsonObject(), true));
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().kind, c.kind) << c.name << ": " << qPrintable(answer.error().description);
        EXPECT_EQ(answer.error().code, c.code) << c.name << ": " << qPrintable(answer.error().description);
    }
}

// An answer larger than the call accepts is cut off as it arrives, whether its length says so at
// once or a chunked body grows past the limit, and the user is told what happened.
TEST_F(ScriptedPeerTest, AnAnswerLargerThanTheLimitIsAbortedWithItsOwnError) {
    // The limit is 64 KiB, 65,536 bytes.
    auto options = withTimeout(10s);
    options.maxResponseBytes = 64 * 1024;
    NetworkClient limited(connectionTo(peer.baseUrl() + QStringLiteral("/api/v1")), token(std::nullopt),
                          options);
    // 64 chunks of 0x4000 (16,384) bytes make 1 MiB; the fifth chunk already passes the limit, as
    // four reach exactly 65,536.
    QByteArray chunks;
    for (int i = 0; i < 64; ++i)
        chunks += "4000\r\n" + QByteArray(0x4000, ' ') + "\r\n";
    const struct {
        const char* name;
        QByteArray raw;
    } cases[] = {
        {"declared length above the limit",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 104857600\r\n\r\n{\"code\":"},
        {"chunked body growing past the limit",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks},
    };
    // Held for the loop so userMessage() is compared in English.
    const auto english = test::englishInterface(nullptr);
    for (const auto& c : cases) {
        peer.raw = c.raw;
        const BackendResult<QJsonValue> answer =
            run(limited.get<QJsonValue>(QStringLiteral("/version/x"), false));
        ASSERT_FALSE(answer) << c.name;
        EXPECT_TRUE(answer.error().isUrlError(UrlErrorCode::dataLengthExceedsMaximum))
            << c.name << ": " << answer.error().code << " " << qPrintable(answer.error().description);
        EXPECT_EQ(answer.error().userMessage(),
                  QStringLiteral("The answer from 127.0.0.1 was larger than expected and was not read."));
    }
}

// A connection closed before the answer is told as such, in the interface language, not as a
// time-out.
TEST_F(ScriptedPeerTest, AConnectionClosedEarlyIsToldAsSuch) {
    // Declares 400 body bytes but sends only four before the peer closes.
    peer.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"co";
    const BackendResult<QJsonValue> answer = run(client.get<QJsonValue>(QStringLiteral("/version/x"), false));
    ASSERT_FALSE(answer);
    ASSERT_TRUE(answer.error().isUrlError(UrlErrorCode::networkConnectionLost)) << answer.error().code;
    {
        const auto english = test::englishInterface(nullptr);
        EXPECT_EQ(answer.error().userMessage(),
                  QStringLiteral("127.0.0.1 closed the connection before answering."));
    }
    // The same error object now reads in German, so userMessage() is built from the language
    // active when it is called, not when the error was made.
    const ScopedLocalizationEnvironment german(LocalizationEnvironment{
        LocalizationEnvironment::builtInResourceRoot(), nullptr, [] { return QStringList{"de-DE"}; }});
    EXPECT_EQ(answer.error().userMessage(),
              QStringLiteral("127.0.0.1 hat die Verbindung vor der Antwort geschlossen."));
}

// NaN has no JSON form, so the call fails with an encoding error before any request reaches the
// peer.
TEST_F(ScriptedPeerTest, NumbersJsonCannotHoldAreAnEncodingError) {
    const BackendResult<QJsonValue> answer = run(client.post<QJsonValue>(
        QStringLiteral("/auth/x"), QJsonObject{{QStringLiteral("ratio"), std::nan("")}}, false));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, BackendError::Kind::encoding);
    EXPECT_EQ(peer.requestCount, 0);
}

// The silent peer takes the request and never answers; after 150 ms the call ends as timedOut,
// which counts as a connectivity failure, and the peer saw exactly one request.
TEST_F(ScriptedPeerTest, ASilentServerTimesOutAsAConnectivityFailure) {
    peer.silent = true;
    NetworkClient quick(connectionTo(peer.baseUrl() + QStringLiteral("/api/v1")), token(std::nullopt),
                        withTimeout(150ms));
    const BackendResult<QJsonValue> answer = run(quick.get<QJsonValue>(QStringLiteral("/version/x"), false));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().isUrlError(UrlErrorCode::timedOut)) << answer.error().code;
    EXPECT_TRUE(answer.error().isConnectivityFailure());
    EXPECT_EQ(peer.requestCount, 1);
}

// Waiting until the peer has the request makes the cancel hit a request in flight, not one still
// being set up.
TEST_F(ScriptedPeerTest, CancellingAbortsTheRequest) {
    peer.silent = true;
    TaskHandle handle;
    QCoro::Task<BackendResult<QJsonValue>> call =
        client.get<QJsonValue>(QStringLiteral("/version/x"), false, handle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.requestCount == 1; }, 10000));
    handle.cancel();
    const BackendResult<QJsonValue> answer = QCoro::waitFor(std::move(call));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().isUrlError(UrlErrorCode::cancelled));
    // A cancelled call is not a connectivity failure, unlike a timeout.
    EXPECT_FALSE(answer.error().isConnectivityFailure());
}

// While the monitor says offline the client waits instead of connecting; the 100 ms timeout then
// ends the wait as a timedOut connectivity failure whose description mentions the network
// connection.
TEST(NetworkClientConnectivity, WaitsForTheNetworkWithinTheTimeout) {
    // A machine address that is not loopback: the client waits for connectivity before it connects.
    const QString base = QStringLiteral("https://0.0.0.0:1/api/v1");
    auto offline = std::make_shared<SwitchableConnectivity>();
    offline->online = false;

    NetworkClient stuck(connectionTo(base), token(std::nullopt), withTimeout(100ms, offline));
    const BackendResult<QJsonValue> timedOut =
        run(stuck.get<QJsonValue>(QStringLiteral("/version/x"), false));
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(timedOut.error().isUrlError(UrlErrorCode::timedOut));
    EXPECT_TRUE(timedOut.error().isConnectivityFailure());
    EXPECT_TRUE(timedOut.error().description.contains(QStringLiteral("network connection")));

    // The network comes back: the request goes out (and is refused by the closed port).
    NetworkClient patient(connectionTo(base), token(std::nullopt), withTimeout(30s, offline));
    // Fires only once waitFor runs the event loop, so the switch comes after the call has begun
    // waiting.
    QTimer::singleShot(0, offline.get(), [offline] { offline->setOnline(true); });
    const BackendResult<QJsonValue> sent = run(patient.get<QJsonValue>(QStringLiteral("/version/x"), false));
    ASSERT_FALSE(sent);
    // Nothing listens on port 1, so once the request goes out it fails with cannotConnectToHost
    // instead of timing out.
    EXPECT_TRUE(sent.error().isUrlError(UrlErrorCode::cannotConnectToHost)) << sent.error().code;

    // Cancelled while waiting.
    offline->online = false;
    TaskHandle handle;
    // Also runs from the event loop after the call has started, here waiting for the network, and
    // must end it as cancelled.
    QTimer::singleShot(0, [handle]() mutable { handle.cancel(); });
    const BackendResult<QJsonValue> cancelled =
        run(patient.get<QJsonValue>(QStringLiteral("/version/x"), false, handle));
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isUrlError(UrlErrorCode::cancelled));
}

// One server process serves the whole suite; it starts with the shared signing key, and one user
// is created and logged in once so every test reuses its bearer token.
class RealServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new test::ServerProcess;
        server->setEnv(QStringLiteral("QUORVEL_SIGNING_KEY"), kKey);
        ASSERT_TRUE(server->start()) << qPrintable(server->output());
        bearer = server->createUserAndLogin(QStringLiteral("client@example.com"), QStringLiteral("secret1"));
        ASSERT_FALSE(bearer.isEmpty());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    static test::ServerProcess* server;
    static QString bearer;
};

test::ServerProcess* RealServerTest::server = nullptr;
QString RealServerTest::bearer;

TEST_F(RealServerTest, GetReadsTheEnvelopeWithDates) {
    NetworkClient client(connectionTo(server->baseUrl()), token(bearer), withTimeout(30s));
    const BackendResult<ApiEnvelope<Me>> me =
        run(client.get<ApiEnvelope<Me>>(QStringLiteral("/auth/me"), true));
    ASSERT_TRUE(me) << qPrintable(me.error().description);
    EXPECT_EQ(me->code, 200);
    ASSERT_TRUE(me->data);
    EXPECT_EQ(me->data->email, QStringLiteral("client@example.com"));
    EXPECT_TRUE(me->data->createdAt.isValid());
    // createdAt comes from the server, so it must be a valid date and not later than now.
    EXPECT_LE(me->data->createdAt, QDateTime::currentDateTimeUtc());
}

TEST_F(RealServerTest, WithoutATokenTheServerAnswers401) {
    NetworkClient client(connectionTo(server->baseUrl()), token(std::nullopt), withTimeout(30s));
    const BackendResult<ApiEnvelope<Echo>> answer =
        run(client.post<ApiEnvelope<Echo>>(QStringLiteral("/translation/translate"),
                                           QJsonObject{{QStringLiteral("text"), QStringLiteral("Hello.")},
                                                       {QStringLiteral("targetLanguage"), "es"}},
                                           true));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().domain, QStringLiteral("HTTP"));
    EXPECT_EQ(answer.error().code, 401);
}

// With the shared key the server accepts the signed request; a key of the same length but
// different content is refused with 401.
TEST_F(RealServerTest, SignedPathsPassTheServersCheckOnlyWithTheSharedKey) {
    const QJsonObject body{
        {QStringLiteral("prompt"), QStringLiteral("Summarise.\n\nTranscript:\nThe budget was "
                                                  "approved. The launch moves to May.")},
        {QStringLiteral("stream"), false}};
    NetworkClient client(connectionTo(server->baseUrl()), token(bearer), withTimeout(30s));
    const BackendResult<QJsonObject> generated =
        run(client.post<QJsonObject>(QStringLiteral("/ai/generate"), body, true));
    ASSERT_TRUE(generated) << generated.error().code << " " << qPrintable(generated.error().description);
    EXPECT_EQ(generated->value(QStringLiteral("code")).toInt(), 200);

    NetworkClient wrongKey(connectionTo(server->baseUrl(), QString(44, u'A')), token(bearer),
                           withTimeout(30s));
    const BackendResult<QJsonObject> refused =
        run(wrongKey.post<QJsonObject>(QStringLiteral("/ai/generate"), body, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BackendError::Kind::http);
    EXPECT_EQ(refused.error().code, 401);
}

// Without the server's certificate authority the connection is untrusted; with the authority from
// AppConfig the handshake passes; asking for the same server as localhost fails the name check;
// and a missing authority file is named in the problem text.
TEST(NetworkClientTls, TrustsTheConfiguredCertificateAuthority) {
    if (!QSslSocket::supportsSsl())
        GTEST_SKIP() << "no TLS backend";
    test::ServerProcess server;
    QString cert, key;
    ASSERT_TRUE(test::makeSelfSignedCertificate(server.dataDir(), &cert, &key));
    server.setInsecureHttp(false);
    server.addArgs({QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key});
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    ASSERT_TRUE(server.baseUrl().startsWith(QStringLiteral("https://")));

    NetworkClient untrusting(connectionTo(server.baseUrl()), token(std::nullopt), withTimeout(30s));
    const BackendResult<QJsonValue> refused =
        run(untrusting.get<QJsonValue>(QStringLiteral("/auth/me"), true));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().isUrlError(UrlErrorCode::serverCertificateUntrusted)) << refused.error().code;
    const auto english = test::englishInterface(nullptr);
    EXPECT_EQ(refused.error().userMessage(),
              QStringLiteral("The certificate of 127.0.0.1 is not valid for it or not trusted."));

    AppConfig config = AppConfig::defaults();
    config.backendUrl = QUrl(server.baseUrl());
    config.caCertificateFile = cert;
    QString problem;
    NetworkClient trusting(BackendConnection::fromConfig(config, &problem), token(std::nullopt),
                           withTimeout(30s));
    EXPECT_TRUE(problem.isEmpty()) << qPrintable(problem);
    const BackendResult<QJsonValue> answered =
        run(trusting.get<QJsonValue>(QStringLiteral("/auth/me"), true));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().kind, BackendError::Kind::http) << qPrintable(answered.error().description);
    // The 401 comes from the server itself, which shows the TLS handshake succeeded; it refuses
    // only because there is no token.
    EXPECT_EQ(answered.error().code, 401);

    // A trusted certificate, but for another host than the one asked.
    QUrl byName(server.baseUrl());
    byName.setHost(QStringLiteral("localhost"));
    config.backendUrl = byName;
    NetworkClient wrongHost(BackendConnection::fromConfig(config, &problem), token(std::nullopt),
                            withTimeout(30s));
    const BackendResult<QJsonValue> mismatched =
        run(wrongHost.get<QJsonValue>(QStringLiteral("/auth/me"), true));
    ASSERT_FALSE(mismatched);
    EXPECT_TRUE(mismatched.error().isUrlError(UrlErrorCode::serverCertificateUntrusted))
        << mismatched.error().code;
    EXPECT_EQ(mismatched.error().userMessage(),
              QStringLiteral("The certificate of localhost is not valid for it or not trusted."));

    config.caCertificateFile = server.dataDir() + QStringLiteral("/missing.pem");
    BackendConnection::fromConfig(config, &problem);
    // fromConfig reports the missing file through the problem string, naming the file.
    EXPECT_TRUE(problem.contains(QStringLiteral("missing.pem")));
}

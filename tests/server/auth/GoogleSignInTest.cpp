// Google sign-in against a key set served by the test itself, with RSA keys made here.
#include "support/ServerHarness.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <utility>

using namespace quorvel::test;

namespace {

// Base64url without trailing '=' padding, the encoding of every JWT segment and of a JWK's n and e
// members.
QByteArray b64url(const QByteArray& b) {
    return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Owns one newly generated RSA key pair, 2048 bits unless told otherwise, and frees it on
// destruction; each fixture key is a distinct pair, so a signature by one does not verify under
// another.
struct RsaKey {
    EVP_PKEY* key = nullptr;
    explicit RsaKey(int bits = 2048) { key = EVP_RSA_gen(unsigned(bits)); }
    ~RsaKey() { EVP_PKEY_free(key); }

    // Publishes the public half as an RS256 signing JWK: modulus and exponent are read out as
    // BIGNUMs, written big-endian at exactly BN_num_bytes length with no leading zero bytes, then
    // base64url-encoded. A token header must name this kid for the server to pick this key.
    QJsonObject jwk(const QString& kid) const {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        QByteArray nb(BN_num_bytes(n), 0), eb(BN_num_bytes(e), 0);
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
        BN_bn2bin(e, reinterpret_cast<unsigned char*>(eb.data()));
        BN_free(n);
        BN_free(e);
        return {{QStringLiteral("kty"), QStringLiteral("RSA")},
                {QStringLiteral("alg"), QStringLiteral("RS256")},
                {QStringLiteral("use"), QStringLiteral("sig")},
                {QStringLiteral("kid"), kid},
                {QStringLiteral("n"), QString::fromLatin1(b64url(nb))},
                {QStringLiteral("e"), QString::fromLatin1(b64url(eb))}};
    }

    // Signs SHA-256 digests with the RSA key's default PKCS#1 v1.5 padding, which is what RS256
    // means. EVP_DigestSign runs twice: first with a null buffer to learn the maximum length, then
    // to write; the resize trims to the length actually written.
    QByteArray sign(const QByteArray& data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.constData()),
                       size_t(data.size()));
        QByteArray sig(int(len), 0);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()));
        EVP_MD_CTX_free(ctx);
        sig.resize(int(len));
        return sig;
    }
};

// Serves one JSON document to every request, like the provider's certificate endpoint. It can
// fail the first requests (HTTP 500) or hold its answers until released.
class KeySetServer : public QTcpServer {
public:
    // A request counts as complete once a blank line ends its headers; the request line and any
    // body are never looked at, so every path gets the same document. Bytes are collected per
    // socket because headers may arrive over several reads. Port 0 lets the OS pick a free
    // loopback port, which url() then reports.
    explicit KeySetServer(QByteArray json)
        : m_json(std::move(json)) {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    m_buffer[s] += s->readAll();
                    if (!m_buffer[s].contains("\r\n\r\n"))
                        return;
                    // Counted before hold is checked, so held requests count as fetches too.
                    ++requests;
                    if (hold)
                        m_held << s;
                    else
                        answer(s);
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/oauth2/v3/certs").arg(serverPort()); }
    // hold is cleared first so requests arriving later are answered at once; std::exchange empties
    // m_held before the loop runs over the taken list.
    void release() {
        hold = false;
        for (QTcpSocket* s : std::exchange(m_held, {}))
            answer(s);
    }
    int heldCount() const { return int(m_held.size()); }
    int requests = 0;
    // How many of the next answers are 500s; each failed answer uses one up.
    int failFirst = 0;
    bool hold = false;

private:
    // The 200 answer announces max-age=3600, which lets the server keep the key set for an hour;
    // the tests expecting one fetch for several sign-ins depend on it.
    void answer(QTcpSocket* s) {
        if (failFirst > 0) {
            --failFirst;
            s->write("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        } else {
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: public, "
                     "max-age=3600\r\n"
                     "Connection: close\r\nContent-Length: " +
                     QByteArray::number(m_json.size()) + "\r\n\r\n" + m_json);
        }
        s->disconnectFromHost();
    }

    QByteArray m_json;
    QHash<QTcpSocket*, QByteArray> m_buffer;
    QList<QTcpSocket*> m_held;
};

// Written into the server config as client_id and used as the aud claim, so valid tokens carry the
// audience the server expects.
const QString kClientId = QStringLiteral("1234-test.apps.googleusercontent.com");

// Publishes signer under kid k1 and second under k2, leaves stranger unpublished, and points the
// server at the local key set, which has served no request when a test begins.
class GoogleLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        // The key set server must exist before the config is written, because the config holds its
        // url() with the port it listens on.
        keySet = std::make_unique<KeySetServer>(
            QJsonDocument(QJsonObject{{QStringLiteral("keys"), QJsonArray{signer.jwk(QStringLiteral("k1")),
                                                                          second.jwk(QStringLiteral("k2"))}}})
                .toJson());
        server.writeConfig(
            QJsonDocument(QJsonObject{{QStringLiteral("google"),
                                       QJsonObject{{QStringLiteral("client_id"), kClientId},
                                                   {QStringLiteral("jwks_url"), keySet->url()}}}})
                .toJson());
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
    }

    // A claim set the server accepts: boolean email_verified, iat 10 s in the past and exp an hour
    // ahead. Tests copy it and change one claim for each refusal.
    QJsonObject claims(const QString& email) const {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return {{QStringLiteral("iss"), QStringLiteral("https://accounts.google.com")},
                {QStringLiteral("aud"), kClientId},
                {QStringLiteral("sub"), QStringLiteral("10769150350006150715113082367")},
                {QStringLiteral("email"), email},
                {QStringLiteral("email_verified"), true},
                {QStringLiteral("name"), QStringLiteral("Hana Test")},
                {QStringLiteral("iat"), now - 10},
                {QStringLiteral("exp"), now + 3600}};
    }

    // Builds a compact JWS, header.payload.signature, all base64url. alg and kid are taken as
    // given, not derived from key, so tests can pair a signature with a wrong label such as HS256,
    // or k2 on a k1 signature; moreHeader entries are inserted last and override the defaults.
    static QByteArray token(const RsaKey& key, const QJsonObject& payload,
                            const QString& kid = QStringLiteral("k1"),
                            const QString& alg = QStringLiteral("RS256"),
                            const QJsonObject& moreHeader = {}) {
        QJsonObject header{{QStringLiteral("alg"), alg},
                           {QStringLiteral("kid"), kid},
                           {QStringLiteral("typ"), QStringLiteral("JWT")}};
        for (auto it = moreHeader.begin(); it != moreHeader.end(); ++it)
            header.insert(it.key(), it.value());
        const QByteArray input = b64url(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.' +
                                 b64url(QJsonDocument(payload).toJson(QJsonDocument::Compact));
        return input + '.' + b64url(key.sign(input));
    }

    // Overrides only sub, so tests vary the Google subject and the email independently.
    HttpResult googleLoginAs(const QString& subject, const QString& email) {
        QJsonObject c = claims(email);
        c[QStringLiteral("sub")] = subject;
        return googleLogin(token(signer, c));
    }
    static QString userId(const HttpResult& r) {
        return r.data().value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString();
    }

    HttpResult googleLogin(const QByteArray& idToken) {
        return server.post(QStringLiteral("/auth/google/login"),
                           {{QStringLiteral("id_token"), QString::fromLatin1(idToken)},
                            {QStringLiteral("device_id"), QStringLiteral("ku-X")},
                            {QStringLiteral("client_type"), QStringLiteral("mobile")}});
    }

    // signer is the k1 key behind valid tokens, second the k2 key, and stranger a key the set
    // never lists.
    RsaKey signer;
    RsaKey second;
    RsaKey stranger;
    std::unique_ptr<KeySetServer> keySet;
    ServerProcess server;
};

} // namespace

// Two sign-ins with the same subject, one per published key: the account is made once from the
// email and name claims, and the second sign-in's bearer token works on /auth/me.
TEST_F(GoogleLoginTest, ValidTokenCreatesTheAccountOnceAndSignsIn) {
    HttpResult first = googleLogin(token(signer, claims(QStringLiteral("hana@example.com"))));
    ASSERT_EQ(first.code(), 200) << first.body.constData();
    const QJsonObject user = first.data().value(QStringLiteral("user")).toObject();
    EXPECT_EQ(user.value(QStringLiteral("email")).toString(), QStringLiteral("hana@example.com"));
    EXPECT_EQ(user.value(QStringLiteral("nickname")).toString(), QStringLiteral("Hana Test"));

    // Second key of the set, same person: same account.
    HttpResult again =
        googleLogin(token(second, claims(QStringLiteral("hana@example.com")), QStringLiteral("k2")));
    ASSERT_EQ(again.code(), 200);
    EXPECT_EQ(again.data().value(QStringLiteral("user")).toObject().value(QStringLiteral("id")),
              user.value(QStringLiteral("id")));
    const QString bearer = again.data().value(QStringLiteral("token")).toString();
    EXPECT_EQ(server
                  .get(QStringLiteral("/auth/me"),
                       {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + bearer}})
                  .status,
              200);
    EXPECT_EQ(keySet->requests, 1) << "the key set is cached for the announced time";

    // The address appears exactly once in the user list, so the second sign-in reused the account.
    QByteArray list;
    server.userCommand({QStringLiteral("list")}, {}, &list);
    EXPECT_EQ(list.count("hana@example.com"), 1);
}

// Each case is the valid token with one change; every case must come back as HTTP 200 carrying
// code 401 and a message, and no account may be created.
TEST_F(GoogleLoginTest, EveryFlawIsRefused) {
    const QString email = QStringLiteral("ivo@example.com");
    QJsonObject wrongAudience = claims(email);
    wrongAudience[QStringLiteral("aud")] = QStringLiteral("someone-else.apps.googleusercontent.com");
    QJsonObject wrongIssuer = claims(email);
    wrongIssuer[QStringLiteral("iss")] = QStringLiteral("https://evil.example.com");
    QJsonObject expired = claims(email);
    expired[QStringLiteral("exp")] = QDateTime::currentSecsSinceEpoch() - 5;
    QJsonObject unverified = claims(email);
    unverified[QStringLiteral("email_verified")] = false;
    QJsonObject noEmail = claims(email);
    noEmail.remove(QStringLiteral("email"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonObject notYet = claims(email);
    // nbf and iat 600 s ahead are far beyond the 20 s clock difference that a later test shows is
    // tolerated.
    notYet[QStringLiteral("nbf")] = now + 600;
    QJsonObject issuedLater = claims(email);
    issuedLater[QStringLiteral("iat")] = now + 600;
    QJsonObject verifiedAsText = claims(email);
    verifiedAsText[QStringLiteral("email_verified")] = QStringLiteral("true");
    QJsonObject expiresNever = claims(email);
    // 1e300 seconds lies beyond any representable date; the fractional exp below is otherwise a
    // valid hour ahead, so only its form is wrong.
    expiresNever[QStringLiteral("exp")] = 1e300;
    QJsonObject expiresFraction = claims(email);
    expiresFraction[QStringLiteral("exp")] = double(now + 3600) + 0.5;
    const QByteArray good = token(signer, claims(email));
    QByteArray tampered = good;
    const qsizetype dot = tampered.indexOf('.');
    // The character 12 places after the first dot lies inside the payload segment, and swapping it
    // between A and B always changes it, so the payload no longer matches the kept signature.
    tampered[dot + 12] = tampered[dot + 12] == 'A' ? 'B' : 'A'; // payload changed, signature kept

    // "wrong key for the id" is signed with k1's key but names k2, so it is checked against
    // second's public key; "HS256 header" keeps an RSA signature under a symmetric label;
    // "abc.def" has only two segments.
    const QList<QPair<const char*, QByteArray>> cases = {
        {"audience", token(signer, wrongAudience)},
        {"issuer", token(signer, wrongIssuer)},
        {"expired", token(signer, expired)},
        {"email not verified", token(signer, unverified)},
        {"no email", token(signer, noEmail)},
        {"signed by a key not in the set", token(stranger, claims(email))},
        {"unknown key id", token(signer, claims(email), QStringLiteral("k9"))},
        {"wrong key for the id", token(signer, claims(email), QStringLiteral("k2"))},
        {"HS256 header", token(signer, claims(email), QStringLiteral("k1"), QStringLiteral("HS256"))},
        {"payload altered", tampered},
        {"not valid before a later time", token(signer, notYet)},
        {"issued in the future", token(signer, issuedLater)},
        {"email_verified as a string", token(signer, verifiedAsText)},
        {"expiry beyond any date", token(signer, expiresNever)},
        {"expiry not a whole second", token(signer, expiresFraction)},
        {"critical extension", token(signer, claims(email), QStringLiteral("k1"), QStringLiteral("RS256"),
                                     {{QStringLiteral("crit"), QJsonArray{QStringLiteral("exp-ext")}},
                                      {QStringLiteral("exp-ext"), true}})},
        {"not a JWT", "abc.def"},
    };
    for (const auto& [name, bad] : cases) {
        HttpResult r = googleLogin(bad);
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.code(), 401) << name << " " << r.body.constData();
        EXPECT_FALSE(r.message().isEmpty()) << name;
    }
    QByteArray list;
    server.userCommand({QStringLiteral("list")}, {}, &list);
    EXPECT_FALSE(list.contains("ivo@example.com")) << "no account was created";
}

// iat and nbf 20 s ahead model a server clock slightly behind the issuer's; this is accepted,
// while 600 s ahead is refused in the previous test.
TEST_F(GoogleLoginTest, ASmallClockDifferenceIsTolerated) {
    QJsonObject c = claims(QStringLiteral("lee@example.com"));
    c[QStringLiteral("iat")] = QDateTime::currentSecsSinceEpoch() + 20;
    c[QStringLiteral("nbf")] = QDateTime::currentSecsSinceEpoch() + 20;
    const HttpResult r = googleLogin(token(signer, c));
    EXPECT_EQ(r.code(), 200) << r.body.constData();
}

// Accounts are found by Google subject, not address: a second subject with a known address is
// refused, and a known subject under a new address signs into its existing account, which keeps
// its stored address, as the user list shows.
TEST_F(GoogleLoginTest, TheGoogleSubjectDecidesTheAccount) {
    const HttpResult bob = googleLoginAs(QStringLiteral("g-bob"), QStringLiteral("bob@example.com"));
    ASSERT_EQ(bob.code(), 200) << bob.body.constData();

    const HttpResult other = googleLoginAs(QStringLiteral("g-other"), QStringLiteral("bob@example.com"));
    EXPECT_EQ(other.code(), 401) << "another Google account with the same address";
    EXPECT_TRUE(other.data().isEmpty());

    const HttpResult moved = googleLoginAs(QStringLiteral("g-bob"), QStringLiteral("robert@example.com"));
    ASSERT_EQ(moved.code(), 200) << moved.body.constData();
    EXPECT_EQ(userId(moved), userId(bob)) << "the same Google account under a new address";

    // A password account with the same verified address is linked on the first Google sign-in,
    // and from then on belongs to that Google account only.
    const QString carolToken =
        server.createUserAndLogin(QStringLiteral("carol@example.com"), QStringLiteral("carol-pass"));
    ASSERT_FALSE(carolToken.isEmpty());
    HttpResult carolLogin;
    // The password sign-in gives the id that the linked account must keep.
    server.login(QStringLiteral("carol@example.com"), QStringLiteral("carol-pass"), &carolLogin);
    const HttpResult carol = googleLoginAs(QStringLiteral("g-carol"), QStringLiteral("carol@example.com"));
    ASSERT_EQ(carol.code(), 200) << carol.body.constData();
    EXPECT_EQ(userId(carol), userId(carolLogin));
    // Once the account is linked, its address belongs to that subject, so any other subject is
    // refused.
    EXPECT_EQ(googleLoginAs(QStringLiteral("g-mallory"), QStringLiteral("carol@example.com")).code(), 401);

    QByteArray list;
    server.userCommand({QStringLiteral("list")}, {}, &list);
    EXPECT_EQ(list.count("bob@example.com"), 1) << list.constData();
    EXPECT_FALSE(list.contains("robert@example.com")) << "no second account for the same Google account";
    EXPECT_EQ(list.count("carol@example.com"), 1);
}

// A parallel sign-in (another server process on the database) creates the account between this
// sign-in's look-up and its insert. The account it made counts only if it is pinned to the same
// Google subject; one pinned to another subject is refused, never signed into.
TEST_F(GoogleLoginTest, AnAccountCreatedMeanwhileForAnotherSubjectIsRefused) {
    {
        // The database plays the other process: right before this sign-in's insert it adds the
        // account of another Google subject, and the insert then fails as on a taken address.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("parallel"));
        // A second connection to the running server's SQLite file, closed before any sign-in.
        db.setDatabaseName(server.dataDir() + QStringLiteral("/quorvel.sqlite3"));
        ASSERT_TRUE(db.open());
        QSqlQuery trigger(db);
        // The pattern matches both g-late and g-late-same. The raced row gets the incoming subject
        // only for g-late-same and g-first otherwise. RAISE(FAIL) keeps the row the trigger
        // already inserted while failing the server's insert, so the server then finds that row.
        // SQLite triggers do not recurse by default, so the trigger's own insert does not fire it
        // again.
        ASSERT_TRUE(trigger.exec(QStringLiteral(
            "CREATE TRIGGER parallel_sign_in BEFORE INSERT ON users WHEN NEW.google_sub LIKE 'g-late%' BEGIN "
            "INSERT INTO users (id, email, email_norm, google_sub, token_version, created_at, updated_at) "
            "VALUES ('raced-' || NEW.google_sub, NEW.email, NEW.email_norm, "
            "CASE NEW.google_sub WHEN 'g-late-same' THEN NEW.google_sub ELSE 'g-first' END, 0, 1, 1); "
            "SELECT RAISE(FAIL, 'UNIQUE constraint failed: users.email_norm'); END")))
            << trigger.lastError().text().toStdString();
        db.close();
    }
    // Called only after the block has destroyed db and its query, because a connection must not be
    // in use when it is removed.
    QSqlDatabase::removeDatabase(QStringLiteral("parallel"));

    // The raced row for this address is pinned to g-first, so this sign-in must fail and must not
    // sign into that row.
    const HttpResult other = googleLoginAs(QStringLiteral("g-late"), QStringLiteral("dana@example.com"));
    EXPECT_EQ(other.code(), 401) << other.body.constData();
    EXPECT_TRUE(other.data().isEmpty());

    // The same subject created meanwhile: that account is the one signed into.
    const HttpResult same = googleLoginAs(QStringLiteral("g-late-same"), QStringLiteral("erin@example.com"));
    ASSERT_EQ(same.code(), 200) << same.body.constData();
    // Only the trigger produces the raced- prefix, so this id proves the account made meanwhile is
    // the one signed into.
    EXPECT_EQ(userId(same), QStringLiteral("raced-g-late-same"));
}

TEST_F(GoogleLoginTest, AnUnreachableKeyServerIsAServiceFailureAndIsRetriedSoon) {
    // The first key set fetch gets a 500, and the sign-in answers with a real HTTP 503 instead of
    // a 200 envelope.
    keySet->failFirst = 1;
    const QByteArray idToken = token(signer, claims(QStringLiteral("kim@example.com")));
    const HttpResult first = googleLogin(idToken);
    EXPECT_EQ(first.status, 503) << first.body.constData();
    // Retried after a short delay, not after a minute: poll for up to 20 s.
    HttpResult later;
    QElapsedTimer clock;
    clock.start();
    do {
        waitMs(200);
        // Polls every 200 ms; reaching 200 within 20 s shows the failed fetch is not remembered
        // for long.
        later = googleLogin(idToken);
    } while (later.code() != 200 && clock.elapsed() < 20000);
    EXPECT_EQ(later.code(), 200) << later.body.constData();
    // At most 3 fetches across up to 100 polls shows fetched key sets are reused instead of
    // fetched on every sign-in.
    EXPECT_LE(keySet->requests, 3) << "the key server is not asked on every request";
}

TEST_F(GoogleLoginTest, SignInsDuringTheKeyFetchWaitForIt) {
    // With hold set, the first fetch stays unanswered, so the other sign-ins arrive while it is
    // pending.
    keySet->hold = true;
    QList<QByteArray> requests;
    for (int i = 0; i < 5; ++i)
        requests << rawJsonPost(
            QStringLiteral("/auth/google/login"),
            {{QStringLiteral("id_token"),
              QString::fromLatin1(token(signer, claims(QStringLiteral("p%1@example.com").arg(i))))}});
    // The key server answers once all five are on their way (a later one finds the keys cached).
    QTimer::singleShot(0, [this] {
        (void)QTest::qWaitFor([this] { return keySet->heldCount() > 0; }, 20000);
        waitMs(500);
        keySet->release();
    });
    const QList<HttpResult> answers = sendAllAtOnce(server.port(), requests);
    for (const HttpResult& r : answers)
        EXPECT_EQ(r.code(), 200) << r.body.constData();
    // One fetch for five concurrent sign-ins: those arriving during the fetch waited for it
    // instead of starting their own.
    EXPECT_EQ(keySet->requests, 1);
}

// Drops the unique index on google_sub and removes the schema_version rows from 2 on, so the
// server runs that step again at start. It also pins g-dup to two accounts: u-new is inserted
// first but created later (2000 against 1000), so the survivor is chosen by age, not by row order.
TEST_F(GoogleLoginTest, AnUpgradeKeepsTheSubjectOnItsOldestAccountOnly) {
    // Earlier versions could pin one Google subject to several accounts; build such a database.
    server.stop();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("upgrade"));
        db.setDatabaseName(server.dataDir() + QStringLiteral("/quorvel.sqlite3"));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const char* sql :
             {"DROP INDEX users_google_sub", "DELETE FROM schema_version WHERE version >= 2",
              "INSERT INTO users (id, email, email_norm, google_sub, token_version, created_at, updated_at) "
              "VALUES ('u-new', 'new@example.com', 'new@example.com', 'g-dup', 0, 2000, 2000)",
              "INSERT INTO users (id, email, email_norm, google_sub, token_version, created_at, updated_at) "
              "VALUES ('u-old', 'old@example.com', 'old@example.com', 'g-dup', 0, 1000, 1000)"})
            ASSERT_TRUE(q.exec(QString::fromLatin1(sql)))
                << sql << ": " << q.lastError().text().toStdString();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("upgrade"));
    ASSERT_TRUE(server.start()) << qPrintable(server.output());

    // All three addresses, each account's own and an unknown one, sign into u-old: after the
    // upgrade only the oldest account keeps the subject.
    for (const char* email : {"old@example.com", "new@example.com", "third@example.com"}) {
        const HttpResult r = googleLoginAs(QStringLiteral("g-dup"), QString::fromLatin1(email));
        ASSERT_EQ(r.code(), 200) << email << ": " << r.body.constData();
        EXPECT_EQ(userId(r), QStringLiteral("u-old")) << email;
    }
}

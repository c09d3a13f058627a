// Google sign-in against a key set served by the test itself, with RSA keys made here.
#include "support/ServerHarness.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

using namespace quorvel::test;

namespace {

QByteArray b64url(const QByteArray& b) {
    return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

struct RsaKey {
    EVP_PKEY* key = nullptr;
    explicit RsaKey(int bits = 2048) { key = EVP_RSA_gen(unsigned(bits)); }
    ~RsaKey() { EVP_PKEY_free(key); }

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

// Serves one JSON document to every request, like the provider's certificate endpoint.
class KeySetServer : public QTcpServer {
public:
    explicit KeySetServer(QByteArray json)
        : m_json(std::move(json)) {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    m_buffer[s] += s->readAll();
                    if (!m_buffer[s].contains("\r\n\r\n"))
                        return;
                    ++requests;
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: public, "
                             "max-age=3600\r\n"
                             "Connection: close\r\nContent-Length: " +
                             QByteArray::number(m_json.size()) + "\r\n\r\n" + m_json);
                    s->disconnectFromHost();
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/oauth2/v3/certs").arg(serverPort()); }
    int requests = 0;

private:
    QByteArray m_json;
    QHash<QTcpSocket*, QByteArray> m_buffer;
};

const QString kClientId = QStringLiteral("1234-test.apps.googleusercontent.com");

class GoogleLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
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

    static QByteArray token(const RsaKey& key, const QJsonObject& payload,
                            const QString& kid = QStringLiteral("k1"),
                            const QString& alg = QStringLiteral("RS256")) {
        const QByteArray input =
            b64url(QJsonDocument(QJsonObject{{QStringLiteral("alg"), alg},
                                             {QStringLiteral("kid"), kid},
                                             {QStringLiteral("typ"), QStringLiteral("JWT")}})
                       .toJson(QJsonDocument::Compact)) +
            '.' + b64url(QJsonDocument(payload).toJson(QJsonDocument::Compact));
        return input + '.' + b64url(key.sign(input));
    }

    HttpResult googleLogin(const QByteArray& idToken) {
        return server.post(QStringLiteral("/auth/google/login"),
                           {{QStringLiteral("id_token"), QString::fromLatin1(idToken)},
                            {QStringLiteral("device_id"), QStringLiteral("ku-X")},
                            {QStringLiteral("client_type"), QStringLiteral("mobile")}});
    }

    RsaKey signer;
    RsaKey second;
    RsaKey stranger;
    std::unique_ptr<KeySetServer> keySet;
    ServerProcess server;
};

} // namespace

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

    QByteArray list;
    server.userCommand({QStringLiteral("list")}, {}, &list);
    EXPECT_EQ(list.count("hana@example.com"), 1);
}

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
    const QByteArray good = token(signer, claims(email));
    QByteArray tampered = good;
    const qsizetype dot = tampered.indexOf('.');
    tampered[dot + 12] = tampered[dot + 12] == 'A' ? 'B' : 'A'; // payload changed, signature kept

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

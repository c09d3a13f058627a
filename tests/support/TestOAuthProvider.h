/*
 * Runs an HTTP server on a loopback port that acts as an OAuth authorization server for tests. The
 * constructor makes a 2048-bit RSA key and starts listening. Each accepted socket gets its own
 * heap buffer, and onData gathers bytes until a whole request (headers plus Content-Length body)
 * is present, then routes it by path. /authorize stores the PKCE challenge and redirect under one
 * fixed code and redirects back. /token checks its form against those stored values and answers
 * with a signed ID token, and /certs publishes the public key. The public fields shape the answers
 * and record outcomes, and must be set before the request they should affect.
 */
#pragma once

// A small OAuth 2.0 / OpenID provider on 127.0.0.1 standing in for Google's: an authorization
// endpoint that redirects back with a code, a token endpoint that checks the PKCE verifier and
// answers an ID token signed with an RSA key made here, and the key set (JWKS) that verifies it.
// Header only; its user links Qt Network and OpenSSL's crypto library.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace quorvel::test {

class TestOAuthProvider : public QObject {
public:
    QString clientId = QStringLiteral("quorvel-test.apps.googleusercontent.com");
    QString email = QStringLiteral("hana@example.com");
    QString name = QStringLiteral("Hana Test");
    // Sent back instead of the client's state (a forged answer).
    QString replaceState;
    // The authorization endpoint answers with this error instead of a code.
    QString authorizationError;
    // What happened.
    int tokenRequests = 0;
    // Empty after an accepted token request; otherwise it names the first check that failed, tried
    // in the order grant_type, code_verifier, redirect_uri, client_id.
    QString lastTokenError;

    TestOAuthProvider() {
        m_key = EVP_RSA_gen(2048);
        // Port 0 lets the system pick a free port. origin() and every endpoint URL read it back,
        // so they only hold a usable address once listen has succeeded.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // readyRead may fire several times before a request is complete, so the bytes are
                // kept in this heap buffer across calls. The disconnected handler frees it along
                // with the socket.
                auto* buffer = new QByteArray;
                // Both handlers use the socket as their context object, so Qt drops them when the
                // socket is deleted and no handler can reach the freed buffer.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
                    delete buffer;
                    socket->deleteLater();
                });
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket, buffer] { onData(socket, *buffer); });
            }
        });
    }
    ~TestOAuthProvider() override { EVP_PKEY_free(m_key); }

    // Built from the live port on each call. issuer() returns the same string, so the token's iss
    // claim always equals origin().
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    QUrl authorizationEndpoint() const { return QUrl(origin() + QStringLiteral("/authorize")); }
    QUrl tokenEndpoint() const { return QUrl(origin() + QStringLiteral("/token")); }
    QString jwksUrl() const { return origin() + QStringLiteral("/certs"); }
    QString issuer() const { return origin(); }

private:
    // JWT parts and JWK numbers use unpadded base64url; for example, the three bytes 01 00 01
    // encode to "AQAB".
    static QByteArray b64url(const QByteArray& bytes) {
        return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    }

    // Exports the public modulus and exponent as minimal big-endian bytes, the form the JWK "n"
    // and "e" members take. The kid matches the one written into every token header.
    QJsonObject jwk() const {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(m_key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(m_key, OSSL_PKEY_PARAM_RSA_E, &e);
        QByteArray nb(BN_num_bytes(n), 0);
        QByteArray eb(BN_num_bytes(e), 0);
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
        BN_bn2bin(e, reinterpret_cast<unsigned char*>(eb.data()));
        BN_free(n);
        BN_free(e);
        return {{QStringLiteral("kty"), QStringLiteral("RSA")},
                {QStringLiteral("alg"), QStringLiteral("RS256")},
                {QStringLiteral("use"), QStringLiteral("sig")},
                {QStringLiteral("kid"), QStringLiteral("test-key")},
                {QStringLiteral("n"), QString::fromLatin1(b64url(nb))},
                {QStringLiteral("e"), QString::fromLatin1(b64url(eb))}};
    }

    // The first EVP_DigestSign call, with a null buffer, only reports the largest possible
    // signature length. The second call signs, and resize trims the buffer to the length actually
    // written, which is 256 bytes for this 2048-bit key.
    QByteArray sign(const QByteArray& data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t length = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, m_key);
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(data.constData()),
                       size_t(data.size()));
        QByteArray signature(int(length), 0);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()));
        EVP_MD_CTX_free(ctx);
        signature.resize(int(length));
        return signature;
    }

    QByteArray idToken() const {
        // iat is set 5 seconds back and exp one hour ahead, so a check of either claim against the
        // current time passes at once.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QJsonObject header{{QStringLiteral("alg"), QStringLiteral("RS256")},
                                 {QStringLiteral("kid"), QStringLiteral("test-key")},
                                 {QStringLiteral("typ"), QStringLiteral("JWT")}};
        const QJsonObject claims{{QStringLiteral("iss"), issuer()},
                                 {QStringLiteral("aud"), clientId},
                                 {QStringLiteral("sub"), QStringLiteral("1076915035000615071")},
                                 {QStringLiteral("email"), email},
                                 {QStringLiteral("email_verified"), true},
                                 {QStringLiteral("name"), name},
                                 {QStringLiteral("iat"), now - 5},
                                 {QStringLiteral("exp"), now + 3600}};
        // The signing input is the base64url header and claims joined by a dot. The base64url
        // signature of that input becomes the third dot-separated part.
        const QByteArray input = b64url(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.' +
                                 b64url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
        return input + '.' + b64url(sign(input));
    }

    static void reply(QTcpSocket* socket, const QByteArray& status, const QByteArray& headers,
                      const QByteArray& body) {
        // Every reply carries Content-Length and Connection: close, and then the socket is closed.
        // So each connection serves exactly one request, and the per-socket buffer never holds a
        // second one.
        socket->write("HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    void onData(QTcpSocket* socket, QByteArray& buffer) {
        buffer += socket->readAll();
        // Nothing is parsed until the blank line that ends the headers has arrived.
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        qsizetype length = 0;
        // The header name is matched without regard to case. 15 is the length of
        // "content-length:", and a request without the header is taken to have an empty body.
        for (const QByteArray& line : lines)
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        // Waits until the whole body is buffered. For example, headers ending at offset 100 with
        // Content-Length 40 need 100 + 4 + 40 = 144 bytes.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        const QByteArray body = buffer.mid(headerEnd + 4, length);
        // The request target is the second word of the request line, such as "/token" or
        // "/authorize?..." with its query.
        const QUrl target(QString::fromLatin1(first.value(1)));
        const QByteArray json = "Content-Type: application/json\r\n";

        if (target.path() == QLatin1String("/authorize")) {
            const QUrlQuery query(target);
            // Every authorization uses the same code, so a later /authorize overwrites the stored
            // challenge and redirect. After that, a verifier from an earlier flow no longer
            // matches.
            m_challenges.insert(QStringLiteral("code-1"),
                                query.queryItemValue(QStringLiteral("code_challenge")));
            m_redirect = query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
            QUrl back(m_redirect);
            QUrlQuery answer;
            if (!authorizationError.isEmpty()) {
                answer.addQueryItem(QStringLiteral("error"), authorizationError);
            } else {
                answer.addQueryItem(QStringLiteral("code"), QStringLiteral("code-1"));
            }
            // The state is echoed back, even with an error answer, unless replaceState is set.
            answer.addQueryItem(QStringLiteral("state"), replaceState.isEmpty()
                                                             ? query.queryItemValue(QStringLiteral("state"))
                                                             : replaceState);
            back.setQuery(answer);
            reply(socket, "302 Found", "Location: " + back.toEncoded() + "\r\n", {});
        } else if (target.path() == QLatin1String("/token")) {
            ++tokenRequests;
            // The body is parsed as a URL-encoded form. The expected challenge is recomputed from
            // the verifier as the base64url of its SHA-256 (the S256 method).
            const QUrlQuery form(QString::fromLatin1(body));
            const QString code = form.queryItemValue(QStringLiteral("code"));
            const QByteArray verifier = form.queryItemValue(QStringLiteral("code_verifier")).toLatin1();
            const QString challenge =
                QString::fromLatin1(b64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)));
            // Only the first failing check is recorded. A code that was never issued and a wrong
            // verifier both report code_verifier.
            if (form.queryItemValue(QStringLiteral("grant_type")) != QLatin1String("authorization_code"))
                lastTokenError = QStringLiteral("grant_type");
            else if (!m_challenges.contains(code) || m_challenges.value(code) != challenge)
                lastTokenError = QStringLiteral("code_verifier");
            else if (form.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded) != m_redirect)
                lastTokenError = QStringLiteral("redirect_uri");
            else if (form.queryItemValue(QStringLiteral("client_id")) != clientId)
                lastTokenError = QStringLiteral("client_id");
            else
                lastTokenError.clear();
            if (!lastTokenError.isEmpty()) {
                reply(socket, "400 Bad Request", json, R"({"error":"invalid_grant"})");
                return;
            }
            // Removing the code makes it single-use: a second exchange with the same code fails
            // the code_verifier check.
            m_challenges.remove(code);
            const QJsonObject tokens{{QStringLiteral("access_token"), QStringLiteral("access")},
                                     {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                                     {QStringLiteral("expires_in"), 3600},
                                     {QStringLiteral("id_token"), QString::fromLatin1(idToken())}};
            reply(socket, "200 OK", json, QJsonDocument(tokens).toJson(QJsonDocument::Compact));
        } else if (target.path() == QLatin1String("/certs")) {
            const QJsonObject keys{{QStringLiteral("keys"), QJsonArray{jwk()}}};
            // The key set is marked cacheable for an hour, and the one key it lists carries the
            // kid that every token header names.
            reply(socket, "200 OK", json + "Cache-Control: public, max-age=3600\r\n",
                  QJsonDocument(keys).toJson(QJsonDocument::Compact));
        } else {
            // Any other path gets an empty 404.
            reply(socket, "404 Not Found", {}, {});
        }
    }

    // Owned by this object and freed in the destructor.
    EVP_PKEY* m_key = nullptr;
    QTcpServer m_server;
    // Pending PKCE challenges keyed by authorization code. Since only one fixed code is ever
    // issued, it holds at most one entry.
    QHash<QString, QString> m_challenges;
    QString m_redirect;
};

} // namespace quorvel::test

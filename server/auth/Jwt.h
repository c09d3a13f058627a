#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorvel::server {

struct TokenClaims {
    QString subject;      // user id
    qint64 issuedAt = 0;  // seconds since 1970
    qint64 expiresAt = 0; // seconds since 1970
    QString id;           // random token id
    qint64 version = 0;   // the user's token version when issued; a reset bumps it
};

// HS256 JSON Web Tokens. The algorithm is fixed: tokens naming any other (including "none")
// are refused before their signature is looked at.
class JwtCodec {
public:
    explicit JwtCodec(QByteArray secret);

    QByteArray issue(const QString& subject, qint64 version, qint64 lifetimeSeconds, qint64 now) const;
    std::optional<TokenClaims> verify(const QByteArray& token, qint64 now) const;

private:
    QByteArray m_secret;
};

} // namespace quorvel::server

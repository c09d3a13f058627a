/*
 * Issues and checks the server's own session tokens. issue signs a compact JSON payload with
 * HMAC-SHA-256 under the secret. verify reverses that, returning the claims only for a
 * well-formed, correctly signed, unexpired token. The caller supplies the current time to both.
 */
#include "auth/Jwt.h"

#include "auth/Crypto.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quorvel::server {

JwtCodec::JwtCodec(QByteArray secret)
    : m_secret(std::move(secret)) {}

QByteArray JwtCodec::issue(const QString& subject, qint64 version, qint64 lifetimeSeconds, qint64 now) const {
    // The header never changes, so it is encoded only once.
    static const QByteArray header = crypto::base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    // 16 random bytes encode to 22 base64url characters, giving each issued token its own id.
    const QJsonObject payload{
        {QStringLiteral("sub"), subject},
        {QStringLiteral("iat"), now},
        {QStringLiteral("exp"), now + lifetimeSeconds},
        {QStringLiteral("jti"), QString::fromLatin1(crypto::base64UrlEncode(crypto::randomBytes(16)))},
        {QStringLiteral("tv"), version}};
    const QByteArray signingInput =
        header + '.' + crypto::base64UrlEncode(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    return signingInput + '.' + crypto::base64UrlEncode(crypto::hmacSha256(m_secret, signingInput));
}

std::optional<TokenClaims> JwtCodec::verify(const QByteArray& token, qint64 now) const {
    // Empty input, or input over 4096 bytes, is refused before any parsing.
    if (token.isEmpty() || token.size() > 4096)
        return std::nullopt;
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3)
        return std::nullopt;
    const auto header = crypto::base64UrlJsonObject(parts[0]);
    if (!header || header->value(QStringLiteral("alg")).toString() != QLatin1String("HS256"))
        return std::nullopt;
    const auto signature = crypto::base64UrlDecode(parts[2]);
    if (!signature)
        return std::nullopt;
    // The signature is checked, in constant time, before the payload is parsed at all.
    const QByteArray expected = crypto::hmacSha256(m_secret, parts[0] + '.' + parts[1]);
    if (!crypto::constantTimeEquals(expected, *signature))
        return std::nullopt;
    const auto payload = crypto::base64UrlJsonObject(parts[1]);
    if (!payload)
        return std::nullopt;
    const QJsonValue sub = payload->value(QStringLiteral("sub"));
    const QJsonValue jti = payload->value(QStringLiteral("jti"));
    const auto iat = crypto::numericDate(payload->value(QStringLiteral("iat")));
    const auto exp = crypto::numericDate(payload->value(QStringLiteral("exp")));
    const QJsonValue tv = payload->value(QStringLiteral("tv"));
    // The version is a counter; the same range check keeps its conversion defined.
    const auto version = crypto::numericDate(tv);
    // All five claims must be present and well-formed: a tv of 3 passes, while a missing, negative
    // or fractional one such as 2.5 refuses the token.
    if (!sub.isString() || sub.toString().isEmpty() || !iat || !exp || !jti.isString() || !version)
        return std::nullopt;
    TokenClaims claims;
    claims.subject = sub.toString();
    claims.issuedAt = *iat;
    claims.expiresAt = *exp;
    claims.id = jti.toString();
    claims.version = *version;
    // There is no leeway: a token whose exp equals now is already expired. iat is not compared
    // with now.
    if (claims.expiresAt <= now)
        return std::nullopt;
    return claims;
}

} // namespace quorvel::server

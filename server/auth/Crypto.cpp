/*
 * Thin wrappers over libsodium and Qt that the auth code builds on: random bytes and digits,
 * strict base64url and JSON-object decoding of token parts, token time parsing, HMAC-SHA-256,
 * SHA-256, a constant-time comparison and argon2id password hashing. The libsodium-backed
 * functions rely on initialise having succeeded first. Apart from that, each function is
 * independent and keeps no state.
 */
#include "auth/Crypto.h"

#include <sodium.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMessageAuthenticationCode>

#include <cmath>

namespace quorvel::server::crypto {

bool initialise() {
    return sodium_init() >= 0;
}

QByteArray randomBytes(int count) {
    QByteArray out(count, Qt::Uninitialized);
    randombytes_buf(out.data(), size_t(count));
    return out;
}

std::optional<qint64> numericDate(const QJsonValue& value) {
    // Up to the year 9999: far beyond any real token, far below where a double stops being exact.
    constexpr double kLatest = 253402300799.0;
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // The negated range test also refuses NaN, because every comparison with NaN is false. The
    // floor test refuses fractions, so 12.0 gives 12 while 12.5, -1 or a non-number gives nullopt.
    if (!(d >= 0 && d <= kLatest) || d != std::floor(d))
        return std::nullopt;
    return qint64(d);
}

QString randomDigits(int count) {
    QString out;
    out.reserve(count);
    for (int i = 0; i < count; ++i)
        out.append(QChar(u'0' + randombytes_uniform(10)));
    return out;
}

QByteArray base64UrlEncode(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> base64UrlDecode(const QByteArray& text) {
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok)
            return std::nullopt;
    }
    // One leftover character carries only 6 bits, less than a byte, so no encoding can end that
    // way. A text of length 4 or 3 can decode, but one of length 5 never can.
    if (text.size() % 4 == 1)
        return std::nullopt;
    auto result =
        QByteArray::fromBase64Encoding(text, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                                                 QByteArray::AbortOnBase64DecodingErrors);
    // AbortOnBase64DecodingErrors makes a malformed tail fail instead of decoding partially.
    if (!result)
        return std::nullopt;
    return *result;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& message) {
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

QByteArray sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size())
        return false;
    // Only a length mismatch returns early. sodium_memcmp takes the same time wherever the first
    // differing byte lies.
    return sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

std::optional<QString> hashPassword(const QString& password) {
    const QByteArray utf8 = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, utf8.constData(), size_t(utf8.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::nullopt;
    // The libsodium hash string is ASCII and NUL-terminated, so fromLatin1 reads it up to the
    // terminator.
    return QString::fromLatin1(out);
}

bool verifyPassword(const QString& storedHash, const QString& password) {
    const QByteArray hash = storedHash.toLatin1();
    const QByteArray utf8 = password.toUtf8();
    // QByteArray data is NUL-terminated, and the size test keeps the hash within the
    // crypto_pwhash_STRBYTES buffer that libsodium verifies against. An empty stored hash is
    // refused without calling libsodium.
    if (hash.isEmpty() || hash.size() >= crypto_pwhash_STRBYTES)
        return false;
    return crypto_pwhash_str_verify(hash.constData(), utf8.constData(), size_t(utf8.size())) == 0;
}

std::optional<QJsonObject> base64UrlJsonObject(const QByteArray& part) {
    const auto bytes = base64UrlDecode(part);
    if (!bytes)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace quorvel::server::crypto

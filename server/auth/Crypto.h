#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace quorvel::server::crypto {

// Must run once before any other function here.
bool initialise();

QByteArray randomBytes(int count);
// A uniformly random decimal string of the given length (reset codes).
QString randomDigits(int count);

QByteArray base64UrlEncode(const QByteArray& bytes);
// Strict: only the URL-safe alphabet, no padding; nullopt otherwise.
std::optional<QByteArray> base64UrlDecode(const QByteArray& text);

// One dot-separated part of a JSON Web Token: base64url-encoded JSON that must be an object.
std::optional<QJsonObject> base64UrlJsonObject(const QByteArray& part);

// A JSON Web Token time (whole seconds since 1970) within a sane range; nullopt for anything
// else, including values too large to convert.
std::optional<qint64> numericDate(const QJsonValue& value);

QByteArray hmacSha256(const QByteArray& key, const QByteArray& message);
QByteArray sha256(const QByteArray& bytes);
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

// argon2id in the libsodium string format, with at least the interactive limits.
std::optional<QString> hashPassword(const QString& password);
bool verifyPassword(const QString& storedHash, const QString& password);

} // namespace quorvel::server::crypto

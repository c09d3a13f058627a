/*
 * Produces and checks the pieces of the backend's request signature: the two-way mapping between
 * client enum values and their header text, the hash over method, path, time and key, and the list
 * of exempt paths. sign gathers the timestamp, the decoded URL path and the client text, and
 * writes all three headers. Every function is static and keeps no state.
 */
#include "backend/SignatureHelper.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkRequest>

namespace quorvel {

QString SignatureHelper::rawValue(ClientID client) {
    switch (client) {
    case ClientID::ios:
        return QStringLiteral("1");
    case ClientID::android:
        return QStringLiteral("2");
    case ClientID::macOS:
        return QStringLiteral("3");
    case ClientID::windows:
        return QStringLiteral("4");
    case ClientID::web:
        return QStringLiteral("5");
    case ClientID::defaultClient:
        return QStringLiteral("default_client");
    }
    // Reached only for a value outside the six enumerators, which then maps to an empty string.
    return QString();
}

std::optional<SignatureHelper::ClientID> SignatureHelper::clientID(const QString& raw) {
    // Linear search through all six clients, so clientID(rawValue(c)) gives back c; the match is
    // exact and case-sensitive.
    for (ClientID client : {ClientID::ios, ClientID::android, ClientID::macOS, ClientID::windows,
                            ClientID::web, ClientID::defaultClient}) {
        if (rawValue(client) == raw)
            return client;
    }
    return std::nullopt;
}

qint64 SignatureHelper::currentTimestamp() {
    return QDateTime::currentSecsSinceEpoch();
}

QString SignatureHelper::generateSignature(const QString& method, const QString& path, qint64 timestamp,
                                           const QString& secret) {
    // Plain concatenation with no separators and the method upper-cased: "post", "/api/v1/notes",
    // 42 and key K hash the text "POST/api/v1/notes42K".
    const QString text = method.toUpper() + path + QString::number(timestamp) + secret;
    // toHex yields lower-case hex, 64 characters for the 32-byte digest.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void SignatureHelper::sign(QNetworkRequest& request, const QByteArray& method, const QString& secret,
                           ClientID client, std::optional<qint64> timestamp) {
    const QUrl url = request.url();
    if (url.isEmpty() || method.isEmpty())
        return;
    // Taken once, so X-Timestamp and the hash always use the same second.
    const qint64 time = timestamp.value_or(currentTimestamp());
    // The whole URL path is hashed, base path included and percent escapes decoded, so a path sent
    // as "/a%20b" is hashed as "/a b".
    const QString path = url.path(QUrl::FullyDecoded);
    request.setRawHeader("X-Timestamp", QByteArray::number(time));
    request.setRawHeader("X-Client-ID", rawValue(client).toUtf8());
    request.setRawHeader("X-Hash",
                         generateSignature(QString::fromUtf8(method), path, time, secret).toLatin1());
}

bool SignatureHelper::isExempt(const QString& path) {
    // "/health" and "/" must match exactly, the others by prefix; "/auth" without its trailing
    // slash is not exempt.
    return path == QLatin1String("/health") || path == QLatin1String("/") ||
           path.startsWith(QLatin1String("/auth/")) || path.startsWith(QLatin1String("/translation/")) ||
           path.startsWith(QLatin1String("/version/"));
}

} // namespace quorvel

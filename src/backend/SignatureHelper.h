#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QNetworkRequest;

namespace quorvel {

// The request signature the backend checks: X-Timestamp (seconds since 1970), X-Client-ID and
// X-Hash, the SHA-256 of method, URL path, timestamp and the shared key text in lower-case hex.
class SignatureHelper {
public:
    enum class ClientID { ios, android, macOS, windows, web, defaultClient };

    static QString rawValue(ClientID client);
    // The client whose raw value is exactly `raw`, or none.
    static std::optional<ClientID> clientID(const QString& raw);
    // What the desktop application signs as.
    static constexpr ClientID kApplicationClient = ClientID::macOS;

    static qint64 currentTimestamp();
    static QString generateSignature(const QString& method, const QString& path, qint64 timestamp,
                                     const QString& secret);
    // Adds the three headers, replacing earlier ones. A request without URL or method stays
    // unsigned. `timestamp` defaults to now.
    static void sign(QNetworkRequest& request, const QByteArray& method, const QString& secret,
                     ClientID client, std::optional<qint64> timestamp = std::nullopt);
    // Paths the backend client does not sign, relative to the base URL: "/health", "/", and
    // everything under "/auth/", "/translation/" and "/version/".
    static bool isExempt(const QString& path);
};

} // namespace quorvel

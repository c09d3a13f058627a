/*
 * Verifies signed requests. checkSignature runs the cheap header checks first, and only then
 * recomputes requestDigest with the shared key and compares it in constant time. signatureRefusal
 * turns the resulting status into the outcome and message sent back.
 */
#include "auth/RequestSignature.h"

#include "auth/Crypto.h"

namespace quorvel::server {

namespace {
// Only exact matches pass; any other client id yields UnknownClient.
bool isKnownClient(const QByteArray& id) {
    return id == "1" || id == "2" || id == "3" || id == "4" || id == "5" || id == "default_client";
}
} // namespace

QByteArray requestDigest(const QByteArray& method, const QString& path, const QByteArray& timestamp,
                         const QByteArray& key) {
    // The parts are joined with no separator, so GET, /a and 1700 hash as "GET/a1700" followed by
    // the key. toHex gives lower-case hex, so an upper-case X-Hash fails the byte comparison.
    return crypto::sha256(method.toUpper() + path.toUtf8() + timestamp + key).toHex();
}

SignatureStatus checkSignature(const SignatureInput& input, const QByteArray& key, qint64 nowSeconds,
                               qint64 maxSkewSeconds) {
    // An empty key is reported before any request field is looked at.
    if (key.isEmpty())
        return SignatureStatus::NotConfigured;
    if (input.timestamp.isEmpty() || input.clientId.isEmpty() || input.hash.isEmpty())
        return SignatureStatus::Missing;
    if (!isKnownClient(input.clientId))
        return SignatureStatus::UnknownClient;
    // Eighteen decimal digits always fit in qint64, so the conversion below cannot overflow.
    // Allowing digits only also rules out signs and spaces.
    if (input.timestamp.size() > 18)
        return SignatureStatus::StaleTimestamp;
    for (char c : input.timestamp) {
        if (c < '0' || c > '9')
            return SignatureStatus::StaleTimestamp;
    }
    const qint64 ts = input.timestamp.toLongLong();
    // Skew counts both ways, so a timestamp ahead of the server clock is refused as well as one
    // behind it.
    if (qAbs(nowSeconds - ts) > maxSkewSeconds)
        return SignatureStatus::StaleTimestamp;
    const QByteArray expected = requestDigest(input.method, input.path, input.timestamp, key);
    if (!crypto::constantTimeEquals(expected, input.hash))
        return SignatureStatus::Mismatch;
    return SignatureStatus::Valid;
}

Refusal signatureRefusal(SignatureStatus status) {
    switch (status) {
    case SignatureStatus::Valid:
        return {Outcome::Ok, {}};
    case SignatureStatus::Missing:
        return {Outcome::Unauthorized, QStringLiteral("Missing request signature")};
    case SignatureStatus::UnknownClient:
        return {Outcome::Forbidden, QStringLiteral("Unknown client")};
    case SignatureStatus::StaleTimestamp:
        return {Outcome::Unauthorized,
                QStringLiteral("Request timestamp is out of range; check the computer's clock")};
    case SignatureStatus::Mismatch:
        break;
    case SignatureStatus::NotConfigured:
        return {Outcome::Unavailable, QStringLiteral("Request signing is not configured on this server")};
    }
    // Mismatch breaks out of the switch to reach this return, as would any value outside the
    // listed cases.
    return {Outcome::Unauthorized, QStringLiteral("Invalid request signature")};
}

} // namespace quorvel::server

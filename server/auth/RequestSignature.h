#pragma once

#include "core/Outcome.h"

#include <QByteArray>
#include <QString>

namespace quorvel::server {

enum class SignatureStatus { Valid, Missing, UnknownClient, StaleTimestamp, Mismatch, NotConfigured };

struct SignatureInput {
    QByteArray method;
    QString path; // the full URL path, percent-decoded
    QByteArray timestamp;
    QByteArray clientId;
    QByteArray hash;
};

// The digest the client sends in X-Hash: SHA-256 over upper-case method, path, timestamp and
// the shared key text, in lower-case hex.
QByteArray requestDigest(const QByteArray& method, const QString& path, const QByteArray& timestamp,
                         const QByteArray& key);

SignatureStatus checkSignature(const SignatureInput& input, const QByteArray& key, qint64 nowSeconds,
                               qint64 maxSkewSeconds);

// Why a request with this status is refused, in the short text its caller sees.
Refusal signatureRefusal(SignatureStatus status);

} // namespace quorvel::server

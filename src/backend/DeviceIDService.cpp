/*
 * Produces the device identifier sent with a sign-in. The first source is a keyed SHA-256 HMAC of
 * the machine-id file, shaped into a UUID. Only when that file gives nothing does it turn to the
 * secure store, where a random UUID is created and saved on first use. The store is reached
 * through the KeychainService passed in, which must outlive this object since only a reference is
 * kept.
 */
#include "backend/DeviceIDService.h"

#include "backend/KeychainService.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QUuid>

namespace quorvel {

namespace {

// Fixed for the application: the same machine always gives the same identifier, and other
// programs deriving from the machine id get different ones.
const QByteArray kMachineIdKey = QByteArrayLiteral("quorvel device identifier v1");
const QString kKeychainPrefix = QStringLiteral("ku-");

QString upperUuid(const QUuid& uuid) {
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

DeviceIDService::DeviceIDService(KeychainService& keychain, QString machineIdFile)
    : m_keychain(keychain)
    , m_machineIdFile(std::move(machineIdFile)) {}

std::optional<QString> DeviceIDService::hardwareUUID() const {
    QFile file(m_machineIdFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // At most 4096 bytes are read, and surrounding whitespace such as the trailing newline is
    // dropped so it does not change the digest.
    const QByteArray machineId = file.read(4096).trimmed();
    if (machineId.isEmpty())
        return std::nullopt;
    QByteArray digest =
        QMessageAuthenticationCode::hash(machineId, kMachineIdKey, QCryptographicHash::Sha256).left(16);
    // Marked as a custom (version 8, RFC 9562) UUID.
    digest[6] = char((digest[6] & 0x0f) | 0x80);
    digest[8] = char((digest[8] & 0x3f) | 0x80);
    return upperUuid(QUuid::fromRfc4122(digest));
}

QCoro::Task<QString> DeviceIDService::deviceID() {
    if (const std::optional<QString> hardware = hardwareUUID(); hardware && !hardware->isEmpty())
        co_return QStringLiteral("hd-") + *hardware;

    KeychainService& keychain = m_keychain;
    const QString account = QString::fromLatin1(keychainKey);
    QCoro::Task<KeychainResult<std::optional<QByteArray>>> reading = keychain.read(account);
    const KeychainResult<std::optional<QByteArray>> stored = co_await reading;
    // A stored value without the prefix, such as a bare UUID, is returned with "ku-" put in front;
    // the stored bytes are not rewritten.
    if (const auto* bytes = std::get_if<std::optional<QByteArray>>(&stored); bytes && *bytes) {
        const QByteArray& raw = **bytes;
        const QString text = QString::fromUtf8(raw);
        // Bytes that are not UTF-8 do not survive the round trip.
        if (!text.isEmpty() && text.toUtf8() == raw)
            co_return text.startsWith(kKeychainPrefix) ? text : kKeychainPrefix + text;
    }

    const QString identifier = kKeychainPrefix + upperUuid(QUuid::createUuid());
    QCoro::Task<KeychainResult<KeychainDone>> saving = keychain.save(identifier.toUtf8(), account);
    // The save's result is not inspected; the identifier just made is returned either way.
    co_await saving;
    co_return identifier;
}

} // namespace quorvel

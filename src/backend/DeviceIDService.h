#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace quorvel {

class KeychainService;

// The identifier the account calls send with a sign-in: "hd-" and a stable identifier of this
// machine where there is one, otherwise "ku-" and a random UUID made once and kept in the secure
// store.
class DeviceIDService {
public:
    static constexpr char keychainKey[] = "quorvel.device.id";

    explicit DeviceIDService(KeychainService& keychain,
                             QString machineIdFile = QStringLiteral("/etc/machine-id"));

    // Never fails: a store that cannot be read counts as empty, one that cannot be written still
    // yields the identifier just made.
    QCoro::Task<QString> deviceID();

    // This machine's identifier as an upper-case UUID, derived from the machine id (an HMAC
    // under the application's own key, so the raw machine id never leaves the machine); none
    // when the file is missing or empty.
    std::optional<QString> hardwareUUID() const;

private:
    KeychainService& m_keychain;
    QString m_machineIdFile;
};

} // namespace quorvel

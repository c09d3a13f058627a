#pragma once

#include "accounts/AuthenticationManager.h"
#include "backend/NetworkClient.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace quorvel {

class DeviceIDService;
class KeychainService;
class SettingsStore;

// What the account state and the version check need from the backend side: a backend client
// whose bearer token is the account state's, the secure store holding that token under "jwt", and
// the device identifier.
class AccountServices {
public:
    static constexpr char kTokenAccount[] = "jwt";

    struct Options {
        BackendConnection backend;
        // Where the secure store keeps its file when no Secret Service answers.
        QString secureStoreDirectory;
        // The file alone, never the Secret Service (tests, machines without one).
        bool fileOnlySecureStore = false;
    };

    AccountServices(SettingsStore& settings, Options options);
    ~AccountServices();
    AccountServices(const AccountServices&) = delete;
    AccountServices& operator=(const AccountServices&) = delete;

    AuthenticationManager::Dependencies dependencies();
    // Requests without a bearer token (the version check).
    AuthenticationManager::Transport anonymousTransport();
    // The token as the secure store holds it.
    QCoro::Task<std::optional<QString>> readToken();
    // The user's secret store (also for secrets of other parts, under their own account names).
    std::shared_ptr<KeychainService> keychain() const { return m_keychain; }

    // Sends every account call and version check from now on to another backend (the server of
    // the "On this computer" mode); transports handed out earlier follow.
    void setBackend(BackendConnection connection);
    // Back to the backend of the configuration.
    void useConfiguredBackend();
    const BackendConnection& backend() const;

    struct Selection;

private:
    SettingsStore& m_settings;
    Options m_options;
    std::shared_ptr<KeychainService> m_keychain;
    std::shared_ptr<DeviceIDService> m_deviceIds;
    std::shared_ptr<Selection> m_selection;
};

// Sends requests through a backend client, keeping it alive while a request is in flight.
AuthenticationManager::Transport backendTransport(std::shared_ptr<NetworkClient> client);

} // namespace quorvel

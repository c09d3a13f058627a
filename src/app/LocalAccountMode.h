#pragma once

#include "accounts/AuthenticationManager.h"
#include "base/AppConfig.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

namespace quorvel {

class AccountServices;
class LocalServer;
class SettingsStore;

// The "On this computer" mode: instead of an account on a server, a local account on the
// quorvel-server the application starts for this user (LocalServer). Chosen on the sign-in
// screen; from then on the server starts and stops with the application until the user signs
// out. Translation and summaries go to that server, which uses this machine's Apertium pairs and
// its extractive summariser. The choice is kept in the settings store.
class LocalAccountMode : public QObject {
    Q_OBJECT
public:
    static constexpr char kSettingKey[] = "useLocalServer";

    // The account state comes later (setAccount): its restore is built with gateRestore, and a
    // resume may have to begin before it.
    LocalAccountMode(SettingsStore& settings, LocalServer& server, AccountServices& services,
                     QObject* parent = nullptr);
    void setAccount(AuthenticationManager& account);

    // The mode was chosen (and not left by signing out).
    bool isActive() const;
    // The server is being started.
    bool isStarting() const { return m_starting; }

    // The sign-in screen's choice: start the server, send account calls to it, sign in.
    QCoro::Task<> choose();
    // At start, when the mode was chosen before: the server starts and account calls go to it.
    // The account's restore waits for this (see gateRestore).
    QCoro::Task<bool> resume();
    // Signing out: the server stops and account calls go back to the configured backend.
    void leave();

    // The account's dependencies with the restore of the stored sign-in made to wait for a
    // resume under way, so that nothing asks the server before it answers.
    AuthenticationManager::Dependencies gateRestore(AuthenticationManager::Dependencies dependencies);
    // The update check's transport: the configured backend; when none is configured (the built-in
    // address answers nowhere) only the local server while this mode is on, else nobody.
    AuthenticationManager::Transport updateCheckTransport(AuthenticationManager::Transport inner,
                                                          bool backendConfigured);
    // What the workspace is given: the configuration, pointed at the local server in this mode.
    AppConfig workspaceConfig(const AppConfig& config) const;

signals:
    void startingChanged(bool starting);
    void activeChanged(bool active);

private:
    void setStarting(bool starting);
    void setActive(bool active);
    void useServer();

    SettingsStore& m_settings;
    LocalServer& m_server;
    AccountServices& m_services;
    QPointer<AuthenticationManager> m_account;
    // The mode was on when the application started: the stored sign-in is the local account's.
    const bool m_activeAtStart;
    bool m_starting = false;
};

} // namespace quorvel

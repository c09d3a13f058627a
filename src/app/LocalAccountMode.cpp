/*
 * Switches the account's traffic between the configured backend and a LocalServer started for the
 * "On this computer" mode, and keeps that choice in the settings store. choose() starts the server
 * and signs in with the local account, resume() restarts the server at launch, and leave() undoes
 * both. The starting flag makes the sign-out and server-failure handlers ignore what happens
 * during those sequences. setAccount must be called for sign-in, error messages and the
 * on-this-computer flag to reach the account; gateRestore and updateCheckTransport wrap the
 * account's calls so they wait for, or skip, the local server.
 */
#include "app/LocalAccountMode.h"

#include "accounts/AccountServices.h"
#include "app/LocalServer.h"
#include "base/DebugLog.h"
#include "base/SettingsStore.h"

#include <QCoroSignal>
#include <QPointer>

namespace quorvel {

namespace {

// When sending is not allowed, the inner transport is never called and the answer is a
// connectivity error saying no backend is configured; otherwise the call and its outcome pass
// through unchanged.
QCoro::Task<AccountOutcome<AuthenticationManager::Envelope>>
sendIfAllowed(bool allowed, AuthenticationManager::Transport inner, QByteArray method, QString path,
              std::optional<QJsonObject> body, bool requiresAuth) {
    if (!allowed) {
        AccountOutcome<AuthenticationManager::Envelope> none;
        none.error.kind = AccountError::Kind::connectivity;
        none.error.description = QStringLiteral("no backend is configured");
        co_return none;
    }
    QCoro::Task<AccountOutcome<AuthenticationManager::Envelope>> sending =
        inner(std::move(method), std::move(path), std::move(body), requiresAuth);
    co_return co_await sending;
}

} // namespace

// m_activeAtStart is read once here, so a later choose() or leave() does not change which stored
// sign-in gateRestore treats as the local account's.
LocalAccountMode::LocalAccountMode(SettingsStore& settings, LocalServer& server, AccountServices& services,
                                   QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_server(server)
    , m_services(services)
    , m_activeAtStart(isActive()) {}

void LocalAccountMode::setAccount(AuthenticationManager& account) {
    m_account = &account;
    // A resume that finished before the account was given marks the account here, because
    // useServer() had no account to tell at that time.
    if (isActive() && m_server.state() == LocalServer::State::running)
        m_account->setOnThisComputer(true);
    // Signed out (by the user, or by a refresh the server refused): the mode ends with the account.
    connect(m_account, &AuthenticationManager::isAuthenticatedChanged, this, [this](bool authenticated) {
        // Ignored while starting: choose() handles a failed sign-in itself, and a sign-out seen
        // mid-start must not stop the server being started.
        if (!authenticated && isActive() && !m_starting)
            leave();
    });
    // A server that stopped for good leaves the person signed in to nothing: back to sign-in.
    connect(&m_server, &LocalServer::failed, this, [this](const QString& message) {
        // failed is also emitted during start(); it is skipped then, because choose() and resume()
        // report the server's error themselves.
        if (!isActive() || m_starting || !m_account)
            return;
        m_account->logout();
        m_account->setErrorMessage(message);
    });
}

bool LocalAccountMode::isActive() const {
    // Read from the settings store on every call, so it reflects whatever setActive last
    // persisted.
    return m_settings.boolean(QString::fromLatin1(kSettingKey));
}

void LocalAccountMode::setStarting(bool starting) {
    if (m_starting == starting)
        return;
    m_starting = starting;
    emit startingChanged(starting);
}

void LocalAccountMode::setActive(bool active) {
    if (isActive() == active)
        return;
    m_settings.setBool(QString::fromLatin1(kSettingKey), active);
    emit activeChanged(active);
}

void LocalAccountMode::useServer() {
    BackendConnection connection;
    connection.baseUrl = m_server.baseUrl();
    connection.signingKey = m_server.signingKey();
    m_services.setBackend(connection);
    if (m_account)
        m_account->setOnThisComputer(true);
}

QCoro::Task<> LocalAccountMode::choose() {
    // Does nothing while a start is under way, before an account is set, or when someone is
    // already signed in.
    if (m_starting || !m_account || m_account->isAuthenticated())
        co_return;
    // This object may be destroyed during either wait, so the guard is checked after each one
    // before any member is touched.
    QPointer<LocalAccountMode> self(this);
    setStarting(true);
    m_account->setErrorMessage(QString());
    QCoro::Task<bool> starting = m_server.start();
    const bool started = co_await starting;
    if (!self)
        co_return;
    if (!m_account)
        co_return;
    if (!started) {
        m_account->setErrorMessage(m_server.errorMessage());
        setStarting(false);
        co_return;
    }
    useServer();
    // The mode is persisted before the login, and the starting flag drops only after the login
    // returns, so the sign-out handler cannot call leave() in between.
    setActive(true);
    QCoro::Task<> signingIn =
        m_account->login(QString::fromLatin1(LocalServer::kAccountEmail), m_server.accountPassword());
    co_await signingIn;
    if (!self || !m_account)
        co_return;
    setStarting(false);
    if (!m_account->isAuthenticated()) {
        // leave() runs between reading and restoring the message, so the sign-in screen is left
        // with the login's error whatever leave() does to it.
        const QString message = m_account->errorMessage();
        leave();
        m_account->setErrorMessage(message);
    }
}

QCoro::Task<bool> LocalAccountMode::resume() {
    if (!isActive())
        co_return false;
    QPointer<LocalAccountMode> self(this);
    setStarting(true);
    QCoro::Task<bool> starting = m_server.start();
    // The port is chosen before start() first waits: a call made meanwhile (the update check)
    // knocks at the local port rather than at the configured backend.
    if (m_server.port() != 0)
        useServer();
    const bool started = co_await starting;
    if (!self)
        co_return false;
    if (started) {
        // Called again after the wait because start() may have adopted another process's server
        // and replaced the port chosen first (say 41000 by a recorded 39500).
        useServer();
    } else {
        debugLog(QStringLiteral("[LocalAccountMode] The server did not start; back to the sign-in screen"));
        // A failed resume turns the mode off in the settings, so the next launch uses the
        // configured backend.
        m_services.useConfiguredBackend();
        setActive(false);
        if (m_account)
            m_account->setErrorMessage(m_server.errorMessage());
    }
    // Clearing the flag emits startingChanged, which also releases a restore waiting in
    // gateRestore.
    setStarting(false);
    co_return started;
}

void LocalAccountMode::leave() {
    m_server.stop();
    m_services.useConfiguredBackend();
    if (m_account)
        m_account->setOnThisComputer(false);
    setActive(false);
}

AuthenticationManager::Dependencies
LocalAccountMode::gateRestore(AuthenticationManager::Dependencies dependencies) {
    auto read = dependencies.readSecureToken;
    QPointer<LocalAccountMode> self(this);
    const bool local = m_activeAtStart;
    // The wrapper holds a guarded pointer, so in local mode it reports no stored sign-in once this
    // object is gone.
    dependencies.readSecureToken = [self, read, local]() -> QCoro::Task<std::optional<QString>> {
        if (local) {
            if (self && self->isStarting()) {
                // Waits for one startingChanged; while the flag is set, the next change can only
                // be the one that clears it.
                auto started = qCoro(self.data(), &LocalAccountMode::startingChanged);
                co_await started;
            }
            // Without its server the local account cannot be used: nobody is signed in.
            if (!self || self->m_server.state() != LocalServer::State::running)
                co_return std::nullopt;
        }
        if (!read)
            co_return std::nullopt;
        QCoro::Task<std::optional<QString>> reading = read();
        co_return co_await reading;
    };
    return dependencies;
}

AuthenticationManager::Transport
LocalAccountMode::updateCheckTransport(AuthenticationManager::Transport inner, bool backendConfigured) {
    QPointer<LocalAccountMode> self(this);
    return [self, inner, backendConfigured](QByteArray method, QString path, std::optional<QJsonObject> body,
                                            bool requiresAuth) {
        // Decided on each call, so the mode can be switched on or off later: with no backend
        // configured and the mode off, the call fails without a request.
        const bool allowed = backendConfigured || (self && self->isActive());
        return sendIfAllowed(allowed, inner, std::move(method), std::move(path), std::move(body),
                             requiresAuth);
    };
}

AppConfig LocalAccountMode::workspaceConfig(const AppConfig& config) const {
    if (!isActive() || m_server.port() == 0)
        return config;
    AppConfig local = config;
    local.backendUrl = m_server.baseUrl();
    local.signingKey = m_server.signingKey();
    // The local server uses plain HTTP on loopback, so no certificate authority file applies.
    local.caCertificateFile.clear();
    return local;
}

} // namespace quorvel

/*
 * Keeps the app's sign-in state: the bearer token, the current user, and the loading and error
 * flags the UI observes. It talks to the backend through an injected transport for sign-in by
 * password or Google token, the /auth/me refresh and the password-reset calls. The token lives in
 * a mutex-guarded TokenCell that transports read through a weak provider, and changes to the
 * secure copy are queued and written one at a time. The constructor restores the session
 * asynchronously, from the secure store or from a migrated clear-text settings copy. A start()
 * made before that finishes is replayed once it does. The coroutines re-check a QPointer after
 * their awaits before touching members.
 */
#include "accounts/AuthenticationManager.h"

#include "base/DebugLog.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <utility>

namespace quorvel {

namespace {

// Settings key of the clear-text token an older installation kept; it is now only read for
// migration and removed.
const QString kTokenKey = QStringLiteral("jwt");
const QString kCurrentUserKey = QStringLiteral("currentUser");
const QString kInvalidResponse = QStringLiteral("Invalid response from server.");
// Sent as client_type with both sign-in calls.
const QString kClientType = QStringLiteral("mobile");

// A sign-in answer: the token and the user, or nothing when either is missing.
struct AuthResponse {
    QString token;
    BackendUser user;

    // Returns nullopt unless the data has a string token and a user object that BackendUser
    // accepts; for example, a numeric token is rejected.
    static std::optional<AuthResponse> fromJson(const std::optional<QJsonObject>& data) {
        if (!data)
            return std::nullopt;
        const QJsonValue token = data->value(QStringLiteral("token"));
        const QJsonValue user = data->value(QStringLiteral("user"));
        if (!token.isString() || !user.isObject())
            return std::nullopt;
        std::optional<BackendUser> backendUser = BackendUser::fromJson(user.toObject());
        if (!backendUser)
            return std::nullopt;
        return AuthResponse{token.toString(), *backendUser};
    }
};

// Always fails with a transport error, code 0, so calls made without a backend take the ordinary
// failure paths.
QCoro::Task<AccountOutcome<AuthenticationManager::Envelope>> noBackend() {
    AccountOutcome<AuthenticationManager::Envelope> outcome;
    outcome.error = {AccountError::Kind::transport, 0, QStringLiteral("No backend is configured"), {}};
    co_return outcome;
}

} // namespace

// The mutex lets the token providers handed out to transports read the token while the manager
// replaces it.
struct AuthenticationManager::TokenCell {
    mutable QMutex mutex;
    std::optional<QString> token;

    std::optional<QString> get() const {
        QMutexLocker lock(&mutex);
        return token;
    }
    void set(std::optional<QString> value) {
        QMutexLocker lock(&mutex);
        token = std::move(value);
    }
};

AuthenticationManager::AuthenticationManager(Dependencies dependencies,
                                             std::chrono::milliseconds refreshInterval, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
    , m_token(std::make_shared<TokenCell>())
    , m_refreshInterval(refreshInterval) {
    // Registers the optional user type so currentUserChanged can pass through queued connections.
    qRegisterMetaType<std::optional<quorvel::User>>();
    // A settings store is required: every save and removal of the user and the clear-text token
    // goes through it.
    Q_ASSERT(m_deps.settings);
    if (m_deps.makeTransport)
        m_transport = m_deps.makeTransport(tokenProvider());
    if (!m_transport)
        m_transport = [](QByteArray, QString, std::optional<QJsonObject>, bool) { return noBackend(); };
    // The coroutine may suspend on the store read and return here unfinished; m_isRestored marks
    // when it is done.
    restoreSession();
}

AuthenticationManager::~AuthenticationManager() {
    stopRefreshTimer();
}

void AuthenticationManager::start() {
    // Before restore completes there is no token to refresh with, so the request is remembered and
    // replayed at the end of restoreSession.
    if (!m_isRestored) {
        m_startRequested = true;
        return;
    }
    refreshCurrentUser();
    startRefreshTimer();
}

std::optional<QString> AuthenticationManager::currentUserId() const {
    if (!m_currentUser)
        return std::nullopt;
    return m_currentUser->id;
}

void AuthenticationManager::setErrorMessage(const QString& message) {
    // An equal message is not re-emitted. The other setters behave the same, except
    // setCurrentUser, which emits on every call.
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorMessageChanged(m_errorMessage);
}

AuthenticationManager::TokenProvider AuthenticationManager::tokenProvider() const {
    // Holds a weak reference, so once the cell is gone the provider yields no token instead of
    // keeping the cell alive.
    return [cell = std::weak_ptr<TokenCell>(m_token)]() -> std::optional<QString> {
        if (const std::shared_ptr<TokenCell> alive = cell.lock())
            return alive->get();
        return std::nullopt;
    };
}

std::function<std::optional<QString>()> AuthenticationManager::userIdProvider() const {
    // Guarded by QPointer, so a provider outliving the manager returns nullopt.
    return [self = QPointer<const AuthenticationManager>(this)]() -> std::optional<QString> {
        return self ? self->currentUserId() : std::nullopt;
    };
}

void AuthenticationManager::setAuthenticated(bool authenticated) {
    if (m_isAuthenticated == authenticated)
        return;
    m_isAuthenticated = authenticated;
    emit isAuthenticatedChanged(m_isAuthenticated);
}

void AuthenticationManager::setCurrentUser(const std::optional<User>& user) {
    m_currentUser = user;
    emit currentUserChanged(m_currentUser);
}

void AuthenticationManager::setLoading(bool loading) {
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged(m_isLoading);
}

std::optional<QString> AuthenticationManager::storedToken() const {
    return m_token->get();
}

// Writes run in queue order. A new write starts the runner only when none is running; otherwise
// the running loop picks it up.
void AuthenticationManager::queueSecureWrite(std::function<QCoro::Task<bool>()> write) {
    m_secureWrites.push_back(std::move(write));
    if (!m_writingSecurely)
        runSecureWrites();
}

QCoro::Task<> AuthenticationManager::runSecureWrites() {
    QPointer<AuthenticationManager> self(this);
    // Set before the first await, so queueSecureWrite calls made while a write is pending only
    // append.
    m_writingSecurely = true;
    while (self && !m_secureWrites.empty()) {
        std::function<QCoro::Task<bool>()> write = std::move(m_secureWrites.front());
        m_secureWrites.pop_front();
        QCoro::Task<bool> writing = write();
        // A refused write is only logged; the in-memory token has already changed and the queue
        // moves on.
        if (!co_await writing)
            debugLog(
                QStringLiteral("[AuthenticationManager] The secure store refused a change of the sign-in"));
    }
    // The manager was destroyed during a write, so neither the flag nor the signal may be touched.
    if (!self)
        co_return;
    m_writingSecurely = false;
    // Emitted once the queue is drained, not after each write.
    emit secureWritesDone();
}

void AuthenticationManager::storeToken(const QString& token) {
    // The in-memory token changes at once; the secure copy follows when the queue reaches this
    // write.
    m_token->set(token);
    if (m_deps.saveSecureToken)
        queueSecureWrite([save = m_deps.saveSecureToken, token] { return save(token); });
    // An older installation's copy in the clear must not outlive the new token.
    m_deps.settings->remove(kTokenKey);
}

void AuthenticationManager::forgetToken() {
    m_token->set(std::nullopt);
    if (m_deps.removeSecureToken)
        queueSecureWrite(m_deps.removeSecureToken);
    // Also drops any clear-text copy left by an older installation.
    m_deps.settings->remove(kTokenKey);
}

void AuthenticationManager::storeUser(const User& user) {
    const QByteArray bytes = user.toJsonBytes();
    // An empty serialization leaves the previously stored user in place.
    if (!bytes.isEmpty())
        m_deps.settings->setBytes(kCurrentUserKey, bytes);
}

QCoro::Task<> AuthenticationManager::restoreSession() {
    QPointer<AuthenticationManager> self(this);
    std::optional<QString> token;
    // Without a reader, only the legacy settings copy can supply a token.
    if (m_deps.readSecureToken) {
        QCoro::Task<std::optional<QString>> reading = m_deps.readSecureToken();
        token = co_await reading;
        if (!self)
            co_return;
    }
    if (!token) {
        // An older installation kept the token in the clear: move it into the secure store, and
        // drop the clear copy only once the secure one exists.
        if (const std::optional<QString> legacy = m_deps.settings->optionalString(kTokenKey)) {
            token = legacy;
            if (m_deps.saveSecureToken) {
                QCoro::Task<bool> saving = m_deps.saveSecureToken(*legacy);
                const bool saved = co_await saving;
                if (!self)
                    co_return;
                // A sign-in or sign-out meanwhile has already replaced the clear copy.
                if (saved && m_deps.settings->optionalString(kTokenKey) == legacy)
                    m_deps.settings->remove(kTokenKey);
                else if (!saved)
                    debugLog(QStringLiteral("[AuthenticationManager] The stored sign-in could not be moved "
                                            "into the secure store"));
            }
        }
    }
    // Anything decided while the store was being read (a sign-in already) stands.
    if (!m_isAuthenticated && !m_token->get()) {
        // A user is loaded only when a token exists. A token without a stored user is kept but
        // leaves the state signed out.
        m_token->set(token);
        const std::optional<User> user =
            token ? User::fromJsonBytes(m_deps.settings->bytes(kCurrentUserKey)) : std::nullopt;
        if (user) {
            setCurrentUser(user);
            setAuthenticated(true);
        } else {
            setAuthenticated(false);
        }
    }
    // Set before start() is replayed, so the replayed call gets past the deferral check.
    m_isRestored = true;
    emit restored();
    // std::exchange clears the flag, so start runs at most once from here.
    if (std::exchange(m_startRequested, false))
        start();
}

void AuthenticationManager::saveAuthentication(const QString& token, const BackendUser& backendUser) {
    // The token is stored first and the signals come last, so observers find both token and user
    // in place.
    storeToken(token);
    const User user = backendUser.toUser();
    storeUser(user);
    // Observers of isAuthenticated already find the new user.
    setCurrentUser(user);
    setAuthenticated(true);
}

void AuthenticationManager::setOnThisComputer(bool onThisComputer) {
    if (m_onThisComputer == onThisComputer)
        return;
    m_onThisComputer = onThisComputer;
    // The user itself is unchanged; the signal only prompts observers to read it again under the
    // new mode.
    emit currentUserChanged(m_currentUser);
}

void AuthenticationManager::logout() {
    // The cached user is removed first; forgetToken then clears the token and queues its removal
    // from the secure store.
    m_deps.settings->remove(kCurrentUserKey);
    forgetToken();
    setCurrentUser(std::nullopt);
    setAuthenticated(false);
}

QCoro::Task<> AuthenticationManager::refreshCurrentUser() {
    // The token the request goes out with; it is compared after the answer to detect a sign-in or
    // sign-out in the meantime.
    const std::optional<QString> sent = storedToken();
    if (!sent)
        co_return;
    QPointer<AuthenticationManager> self(this);
    QCoro::Task<AccountOutcome<Envelope>> request =
        m_transport(QByteArrayLiteral("GET"), QStringLiteral("/auth/me"), std::nullopt, true);
    const AccountOutcome<Envelope> answer = co_await request;
    if (!self)
        co_return;
    // A sign-out or another sign-in happened meanwhile: this answer speaks for a token that is
    // no longer ours.
    if (storedToken() != sent) {
        debugLog(QStringLiteral("[AuthenticationManager] Dropped a user refresh for an earlier sign-in"));
        co_return;
    }
    if (!answer) {
        // The server has ended this sign-in (expired, or the password was reset): looking signed
        // in while every call fails helps nobody. The notes stay.
        if (answer.error.kind == AccountError::Kind::http && answer.error.code == 401) {
            logout();
            setErrorMessage(localizedText(QStringLiteral("Your session has expired. Please sign in again.")));
        }
        co_return;
    }
    // Any other failure, a non-200 envelope, missing data or an unparsable user leaves the state
    // as it was.
    if (answer.value->code != 200 || !answer.value->data)
        co_return;
    const std::optional<BackendUser> backendUser = BackendUser::fromJson(*answer.value->data);
    if (!backendUser)
        co_return;
    const User user = backendUser->toUser();
    storeUser(user);
    setCurrentUser(user);
    setAuthenticated(true);
}

void AuthenticationManager::startRefreshTimer() {
    // Replaces any earlier timer, so repeated start() calls never leave two timers firing.
    stopRefreshTimer();
    auto* timer = new QTimer(this);
    timer->setInterval(m_refreshInterval);
    // The timer is a child: it goes with this object, so a firing never reaches a dead one.
    connect(timer, &QTimer::timeout, this, [this] { refreshCurrentUser(); });
    timer->start();
    m_refreshTimer = timer;
}

void AuthenticationManager::stopRefreshTimer() {
    if (m_refreshTimer) {
        m_refreshTimer->stop();
        m_refreshTimer->deleteLater();
    }
    m_refreshTimer = nullptr;
}

bool AuthenticationManager::isValidEmail(const QString& text) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}")));
    return pattern.match(text).hasMatch();
}

QString AuthenticationManager::connectivityMessage() {
    return QStringLiteral("Request timed out. Please check your internet connection and try again.");
}

QString AuthenticationManager::signInFailureWords(const AccountError& error) {
    // The error's own user message wins. Otherwise a connectivity failure gets the connection hint
    // and anything else gets the invalid-response text.
    if (!error.userMessage.isEmpty())
        return error.userMessage;
    return error.kind == AccountError::Kind::connectivity ? connectivityMessage() : kInvalidResponse;
}

QCoro::Task<QString> AuthenticationManager::deviceIdentifier() const {
    // Without a device-id hook, sign-in sends an empty device_id.
    if (!m_deps.deviceId)
        co_return QString();
    QCoro::Task<QString> identifying = m_deps.deviceId();
    co_return co_await identifying;
}

QCoro::Task<> AuthenticationManager::login(QString email, QString password) {
    setLoading(true);
    setErrorMessage(QString());
    // These checks run before any request, and each failure ends loading at once.
    if (email.isEmpty() || password.isEmpty()) {
        setErrorMessage(localizedText(QStringLiteral("Please enter email and password")));
        setLoading(false);
        co_return;
    }
    if (!isValidEmail(email)) {
        setErrorMessage(localizedText(QStringLiteral("Please enter a valid email address")));
        setLoading(false);
        co_return;
    }
    QPointer<AuthenticationManager> self(this);
    QCoro::Task<QString> identifying = deviceIdentifier();
    const QString deviceId = co_await identifying;
    if (!self)
        co_return;
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("device_id"), deviceId},
                           {QStringLiteral("client_type"), kClientType}};
    QCoro::Task<AccountOutcome<Envelope>> request =
        m_transport(QByteArrayLiteral("POST"), QStringLiteral("/auth/login"), body, false);
    const AccountOutcome<Envelope> answer = co_await request;
    if (!self)
        co_return;
    // Transport-level failures are worded by signInFailureWords.
    if (!answer) {
        setErrorMessage(signInFailureWords(answer.error));
    } else if (const std::optional<AuthResponse> auth =
                   answer.value->code == 200 ? AuthResponse::fromJson(answer.value->data) : std::nullopt) {
        saveAuthentication(auth->token, auth->user);
        setErrorMessage(QString());
    } else {
        // A non-200 answer, or one whose data lacks the token or the user, shows the server's
        // message or the fallback.
        setErrorMessage(answer.value->message.value_or(QStringLiteral("Authentication failed")));
    }
    setLoading(false);
}

QCoro::Task<> AuthenticationManager::loginWithGoogle(std::optional<QString> idToken) {
    setLoading(true);
    setErrorMessage(QString());
    if (!idToken) {
        setErrorMessage(QStringLiteral("Failed to get ID token from Google"));
        setLoading(false);
        co_return;
    }
    QPointer<AuthenticationManager> self(this);
    QCoro::Task<QString> identifying = deviceIdentifier();
    const QString deviceId = co_await identifying;
    if (!self)
        co_return;
    const QJsonObject body{{QStringLiteral("id_token"), *idToken},
                           {QStringLiteral("device_id"), deviceId},
                           {QStringLiteral("client_type"), kClientType}};
    QCoro::Task<AccountOutcome<Envelope>> request =
        m_transport(QByteArrayLiteral("POST"), QStringLiteral("/auth/google/login"), body, false);
    const AccountOutcome<Envelope> answer = co_await request;
    if (!self)
        co_return;
    if (!answer) {
        const AccountError& error = answer.error;
        // Only connectivity and transport failures get the generic wording; http and decoding
        // errors show their description after a prefix.
        if (error.kind == AccountError::Kind::connectivity || error.kind == AccountError::Kind::transport)
            setErrorMessage(signInFailureWords(error));
        else
            setErrorMessage(QStringLiteral("Google sign-in failed: ") + error.description);
    } else if (const std::optional<AuthResponse> auth =
                   answer.value->code == 200 ? AuthResponse::fromJson(answer.value->data) : std::nullopt) {
        saveAuthentication(auth->token, auth->user);
        setErrorMessage(QString());
    } else {
        setErrorMessage(answer.value->message.value_or(QStringLiteral("Google authentication failed")));
    }
    setLoading(false);
}

QCoro::Task<AccountOutcome<bool>> AuthenticationManager::requestPasswordResetCode(QString email) {
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("action"), QStringLiteral("reset_password")}};
    // logDevCode is true only for this call, so only a send-code answer may log a development
    // code.
    QCoro::Task<AccountOutcome<bool>> call =
        resetCall(QStringLiteral("/auth/send_code"), body, QStringLiteral("sent"),
                  QStringLiteral("Reset code request failed"), true, email);
    co_return co_await call;
}

QCoro::Task<AccountOutcome<bool>>
AuthenticationManager::resetPassword(QString email, QString verificationCode, QString newPassword) {
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("verification_code"), verificationCode},
                           {QStringLiteral("new_password"), newPassword}};
    QCoro::Task<AccountOutcome<bool>> call =
        resetCall(QStringLiteral("/auth/reset_password"), body, QStringLiteral("reset"),
                  QStringLiteral("Password reset failed"), false, email);
    co_return co_await call;
}

QCoro::Task<AccountOutcome<bool>> AuthenticationManager::resetCall(QString path, QJsonObject body,
                                                                   QString valueKey, QString refusalWords,
                                                                   bool logDevCode, QString email) {
    setErrorMessage(QString());
    QPointer<AuthenticationManager> self(this);
    QCoro::Task<AccountOutcome<Envelope>> request = m_transport(QByteArrayLiteral("POST"), path, body, false);
    const AccountOutcome<Envelope> answer = co_await request;
    AccountOutcome<bool> outcome;
    if (answer) {
        const std::optional<QJsonObject>& data = answer.value->data;
        const QJsonValue value = data ? data->value(valueKey) : QJsonValue();
        // Success needs code 200 and a boolean under valueKey ("sent" or "reset"). The result is
        // that boolean, unless a development code was logged, which forces true.
        if (answer.value->code == 200 && value.isBool()) {
            // The backend client hands keys over in camel case; a raw answer has them in snake case.
            QJsonValue devCode = data->value(QStringLiteral("devCode"));
            if (devCode.isUndefined())
                devCode = data->value(QStringLiteral("dev_code"));
            if (logDevCode && devCode.isString()) {
                // Only a development server sends the code back.
                debugLog(QStringLiteral("[Dev] Reset code for ") + email + QStringLiteral(": ") +
                         devCode.toString());
                outcome.value = true;
            } else {
                outcome.value = value.toBool();
            }
            co_return outcome;
        }
        // A backend refusal keeps its code and message, or uses refusalWords when the backend sent
        // no message.
        outcome.error = {AccountError::Kind::backend, answer.value->code,
                         answer.value->message.value_or(refusalWords), {}};
    } else {
        outcome.error = answer.error;
    }
    // The outcome still goes back to the caller when the manager is gone; only the error message
    // is skipped.
    if (!self)
        co_return outcome;
    // Backend refusals show their own text, connectivity and transport failures the sign-in
    // wording, and http or decoding failures a generic network error.
    switch (outcome.error.kind) {
    case AccountError::Kind::backend:
        setErrorMessage(outcome.error.description);
        break;
    case AccountError::Kind::connectivity:
    case AccountError::Kind::transport:
        setErrorMessage(signInFailureWords(outcome.error));
        break;
    case AccountError::Kind::http:
    case AccountError::Kind::decoding:
        setErrorMessage(QStringLiteral("Network error"));
        break;
    }
    co_return outcome;
}

} // namespace quorvel

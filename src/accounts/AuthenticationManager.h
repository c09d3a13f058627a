#pragma once

#include "accounts/User.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

class SettingsStore;

// Why an account call failed, as its caller sees it.
struct AccountError {
    enum class Kind {
        // No answer because the network is down, the host unknown or the request timed out.
        connectivity,
        // Another transport failure (TLS, refused by the client, aborted).
        transport,
        // An answer outside 200 to 299 (domain "HTTP").
        http,
        // The body was not what the call expects.
        decoding,
        // The backend refused (domain "Backend", the envelope's code).
        backend,
    };
    Kind kind = Kind::transport;
    int code = 0;
    QString description;
    // What the user is told about a connectivity or transport failure (its own cause, in the
    // interface language); empty when the generic words fit.
    QString userMessage;
};

// The answer of a call that either yields a value or fails.
template <typename T> struct AccountOutcome {
    std::optional<T> value;
    AccountError error;
    explicit operator bool() const { return value.has_value(); }
};

// The account state of the process: who is signed in, the bearer token the backend calls carry,
// and the loading flag and message the sign-in screens show. Main thread only, except the token
// provider, which any thread may call.
//
// The token lives in the secure store under "jwt"; the user record in the settings store under
// "currentUser".
class AuthenticationManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)

public:
    static constexpr std::chrono::milliseconds kRefreshInterval = std::chrono::hours(1);

    // One request to the backend and its decoded envelope (or why there is none).
    struct Envelope {
        int code = -1;
        std::optional<QString> message;
        std::optional<QJsonObject> data;
    };
    using Transport = std::function<QCoro::Task<AccountOutcome<Envelope>>(
        QByteArray method, QString path, std::optional<QJsonObject> body, bool requiresAuth)>;
    using TokenProvider = std::function<std::optional<QString>()>;

    struct Dependencies {
        SettingsStore* settings = nullptr;
        // Makes what sends account requests (the composition root binds it to a backend client);
        // requests that need the bearer token take it from the provider given.
        std::function<Transport(TokenProvider tokenProvider)> makeTransport;
        // The device identifier sent with sign-ins.
        std::function<QCoro::Task<QString>()> deviceId;
        // The secure store's token: nothing when there is none or it cannot be read; saving and
        // removing say whether they succeeded.
        std::function<QCoro::Task<std::optional<QString>>()> readSecureToken;
        std::function<QCoro::Task<bool>(QString token)> saveSecureToken;
        std::function<QCoro::Task<bool>()> removeSecureToken;
    };

    // Starts restoring the session from the stores (the secure store answers asynchronously:
    // restored() tells when it is done). The start-up refresh and the hourly timer begin with
    // start(), once restored.
    explicit AuthenticationManager(Dependencies dependencies,
                                   std::chrono::milliseconds refreshInterval = kRefreshInterval,
                                   QObject* parent = nullptr);
    ~AuthenticationManager() override;

    // The refresh at creation and the repeating timer (after the restore, if it still runs).
    void start();
    bool isRestored() const { return m_isRestored; }
    // Whether token writes are still on their way to the secure store.
    bool hasPendingSecureWrites() const { return !m_secureWrites.empty() || m_writingSecurely; }

    bool isAuthenticated() const { return m_isAuthenticated; }
    const std::optional<User>& currentUser() const { return m_currentUser; }
    std::optional<QString> currentUserId() const;
    bool isLoading() const { return m_isLoading; }
    // The account is the local one of the "On this computer" mode: the profile names the place
    // instead of an address. Views learn of a change through currentUserChanged.
    bool isOnThisComputer() const { return m_onThisComputer; }
    void setOnThisComputer(bool onThisComputer);
    QString errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const QString& message);

    // The token, or nothing when nobody is signed in; nothing once this object is gone.
    TokenProvider tokenProvider() const;
    // Whose notes are shown: the current user's id; nothing once this object is gone.
    std::function<std::optional<QString>()> userIdProvider() const;

    QCoro::Task<> restoreSession();
    void saveAuthentication(const QString& token, const BackendUser& user);
    void logout();
    QCoro::Task<> refreshCurrentUser();
    void startRefreshTimer();
    void stopRefreshTimer();
    bool isRefreshTimerActive() const { return m_refreshTimer && m_refreshTimer->isActive(); }

    QCoro::Task<> login(QString email, QString password);
    // idToken: the ID token the Google sign-in produced, if any.
    QCoro::Task<> loginWithGoogle(std::optional<QString> idToken);
    // Whether a code is on its way.
    QCoro::Task<AccountOutcome<bool>> requestPasswordResetCode(QString email);
    // The backend's "reset".
    QCoro::Task<AccountOutcome<bool>> resetPassword(QString email, QString verificationCode,
                                                    QString newPassword);

    static bool isValidEmail(const QString& text);
    // The words shown for a connectivity failure.
    static QString connectivityMessage();

signals:
    void restored();
    // Every token write handed to the secure store so far has been carried out.
    void secureWritesDone();
    void isAuthenticatedChanged(bool isAuthenticated);
    // Published on every change, and again when a refresh returns the same user.
    void currentUserChanged(const std::optional<quorvel::User>& user);
    void isLoadingChanged(bool isLoading);
    void errorMessageChanged(const QString& message);

private:
    struct TokenCell;

    void setAuthenticated(bool authenticated);
    void setCurrentUser(const std::optional<User>& user);
    void setLoading(bool loading);
    std::optional<QString> storedToken() const;
    // The device id sent with a sign-in; empty where no source is configured.
    QCoro::Task<QString> deviceIdentifier() const;
    // Secure-store writes run one after another, in the order they were asked for.
    void queueSecureWrite(std::function<QCoro::Task<bool>()> write);
    QCoro::Task<> runSecureWrites();
    void storeToken(const QString& token);
    void forgetToken();
    void storeUser(const User& user);
    // Words for a failed sign-in call that is not a refusal.
    static QString signInFailureWords(const AccountError& error);
    QCoro::Task<AccountOutcome<bool>> resetCall(QString path, QJsonObject body, QString valueKey,
                                                QString refusalWords, bool logDevCode, QString email);

    Dependencies m_deps;
    std::shared_ptr<TokenCell> m_token;
    Transport m_transport;
    bool m_isRestored = false;
    bool m_startRequested = false;
    std::deque<std::function<QCoro::Task<bool>()>> m_secureWrites;
    bool m_writingSecurely = false;
    std::chrono::milliseconds m_refreshInterval;
    QPointer<QTimer> m_refreshTimer;

    bool m_isAuthenticated = false;
    std::optional<User> m_currentUser;
    bool m_isLoading = false;
    bool m_onThisComputer = false;
    QString m_errorMessage;
};

} // namespace quorvel

Q_DECLARE_METATYPE(std::optional<quorvel::User>)

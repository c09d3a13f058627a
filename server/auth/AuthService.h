#pragma once

#include "auth/GoogleVerifier.h"
#include "auth/Jwt.h"
#include "auth/Mailer.h"
#include "auth/RateLimiter.h"
#include "auth/UserStore.h"
#include "http/HttpTypes.h"

#include <QObject>

namespace quorvel::server {

class HttpFrontend;

struct AuthSettings {
    QByteArray tokenSecret;
    qint64 tokenLifetimeSeconds = 30 * 86400;
    int maxFailuresPerEmail = 5;
    int maxFailuresPerIp = 50;
    qint64 failureWindowSeconds = 900;
    int maxSignupsPerIp = 10;
    qint64 signupWindowSeconds = 3600;
    qint64 resetCodeLifetimeSeconds = 600;
    int resetCodeMaxAttempts = 5;
    qint64 resetCodeIntervalSeconds = 60;
    bool devMode = false;
};

// The account endpoints and bearer-token checks.
class AuthService : public QObject {
    Q_OBJECT
public:
    AuthService(Database& db, AuthSettings settings, GoogleVerifier* google, Mailer* mailer,
                QObject* parent = nullptr);

    void registerRoutes(HttpFrontend& http, const QString& prefix);

    // The signed-in user of a request with a valid, unrevoked bearer token. Throws
    // DatabaseError when storage fails.
    std::optional<UserRecord> authenticate(const HttpRequest& request);

    static constexpr int kMinPasswordLength = 6;
    static constexpr int kMaxPasswordLength = 1024;
    // The password rule shared with the sign-up page; empty when the password is acceptable.
    static QString passwordProblem(const QString& password);

    // Counts a sign-up from this client address; 0 when it may go ahead, otherwise the
    // milliseconds until it may try again (nothing counted then).
    qint64 reserveSignup(const QString& clientKey);
    static QString waitText(qint64 ms);

    UserStore& users() { return m_users; }
    QByteArray deriveKey(const QByteArray& purpose) const;
    static QJsonObject userJson(const UserRecord& user);

private:
    void login(const HttpRequest& request, const ResponderPtr& responder);
    void googleLogin(const HttpRequest& request, const ResponderPtr& responder);
    void sendCode(const HttpRequest& request, const ResponderPtr& responder);
    void resetPassword(const HttpRequest& request, const ResponderPtr& responder);
    void me(const HttpRequest& request, const ResponderPtr& responder);

    // The account a verified Google identity signs into (found, linked or created); nullopt when
    // its address belongs to an account pinned to another Google account.
    std::optional<UserRecord> googleAccount(const GoogleIdentity& identity);
    HttpResponse signedIn(const UserRecord& user);
    QString codeHash(const QString& email, const QString& code) const;

    Database& m_db;
    UserStore m_users;
    AuthSettings m_settings;
    JwtCodec m_jwt;
    FailureLimiter m_emailFailures;
    FailureLimiter m_ipFailures;
    FailureLimiter m_signups;
    QHash<QString, qint64> m_lastCodeRequest; // e-mail → ms, for addresses without an account too
    GoogleVerifier* m_google;
    Mailer* m_mailer;
    QString m_dummyHash;
};

} // namespace quorvel::server

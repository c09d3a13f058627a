/*
 * Serves the account routes (password sign-in, Google sign-in, reset codes, password reset,
 * current user) and the bearer-token check used by the access gate. The constructor wires up the
 * user store, a JWT issuer keyed by the token secret, and three database-backed limiters: per
 * address, per client, and per signup client. registerRoutes wraps every handler so that a
 * DatabaseError becomes a 503. Password hashing and checking run on QtConcurrent. Their
 * continuations come back to this object through then(this, …) and answer the responder they
 * captured. Tokens carry the user id and tokenVersion, and authenticate rejects a token whose
 * version no longer matches the stored one.
 */
#include "auth/AuthService.h"

#include "auth/AccessGate.h"
#include "auth/Crypto.h"
#include "core/JsonInput.h"
#include "core/Log.h"
#include "http/HttpFrontend.h"
#include "http/ServiceAnswer.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QPointer>
#include <QtConcurrent>

namespace quorvel::server {

namespace {

// One text for an unknown address, an account without a password and a wrong password, so the
// answer does not tell which case applied.
const QString kInvalidCredentials = QStringLiteral("Invalid email or password");
// Every reset failure gets this same text: bad address, attempts used up, no stored code, wrong
// code, or code already consumed.
const QString kInvalidCode = QStringLiteral("Invalid or expired verification code");

// Runs a step of a handler; storage failures become a refusal without internals.
template <typename F> void guarded(const ResponderPtr& responder, F&& f) {
    try {
        f();
    } catch (const DatabaseError&) {
        // Uses the default envelope style of storageUnavailable.
        responder->send(storageUnavailable());
    }
}

} // namespace

// m_jwt is built from m_settings.tokenSecret after m_settings was moved in, which works only
// because members initialize in declaration order. The limiter windows are given in milliseconds;
// for example, a failureWindowSeconds of 900 becomes 900000.
AuthService::AuthService(Database& db, AuthSettings settings, GoogleVerifier* google, Mailer* mailer,
                         QObject* parent)
    : QObject(parent)
    , m_db(db)
    , m_users(db)
    , m_settings(std::move(settings))
    , m_jwt(m_settings.tokenSecret)
    , m_emailFailures(db, QStringLiteral("login-email"), m_settings.maxFailuresPerEmail,
                      m_settings.failureWindowSeconds * 1000)
    , m_ipFailures(db, QStringLiteral("login-client"), m_settings.maxFailuresPerIp,
                   m_settings.failureWindowSeconds * 1000)
    , m_signups(db, QStringLiteral("signup-client"), m_settings.maxSignupsPerIp,
                m_settings.signupWindowSeconds * 1000)
    , m_google(google)
    , m_mailer(mailer) {
    // Unknown addresses are checked against this hash so that they take as long as known ones.
    m_dummyHash =
        crypto::hashPassword(QString::fromLatin1(crypto::randomBytes(16).toHex())).value_or(QString());
}

// Gives each purpose its own HMAC key derived from the token secret, so reset-code hashes never
// use the raw signing secret.
QByteArray AuthService::deriveKey(const QByteArray& purpose) const {
    return crypto::hmacSha256(m_settings.tokenSecret, "quorvel-key:" + purpose);
}

QString AuthService::waitText(qint64 ms) {
    // Rounds up to whole minutes, with a minimum of 1. For example, 61000 ms gives
    // (61000+59999)/60000 = 2, so "2 minutes"; 0 ms gives 0, which is raised to 1, so "1 minute".
    const qint64 minutes = qMax<qint64>(1, (ms + 59'999) / 60'000);
    return minutes == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(minutes);
}

// Returns 0 when a signup slot was reserved. Otherwise it returns the wait in ms, at least 1, so
// any nonzero result means refused even if the limiter reports 0.
qint64 AuthService::reserveSignup(const QString& clientKey) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_signups.reserve(clientKey, now))
        return 0;
    return qMax<qint64>(1, m_signups.retryAfterMs(clientKey, now));
}

QString AuthService::codeWaitMessage(qint64 seconds) {
    return seconds == 1
               ? QStringLiteral("Please wait 1 second before requesting another code.")
               : QStringLiteral("Please wait %1 seconds before requesting another code.").arg(seconds);
}

// An empty result means the password is acceptable. The length is QString::size, which counts
// UTF-16 code units.
QString AuthService::passwordProblem(const QString& password) {
    if (password.size() < kMinPasswordLength)
        return QStringLiteral("Password must be at least %1 characters").arg(kMinPasswordLength);
    if (password.size() > kMaxPasswordLength)
        return QStringLiteral("Password must be at most %1 characters").arg(kMaxPasswordLength);
    return {};
}

// created_at is rendered in UTC as ISO with milliseconds. nickname is left out entirely when
// absent, not sent as null.
QJsonObject AuthService::userJson(const UserRecord& user) {
    QJsonObject o{{QStringLiteral("id"), user.id},
                  {QStringLiteral("email"), user.email},
                  {QStringLiteral("created_at"),
                   QDateTime::fromMSecsSinceEpoch(user.createdAtMs, Qt::UTC).toString(Qt::ISODateWithMs)}};
    if (user.nickname)
        o.insert(QStringLiteral("nickname"), *user.nickname);
    return o;
}

QString AuthService::codeHash(const QString& email, const QString& code) const {
    const QByteArray message = UserStore::normalizeEmail(email).toUtf8() + ':' + code.toUtf8();
    return QString::fromLatin1(crypto::hmacSha256(deriveKey("reset-code"), message).toBase64());
}

void AuthService::registerRoutes(HttpFrontend& http, const QString& prefix) {
    // Turns a member handler into a route callback wrapped by guarded. This catches only what the
    // handler throws before it returns, so asynchronous continuations call guarded themselves.
    auto bind = [this](void (AuthService::*method)(const HttpRequest&, const ResponderPtr&)) {
        return [this, method](const HttpRequest& r, const ResponderPtr& p) {
            guarded(p, [&] { (this->*method)(r, p); });
        };
    };
    http.addRoute("POST", prefix + QStringLiteral("/auth/login"), bind(&AuthService::login));
    http.addRoute("POST", prefix + QStringLiteral("/auth/google/login"), bind(&AuthService::googleLogin));
    http.addRoute("POST", prefix + QStringLiteral("/auth/send_code"), bind(&AuthService::sendCode));
    http.addRoute("POST", prefix + QStringLiteral("/auth/reset_password"), bind(&AuthService::resetPassword));
    http.addRoute("GET", prefix + QStringLiteral("/auth/me"), bind(&AuthService::me));
}

// Returns nullopt for a missing token, a token that fails verification at the current second, an
// unknown subject, or a tokenVersion that differs from the stored one. A changed tokenVersion
// therefore invalidates every earlier token. Storage errors from findById propagate to the caller.
std::optional<UserRecord> AuthService::authenticate(const HttpRequest& request) {
    const QByteArray token = request.bearerToken();
    if (token.isEmpty())
        return std::nullopt;
    const auto claims = m_jwt.verify(token, QDateTime::currentSecsSinceEpoch());
    if (!claims)
        return std::nullopt;
    auto user = m_users.findById(claims->subject);
    if (!user || user->tokenVersion != claims->version)
        return std::nullopt;
    return user;
}

// The token embeds the user id and the current tokenVersion, and it expires tokenLifetimeSeconds
// after now.
HttpResponse AuthService::signedIn(const UserRecord& user) {
    const QByteArray token = m_jwt.issue(user.id, user.tokenVersion, m_settings.tokenLifetimeSeconds,
                                         QDateTime::currentSecsSinceEpoch());
    return serviceAnswer(Outcome::Ok, QStringLiteral("ok"),
                         QJsonObject{{QStringLiteral("token"), QString::fromLatin1(token)},
                                     {QStringLiteral("user"), userJson(user)}});
}

void AuthService::login(const HttpRequest& request, const ResponderPtr& responder) {
    QString error;
    const auto body = parseJsonObject(request.body, &error);
    QString email, password, deviceId, clientType;
    if (!body || !requireString(*body, QStringLiteral("email"), 1024, &email, &error) ||
        !requireString(*body, QStringLiteral("password"), kMaxPasswordLength, &password, &error) ||
        !optionalString(*body, QStringLiteral("device_id"), 256, &deviceId, &error) ||
        !optionalString(*body, QStringLiteral("client_type"), 64, &clientType, &error)) {
        responder->send(serviceAnswer(Outcome::Invalid, error));
        return;
    }
    // requireString accepts empty strings, so emptiness is checked separately with a friendlier
    // message.
    if (email.isEmpty() || password.isEmpty()) {
        responder->send(serviceAnswer(Outcome::Invalid, QStringLiteral("Please enter email and password")));
        return;
    }
    if (!isValidEmail(email)) {
        responder->send(
            serviceAnswer(Outcome::Invalid, QStringLiteral("Please enter a valid email address")));
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString emailKey = UserStore::normalizeEmail(email);
    const QString ipKey = request.remoteAddress.toString();
    // The attempt counts as a failure from here on, on every server sharing the database: the
    // check runs in the background, and attempts arriving meanwhile must already see it.
    const bool emailCounted = m_emailFailures.reserve(emailKey, now);
    // The client reservation is tried only after the address reservation succeeded, because &&
    // short-circuits.
    const bool ipCounted = emailCounted && m_ipFailures.reserve(ipKey, now);
    if (!ipCounted) {
        // An address slot taken by an attempt that is refused anyway is given back, so a blocked
        // client does not use up that address's budget.
        if (emailCounted)
            m_emailFailures.release(emailKey, now);
        // The wait is the larger of the two limiters' retry times, and at least 1 ms, so waitText
        // shows at least "1 minute".
        const qint64 wait = qMax<qint64>(
            1, qMax(m_emailFailures.retryAfterMs(emailKey, now), m_ipFailures.retryAfterMs(ipKey, now)));
        responder->send(serviceAnswer(
            Outcome::Throttled,
            QStringLiteral("Too many sign-in attempts. Please try again in %1.").arg(waitText(wait))));
        return;
    }
    const auto user = m_users.findByEmail(email);
    // Unknown addresses and accounts without a password hash verify against m_dummyHash. usable
    // then forces a refusal even if that check happens to match.
    const QString hash = user && user->passwordHash ? *user->passwordHash : m_dummyHash;
    const bool usable = user && user->passwordHash;
    // argon2 takes a while by design; keep it off the thread that serves everybody else.
    QFuture<bool> check =
        QtConcurrent::run([hash, password] { return crypto::verifyPassword(hash, password); });
    // The continuation runs in this object's context after the handler has returned, so it works
    // only on captured copies and the shared responder. A failure keeps both reservations as
    // counted failures.
    check.then(this, [this, responder, user, usable, emailKey, ipKey, now](bool matches) {
        if (!matches || !usable) {
            logInfo(QStringLiteral("login_failed"), {{QStringLiteral("client"), ipKey}});
            responder->send(serviceAnswer(Outcome::Unauthorized, kInvalidCredentials));
            return;
        }
        // On success the address counter is cleared entirely, while only this attempt's client
        // reservation is released. Other failures from that client still count.
        guarded(responder, [&] {
            m_emailFailures.clear(emailKey);
            m_ipFailures.release(ipKey, now);
            responder->send(signedIn(*user));
        });
    });
}

void AuthService::googleLogin(const HttpRequest& request, const ResponderPtr& responder) {
    QString error;
    const auto body = parseJsonObject(request.body, &error);
    QString idToken, deviceId, clientType;
    if (!body || !requireString(*body, QStringLiteral("id_token"), 16384, &idToken, &error) ||
        !optionalString(*body, QStringLiteral("device_id"), 256, &deviceId, &error) ||
        !optionalString(*body, QStringLiteral("client_type"), 64, &clientType, &error)) {
        responder->send(serviceAnswer(Outcome::Invalid, error));
        return;
    }
    // Verification is asynchronous; the callback gets either an identity or a failure kind with a
    // reason text.
    m_google->verify(idToken.toLatin1(), [this, responder](std::optional<GoogleIdentity> identity,
                                                           GoogleVerifier::Failure failure, QString reason) {
        if (!identity) {
            // Keys that cannot be fetched are a service-side outage, so the client gets
            // Unavailable instead of Unauthorized.
            if (failure == GoogleVerifier::Failure::KeysUnavailable)
                responder->send(refusal(Outcome::Unavailable, reason));
            else
                responder->send(serviceAnswer(Outcome::Unauthorized, reason));
            return;
        }
        // The account lookup and creation run in this callback after the route wrapper has
        // returned, so they need their own guarded.
        guarded(responder, [&] {
            if (!isValidEmail(identity->email)) {
                responder->send(serviceAnswer(Outcome::Unauthorized,
                                              QStringLiteral("Google account e-mail address is not usable")));
                return;
            }
            if (const auto user = googleAccount(*identity))
                responder->send(signedIn(*user));
            else
                responder->send(
                    serviceAnswer(Outcome::Unauthorized,
                                  QStringLiteral("This e-mail address belongs to an account linked to "
                                                 "another Google account")));
        });
    });
}

// Tries the Google subject, then the address, then creates a new account. It returns nullopt when
// the address is taken by an account tied to another subject.
std::optional<UserRecord> AuthService::googleAccount(const GoogleIdentity& identity) {
    // The subject identifies the Google account for good; the address may change or be reused.
    if (auto pinned = m_users.findByGoogleSubject(identity.subject))
        return pinned;
    if (auto user = m_users.findByEmail(identity.email)) {
        // An account of the same verified address without a Google account yet is linked to this
        // one, and from then on only this one.
        if (user->googleSubject || !m_users.linkGoogle(user->id, identity.subject))
            return std::nullopt;
        // Updates the local copy so the returned record matches what was stored.
        user->googleSubject = identity.subject;
        logInfo(QStringLiteral("google_account_linked"));
        return user;
    }
    UserRecord created;
    created.email = identity.email;
    created.googleSubject = identity.subject;
    // Nickname is taken from the Google name, truncated to 200 characters; an empty name leaves it
    // unset.
    if (!identity.name.isEmpty())
        created.nickname = identity.name.left(200);
    // When create fails, the address is re-read instead of being refused at once.
    if (m_users.create(created)) {
        logInfo(QStringLiteral("account_created"), {{QStringLiteral("via"), QStringLiteral("google")}});
        return created;
    }
    // Created by a parallel sign-in meanwhile: it counts only if it is pinned to this subject.
    const auto raced = m_users.findByEmail(identity.email);
    if (raced && raced->googleSubject == identity.subject)
        return raced;
    return std::nullopt;
}

void AuthService::sendCode(const HttpRequest& request, const ResponderPtr& responder) {
    QString error;
    const auto body = parseJsonObject(request.body, &error);
    QString email, action;
    if (!body || !requireString(*body, QStringLiteral("email"), 1024, &email, &error) ||
        !optionalString(*body, QStringLiteral("action"), 64, &action, &error)) {
        responder->send(serviceAnswer(Outcome::Invalid, error));
        return;
    }
    if (!action.isEmpty() && action != QLatin1String("reset_password")) {
        responder->send(serviceAnswer(Outcome::Invalid, QStringLiteral("Unsupported action")));
        return;
    }
    if (!isValidEmail(email)) {
        responder->send(
            serviceAnswer(Outcome::Invalid, QStringLiteral("Please enter a valid email address")));
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 intervalMs = m_settings.resetCodeIntervalSeconds * 1000;
    const QString key = UserStore::normalizeEmail(email);
    const auto user = m_users.findByEmail(email);
    // The last request time comes from this process's map. For an existing account it is raised to
    // the stored code's createdAt, if that is later.
    qint64 last = m_lastCodeRequest.value(key, 0);
    if (user) {
        if (const auto existing = m_users.resetCode(email))
            last = qMax(last, existing->createdAt); // other server processes count too
    }
    if (last > 0 && now - last < intervalMs) {
        // The wait in seconds is rounded up. For example, with a 60000 ms interval and 59001 ms
        // elapsed, (999+999)/1000 gives 1, so "1 second".
        const qint64 seconds = (intervalMs - (now - last) + 999) / 1000;
        responder->send(serviceAnswer(Outcome::Throttled, codeWaitMessage(seconds)));
        return;
    }
    // Unknown addresses are recorded too, so throttling looks the same whether or not an account
    // exists.
    m_lastCodeRequest.insert(key, now);
    // Pruning starts only above 100000 entries and drops only entries whose interval has passed.
    // The map can stay large if all entries are recent.
    if (m_lastCodeRequest.size() > 100'000) {
        for (auto it = m_lastCodeRequest.begin(); it != m_lastCodeRequest.end();)
            it = now - it.value() >= intervalMs ? m_lastCodeRequest.erase(it) : std::next(it);
    }
    // A code is generated even for unknown addresses, so the response, including the dev-mode
    // code, has the same shape for both.
    const QString code = crypto::randomDigits(6);
    if (user) {
        // Only the HMAC of the code is stored, with expiry now plus the lifetime and creation time
        // now.
        m_users.storeResetCode(email, user->id, codeHash(email, code),
                               now + m_settings.resetCodeLifetimeSeconds * 1000, now);
        if (m_mailer && m_mailer->configured()) {
            m_mailer->send(
                user->email, QStringLiteral("Your Quorvel password reset code"),
                QStringLiteral("Your password reset code is %1.\n\nIt is valid for %2 minutes. If you did "
                               "not ask to reset your password, you can ignore this message.\n")
                    .arg(code)
                    .arg(m_settings.resetCodeLifetimeSeconds / 60));
        } else if (!m_settings.devMode) {
            logWarning(QStringLiteral("reset_code_not_mailed"),
                       {{QStringLiteral("reason"), QStringLiteral("no SMTP server configured")}});
        }
    }
    // The reply is "sent": true whether or not an account exists or a mail went out.
    QJsonObject data{{QStringLiteral("sent"), true}};
    if (m_settings.devMode)
        data.insert(QStringLiteral("dev_code"), code);
    responder->send(serviceAnswer(Outcome::Ok, QStringLiteral("ok"), data));
}

void AuthService::resetPassword(const HttpRequest& request, const ResponderPtr& responder) {
    QString error;
    const auto body = parseJsonObject(request.body, &error);
    QString email, code, newPassword;
    if (!body || !requireString(*body, QStringLiteral("email"), 1024, &email, &error) ||
        !requireString(*body, QStringLiteral("verification_code"), 64, &code, &error) ||
        !requireString(*body, QStringLiteral("new_password"), kMaxPasswordLength, &newPassword, &error)) {
        responder->send(serviceAnswer(Outcome::Invalid, error));
        return;
    }
    // Password rules are checked before the address, so a weak password is reported even with a
    // bad address.
    if (const QString problem = passwordProblem(newPassword); !problem.isEmpty()) {
        responder->send(serviceAnswer(Outcome::Invalid, problem));
        return;
    }
    if (!isValidEmail(email)) {
        responder->send(serviceAnswer(Outcome::Invalid, kInvalidCode));
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The try is spent before the code is compared, so parallel guesses cannot exceed the limit.
    if (!m_users.takeResetAttempt(email, m_settings.resetCodeMaxAttempts, now)) {
        responder->send(serviceAnswer(Outcome::Invalid, kInvalidCode));
        return;
    }
    const auto stored = m_users.resetCode(email);
    const QString expected = codeHash(email, code);
    // The hashes are compared in constant time. The request proceeds only if consumeResetCode also
    // returns true for the expected hash.
    if (!stored || !crypto::constantTimeEquals(stored->codeHash.toLatin1(), expected.toLatin1()) ||
        !m_users.consumeResetCode(email, expected)) {
        responder->send(serviceAnswer(Outcome::Invalid, kInvalidCode));
        return;
    }
    const QString userId = stored->userId;
    const QString key = UserStore::normalizeEmail(email);
    // Hashing runs off the serving thread; a failed hash (nullopt) is answered as 503.
    QtConcurrent::run([newPassword] {
        return crypto::hashPassword(newPassword);
    }).then(this, [this, responder, userId, key](std::optional<QString> hash) {
        if (!hash) {
            responder->send(storageUnavailable());
            return;
        }
        guarded(responder, [&] {
            // After the new hash is saved, the address's sign-in failure counter is cleared, so a
            // reset also lifts a sign-in block on that address.
            m_users.changePassword(userId, *hash);
            m_emailFailures.clear(key);
            logInfo(QStringLiteral("password_reset"));
            responder->send(serviceAnswer(Outcome::Ok, QStringLiteral("ok"),
                                          QJsonObject{{QStringLiteral("reset"), true}}));
        });
    });
}

void AuthService::me(const HttpRequest& request, const ResponderPtr& responder) {
    // Uses the default envelope style; on refusal the responder has already been answered.
    const auto user = requireSignedInUser(*this, request, responder);
    if (!user)
        return;
    responder->send(serviceAnswer(Outcome::Ok, QStringLiteral("ok"), userJson(*user)));
}

} // namespace quorvel::server

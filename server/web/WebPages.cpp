/*
 * Serves a browser sign-up form and two static text pages. registerRoutes must run before any form
 * is rendered, because the m_signupPath it sets is used as the form action and as the cookie Path.
 * Each rendered form carries a signed double-submit CSRF token in both a hidden field and a
 * cookie. submitSignup checks, in order, the content type, the token, the e-mail, the password
 * rules, the confirmation and the per-address throttle. It then hashes the password on the thread
 * pool and creates the user back in this object's thread. Every rejection re-renders the form with
 * the typed e-mail and a fresh token.
 */
#include "web/WebPages.h"

#include "auth/AuthService.h"
#include "auth/Crypto.h"
#include "core/JsonInput.h"
#include "core/Log.h"
#include "http/HttpFrontend.h"

#include <QDateTime>
#include <QFile>
#include <QtConcurrent>

namespace quorvel::server {

namespace {

// The token's accepted age and the cookie's Max-Age both use this hour.
constexpr qint64 kCsrfLifetimeSeconds = 3600;
const QByteArray kCsrfCookie = "quorvel_csrf";

// Inlined into every page's <style>, so pages need no separate stylesheet request.
const char* kStyle = "body{font-family:system-ui,sans-serif;max-width:32rem;margin:3rem auto;padding:0 1rem;"
                     "line-height:1.5;color:#1d1d1f}label{display:block;margin-top:1rem;font-weight:600}"
                     "input{width:100%;padding:.5rem;font-size:1rem;box-sizing:border-box}"
                     "button{margin-top:1.5rem;padding:.6rem 1.2rem;font-size:1rem}"
                     ".error{color:#b00020;border:1px solid #b00020;padding:.5rem}"
                     ".hint{color:#555;font-size:.9rem}";

// Only the title is escaped here; bodyHtml goes in as given, so callers must escape any visitor or
// file text inside it. The multi-argument arg() fills all placeholders in one pass, so a "%1"
// inside the title is not substituted again.
QByteArray page(const QString& title, const QString& bodyHtml) {
    return QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                          "<title>%1</title><style>%2</style></head><body><main>%3</main></body></html>\n")
        .arg(title.toHtmlEscaped(), QString::fromLatin1(kStyle), bodyHtml)
        .toUtf8();
}

// The name must be followed directly by "=", so a cookie whose name merely starts with the same
// text is not taken; returns empty when there is no match.
QByteArray cookieValue(const HttpRequest& request, const QByteArray& name) {
    for (const QByteArray& part : request.header("cookie").split(';')) {
        const QByteArray item = part.trimmed();
        if (item.startsWith(name + '='))
            return item.mid(name.size() + 1);
    }
    return {};
}

QHash<QString, QString> parseForm(QByteArray body) {
    // "+" is turned into a space before percent-decoding, so an encoded "%2B" still decodes to a
    // literal plus.
    body.replace('+', ' ');
    QHash<QString, QString> out;
    for (const QByteArray& pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        // Skips parts without "=" and parts with an empty name; "a=" still gives key "a" with an
        // empty value.
        if (eq <= 0)
            continue;
        const QString key = QString::fromUtf8(QByteArray::fromPercentEncoding(pair.left(eq)));
        // When a field is repeated, the first value wins.
        if (!out.contains(key))
            out.insert(key, QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(eq + 1))));
    }
    return out;
}

} // namespace

WebPages::WebPages(AuthService& auth, QString termsFile, QString privacyFile, QObject* parent)
    : QObject(parent)
    , m_auth(auth)
    , m_termsFile(std::move(termsFile))
    , m_privacyFile(std::move(privacyFile)) {}

void WebPages::registerRoutes(HttpFrontend& http, const QString& prefix) {
    // Kept for formPage, which uses it as the form action and the cookie Path.
    m_signupPath = prefix + QStringLiteral("/signup");
    http.addRoute("GET", m_signupPath,
                  [this](const HttpRequest& r, const ResponderPtr& p) { showSignup(r, p); });
    http.addRoute("POST", m_signupPath,
                  [this](const HttpRequest& r, const ResponderPtr& p) { submitSignup(r, p); });
    http.addRoute("GET", prefix + QStringLiteral("/terms"),
                  [this](const HttpRequest&, const ResponderPtr& p) {
                      staticPage(m_termsFile, QStringLiteral("Terms of use"), p);
                  });
    http.addRoute("GET", prefix + QStringLiteral("/privacy"),
                  [this](const HttpRequest&, const ResponderPtr& p) {
                      staticPage(m_privacyFile, QStringLiteral("Privacy policy"), p);
                  });
}

// A double-submit token: the same value goes into a cookie and a hidden field, and it carries
// its own signature and issue time, so a forged or stale one is recognised without storage.
QByteArray WebPages::issueCsrfToken() const {
    // 18 bytes are a multiple of 3, so the nonce is 24 base64url characters without padding; the
    // full token is nonce.issued.signature.
    const QByteArray nonce = crypto::base64UrlEncode(crypto::randomBytes(18));
    const QByteArray issued = QByteArray::number(QDateTime::currentSecsSinceEpoch());
    const QByteArray body = nonce + '.' + issued;
    // The signature covers the nonce and the issue time. Base64url text contains no ".", so
    // csrfTokenValid can split the token into exactly three parts.
    return body + '.' + crypto::base64UrlEncode(crypto::hmacSha256(m_auth.deriveKey("csrf"), body));
}

bool WebPages::csrfTokenValid(const QByteArray& token) const {
    const QList<QByteArray> parts = token.split('.');
    // Length is capped before any HMAC work is done.
    if (parts.size() != 3 || token.size() > 200)
        return false;
    const QByteArray body = parts[0] + '.' + parts[1];
    const QByteArray expected = crypto::base64UrlEncode(crypto::hmacSha256(m_auth.deriveKey("csrf"), body));
    // The signature is checked before the time, so an altered timestamp is rejected; the
    // comparison takes constant time.
    if (!crypto::constantTimeEquals(expected, parts[2]))
        return false;
    bool ok = false;
    const qint64 issued = parts[1].toLongLong(&ok);
    const qint64 age = QDateTime::currentSecsSinceEpoch() - issued;
    // Accepts tokens up to an hour old and up to 60 seconds in the future; a non-numeric time
    // leaves ok false.
    return ok && age >= -60 && age <= kCsrfLifetimeSeconds;
}

HttpResponse WebPages::formPage(const HttpRequest& request, int status, const QString& email,
                                const QString& error) {
    // Every render issues a new token and sets the same value as the cookie below, so the field
    // and the cookie always match.
    const QByteArray token = issueCsrfToken();
    // Plain concatenation: placeholders inside what the visitor typed must stay as typed.
    const QString minLength = QString::number(AuthService::kMinPasswordLength);
    QString html = QStringLiteral("<h1>Create your Quorvel account</h1>");
    if (!error.isEmpty())
        html += QStringLiteral("<p class=\"error\" role=\"alert\" id=\"form-error\">") +
                error.toHtmlEscaped() + QStringLiteral("</p>");
    // m_signupPath comes from the route prefix, so it is escaped before going into the attribute.
    html += QStringLiteral("<form method=\"post\" action=\"") + m_signupPath.toHtmlEscaped() +
            QStringLiteral("\"") +
            (error.isEmpty() ? QString() : QStringLiteral(" aria-describedby=\"form-error\"")) +
            QStringLiteral("><input type=\"hidden\" name=\"csrf_token\" value=\"") +
            QString::fromLatin1(token) +
            QStringLiteral("\"><label for=\"email\">E-mail address</label>"
                           "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"email\" "
                           "required value=\"") +
            email.toHtmlEscaped() +
            QStringLiteral("\"><label for=\"password\">Password</label>"
                           "<input id=\"password\" name=\"password\" type=\"password\" "
                           "autocomplete=\"new-password\" required minlength=\"") +
            minLength +
            QStringLiteral("\" aria-describedby=\"password-hint\">"
                           "<p class=\"hint\" id=\"password-hint\">At least ") +
            minLength +
            QStringLiteral(" characters.</p><label for=\"confirm\">Confirm password</label>"
                           "<input id=\"confirm\" name=\"confirm\" type=\"password\" "
                           "autocomplete=\"new-password\" required minlength=\"") +
            minLength + QStringLiteral("\"><button type=\"submit\">Create account</button></form>");
    HttpResponse r = HttpResponse::html(page(QStringLiteral("Create your Quorvel account"), html), status);
    // The cookie is sent only to the sign-up path, is hidden from scripts and is withheld on
    // cross-site requests; Secure is added only on secure requests, since browsers drop Secure
    // cookies over plain HTTP.
    QByteArray cookie = kCsrfCookie + '=' + token + "; Path=" + m_signupPath.toUtf8() +
                        "; HttpOnly; SameSite=Strict; Max-Age=" + QByteArray::number(kCsrfLifetimeSeconds);
    if (request.secure)
        cookie += "; Secure";
    r.addHeader("Set-Cookie", cookie);
    return r;
}

void WebPages::showSignup(const HttpRequest& request, const ResponderPtr& responder) {
    responder->send(formPage(request, 200, {}, {}));
}

void WebPages::submitSignup(const HttpRequest& request, const ResponderPtr& responder) {
    // Only URL-encoded bodies are parsed; any other encoding gets 415 with a fresh form.
    if (!request.header("content-type").toLower().startsWith("application/x-www-form-urlencoded")) {
        responder->send(
            formPage(request, 415, {}, QStringLiteral("The form could not be read. Please try again.")));
        return;
    }
    const auto form = parseForm(request.body);
    // The field token must be non-empty, equal to the cookie token and carry a valid signature and
    // age. The emptiness test comes first because a missing cookie also reads as empty.
    const QByteArray fieldToken = form.value(QStringLiteral("csrf_token")).toLatin1();
    const QByteArray cookieToken = cookieValue(request, kCsrfCookie);
    // Capped at 1024 characters before it is validated or echoed back into the form.
    const QString email = form.value(QStringLiteral("email")).left(1024);
    if (fieldToken.isEmpty() || !crypto::constantTimeEquals(fieldToken, cookieToken) ||
        !csrfTokenValid(fieldToken)) {
        responder->send(formPage(
            request, 403, email,
            QStringLiteral("This form has expired or did not come from this site. Please try again.")));
        return;
    }
    const QString password = form.value(QStringLiteral("password"));
    // Format and password checks run before reserveSignup, so a throttle slot is taken only by a
    // submission that is otherwise valid.
    if (!isValidEmail(email)) {
        responder->send(formPage(request, 400, email, QStringLiteral("Please enter a valid email address")));
        return;
    }
    if (const QString problem = AuthService::passwordProblem(password); !problem.isEmpty()) {
        responder->send(formPage(request, 400, email, problem));
        return;
    }
    if (password != form.value(QStringLiteral("confirm"))) {
        responder->send(formPage(request, 400, email, QStringLiteral("The passwords do not match")));
        return;
    }
    // A positive wait from reserveSignup means the address is throttled, and it is shown through
    // waitText; a DatabaseError answers 503.
    qint64 wait = 0;
    try {
        wait = m_auth.reserveSignup(request.remoteAddress.toString());
    } catch (const DatabaseError&) {
        responder->send(formPage(request, 503, email, QStringLiteral("Please try again later.")));
        return;
    }
    if (wait > 0) {
        logInfo(QStringLiteral("signup_throttled"),
                {{QStringLiteral("client"), request.remoteAddress.toString()}});
        responder->send(formPage(request, 429, email,
                                 QStringLiteral("Too many accounts were created from your network. "
                                                "Please try again in %1.")
                                     .arg(AuthService::waitText(wait))));
        return;
    }
    // Hashing runs on the thread pool. The request, the responder and the e-mail are captured by
    // value for the continuation. then(this, ...) runs that continuation in this object's thread
    // and cancels it if the object is destroyed first.
    QtConcurrent::run([password] {
        return crypto::hashPassword(password);
    }).then(this, [this, request, responder, email](std::optional<QString> hash) {
        try {
            UserRecord user;
            user.email = email;
            user.passwordHash = hash;
            // An empty hash result is answered with 503 and no user is created.
            if (!hash) {
                responder->send(formPage(request, 503, email, QStringLiteral("Please try again later.")));
            } else if (!m_auth.users().create(user)) {
                responder->send(formPage(request, 409, email,
                                         QStringLiteral("An account with this e-mail address already exists. "
                                                        "Sign in or reset your password in the app.")));
            } else {
                logInfo(QStringLiteral("account_created"),
                        {{QStringLiteral("via"), QStringLiteral("signup")}});
                // The success page echoes the e-mail escaped and answers 201.
                responder->send(HttpResponse::html(
                    page(
                        QStringLiteral("Account created"),
                        QStringLiteral("<h1>Your account is ready</h1><p role=\"status\">You can now sign in "
                                       "to Quorvel with %1.</p>")
                            .arg(email.toHtmlEscaped())),
                    201));
            }
        } catch (const DatabaseError&) {
            responder->send(formPage(request, 503, email, QStringLiteral("Please try again later.")));
        }
    });
}

// An empty path or an unreadable file gives a 404 page. Files ending in .html or .htm are sent
// unchanged; any other file is escaped and wrapped in a <pre> block.
void WebPages::staticPage(const QString& file, const QString& title, const ResponderPtr& responder) {
    QFile f(file);
    if (file.isEmpty() || !f.open(QIODevice::ReadOnly)) {
        responder->send(HttpResponse::html(
            page(title, QStringLiteral("<h1>%1</h1><p>Not available.</p>").arg(title)), 404));
        return;
    }
    // At most 4 MiB is read; a longer file is cut off at that size.
    const QByteArray content = f.read(4 * 1024 * 1024);
    if (file.endsWith(QLatin1String(".html"), Qt::CaseInsensitive) ||
        file.endsWith(QLatin1String(".htm"), Qt::CaseInsensitive)) {
        responder->send(HttpResponse::html(content));
    } else {
        responder->send(HttpResponse::html(
            page(title, QStringLiteral("<h1>%1</h1><pre style=\"white-space:pre-wrap\">%2</pre>")
                            .arg(title.toHtmlEscaped(), QString::fromUtf8(content).toHtmlEscaped()))));
    }
}

} // namespace quorvel::server

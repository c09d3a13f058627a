/*
 * Serves the sign-up form and the static terms and privacy pages under a route prefix that
 * registerRoutes attaches to an HttpFrontend. Showing and submitting the form are separate
 * handlers. The form works with a token that issueCsrfToken makes and csrfTokenValid checks.
 */
#pragma once

#include "http/HttpTypes.h"

#include <QObject>

namespace quorvel::server {

class AuthService;
class HttpFrontend;

// The sign-up form and the static terms and privacy pages.
class WebPages : public QObject {
    Q_OBJECT
public:
    WebPages(AuthService& auth, QString termsFile, QString privacyFile, QObject* parent = nullptr);
    void registerRoutes(HttpFrontend& http, const QString& prefix);

private:
    void showSignup(const HttpRequest& request, const ResponderPtr& responder);
    void submitSignup(const HttpRequest& request, const ResponderPtr& responder);
    void staticPage(const QString& file, const QString& title, const ResponderPtr& responder);

    QByteArray issueCsrfToken() const;
    bool csrfTokenValid(const QByteArray& token) const;
    HttpResponse formPage(const HttpRequest& request, int status, const QString& email, const QString& error);

    // Held as a reference, so the AuthService must outlive this object.
    AuthService& m_auth;
    QString m_termsFile;
    QString m_privacyFile;
    QString m_signupPath;
};

} // namespace quorvel::server

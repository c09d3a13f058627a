#pragma once

#include "base/TaskHandle.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace quorvel {

// Why a Google sign-in gave no ID token; each case has the words the sign-in screen shows.
enum class GoogleAuthError { missingClientID, noWindow, noIDToken, signInCancelled };
QString description(GoogleAuthError error);

// Google sign-in for an installed application (RFC 8252): the system browser opens the provider's
// page, the answer comes back to a one-time listener on 127.0.0.1, and the authorization code is
// exchanged for tokens with a PKCE verifier (S256). The `state` sent out must come back unchanged.
// Main thread only; one sign-in at a time.
class GoogleSignIn : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::minutes(5);

    struct Options {
        QString clientId;
        // Installed-application clients of some providers need their (not confidential) secret.
        QString clientSecret;
        QUrl authorizationEndpoint;
        QUrl tokenEndpoint;
        // How long the browser may take before the sign-in counts as abandoned.
        std::chrono::milliseconds timeout = kDefaultTimeout;
        // Opens the provider's page; the desktop's browser unless set.
        std::function<bool(const QUrl&)> openBrowser;
        // Trusted besides the system's authorities (a local test provider).
        std::function<void(QNetworkAccessManager&)> configureNetwork;
    };

    // What a sign-in ended with: an ID token (which may be missing from the provider's answer),
    // or the words to show.
    struct Result {
        std::optional<QString> idToken;
        // Empty on success; otherwise the failure's description.
        QString error;
        std::optional<GoogleAuthError> kind;
        bool succeeded() const { return error.isEmpty(); }
    };

    explicit GoogleSignIn(Options options, QObject* parent = nullptr);
    ~GoogleSignIn() override;

    bool isRunning() const { return m_running; }
    QCoro::Task<Result> signIn();
    // Ends a sign-in waiting in the browser with "Sign-in was cancelled".
    void cancel();
    // Forgets what the last sign-in knew (nothing is kept beyond the running flow).
    void signOut();

signals:
    void runningChanged(bool running);

private:
    struct Flow;
    void setRunning(bool running);

    Options m_options;
    std::shared_ptr<QNetworkAccessManager> m_network;
    std::shared_ptr<Flow> m_flow;
    bool m_running = false;
};

} // namespace quorvel

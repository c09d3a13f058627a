/*
 * Runs a browser sign-in with Google as one coroutine. signIn makes a random state and a PKCE
 * verifier, opens the provider's page with a loopback redirect, and waits for the listener to hear
 * the answer. It then checks the answer and posts the code with the verifier to the token
 * endpoint. Each attempt lives in a shared Flow, held both by m_flow and by the coroutine, so
 * cancel, the deadline timer and the destructor can reach it while signIn waits. cancel and the
 * deadline both set the flow's cancelled flag and emit an empty callback to wake the waiting loop,
 * which then reports a cancellation.
 */
#include "accounts/GoogleSignIn.h"

#include "base/Async.h"
#include "base/DebugLog.h"

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QOAuthHttpServerReplyHandler>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>

namespace quorvel {

namespace {

// URL-safe alphabet without '=' padding, so the result can go into a query unescaped; 16 bytes
// give 22 characters, 32 bytes give 43.
QByteArray base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Fills from the system generator 32 bits at a time, so count is expected to be a multiple of 4
// (16 and 32 here).
QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + count));
    return bytes;
}

// Failures built from free text carry no kind; only the GoogleAuthError cases set one, which lets
// LoginForm tell a cancel apart.
GoogleSignIn::Result failure(const QString& words, std::optional<GoogleAuthError> kind = std::nullopt) {
    return {std::nullopt, words, kind};
}

GoogleSignIn::Result cancelled() {
    return failure(description(GoogleAuthError::signInCancelled), GoogleAuthError::signInCancelled);
}

} // namespace

QString description(GoogleAuthError error) {
    switch (error) {
    case GoogleAuthError::missingClientID:
        return QStringLiteral("Google Client ID not configured");
    case GoogleAuthError::noWindow:
        return QStringLiteral("No window available for sign-in");
    case GoogleAuthError::noIDToken:
        return QStringLiteral("Failed to get ID token from Google");
    case GoogleAuthError::signInCancelled:
        return QStringLiteral("Sign-in was cancelled");
    }
    // Reached only for a value outside the four enumerators.
    return QString();
}

// One sign-in under way: the loopback listener and what the answer must match.
struct GoogleSignIn::Flow {
    QOAuthHttpServerReplyHandler listener{QHostAddress(QHostAddress::LocalHost), 0};
    QTimer deadline;
    // Cancelling aborts the token exchange.
    TaskHandle task;
    QByteArray state;
    QByteArray verifier;
    QString redirectUri;
    bool cancelled = false;
};

// With no openBrowser given, the desktop's default handler opens the page; configureNetwork is
// applied here and again on every signOut, because each new manager starts unconfigured.
GoogleSignIn::GoogleSignIn(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_network(std::make_shared<QNetworkAccessManager>()) {
    if (!m_options.openBrowser)
        m_options.openBrowser = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    if (m_options.configureNetwork)
        m_options.configureNetwork(*m_network);
}

GoogleSignIn::~GoogleSignIn() {
    cancel();
}

// Emits runningChanged only on a real change, so the repeated calls from finish and cancel paths
// send nothing twice.
void GoogleSignIn::setRunning(bool running) {
    if (m_running == running)
        return;
    m_running = running;
    emit runningChanged(running);
}

void GoogleSignIn::cancel() {
    if (!m_flow)
        return;
    // The flag is set before the wake-up: an empty callback without it would look like a stray
    // request and the loop would keep waiting.
    m_flow->cancelled = true;
    m_flow->task.cancel();
    m_flow->listener.close();
    // Wakes the waiting sign-in, which then reports the cancel.
    emit m_flow->listener.callbackReceived({});
}

// Replacing the manager drops its cookie jar; an exchange already in flight keeps the old manager
// through its own shared pointer copy.
void GoogleSignIn::signOut() {
    cancel();
    // Cookies a provider set during the token exchange go with the session.
    m_network = std::make_shared<QNetworkAccessManager>();
    if (m_options.configureNetwork)
        m_options.configureNetwork(*m_network);
}

QCoro::Task<GoogleSignIn::Result> GoogleSignIn::signIn() {
    if (m_options.clientId.isEmpty())
        co_return failure(description(GoogleAuthError::missingClientID), GoogleAuthError::missingClientID);
    // A second call while one waits fails at once instead of replacing m_flow.
    if (m_flow)
        co_return failure(QStringLiteral("A sign-in is already waiting for the browser"));

    auto flow = std::make_shared<Flow>();
    if (!flow->listener.isListening())
        co_return failure(QStringLiteral("No local address is available for the answer"));
    flow->listener.setCallbackText(
        QStringLiteral("<html><body><p>Quorvel: you may close this window.</p></body></html>"));
    flow->state = base64Url(randomBytes(16));
    flow->verifier = base64Url(randomBytes(32));
    flow->redirectUri = flow->listener.callback();
    // The challenge is the SHA-256 of the verifier, base64url-encoded (43 characters); only the
    // challenge leaves in the browser URL, and the verifier is sent later to the token endpoint.
    const QByteArray challenge =
        base64Url(QCryptographicHash::hash(flow->verifier, QCryptographicHash::Sha256));

    QUrl authorization = m_options.authorizationEndpoint;
    // Built from the endpoint so any query it already has is kept and the items below are added to
    // it.
    QUrlQuery query(authorization);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("client_id"), m_options.clientId);
    query.addQueryItem(QStringLiteral("redirect_uri"), flow->redirectUri);
    query.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid email profile"));
    query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(challenge));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    query.addQueryItem(QStringLiteral("state"), QString::fromLatin1(flow->state));
    query.addQueryItem(QStringLiteral("prompt"), QStringLiteral("select_account"));
    authorization.setQuery(query);

    m_flow = flow;
    setRunning(true);
    QPointer<GoogleSignIn> self(this);
    // Holds the flow by shared pointer, so the listener and timer outlive m_flow being reset; it
    // clears m_flow only if it still points at this flow and the object still exists.
    const auto finish = [self, flow](Result result) {
        flow->listener.close();
        flow->deadline.stop();
        if (self && self->m_flow == flow) {
            self->m_flow.reset();
            self->setRunning(false);
        }
        return result;
    };

    flow->deadline.setSingleShot(true);
    flow->deadline.setInterval(m_options.timeout);
    // The listener is the connection's context, so the timeout handler goes away with the flow; a
    // browser that never answers ends as a cancellation, not a failure.
    QObject::connect(&flow->deadline, &QTimer::timeout, &flow->listener, [flow] {
        flow->cancelled = true;
        emit flow->listener.callbackReceived({});
    });
    flow->deadline.start();
    if (!m_options.openBrowser(authorization))
        co_return finish(failure(QStringLiteral("The browser could not be opened")));

    QVariantMap answer;
    // A new awaiter each round, since one awaited signal resumes only once; stray requests loop
    // back here.
    for (;;) {
        QCoro::Task<QVariantMap> waiting =
            qCoro(&flow->listener, &QAbstractOAuthReplyHandler::callbackReceived);
        const QVariantMap received = co_await waiting;
        if (flow->cancelled || !self)
            co_return finish(cancelled());
        // Stray requests (a browser asking for an icon) carry none of the answer's parameters.
        if (!received.contains(QStringLiteral("state")) && !received.contains(QStringLiteral("code")) &&
            !received.contains(QStringLiteral("error")))
            continue;
        answer = received;
        break;
    }
    // Stopping both now keeps a late timeout or request from waking a finished wait.
    flow->deadline.stop();
    flow->listener.close();

    // Only the browser this sign-in sent out may answer it.
    if (answer.value(QStringLiteral("state")).toString().toLatin1() != flow->state)
        co_return finish(failure(QStringLiteral("The answer does not belong to this sign-in")));
    const QString error = answer.value(QStringLiteral("error")).toString();
    // access_denied comes when the user declines on the provider's page, so it is reported as a
    // cancel.
    if (error == QLatin1String("access_denied"))
        co_return finish(cancelled());
    if (!error.isEmpty())
        co_return finish(
            failure(QStringLiteral("The provider refused the sign-in (") + error + QLatin1Char(')')));
    const QString code = answer.value(QStringLiteral("code")).toString();
    if (code.isEmpty())
        co_return finish(failure(QStringLiteral("The provider sent no authorization code")));

    QUrlQuery form;
    form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("authorization_code"));
    form.addQueryItem(QStringLiteral("code"), code);
    form.addQueryItem(QStringLiteral("redirect_uri"), flow->redirectUri);
    form.addQueryItem(QStringLiteral("client_id"), m_options.clientId);
    form.addQueryItem(QStringLiteral("code_verifier"), QString::fromLatin1(flow->verifier));
    if (!m_options.clientSecret.isEmpty())
        form.addQueryItem(QStringLiteral("client_secret"), m_options.clientSecret);
    QNetworkRequest request(m_options.tokenEndpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    request.setTransferTimeout(60000);
    // The local copy keeps this manager alive across the await even if signOut swaps m_network
    // meanwhile.
    const std::shared_ptr<QNetworkAccessManager> network = m_network;
    QNetworkReply* reply = network->post(request, form.toString(QUrl::FullyEncoded).toLatin1());
    // Detached from the manager, so the manager's destruction does not take the reply with it;
    // deleteLater below frees it.
    reply->setParent(nullptr);
    QCoro::Task<bool> replied = awaitReply(flow->task, reply);
    const bool answered = co_await replied;
    // Deletion waits for the event loop, so readAll and error below still read this reply.
    reply->deleteLater();
    // awaitReply gives false when the flow's task is cancelled; either that or the flag ends the
    // sign-in as a cancel.
    if (!answered || flow->cancelled)
        co_return finish(cancelled());
    const QByteArray body = reply->readAll();
    if (reply->error() != QNetworkReply::NoError) {
        debugLog(QStringLiteral("[GoogleSignIn] Token exchange failed: ") + reply->errorString());
        co_return finish(failure(QStringLiteral("The token exchange failed: ") + reply->errorString()));
    }
    // A body that is not a JSON object yields an empty object: no id_token, yet the result still
    // counts as succeeded, with idToken left empty.
    const QJsonObject tokens = QJsonDocument::fromJson(body).object();
    const QJsonValue idToken = tokens.value(QStringLiteral("id_token"));
    Result result;
    if (idToken.isString() && !idToken.toString().isEmpty())
        result.idToken = idToken.toString();
    co_return finish(result);
}

} // namespace quorvel

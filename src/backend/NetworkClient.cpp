/*
 * Sends JSON requests to the backend and turns each outcome into a BackendResult. exchange builds
 * the request through buildRequest and endpointUrl and converts the body to snake case. It then
 * hands the request to send, which waits for a network if needed, issues the call through the
 * shared QNetworkAccessManager, and enforces one deadline and a size cap. exchange then checks the
 * status and parses the answer back into camel case. Transport failures are mapped to UrlErrorCode
 * values, with the host attached where send knows it.
 */
#include "backend/NetworkClient.h"

#include "backend/ConnectivityMonitor.h"
#include "backend/JsonConventions.h"
#include "backend/SignatureHelper.h"
#include "base/AppConfig.h"
#include "base/Async.h"

#include <QCoroTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>

#include <cmath>

namespace quorvel {

namespace {

bool isLoopbackHost(const QUrl& url) {
    const QString host = url.host();
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           QHostAddress(host).isLoopback();
}

// A number JSON cannot carry (NaN, infinity) anywhere in the value; its key path in *where.
bool findUnwritableNumber(const QJsonValue& value, const QString& path, QString* where) {
    // Paths name keys as sent, after snake-case conversion: an object whose key a_b holds the
    // array [1, NaN] gives a_b[1].
    if (value.isDouble() && !std::isfinite(value.toDouble())) {
        *where = path;
        return true;
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (findUnwritableNumber(it.value(),
                                     path.isEmpty() ? it.key() : path + QLatin1Char('.') + it.key(), where))
                return true;
        }
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (findUnwritableNumber(array[i], path + QStringLiteral("[%1]").arg(i), where))
                return true;
        }
    }
    return false;
}

BackendError transportError(QNetworkReply::NetworkError error, const QString& text) {
    // Errors without a matching case, proxy errors among them, become unknown.
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return BackendError::url(UrlErrorCode::cannotConnectToHost, text);
    case QNetworkReply::RemoteHostClosedError:
        return BackendError::url(UrlErrorCode::networkConnectionLost, text);
    case QNetworkReply::HostNotFoundError:
        return BackendError::url(UrlErrorCode::cannotFindHost, text);
    case QNetworkReply::TimeoutError:
        return BackendError::url(UrlErrorCode::timedOut, text);
    case QNetworkReply::OperationCanceledError:
        return BackendError::url(UrlErrorCode::cancelled, text);
    case QNetworkReply::SslHandshakeFailedError:
        return BackendError::url(UrlErrorCode::secureConnectionFailed, text);
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return BackendError::url(UrlErrorCode::notConnectedToInternet, text);
    case QNetworkReply::TooManyRedirectsError:
        return BackendError::url(UrlErrorCode::tooManyRedirects, text);
    default:
        return BackendError::url(UrlErrorCode::unknown, text);
    }
}

// Waits until the monitor reports a network, the interval ends or the task is cancelled; true
// when the network is there.
QCoro::Task<bool> waitForConnectivity(TaskHandle task, std::shared_ptr<ConnectivityMonitor> monitor,
                                      std::chrono::milliseconds interval) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(interval);
    // Firing the timer early resumes the wait.
    const QMetaObject::Connection online =
        QObject::connect(monitor.get(), &ConnectivityMonitor::onlineChanged, &timer, [&timer](bool up) {
            // onlineChanged(false) is ignored; only a report of a network fires the timer at once.
            if (up)
                timer.start(0);
        });
    // Cancelling the task also fires the timer, so the wait ends at once.
    const TaskHandle::Binding binding = task.bind([&timer] { timer.start(0); });
    if (timer.isActive())
        co_await timer;
    QObject::disconnect(online);
    // The state is read again after waking. A brief online report that has already gone gives
    // false, and a network that came back without a signal still gives true at the timeout.
    co_return !task.isCancelled() && monitor->isOnline();
}

} // namespace

BackendConnection BackendConnection::fromConfig(const AppConfig& config, QString* problem) {
    BackendConnection connection;
    connection.baseUrl = config.backendUrl;
    connection.signingKey = config.signingKey;
    // An unreadable file, or one without PEM certificates, leaves the list empty and describes the
    // problem when problem is non-null; the connection is still returned.
    if (!config.caCertificateFile.isEmpty()) {
        QFile file(config.caCertificateFile);
        QList<QSslCertificate> certificates;
        if (file.open(QIODevice::ReadOnly))
            certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        if (certificates.isEmpty() && problem)
            *problem =
                QStringLiteral("%1: no PEM certificate could be read; only the system's authorities are "
                               "trusted")
                    .arg(config.caCertificateFile);
        connection.extraCaCertificates = certificates;
    }
    return connection;
}

NetworkClient::NetworkClient(BackendConnection connection, std::shared_ptr<const TokenProvider> tokenProvider)
    : NetworkClient(std::move(connection), std::move(tokenProvider), Options()) {}

NetworkClient::NetworkClient(BackendConnection connection, std::shared_ptr<const TokenProvider> tokenProvider,
                             Options options)
    : m_connection(std::move(connection))
    , m_tokenProvider(std::move(tokenProvider))
    , m_options(std::move(options))
    , m_network(std::make_shared<QNetworkAccessManager>()) {
    m_baseUrl = m_connection.baseUrl.toString(QUrl::FullyEncoded);
    while (m_baseUrl.endsWith(QLatin1Char('/')))
        m_baseUrl.chop(1);
    if (!m_options.connectivity)
        m_options.connectivity = systemConnectivityMonitor();
    // A redirect elsewhere would carry the bearer token to another origin.
    m_network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

NetworkClient::~NetworkClient() = default;

BackendResult<QUrl> NetworkClient::endpointUrl(const QString& path) const {
    // StrictMode rejects malformed percent-encoding and disallowed characters instead of
    // correcting them.
    const QUrl url(m_baseUrl + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.scheme().isEmpty())
        return BackendError::url(UrlErrorCode::badUrl, QStringLiteral("Bad URL: %1").arg(m_baseUrl + path));
    // A URL that isAcceptableServiceUrl rejects becomes unsupportedUrl and is never requested.
    if (!isAcceptableServiceUrl(url))
        return BackendError::url(
            UrlErrorCode::unsupportedUrl,
            QStringLiteral("Plain HTTP is only used for this machine: %1").arg(url.host()));
    return url;
}

BackendResult<QNetworkRequest> NetworkClient::buildRequest(const QByteArray& method, const QString& path,
                                                           bool requiresAuth) const {
    BackendResult<QUrl> url = endpointUrl(path);
    if (!url)
        return url.error();
    QNetworkRequest request(*url);
    // Both cache attributes keep every call on the network and out of the cache.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("User-Agent", m_options.application.userAgent().toUtf8());
    // The Authorization header is only set when the call asks for it and the provider has a token;
    // otherwise the request goes out without one.
    if (requiresAuth && m_tokenProvider) {
        if (const std::optional<QString> token = m_tokenProvider->bearerToken())
            request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    }
    // Signing runs after every header above is set, and is skipped for paths that
    // SignatureHelper::isExempt accepts.
    if (!SignatureHelper::isExempt(path))
        SignatureHelper::sign(request, method, m_connection.signingKey, SignatureHelper::kApplicationClient);
    return request;
}

QCoro::Task<BackendResult<QJsonValue>> NetworkClient::exchange(QByteArray method, QString path,
                                                               std::optional<QJsonObject> body,
                                                               bool requiresAuth, TaskHandle task) {
    BackendResult<QNetworkRequest> request = buildRequest(method, path, requiresAuth);
    if (!request)
        co_return request.error();
    QByteArray bytes;
    if (body) {
        const QJsonValue written = withSnakeCaseKeys(*body);
        QString where;
        // Checked before serializing, so a non-finite number ends the call as an encoding error
        // before anything is sent.
        if (findUnwritableNumber(written, QString(), &where))
            co_return BackendError::encoding(
                QStringLiteral("The number at '%1' is not finite and cannot be written as JSON").arg(where));
        bytes = QJsonDocument(written.toObject()).toJson(QJsonDocument::Compact);
    }
    QCoro::Task<BackendResult<HttpAnswer>> sending = send(*request, method, bytes, std::move(task));
    BackendResult<HttpAnswer> answer = co_await sending;
    if (!answer)
        co_return answer.error();
    // A negative status is the -1 that send sets when the reply carried no HTTP status.
    if (answer->status < 0)
        co_return BackendError::http(-1, QStringLiteral("Invalid response from server."));
    // Any status outside 200–299 fails with that status, and the body is not parsed.
    if (answer->status < 200 || answer->status > 299)
        co_return BackendError::http(answer->status, QStringLiteral("HTTP protocol error"));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(answer->body, &parseError);
    // An empty body also fails to parse, so a 204 answer is reported as having no body.
    if (parseError.error != QJsonParseError::NoError)
        co_return BackendError::decoding(
            answer->body.isEmpty() ? QStringLiteral("The answer has no body")
                                   : QStringLiteral("The answer is not valid JSON (%1 at offset %2)")
                                         .arg(parseError.errorString())
                                         .arg(parseError.offset));
    // A document that is not an object is taken as an array.
    const QJsonValue value =
        document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    co_return withCamelCaseKeys(value);
}

QCoro::Task<BackendResult<HttpAnswer>> NetworkClient::send(QNetworkRequest request, QByteArray method,
                                                           QByteArray body, TaskHandle task) {
    // Everything used after the first suspension is held here, not read through `this`.
    const std::shared_ptr<QNetworkAccessManager> network = m_network;
    const std::shared_ptr<ConnectivityMonitor> connectivity = m_options.connectivity;
    const std::chrono::milliseconds timeout = m_options.timeout;
    // One deadline covers both the wait for a network and the reply. With a 30-second timeout and
    // 10 seconds spent offline, the reply gets 20.
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    // Extra authorities are added on top of those already in the request's configuration, and only
    // for https.
    if (request.url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
        !m_connection.extraCaCertificates.isEmpty()) {
        QSslConfiguration ssl = request.sslConfiguration();
        ssl.addCaCertificates(m_connection.extraCaCertificates);
        request.setSslConfiguration(ssl);
    }

    // A task cancelled before anything is sent ends here without touching the network.
    if (task.isCancelled())
        co_return BackendError::url(UrlErrorCode::cancelled, QStringLiteral("The request was cancelled."));
    // Loopback hosts never wait for a network, and without a monitor the request is sent at once.
    if (!isLoopbackHost(request.url()) && connectivity && !connectivity->isOnline()) {
        QCoro::Task<bool> waited = waitForConnectivity(task, connectivity, timeout);
        const bool online = co_await waited;
        if (task.isCancelled())
            co_return BackendError::url(UrlErrorCode::cancelled,
                                        QStringLiteral("The request was cancelled."));
        if (!online)
            co_return BackendError::url(
                UrlErrorCode::timedOut,
                QStringLiteral("The request timed out waiting for a network connection."));
    }

    QNetworkReply* sent = nullptr;
    // A GET with a body goes through sendCustomRequest so the body is sent.
    if (method == "GET" && body.isEmpty())
        sent = network->get(request);
    else if (method == "POST")
        sent = network->post(request, body);
    else
        sent = network->sendCustomRequest(request, method, body);
    // deleteLater releases the reply when this frame ends, after the flags below have been read.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        sent, [](QNetworkReply* r) { r->deleteLater(); });

    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool timedOut = false;
    bool tooLarge = false;
    QString certificateProblem;
    const qint64 maxBytes = m_options.maxResponseBytes;
    // The timer is also the context of the reply's connections: they end with this frame.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, reply.get(), [&timedOut, r = reply.get()] {
        timedOut = true;
        r->abort();
    });
    // An endless or oversized answer is cut off as it arrives, not read to its end.
    const auto checkSize = [&tooLarge, r = reply.get(), maxBytes](qint64 received) {
        // This is called with 0 on metaDataChanged, so only a declared Content-Length is checked
        // when headers arrive. With a cap of 1,000,000 bytes, a Content-Length of 2,000,000 aborts
        // before any body is read.
        const QVariant declared = r->header(QNetworkRequest::ContentLengthHeader);
        if (received > maxBytes || (declared.isValid() && declared.toLongLong() > maxBytes)) {
            tooLarge = true;
            r->abort();
        }
    };
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &limit, [checkSize] { checkSize(0); });
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &limit,
                     [checkSize](qint64 received, qint64) { checkSize(received); });
    QObject::connect(reply.get(), &QNetworkReply::sslErrors, &limit,
                     [&certificateProblem](const QList<QSslError>& errors) {
                         // Only the first certificate error is kept, and it is used only when the
                         // handshake fails.
                         if (!errors.isEmpty() && certificateProblem.isEmpty())
                             certificateProblem = errors.first().errorString();
                     });
    // A deadline already passed gives a zero interval, so the reply is aborted as soon as the
    // event loop runs and reported as timed out.
    limit.start(std::max(remaining, std::chrono::milliseconds(0)));

    QCoro::Task<bool> finished = awaitReply(task, reply.get());
    const bool completed = co_await finished;
    limit.stop();
    const QString host = request.url().host();
    const auto failed = [&host](UrlErrorCode code, QString description) {
        BackendError error = BackendError::url(code, std::move(description));
        error.host = host;
        return error;
    };
    // awaitReply returning false is reported as a cancellation. The timeout and size flags come
    // before reply->error(), because abort() leaves OperationCanceledError, which would otherwise
    // hide why the reply was cut off.
    if (!completed)
        co_return failed(UrlErrorCode::cancelled, QStringLiteral("The request was cancelled."));
    if (timedOut)
        co_return failed(UrlErrorCode::timedOut, QStringLiteral("The request timed out."));
    if (tooLarge)
        co_return failed(
            UrlErrorCode::dataLengthExceedsMaximum,
            QStringLiteral("The answer is larger than the %1 bytes this call accepts").arg(maxBytes));

    const QNetworkReply::NetworkError error = reply->error();
    // Without a recorded certificate error, a handshake failure falls through to transportError as
    // secureConnectionFailed.
    if (error == QNetworkReply::SslHandshakeFailedError && !certificateProblem.isEmpty())
        co_return failed(
            UrlErrorCode::serverCertificateUntrusted,
            QStringLiteral("The certificate of %1 is not accepted: %2").arg(host, certificateProblem));
    // Below 200: connection and proxy failures, whatever part of an answer came before them.
    if (error != QNetworkReply::NoError && int(error) < 200) {
        // Errors of 200 and above, such as ContentNotFoundError for a 404, are not returned here.
        // The HTTP status read below lets exchange report them with their code.
        BackendError transport = transportError(error, reply->errorString());
        transport.host = host;
        co_return transport;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    HttpAnswer answer;
    // A missing status attribute, as for a reply that is not HTTP, becomes -1.
    answer.status = status.isValid() ? status.toInt() : -1;
    answer.body = reply->readAll();
    co_return answer;
}

} // namespace quorvel

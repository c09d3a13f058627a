#pragma once

#include "backend/ApiEnvelope.h"
#include "backend/ApplicationInfo.h"
#include "backend/BackendError.h"
#include "backend/TokenProvider.h"
#include "base/TaskHandle.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace quorvel {

struct AppConfig;
class ConnectivityMonitor;

// Where the backend is and what it takes to talk to it, from the application's configuration.
struct BackendConnection {
    // An HTTPS origin (plain HTTP only to this machine) followed by "/api/v1", no trailing slash.
    QUrl baseUrl;
    // Trusted besides the system's certificate authorities (a self-signed local server).
    QList<QSslCertificate> extraCaCertificates;
    // The request-signing key shared with the backend; a secret.
    QString signingKey;

    // Reads the configured CA file; a file that cannot be used is left out and described in
    // *problem (no secret in it).
    static BackendConnection fromConfig(const AppConfig& config, QString* problem = nullptr);
};

// A backend answer before its status is judged: status -1 when the answer was not HTTP.
struct HttpAnswer {
    int status = -1;
    QByteArray body;
};

// Exchanges JSON with the backend: standard headers, bearer token, request signature, snake-case
// keys both ways, status check, decoding into the record asked for. Keeps no state between
// requests; use it from the thread that made it. A request waits for the network when the machine
// is offline, and the whole request, that wait included, is bounded by the timeout.
class NetworkClient {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{60000};
    // The backend's answers are envelopes of a few kilobytes; a summary of a long transcript is
    // the largest.
    static constexpr qint64 kDefaultMaxResponseBytes = 4 * 1024 * 1024;

    struct Options {
        std::chrono::milliseconds timeout = kDefaultTimeout;
        ApplicationInfo application = ApplicationInfo::current();
        // None: the system's.
        std::shared_ptr<ConnectivityMonitor> connectivity;
        // An answer announced or grown larger is aborted (dataLengthExceedsMaximum).
        qint64 maxResponseBytes = kDefaultMaxResponseBytes;
    };

    NetworkClient(BackendConnection connection, std::shared_ptr<const TokenProvider> tokenProvider);
    NetworkClient(BackendConnection connection, std::shared_ptr<const TokenProvider> tokenProvider,
                  Options options);
    ~NetworkClient();
    NetworkClient(const NetworkClient&) = delete;
    NetworkClient& operator=(const NetworkClient&) = delete;

    // POST of `body` (a record's JSON with camel-case keys) to baseURL + path; the answer is read
    // as T (ApiEnvelope<Payload>, QJsonValue, or a record with fromJson). Cancelling the task
    // aborts the request and ends the call with a "cancelled" URL error.
    template <typename T>
    QCoro::Task<BackendResult<T>> post(QString path, QJsonObject body, bool requiresAuth,
                                       TaskHandle task = TaskHandle()) {
        QCoro::Task<BackendResult<QJsonValue>> exchanged = exchange(
            QByteArrayLiteral("POST"), std::move(path), std::move(body), requiresAuth, std::move(task));
        BackendResult<QJsonValue> json = co_await exchanged;
        if (!json)
            co_return json.error();
        co_return decodeJson<T>(*json);
    }

    template <typename T>
    QCoro::Task<BackendResult<T>> get(QString path, bool requiresAuth, TaskHandle task = TaskHandle()) {
        QCoro::Task<BackendResult<QJsonValue>> exchanged =
            exchange(QByteArrayLiteral("GET"), std::move(path), std::nullopt, requiresAuth, std::move(task));
        BackendResult<QJsonValue> json = co_await exchanged;
        if (!json)
            co_return json.error();
        co_return decodeJson<T>(*json);
    }

    // The request post/get would send, headers in order, before the body is attached.
    BackendResult<QNetworkRequest> buildRequest(const QByteArray& method, const QString& path,
                                                bool requiresAuth) const;
    // baseURL + path, or a bad-URL error (also for plain HTTP to another machine).
    BackendResult<QUrl> endpointUrl(const QString& path) const;

    // Sends a request someone built by hand through this client's transport (trusted
    // certificates, connectivity wait, timeout, size limit, cancellation). Transport failures are
    // URL errors naming the host; the status is not judged.
    QCoro::Task<BackendResult<HttpAnswer>> send(QNetworkRequest request, QByteArray method, QByteArray body,
                                                TaskHandle task = TaskHandle());

    const BackendConnection& connection() const { return m_connection; }
    std::chrono::milliseconds timeout() const { return m_options.timeout; }

private:
    QCoro::Task<BackendResult<QJsonValue>> exchange(QByteArray method, QString path,
                                                    std::optional<QJsonObject> body, bool requiresAuth,
                                                    TaskHandle task);

    BackendConnection m_connection;
    QString m_baseUrl;
    std::shared_ptr<const TokenProvider> m_tokenProvider;
    Options m_options;
    // Shared with requests in flight, so that a client destroyed mid-request does not pull the
    // session from under them.
    std::shared_ptr<QNetworkAccessManager> m_network;
};

} // namespace quorvel

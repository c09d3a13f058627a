#pragma once

#include "http/ConnectionGuard.h"
#include "http/HttpTypes.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QHostAddress>
#include <QSslConfiguration>

#include <memory>
#include <optional>

namespace quorvel::server {

class ConnectionBudget;

// The HTTP(S) front: accepts connections through guarded listeners, copies each request out
// of the HTTP layer, routes it by exact path and method, and logs one line per answer.
class HttpFrontend : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit HttpFrontend(const ConnectionLimits& limits, QObject* parent = nullptr);

    void addRoute(const QByteArray& method, const QString& path, Handler handler);
    // Returns the bound port, or 0 with *error set. With reusePort, other processes may listen
    // on the same port.
    quint16 listenOn(const QHostAddress& address, quint16 port, const std::optional<QSslConfiguration>& tls,
                     bool reusePort, QString* error);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    ConnectionLimits m_limits;
    std::shared_ptr<ConnectionBudget> m_budget;
    QHash<QString, QHash<QByteArray, Handler>> m_routes;
    bool m_secure = false;
};

} // namespace quorvel::server

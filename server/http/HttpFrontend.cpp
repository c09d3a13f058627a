#include "http/HttpFrontend.h"

#include "core/Envelope.h"
#include "core/Log.h"
#include "http/ConnectionBudget.h"

#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>

namespace quorvel::server {

namespace {

QByteArray methodName(QHttpServerRequest::Method m) {
    switch (m) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    case QHttpServerRequest::Method::Connect:
        return "CONNECT";
    case QHttpServerRequest::Method::Trace:
        return "TRACE";
    default:
        return "UNKNOWN";
    }
}

QHostAddress peerOf(qintptr descriptor) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr*>(&storage));
}

template <typename Base> class GuardedServer : public Base {
public:
    GuardedServer(QObject* httpServer, ConnectionLimits limits, std::shared_ptr<ConnectionBudget> budget)
        : m_httpServer(httpServer)
        , m_limits(limits)
        , m_budget(std::move(budget)) {
        if constexpr (std::is_same_v<Base, QSslServer>) {
            // Counted from the handshake on: a client that never finishes one holds a descriptor.
            QObject::connect(this, &QSslServer::startedEncryptionHandshake, this,
                             [this](QSslSocket* socket) { track(socket); });
        }
    }
    QTcpSocket* nextPendingConnection() override {
        QTcpSocket* socket = Base::nextPendingConnection();
        if (socket)
            new ConnectionGuard(socket, m_httpServer, m_limits);
        return socket;
    }

protected:
    // Before any object or byte is spent on it: a client over its share is closed at once.
    void incomingConnection(qintptr descriptor) override {
        m_peer = peerOf(descriptor);
        if (!m_budget->admits(m_peer)) {
            m_budget->refused(m_peer);
            ::close(int(descriptor));
            return;
        }
        if constexpr (std::is_same_v<Base, QSslServer>) {
            Base::incomingConnection(descriptor);
        } else {
            auto* socket = new QTcpSocket(this);
            if (!socket->setSocketDescriptor(descriptor)) {
                delete socket;
                ::close(int(descriptor));
                return;
            }
            track(socket);
            this->addPendingConnection(socket);
        }
    }

private:
    void track(QTcpSocket* socket) {
        m_budget->opened(m_peer);
        QObject::connect(socket, &QObject::destroyed,
                         [budget = m_budget, peer = m_peer] { budget->closed(peer); });
    }

    QObject* m_httpServer;
    ConnectionLimits m_limits;
    std::shared_ptr<ConnectionBudget> m_budget;
    QHostAddress m_peer; // of the connection being taken
};

int sharedListeningSocket(const QHostAddress& address, quint16 port, QString* error) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        const Q_IPV6ADDR ip = address.toIPv6Address();
        std::memcpy(&a->sin6_addr, ip.c, 16);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 128) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

QByteArray HttpRequest::bearerToken() const {
    const QByteArray auth = header("authorization");
    if (auth.size() < 7 || auth.left(7).toLower() != "bearer ")
        return {};
    return auth.mid(7).trimmed();
}

HttpResponse HttpResponse::json(const QJsonObject& object, int status) {
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    r.envelopeCode = object.value(QStringLiteral("code")).toInt();
    return r;
}

HttpResponse HttpResponse::envelope(int code, const QString& message, const QJsonValue& data) {
    return json(server::envelope(code, message, data), 200);
}

HttpResponse HttpResponse::error(int status, const QString& message) {
    return json(server::envelope(status, message), status);
}

HttpResponse HttpResponse::text(const QByteArray& text, int status) {
    HttpResponse r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text;
    return r;
}

HttpResponse HttpResponse::html(const QByteArray& html, int status) {
    HttpResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = html;
    r.addHeader("Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    r.addHeader("X-Frame-Options", "DENY");
    return r;
}

QByteArray statusText(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

QByteArray serializeResponse(const HttpResponse& response, bool keepAlive) {
    QByteArray out;
    out.reserve(256 + response.body.size());
    out += "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + statusText(response.status) + "\r\n";
    if (!response.contentType.isEmpty())
        out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto& [name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += response.body;
    return out;
}

Responder::Responder(QTcpSocket* socket, ConnectionGuard* guard, QByteArray method, QString path,
                     QHostAddress remote, bool keepAlive)
    : m_socket(socket)
    , m_guard(guard)
    , m_method(std::move(method))
    , m_path(std::move(path))
    , m_remote(std::move(remote))
    , m_keepAlive(keepAlive) {
    m_timer.start();
    if (m_guard)
        m_guard->beginResponse();
}

Responder::~Responder() {
    if (!m_sent)
        send(HttpResponse::error(500, QStringLiteral("Internal error")));
}

void Responder::send(const HttpResponse& response) {
    if (m_sent)
        return;
    m_sent = true;
    if (m_guard)
        m_guard->endResponse();
    const bool delivered = m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
    if (delivered) {
        QByteArray bytes = serializeResponse(response, m_keepAlive);
        if (m_method == "HEAD")
            bytes.chop(response.body.size()); // same head, no body
        m_socket->write(bytes);
        if (!m_keepAlive)
            m_socket->disconnectFromHost();
    }
    if (requestLoggingEnabled() || response.status >= 500) {
        QJsonObject fields{{QStringLiteral("method"), QString::fromLatin1(m_method)},
                           {QStringLiteral("path"), m_path.left(256)},
                           {QStringLiteral("status"), response.status},
                           {QStringLiteral("duration_ms"), double(m_timer.nsecsElapsed()) / 1e6},
                           {QStringLiteral("client"), m_remote.toString()}};
        if (response.envelopeCode != 0)
            fields.insert(QStringLiteral("code"), response.envelopeCode);
        if (!delivered)
            fields.insert(QStringLiteral("client_gone"), true);
        logEvent(response.status >= 500 ? QStringLiteral("error") : QStringLiteral("info"),
                 QStringLiteral("request"), fields);
    }
}

HttpFrontend::HttpFrontend(const ConnectionLimits& limits, QObject* parent)
    : QAbstractHttpServer(parent)
    , m_limits(limits)
    , m_budget(std::make_shared<ConnectionBudget>(ConnectionBudget::capacityFromDescriptorLimit(),
                                                  limits.maxConnectionsPerClient)) {}

void HttpFrontend::addRoute(const QByteArray& method, const QString& path, Handler handler) {
    m_routes[path].insert(method, std::move(handler));
}

quint16 HttpFrontend::listenOn(const QHostAddress& address, quint16 port,
                               const std::optional<QSslConfiguration>& tls, bool reusePort, QString* error) {
    QTcpServer* server = nullptr;
    if (tls) {
        auto* ssl = new GuardedServer<QSslServer>(this, m_limits, m_budget);
        ssl->setSslConfiguration(*tls);
        ssl->setHandshakeTimeout(10'000);
        server = ssl;
        m_secure = true;
    } else {
        server = new GuardedServer<QTcpServer>(this, m_limits, m_budget);
    }
    if (reusePort) {
        // Several processes may then serve one port; the kernel spreads connections among them.
        const int fd = sharedListeningSocket(address, port, error);
        if (fd < 0 || !server->setSocketDescriptor(fd)) {
            if (fd >= 0) {
                *error = server->errorString();
                ::close(fd);
            }
            delete server;
            return 0;
        }
    } else if (!server->listen(address, port)) {
        *error = server->errorString();
        delete server;
        return 0;
    }
    bind(server);
    return server->serverPort();
}

bool HttpFrontend::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    auto* guard = socket->findChild<ConnectionGuard*>(QString(), Qt::FindDirectChildrenOnly);
    const bool keepAlive = guard ? guard->takeKeepAlive() : false;

    HttpRequest req;
    req.method = methodName(request.method());
    req.path = request.url().path();
    req.query = request.query();
    for (const auto& [name, value] : request.headers())
        req.headers.insert(name.toLower(), value);
    req.body = request.body();
    req.remoteAddress = request.remoteAddress();
    req.secure = m_secure;

    auto responder =
        std::make_shared<Responder>(socket, guard, req.method, req.path, req.remoteAddress, keepAlive);
    const auto route = m_routes.constFind(req.path);
    if (route == m_routes.constEnd()) {
        responder->send(HttpResponse::error(404, QStringLiteral("Not found")));
        return true;
    }
    const auto handler = route->constFind(req.method);
    if (handler == route->constEnd()) {
        HttpResponse r = HttpResponse::error(405, QStringLiteral("Method not allowed"));
        QByteArrayList allowed = route->keys();
        std::sort(allowed.begin(), allowed.end());
        r.addHeader("Allow", allowed.join(", "));
        responder->send(r);
        return true;
    }
    try {
        (*handler)(req, responder);
    } catch (const std::exception& e) {
        logError(QStringLiteral("handler_failed"),
                 {{QStringLiteral("path"), req.path.left(256)},
                  {QStringLiteral("what"), QString::fromUtf8(e.what()).left(300)}});
        responder->send(HttpResponse::error(500, QStringLiteral("Internal error")));
    }
    return true;
}

void HttpFrontend::missingHandler(const QHttpServerRequest&, QTcpSocket*) {
    // Every request is answered in handleRequest.
}

} // namespace quorvel::server

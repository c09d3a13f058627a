#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <memory>

class QTcpSocket;

namespace quorvel::server {

class ConnectionGuard;

// A request copied out of the HTTP layer, so handlers may answer later without touching
// objects the HTTP layer reuses for the next request on the connection.
struct HttpRequest {
    QByteArray method;
    QString path; // percent-decoded, without query
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers; // keys in lower case
    QByteArray body;
    QHostAddress remoteAddress;
    bool secure = false;

    QByteArray header(const QByteArray& lowerCaseName) const { return headers.value(lowerCaseName); }
    QByteArray bearerToken() const;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    int envelopeCode = 0; // logged when the body is an envelope

    void addHeader(const QByteArray& name, const QByteArray& value) {
        headers.append(qMakePair(name, value));
    }

    static HttpResponse json(const QJsonObject& object, int status = 200);
    // The envelope answer: HTTP 200, the outcome in "code".
    static HttpResponse envelope(int code, const QString& message,
                                 const QJsonValue& data = QJsonValue::Undefined);
    // A transport-level refusal: the HTTP status and an envelope with the same code.
    static HttpResponse error(int status, const QString& message);
    static HttpResponse text(const QByteArray& text, int status);
    static HttpResponse html(const QByteArray& html, int status = 200);
};

// Answers one request, once. Safe to hold past the handler; if the client has gone the answer
// is dropped.
class Responder {
public:
    Responder(QTcpSocket* socket, ConnectionGuard* guard, QByteArray method, QString path,
              QHostAddress remote, bool keepAlive);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void send(const HttpResponse& response);
    bool sent() const { return m_sent; }

private:
    QPointer<QTcpSocket> m_socket;
    QPointer<ConnectionGuard> m_guard;
    QByteArray m_method;
    QString m_path;
    QHostAddress m_remote;
    bool m_keepAlive;
    bool m_sent = false;
    QElapsedTimer m_timer;
};

using ResponderPtr = std::shared_ptr<Responder>;
using Handler = std::function<void(const HttpRequest&, const ResponderPtr&)>;

QByteArray statusText(int status);
QByteArray serializeResponse(const HttpResponse& response, bool keepAlive);

} // namespace quorvel::server

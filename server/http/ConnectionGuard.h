#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QQueue>
#include <QTimer>

class QTcpSocket;

namespace quorvel::server {

struct ConnectionLimits {
    qint64 maxBodyBytes = 2 * 1024 * 1024;
    qint64 maxHeaderBytes = 64 * 1024;
    int idleTimeoutMs = 120'000;
    // The whole head of a request (and the first request of a connection from its opening) must
    // arrive within this, however slowly its bytes trickle in.
    int headTimeoutMs = 10'000;
    int maxConnectionsPerClient = 64;
};

// Watches the raw byte stream of one connection ahead of the HTTP parser: it frames requests
// itself (request line, headers, Content-Length) so that an oversized body or head is refused
// before it is buffered, and it closes idle connections. It also remembers, per request,
// whether the connection may stay open afterwards.
class ConnectionGuard : public QObject {
    Q_OBJECT
public:
    ConnectionGuard(QTcpSocket* socket, QObject* httpServer, const ConnectionLimits& limits);

    // Called by the dispatcher for each request, in order.
    bool takeKeepAlive();
    void beginResponse() { ++m_inFlight; }
    void endResponse();

private:
    enum class State { Head, Body, Rejected };

    void onReadyRead();
    void afterParserRead();
    void attachLateSlot();
    void consume(const QByteArray& bytes);
    bool parseHead(const QByteArray& head);
    void reject(int status, const QByteArray& message, bool drainBody);
    void onIdle();
    void onHeadDeadline();

    QTcpSocket* m_socket;
    QObject* m_httpServer;
    ConnectionLimits m_limits;
    State m_state = State::Head;
    QByteArray m_head;
    // Bytes this guard has looked at that the HTTP layer has not read yet: they are still in the
    // socket's buffer at the next read notification and must not be counted twice.
    qint64 m_seenUnread = 0;
    qint64 m_bodyRemaining = 0;
    qint64 m_drainRemaining = 0;
    QQueue<bool> m_keepAlive;
    int m_inFlight = 0;
    QTimer m_idle;
    QTimer m_headDeadline;
    QElapsedTimer m_lastActivity;
};

} // namespace quorvel::server

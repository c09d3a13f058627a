#include "http/ConnectionGuard.h"

#include "core/Log.h"
#include "http/HttpTypes.h"

#include <QRegularExpression>
#include <QTcpSocket>

#include <algorithm>

namespace quorvel::server {

namespace {

// A header name: RFC 9110 token characters only (no spaces, no separators).
bool isToken(const QByteArray& name) {
    static const QByteArray extra = "!#$%&'*+-.^_`|~";
    return std::all_of(name.cbegin(), name.cend(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.contains(c);
    });
}

} // namespace

ConnectionGuard::ConnectionGuard(QTcpSocket* socket, QObject* httpServer, const ConnectionLimits& limits)
    : QObject(socket)
    , m_socket(socket)
    , m_httpServer(httpServer)
    , m_limits(limits) {
    // A connection that sends no complete request head in time holds a descriptor for nothing.
    m_headDeadline.setSingleShot(true);
    connect(&m_headDeadline, &QTimer::timeout, this, &ConnectionGuard::onHeadDeadline);
    m_headDeadline.start(m_limits.headTimeoutMs);
    // Connected before the HTTP layer connects its own slot, so this runs first and sees the
    // bytes that the parser has not yet read.
    connect(socket, &QIODevice::readyRead, this, &ConnectionGuard::onReadyRead);
    // What the HTTP layer read during a notification is known only after its slot has run: the
    // socket's own notifications end with channelReadyRead, and a second readyRead slot, connected
    // once the HTTP layer has connected its own, also sees the notifications that layer emits itself.
    connect(socket, &QIODevice::channelReadyRead, this, &ConnectionGuard::afterParserRead);
    QMetaObject::invokeMethod(this, &ConnectionGuard::attachLateSlot, Qt::QueuedConnection);
    // Activity only stamps a clock; a coarse timer looks at it now and then, which is far cheaper
    // than re-arming a timer for every read and write.
    m_lastActivity.start();
    connect(&m_idle, &QTimer::timeout, this, &ConnectionGuard::onIdle);
    connect(socket, &QIODevice::bytesWritten, this, [this] { m_lastActivity.start(); });
    m_idle.start(qMax(1000, m_limits.idleTimeoutMs / 4));
}

void ConnectionGuard::onHeadDeadline() {
    if (m_state == State::Head)
        reject(408, "Request timeout", false);
}

bool ConnectionGuard::takeKeepAlive() {
    return m_keepAlive.isEmpty() ? false : m_keepAlive.dequeue();
}

void ConnectionGuard::endResponse() {
    if (m_inFlight > 0)
        --m_inFlight;
    m_lastActivity.start();
}

void ConnectionGuard::onIdle() {
    if (m_inFlight > 0 || m_lastActivity.elapsed() < m_limits.idleTimeoutMs)
        return;
    m_idle.stop();
    m_socket->disconnectFromHost();
}

void ConnectionGuard::attachLateSlot() {
    connect(m_socket, &QIODevice::readyRead, this, &ConnectionGuard::afterParserRead, Qt::UniqueConnection);
}

void ConnectionGuard::onReadyRead() {
    m_lastActivity.start();
    attachLateSlot();
    if (m_state == State::Rejected) {
        if (m_socket->isTransactionStarted())
            m_socket->commitTransaction();
        const QByteArray dropped = m_socket->readAll();
        m_drainRemaining -= dropped.size();
        if (m_drainRemaining <= 0)
            m_socket->disconnectFromHost();
        return;
    }
    const qint64 available = m_socket->bytesAvailable();
    if (available < m_seenUnread) {
        // Read behind this guard's back: counting everything again may refuse a good request,
        // skipping bytes could let a bad one through.
        m_seenUnread = 0;
    }
    if (available == m_seenUnread)
        return;
    consume(m_socket->peek(available).mid(m_seenUnread));
    m_seenUnread = available;
}

void ConnectionGuard::afterParserRead() {
    if (m_state != State::Rejected)
        m_seenUnread = m_socket->bytesAvailable();
}

void ConnectionGuard::consume(const QByteArray& bytes) {
    qsizetype offset = 0;
    while (offset < bytes.size() && m_state != State::Rejected) {
        if (m_state == State::Body) {
            const qint64 take = qMin<qint64>(m_bodyRemaining, bytes.size() - offset);
            m_bodyRemaining -= take;
            offset += take;
            if (m_bodyRemaining == 0)
                m_state = State::Head;
            continue;
        }
        // Head: collect up to the blank line.
        if (m_head.isEmpty()) {
            // Stray line breaks between requests are allowed.
            while (offset < bytes.size() && (bytes[offset] == '\r' || bytes[offset] == '\n'))
                ++offset;
            if (offset >= bytes.size())
                break;
            if (!m_headDeadline.isActive())
                m_headDeadline.start(m_limits.headTimeoutMs);
        }
        const qsizetype before = m_head.size();
        m_head.append(bytes.constData() + offset, bytes.size() - offset);
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        // The HTTP layer also ends a head at a bare blank line; framing it differently from that
        // layer is how requests get smuggled, so such heads are refused.
        const qsizetype bareEnd = m_head.indexOf("\n\n");
        if (bareEnd >= 0 && (end < 0 || bareEnd < end)) {
            reject(400, "Malformed request header", false);
            return;
        }
        if (end < 0) {
            if (m_head.size() > m_limits.maxHeaderBytes) {
                reject(431, "Request header fields too large", false);
                return;
            }
            break;
        }
        if (end + 4 > m_limits.maxHeaderBytes) {
            reject(431, "Request header fields too large", false);
            return;
        }
        offset += (end + 4) - before;
        const QByteArray head = m_head.left(end + 2); // with the last line's CR LF
        m_head.clear();
        m_headDeadline.stop();
        if (!parseHead(head))
            return;
    }
}

bool ConnectionGuard::parseHead(const QByteArray& head) {
    static const QRegularExpression requestLine(
        QStringLiteral("^[A-Z]{1,16} [\\x21-\\x7e]{1,8192} HTTP/1\\.([01])$"));
    // Lines end in CR LF, so the split leaves an empty piece after the last one.
    const QList<QByteArray> lines = head.split('\n');
    QByteArray first = lines.value(0);
    if (!first.endsWith('\r')) {
        reject(400, "Malformed request", false);
        return false;
    }
    first.chop(1);
    const auto m = requestLine.match(QString::fromLatin1(first));
    if (!m.hasMatch()) {
        reject(400, "Malformed request", false);
        return false;
    }
    // Methods the HTTP parser would choke on or treat as tunnels are answered here.
    static const QByteArrayList methods = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
    if (!methods.contains(first.left(first.indexOf(' ')))) {
        reject(501, "Method not implemented", false);
        return false;
    }
    const bool http10 = m.captured(1) == QLatin1String("0");
    bool keepAlive = !http10;
    qint64 contentLength = 0;
    bool sawLength = false;
    for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
        QByteArray line = lines[i];
        // Every line must end in CR LF; a line that starts with white space continues the one
        // before (obsolete folding), which the HTTP layer would read differently from here.
        if (!line.endsWith('\r') || line.startsWith(' ') || line.startsWith('\t')) {
            reject(400, "Malformed request header", false);
            return false;
        }
        line.chop(1);
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon).toLower();
        if (colon <= 0 || !isToken(name)) {
            reject(400, "Malformed request header", false);
            return false;
        }
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool ok = value.size() <= 15 && !value.isEmpty() &&
                      std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= '0' && c <= '9'; });
            const qint64 n = ok ? value.toLongLong(&ok) : 0;
            if (!ok || n < 0 || (sawLength && n != contentLength)) {
                reject(400, "Invalid Content-Length", false);
                return false;
            }
            contentLength = n;
            sawLength = true;
        } else if (name == "transfer-encoding") {
            reject(411, "Content-Length required", false);
            return false;
        } else if (name == "connection") {
            const QByteArray v = value.toLower();
            if (v.contains("close"))
                keepAlive = false;
            else if (v.contains("keep-alive"))
                keepAlive = true;
        }
    }
    if (contentLength > m_limits.maxBodyBytes) {
        m_drainRemaining = contentLength;
        reject(413, "Request body too large", true);
        return false;
    }
    m_keepAlive.enqueue(keepAlive);
    m_bodyRemaining = contentLength;
    m_state = contentLength > 0 ? State::Body : State::Head;
    return true;
}

void ConnectionGuard::reject(int status, const QByteArray& message, bool drainBody) {
    m_state = State::Rejected;
    m_headDeadline.stop();
    // The HTTP layer must not see this connection's bytes any more.
    QObject::disconnect(m_socket, &QIODevice::readyRead, m_httpServer, nullptr);
    if (m_socket->isTransactionStarted())
        m_socket->commitTransaction();
    const QByteArray pending = m_socket->readAll();
    if (drainBody)
        m_drainRemaining -= pending.size();
    else
        m_drainRemaining = 0;
    HttpResponse response = HttpResponse::error(status, QString::fromLatin1(message));
    m_socket->write(serializeResponse(response, false));
    logInfo(QStringLiteral("request_refused"),
            {{QStringLiteral("status"), status},
             {QStringLiteral("client"), m_socket->peerAddress().toString()},
             {QStringLiteral("reason"), QString::fromLatin1(message)}});
    if (m_drainRemaining <= 0) {
        m_socket->disconnectFromHost();
    } else {
        // Reading the rest lets the client see the answer instead of a reset; give it a few
        // seconds, then close regardless.
        QTimer::singleShot(5000, m_socket, [s = m_socket] { s->disconnectFromHost(); });
    }
}

} // namespace quorvel::server

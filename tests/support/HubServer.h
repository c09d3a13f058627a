// A small model hub on 127.0.0.1 for the download tests. Like the public hub, the address of a
// file answers with a redirect to a storage address and publishes the file's SHA-256 and size in
// X-Linked-Etag / X-Linked-Size; the storage address serves the bytes with Range support (unless
// told to ignore it, as some servers do).
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <optional>
#include <utility>

namespace quorvel::test {

class HubServer : public QObject {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QByteArray range;
        QByteArray status;
        qint64 bytesSent = 0; // of the body
    };

    HubServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handle(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    // Publishes a file at <repository>/resolve/main/<name>; the digest defaults to the real one.
    void publish(const QString& repository, const QString& name, QByteArray body,
                 std::optional<QByteArray> digest = std::nullopt) {
        const QByteArray sha =
            digest.value_or(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
        m_files.insert(repository + QLatin1Char('/') + name, File{std::move(body), sha});
    }

    // The next transfer of file bytes stops after this many and the connection closes.
    void cutNextTransferAfter(qint64 bytes) { m_cutAfter = bytes; }

    // The next transfer of file bytes sends this many, then waits for release(). A client that
    // closes the connection meanwhile ends the held transfer: closedWhileHeld() says so, and
    // nothing more is sent.
    void holdNextTransferAfter(qint64 bytes) { m_holdAfter = bytes; }
    bool holding() const { return static_cast<bool>(m_held); }
    bool closedWhileHeld() const { return m_closedWhileHeld; }
    void release() {
        if (m_held) {
            std::exchange(m_held, {})();
        }
    }

    // The next transfer of file bytes declares no length and sends this many bytes beyond the
    // file's end (a storage server that never stops).
    void overfillNextTransfer(qint64 extra) { m_overfill = extra; }

    // Answers every range request with the whole file.
    void ignoreRanges(bool ignore) { m_ignoreRanges = ignore; }

    const QList<Request>& requests() const { return m_requests; }
    // Answers whose body is still being sent (a held one counts until released and sent).
    int activeTransfers() const { return m_activeTransfers; }

private:
    struct File {
        QByteArray body;
        QByteArray digest;
    };

    // Sends the body in pieces a few milliseconds apart, as a real network delivers it, so the
    // client sees the transfer progress.
    void respond(QTcpSocket* socket, const QByteArray& status, const QList<QByteArray>& headers,
                 const QByteArray& body = {}, qint64 holdAt = -1) {
        QByteArray out = "HTTP/1.1 " + status + "\r\n";
        for (const QByteArray& header : headers) {
            out += header + "\r\n";
        }
        out += "Connection: close\r\n\r\n";
        socket->write(out);
        m_requests.last().status = status;
        ++m_activeTransfers;
        sendPiece(socket, body, 0, holdAt, m_requests.size() - 1);
    }

    void sendPiece(QPointer<QTcpSocket> socket, QByteArray body, qsizetype offset, qint64 holdAt,
                   qsizetype request) {
        constexpr qsizetype kPiece = 256 * 1024;
        if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
            --m_activeTransfers;
            return;
        }
        if (offset >= body.size()) {
            --m_activeTransfers;
            socket->disconnectFromHost();
            return;
        }
        if (offset == holdAt) {
            m_held = [=, this] { sendPiece(socket, body, offset, -1, request); };
            QObject::connect(
                socket, &QTcpSocket::disconnected, this,
                [this] {
                    if (m_held) {
                        m_held = {};
                        m_closedWhileHeld = true;
                        --m_activeTransfers;
                    }
                },
                Qt::SingleShotConnection);
            return;
        }
        const qsizetype piece = holdAt > offset ? std::min<qsizetype>(kPiece, holdAt - offset) : kPiece;
        const QByteArray bytes = body.mid(offset, piece);
        socket->write(bytes);
        m_requests[request].bytesSent += bytes.size();
        // The hub is the timer's context, not the socket: a socket deleted meanwhile still ends
        // its transfer in the count.
        QTimer::singleShot(2, this, [=, this] { sendPiece(socket, body, offset + piece, holdAt, request); });
    }

    void handle(QTcpSocket* socket) {
        QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
        socket->setProperty("buffer", buffer);
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        Request request{first.value(0), first.value(1), {}, {}, 0};
        for (const QByteArray& line : lines.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "range") {
                request.range = line.mid(colon + 1).trimmed();
            }
        }
        m_requests.append(request);

        const QByteArray storage = "/storage/";
        if (request.path.startsWith(storage)) {
            return serveBytes(socket, request, QString::fromUtf8(request.path.mid(storage.size())));
        }
        const qsizetype resolve = request.path.indexOf("/resolve/main/");
        const QString key = QString::fromUtf8(request.path.mid(1, resolve - 1) +
                                              request.path.mid(resolve + qsizetype(strlen("/resolve/main"))));
        if (resolve < 0 || !m_files.contains(key)) {
            return respond(socket, "404 Not Found", {"Content-Length: 9"}, "not found");
        }
        const File& file = m_files[key];
        respond(socket, "302 Found",
                {"Location: /storage/" + key.toUtf8(), "X-Linked-Etag: \"" + file.digest + "\"",
                 "X-Linked-Size: " + QByteArray::number(file.body.size()), "Content-Length: 0"});
    }

    void serveBytes(QTcpSocket* socket, const Request& request, const QString& key) {
        if (!m_files.contains(key)) {
            return respond(socket, "404 Not Found", {"Content-Length: 0"});
        }
        const QByteArray& body = m_files[key].body;
        qint64 from = 0;
        if (!m_ignoreRanges && request.range.startsWith("bytes=") && request.range.endsWith('-')) {
            from = request.range.mid(6, request.range.size() - 7).toLongLong();
        }
        if (from >= body.size() && from > 0) {
            return respond(
                socket, "416 Range Not Satisfiable",
                {"Content-Range: bytes */" + QByteArray::number(body.size()), "Content-Length: 0"});
        }
        QList<QByteArray> headers = {"Content-Length: " + QByteArray::number(body.size() - from),
                                     "ETag: \"" + m_files[key].digest + "\"", "Accept-Ranges: bytes"};
        if (from > 0) {
            headers.append("Content-Range: bytes " + QByteArray::number(from) + '-' +
                           QByteArray::number(body.size() - 1) + '/' + QByteArray::number(body.size()));
        }
        QByteArray payload = request.method == "HEAD" ? QByteArray() : body.mid(from);
        qint64 holdAt = -1;
        if (request.method == "GET") {
            if (m_cutAfter >= 0) {
                payload.truncate(m_cutAfter);
                m_cutAfter = -1;
            }
            holdAt = std::exchange(m_holdAfter, -1);
            if (const qint64 extra = std::exchange(m_overfill, -1); extra >= 0) {
                headers.removeFirst(); // the length: the body ends when the connection does
                payload += QByteArray(extra, 'x');
            }
        }
        respond(socket, from > 0 ? "206 Partial Content" : "200 OK", headers, payload, holdAt);
    }

    QTcpServer m_server;
    QHash<QString, File> m_files;
    QList<Request> m_requests;
    qint64 m_cutAfter = -1;
    qint64 m_holdAfter = -1;
    qint64 m_overfill = -1;
    int m_activeTransfers = 0;
    bool m_ignoreRanges = false;
    bool m_closedWhileHeld = false;
    std::function<void()> m_held;
};

} // namespace quorvel::test

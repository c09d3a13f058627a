#pragma once

// A scripted HTTP peer on 127.0.0.1 that stands in for a remote service (forced statuses and bodies,
// or silence), and a way to wait for a future while events run.

#include <QByteArray>
#include <QCoreApplication>
#include <QFuture>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace quorvel::test {

// QProcess and QNetworkAccessManager need a running event loop: the future is awaited with events flowing.
template <typename T> std::optional<T> await(QFuture<T> future, int timeoutMs = 30000) {
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, timeoutMs))
        return std::nullopt;
    return future.result();
}

// Answers every request with the scripted status and body (or not at all, when silent) and keeps the
// last request for inspection.
class ScriptedHttpPeer : public QObject {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
        QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    };

    int status = 200;
    QByteArray body;
    bool silent = false;
    // When set, sent as it stands instead of the scripted answer (a reply cut short, no HTTP at all).
    QByteArray raw;
    int requestCount = 0;
    Request last;

    ScriptedHttpPeer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                auto* buffer = new QByteArray;
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
                    delete buffer;
                    socket->deleteLater();
                });
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket, buffer] { onData(socket, *buffer); });
            }
        });
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    // Answers the requests that silence held back, then answers as scripted again.
    void answerHeld(int heldStatus, const QByteArray& heldBody) {
        silent = false;
        for (const QPointer<QTcpSocket>& socket : std::exchange(m_held, {}))
            if (socket)
                answer(socket, heldStatus, heldBody);
    }

private:
    void onData(QTcpSocket* socket, QByteArray& buffer) {
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        last = request;
        ++requestCount;
        if (silent) {
            m_held.append(socket);
            return;
        }
        if (!raw.isEmpty()) {
            socket->write(raw);
            socket->disconnectFromHost();
            return;
        }
        answer(socket, status, body);
    }

    static void answer(QTcpSocket* socket, int answerStatus, const QByteArray& answerBody) {
        socket->write("HTTP/1.1 " + QByteArray::number(answerStatus) +
                      " Scripted\r\nContent-Type: application/json\r\n" + "Content-Length: " +
                      QByteArray::number(answerBody.size()) + "\r\nConnection: close\r\n\r\n" + answerBody);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QList<QPointer<QTcpSocket>> m_held;
};

} // namespace quorvel::test

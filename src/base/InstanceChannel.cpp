/*
 * On the server side, the lock-holding instance listens on a local socket named after the data
 * folder. For each connection it reads one JSON line, answers "ok" and emits requested. On the
 * client side, handOver connects, sends its request and loops, waking on every socket event until
 * it sees the answer, a disconnect or the deadline. Both sides build the path through socketPath,
 * so they meet only when given the same runtime and data folders.
 */
#include "base/InstanceChannel.h"

#include "base/DebugLog.h"

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

namespace quorvel {

namespace {

// Wakes the second start's task on anything the socket does; the task then looks at its state.
class SocketEvents : public QObject {
    Q_OBJECT
public:
    explicit SocketEvents(QLocalSocket& socket) {
        connect(&socket, &QLocalSocket::connected, this, &SocketEvents::happened);
        connect(&socket, &QLocalSocket::readyRead, this, &SocketEvents::happened);
        connect(&socket, &QLocalSocket::disconnected, this, &SocketEvents::happened);
        connect(&socket, &QLocalSocket::errorOccurred, this, &SocketEvents::happened);
    }
signals:
    void happened();
};

// Resolving links lets two spellings of one folder share a socket. A folder that does not exist
// yet has no canonical path, so the absolute path is used instead. The key is the first 16 hex
// digits of the SHA-256 of the UTF-8 path, which keeps the socket name short and fixed in length.
QString dataFolderKey(const QString& dataDirectory) {
    const QFileInfo info(dataDirectory);
    const QString canonical = info.canonicalFilePath();
    const QString folder = canonical.isEmpty() ? info.absoluteFilePath() : canonical;
    return QString::fromLatin1(
        QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// The file of a request, or nothing when the request is not one.
std::optional<QString> parseRequest(const QByteArray& line) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue open = document.object().value(QLatin1String("open"));
    // A valid object without "open" is the plain come-to-front request: an empty string, distinct
    // from nullopt. Other keys are ignored.
    if (open.isUndefined())
        return QString();
    // A relative path would be resolved against the wrong process's folder.
    if (!open.isString() || !QDir::isAbsolutePath(open.toString()))
        return std::nullopt;
    return open.toString();
}

} // namespace

QString InstanceChannel::socketPath(const QString& socketDirectory, const QString& dataDirectory) {
    return QDir(socketDirectory)
        .filePath(QStringLiteral("quorvel-%1.socket").arg(dataFolderKey(dataDirectory)));
}

QString InstanceChannel::runtimeDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

InstanceChannel::InstanceChannel(QString socketDirectory, QString dataDirectory,
                                 std::chrono::milliseconds requestTimeout, QObject* parent)
    : QObject(parent)
    , m_path(socketPath(socketDirectory, dataDirectory))
    , m_requestTimeout(requestTimeout) {
    // Other users may not even ask: the socket file is the owner's alone.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &InstanceChannel::accept);
}

bool InstanceChannel::listen() {
    // Removes a leftover socket file before binding; only the lock holder calls this, so no live
    // instance owns it.
    QLocalServer::removeServer(m_path);
    if (!m_server.listen(m_path)) {
        debugLog(
            QStringLiteral("[InstanceChannel] Cannot listen on %1: %2").arg(m_path, m_server.errorString()));
        return false;
    }
    return true;
}

void InstanceChannel::accept() {
    // Drains every pending connection, since one newConnection signal may stand for several.
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that says nothing does not keep a connection for ever.
        QTimer::singleShot(m_requestTimeout, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Waits until a whole line has arrived. If more than the limit arrives without a
            // newline, the connection is ended instead of letting the buffer grow.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequestBytes) {
                    debugLog(QStringLiteral("[InstanceChannel] A request over the size limit was dropped"));
                    socket->abort();
                }
                return;
            }
            const QByteArray line = socket->readLine(kMaxRequestBytes + 1);
            const std::optional<QString> file = parseRequest(line);
            if (!file) {
                debugLog(QStringLiteral("[InstanceChannel] A request that is not one was dropped"));
                socket->abort();
                return;
            }
            // The answer is written before requested is emitted, so the other start is released
            // whatever the handler then does.
            socket->write("ok\n");
            socket->disconnectFromServer();
            debugLog(file->isEmpty()
                         ? QStringLiteral("[InstanceChannel] Another start asked for the window")
                         : QStringLiteral("[InstanceChannel] Another start handed over %1").arg(*file));
            // An empty string here means come to the front only.
            emit requested(*file);
        });
    }
}

QCoro::Task<InstanceChannel::HandOver> InstanceChannel::handOver(QString socketDirectory,
                                                                 QString dataDirectory, QString file,
                                                                 std::chrono::milliseconds timeout) {
    QLocalSocket socket;
    SocketEvents events(socket);
    // One deadline covers connecting, writing and waiting for the answer together.
    const QDeadlineTimer deadline(timeout);
    // If the connection fails at once, the first pass already sees UnconnectedState and reports
    // noInstance.
    socket.connectToServer(socketPath(socketDirectory, dataDirectory));
    bool connected = false;
    QByteArray answer;
    while (true) {
        const QLocalSocket::LocalSocketState state = socket.state();
        // The request is written exactly once, on the first pass that sees the connection made.
        if (!connected && state == QLocalSocket::ConnectedState) {
            connected = true;
            QJsonObject request;
            if (!file.isEmpty())
                request.insert(QStringLiteral("open"), QFileInfo(file).absoluteFilePath());
            socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        }
        // Reads at most 8 bytes per pass. The answer is 3 bytes, so 8 bytes that do not start with
        // "ok\n" mean the peer speaks something else.
        if (socket.isOpen())
            answer += socket.read(8);
        if (answer.startsWith("ok\n"))
            co_return HandOver::delivered;
        // Whether the request was ever sent decides the outcome: no connection means nobody
        // listens, and a hang-up after sending means the request was not taken.
        if (state == QLocalSocket::UnconnectedState)
            co_return connected ? HandOver::notTaken : HandOver::noInstance;
        if (deadline.hasExpired() || answer.size() >= 8)
            co_return connected ? HandOver::notTaken : HandOver::noInstance;
        // Wakes on the next socket event or when the remaining time runs out. Either way the loop
        // re-reads the state, so the result of the wait is not used.
        QCoro::Task<std::optional<std::tuple<>>> woken =
            qCoro(&events, &SocketEvents::happened, std::chrono::milliseconds(deadline.remainingTime()));
        co_await woken;
    }
}

} // namespace quorvel

#include "InstanceChannel.moc"

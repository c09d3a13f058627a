#pragma once

#include <QCoroTask>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>

namespace quorvel {

// How a second start reaches the instance that holds the data folder (see InstanceLock): a
// local socket in the user's runtime folder, named after the data folder and open to its owner
// only. The second start sends one request (a file to import, or nothing: just come to the
// front) and ends once the running instance has taken it.
//
// A request is one line of JSON, {"open": "/absolute/path"} or {}, at most kMaxRequestBytes; the
// answer is the line "ok". Anything else is dropped unanswered.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxRequestBytes = 64 * 1024;

    enum class HandOver {
        // The running instance took the request.
        delivered,
        // Nobody listens: an instance without the channel, or none at all.
        noInstance,
        // Somebody listens but did not take the request in time.
        notTaken,
    };

    // The socket of dataDirectory's instance inside socketDirectory (the runtime folder).
    static QString socketPath(const QString& socketDirectory, const QString& dataDirectory);
    // The user's runtime folder (XDG_RUNTIME_DIR, or Qt's private fallback); empty when none.
    static QString runtimeDirectory();

    InstanceChannel(QString socketDirectory, QString dataDirectory,
                    std::chrono::milliseconds requestTimeout = std::chrono::seconds(5),
                    QObject* parent = nullptr);

    // Only the lock holder listens: a socket file found at the path is a dead instance's and is
    // replaced. False (the reason in errorString()) when the socket cannot be made.
    bool listen();
    QString errorString() const { return m_server.errorString(); }
    QString path() const { return m_path; }

    // The second start's side. Parameters by value: the task outlives the caller's frame.
    static QCoro::Task<HandOver> handOver(QString socketDirectory, QString dataDirectory, QString file,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

signals:
    // Another start asked this instance to the front; file (absolute) is to be imported when not
    // empty.
    void requested(const QString& file);

private:
    void accept();

    QString m_path;
    std::chrono::milliseconds m_requestTimeout;
    QLocalServer m_server;
};

} // namespace quorvel

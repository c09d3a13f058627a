#include "base/Async.h"

#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPromise>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrentRun>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// Work that runs until its promise is cancelled, the way the engine's decoder checks between
// tokens, and then still offers a result that nobody may use.
struct CancellableWork {
    QSemaphore started;
    std::atomic_bool stoppedByCancel{false};

    QFuture<int> start() {
        return QtConcurrent::run([this](QPromise<int>& promise) {
            started.release();
            while (!promise.isCanceled())
                QThread::yieldCurrentThread();
            stoppedByCancel = true;
            promise.addResult(-1);
        });
    }
};

TEST(Async, FutureResultArrivesWhenNotCancelled) {
    TaskHandle handle;
    const std::optional<int> result =
        QCoro::waitFor(awaitFuture(handle, QtConcurrent::run([] { return 42; })));
    EXPECT_EQ(result, 42);

    bool ran = false;
    EXPECT_TRUE(QCoro::waitFor(awaitFuture(handle, QtConcurrent::run([&ran] { ran = true; }))));
    EXPECT_TRUE(ran);
}

TEST(Async, CancelStopsTheWorkAndDropsItsResult) {
    CancellableWork work;
    const QFuture<int> future = work.start();
    TaskHandle handle;
    QCoro::Task<std::optional<int>> task = awaitFuture(handle, future);
    work.started.acquire();
    EXPECT_FALSE(task.isReady());

    handle.cancel();
    EXPECT_EQ(QCoro::waitFor(task), std::nullopt);
    EXPECT_TRUE(future.isCanceled());
    QFuture<int>(future).waitForFinished();
    EXPECT_TRUE(work.stoppedByCancel);
}

TEST(Async, AwaitingWithAnAlreadyCancelledHandleStopsTheWorkAtOnce) {
    CancellableWork work;
    TaskHandle handle;
    handle.cancel();
    QFuture<int> future = work.start();
    EXPECT_EQ(QCoro::waitFor(awaitFuture(handle, future)), std::nullopt);
    // Cancelled before or after it started, the work is over: either it never ran or it stopped
    // at its check (without the cancel it would never end).
    future.waitForFinished();
    EXPECT_TRUE(future.isCanceled());
    EXPECT_TRUE(work.stoppedByCancel || !work.started.tryAcquire());
}

TEST(Async, CancelEndsAPauseAtOnce) {
    TaskHandle handle;
    QCoro::Task<bool> task = sleepUnlessCancelled(handle, 1h);
    QTimer::singleShot(0, [handle]() mutable { handle.cancel(); });
    EXPECT_FALSE(QCoro::waitFor(task));

    EXPECT_TRUE(QCoro::waitFor(sleepUnlessCancelled(TaskHandle(), 1ms)));
}

// A server on this machine that accepts connections and answers only when told to.
class SilentServer {
public:
    SilentServer() {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                m_sockets.append(socket);
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/slow").arg(m_server.serverPort())); }
    QTcpServer& server() { return m_server; }

private:
    QTcpServer m_server;
    QList<QTcpSocket*> m_sockets;
};

TEST(Async, CancelAbortsTheNetworkReply) {
    SilentServer server;
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(server.url()));
    TaskHandle handle;
    QCoro::Task<bool> task = awaitReply(handle, reply);
    // Cancel once the request has reached the server, so the reply is really in flight.
    QObject::connect(&server.server(), &QTcpServer::newConnection, [handle]() mutable { handle.cancel(); });

    EXPECT_FALSE(QCoro::waitFor(task));
    EXPECT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    delete reply;
}

TEST(Async, AnsweredReplyIsReported) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        QTcpSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            socket->readAll();
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            socket->disconnectFromHost();
        });
    });
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(
        network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort())))));
    EXPECT_TRUE(QCoro::waitFor(awaitReply(TaskHandle(), reply.get())));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->readAll(), QByteArray("ok"));
}

TEST(TaskHandle, StopsRunOncePerBindingAndOnlyWhileBound) {
    TaskHandle handle;
    const TaskHandle copy = handle;
    int bound = 0;
    int released = 0;
    const TaskHandle::Binding binding = copy.bind([&bound] { ++bound; });
    {
        const TaskHandle::Binding gone = handle.bind([&released] { ++released; });
    }

    handle.cancel();
    handle.cancel();
    EXPECT_TRUE(copy.isCancelled());
    EXPECT_EQ(bound, 1);
    EXPECT_EQ(released, 0);

    int late = 0;
    const TaskHandle::Binding afterwards = handle.bind([&late] { ++late; });
    EXPECT_EQ(late, 1);
}

} // namespace

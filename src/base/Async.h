// Awaiting with a TaskHandle. Every flow that waits (engine futures, network replies, pauses) is a
// QCoro::Task coroutine on the main thread that awaits through these, so that cancelling its
// handle stops the operation it waits for and the flow ends without using a stale result.
//
// GCC 12 may destroy a temporary with a destructor twice when it lives in the same full
// expression as a co_await: give futures, tasks and awaiters a name, then co_await the name.
#pragma once

#include "base/TaskHandle.h"

#include <QCoroTask>
#include <QFuture>
#include <QFutureWatcher>

#include <chrono>
#include <coroutine>
#include <optional>

class QNetworkReply;

namespace quorvel {

namespace detail {

// Resumes when the future has ended (finished, or wound down after a cancel), without touching
// its result: a cancelled future may have none.
template <typename T> class FutureEnd {
public:
    explicit FutureEnd(QFuture<T> future)
        : m_future(std::move(future)) {}
    bool await_ready() const { return m_future.isFinished(); }
    void await_suspend(std::coroutine_handle<> awaiting) {
        auto* watcher = new QFutureWatcher<T>();
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, awaiting] {
            watcher->deleteLater();
            awaiting.resume();
        });
        watcher->setFuture(m_future);
    }
    void await_resume() const {}

private:
    QFuture<T> m_future;
};

} // namespace detail

// The future's result, or nothing when the task was cancelled (the future is cancelled with it:
// work that checks its promise, such as the engine's decoder, stops at its next check).
template <typename T> QCoro::Task<std::optional<T>> awaitFuture(TaskHandle handle, QFuture<T> future) {
    const TaskHandle::Binding binding = handle.bind([future]() mutable { future.cancel(); });
    detail::FutureEnd<T> ended(future);
    co_await ended;
    if (handle.isCancelled() || future.isCanceled() || future.resultCount() == 0)
        co_return std::nullopt;
    co_return future.result();
}

// True when the future finished without the task being cancelled.
QCoro::Task<bool> awaitFuture(TaskHandle handle, QFuture<void> future);

// True when the reply finished (successfully or not: look at its error) without the task being
// cancelled; cancelling aborts the reply.
QCoro::Task<bool> awaitReply(TaskHandle handle, QNetworkReply* reply);

// Waits the interval; a cancel ends the wait at once. True when the whole interval passed.
QCoro::Task<bool> sleepUnlessCancelled(TaskHandle handle, std::chrono::milliseconds interval);

} // namespace quorvel

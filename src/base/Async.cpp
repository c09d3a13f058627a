/*
 * Non-template awaiting helpers. Each one binds a cancel action to the task handle for the length
 * of the wait, then suspends until the operation ends or that action cuts it short. It reports
 * success only if the task was not cancelled in the meantime.
 */
#include "base/Async.h"

#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

namespace quorvel {

QCoro::Task<bool> awaitFuture(TaskHandle handle, QFuture<void> future) {
    // The binding is a local of the coroutine, so a cancel arriving at any point during the wait
    // cancels the future.
    const TaskHandle::Binding binding = handle.bind([future]() mutable { future.cancel(); });
    detail::FutureEnd<void> ended(future);
    co_await ended;
    // The future can also be cancelled by someone other than this handle, so both flags are
    // checked.
    co_return !handle.isCancelled() && !future.isCanceled();
}

QCoro::Task<bool> awaitReply(TaskHandle handle, QNetworkReply* reply) {
    // QPointer goes null if the reply is deleted, so neither the abort callback nor the wait
    // touches a reply that is gone.
    QPointer<QNetworkReply> guarded(reply);
    const TaskHandle::Binding binding = handle.bind([guarded] {
        if (guarded)
            guarded->abort();
    });
    // A reply that has already finished is not awaited at all.
    if (guarded && !guarded->isFinished()) {
        auto awaitable = qCoro(guarded.data());
        QCoro::Task<bool> finished = awaitable.waitForFinished();
        co_await finished;
    }
    co_return !handle.isCancelled();
}

QCoro::Task<bool> sleepUnlessCancelled(TaskHandle handle, std::chrono::milliseconds interval) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(interval);
    // Firing the timer early, rather than stopping it, resumes the waiting task.
    const TaskHandle::Binding binding = handle.bind([&timer] { timer.start(0); });
    if (timer.isActive())
        co_await timer;
    co_return !handle.isCancelled();
}

} // namespace quorvel

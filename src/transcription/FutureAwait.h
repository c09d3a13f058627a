#pragma once

#include <QCoroSignal>
#include <QCoroTask>
#include <QFuture>
#include <QFutureWatcher>

#include "engine/EngineTypes.h"

#include <optional>

namespace quorvel {

// Awaits a future that may be cancelled: a cancelled future holds no result, and reading one
// would crash, so that case comes back as nothing.
template <typename T> QCoro::Task<std::optional<T>> awaitResult(QFuture<T> future) {
    if (!future.isFinished()) {
        QFutureWatcher<T> watcher;
        watcher.setFuture(future);
        if (!future.isFinished()) {
            auto finished = qCoro(&watcher, &QFutureWatcherBase::finished);
            co_await finished;
        }
    }
    if (future.resultCount() == 0)
        co_return std::nullopt;
    co_return future.result();
}

// The engine's futures: a cancelled one reads as the engine's cancelled error.
template <typename T> QCoro::Task<engine::Expected<T>> awaitEngine(QFuture<engine::Expected<T>> future) {
    QCoro::Task<std::optional<engine::Expected<T>>> awaited = awaitResult(std::move(future));
    std::optional<engine::Expected<T>> result = co_await awaited;
    if (!result)
        co_return engine::makeError(engine::EngineErrorKind::cancelled, QStringLiteral("Cancelled"));
    co_return std::move(*result);
}

} // namespace quorvel

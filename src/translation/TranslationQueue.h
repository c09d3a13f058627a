#pragma once

#include "base/Async.h"
#include "base/TaskHandle.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>

namespace quorvel {

// Sentences waiting for translation while a recording runs: bounded (the oldest waiting sentence
// gives way), free of repeated texts, handing out one request at a time. Main thread only, so its
// operations never overlap.
class TranslationQueue {
public:
    struct Request {
        QUuid id = QUuid::createUuid();
        QString text;
        QString targetLanguage;
        QString sourceLanguage;
        QDateTime timestamp = QDateTime::currentDateTimeUtc();
    };
    // The number of waiting requests and whether one is handed out, read together.
    struct Status {
        int queueSize = 0;
        bool isProcessing = false;
        bool operator==(const Status&) const = default;
    };

    static constexpr int kMaxQueueSize = 5;
    static constexpr std::chrono::milliseconds kTimeout{30000};
    // What a call that ran out of time fails with.
    static constexpr char kTimeoutDescription[] = "Translation request timed out after 30 seconds";

    explicit TranslationQueue(int maxQueueSize = kMaxQueueSize, std::chrono::milliseconds timeout = kTimeout);

    // False when a request with the same text waits already (languages are not compared). A
    // request that had to give way for this one is put in *removed.
    bool enqueue(Request request, std::optional<Request>* removed = nullptr);
    // The oldest request, unless one is handed out already.
    std::optional<Request> dequeue();
    void markCompleted();
    void clear();
    Status status() const;
    // The id of the waiting request with exactly this text.
    std::optional<QUuid> waitingRequestWithText(const QString& text) const;

    int maxQueueSize() const { return m_maxQueueSize; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    // Runs the operation under the time limit. None: the limit passed first; the operation was
    // cancelled through the handle it was given and has ended. Cancelling `parent` cancels the
    // operation too (it then ends with its own cancellation result).
    template <typename T>
    QCoro::Task<std::optional<T>> withTimeout(std::function<QCoro::Task<T>(TaskHandle)> operation,
                                              TaskHandle parent) const {
        TaskHandle child;
        const TaskHandle::Binding parentBinding = parent.bind([child]() mutable { child.cancel(); });
        bool timedOut = false;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&timedOut, child]() mutable {
            timedOut = true;
            child.cancel();
        });
        limit.start(m_timeout);
        QCoro::Task<T> running = operation(child);
        T result = co_await running;
        limit.stop();
        if (timedOut)
            co_return std::nullopt;
        co_return std::optional<T>(std::move(result));
    }

    // A text as the debug lines show it: its first 30 characters and "...'".
    static QString shortened(const QString& text);

private:
    QList<Request> m_queue;
    bool m_isProcessing = false;
    int m_maxQueueSize;
    std::chrono::milliseconds m_timeout;
};

} // namespace quorvel

/*
 * Keeps a recording's waiting sentences in arrival order and hands them out one at a time. dequeue
 * refuses while a request is out, and markCompleted or clear must run before the next one can
 * leave. enqueue drops repeated texts and, when the queue is full, pushes out the oldest waiting
 * request to make room.
 */
#include "translation/TranslationQueue.h"

#include "base/DebugLog.h"

namespace quorvel {

TranslationQueue::TranslationQueue(int maxQueueSize, std::chrono::milliseconds timeout)
    : m_maxQueueSize(maxQueueSize)
    , m_timeout(timeout) {}

QString TranslationQueue::shortened(const QString& text) {
    return text.left(30) + QStringLiteral("...'");
}

bool TranslationQueue::enqueue(Request request, std::optional<Request>* removed) {
    for (const Request& waiting : std::as_const(m_queue)) {
        if (waiting.text == request.text) {
            debugLog(QStringLiteral("[TranslationQueue] Duplicate request ignored: '") +
                     shortened(request.text));
            return false;
        }
    }
    // With the default limit of 5 and five waiting, the first is taken out and the new one
    // appended, so the size stays at 5. The emptiness check keeps takeFirst off an empty list when
    // the limit is 0 or less.
    if (m_queue.size() >= m_maxQueueSize && !m_queue.isEmpty()) {
        const Request oldest = m_queue.takeFirst();
        debugLog(QStringLiteral("[TranslationQueue] Queue full, removing oldest: '") +
                 shortened(oldest.text));
        if (removed)
            *removed = oldest;
    }
    const QString text = request.text;
    m_queue.append(std::move(request));
    debugLog(
        QStringLiteral("[TranslationQueue] Enqueued [%1/%2]: '").arg(m_queue.size()).arg(m_maxQueueSize) +
        shortened(text));
    return true;
}

std::optional<TranslationQueue::Request> TranslationQueue::dequeue() {
    // A second dequeue before markCompleted returns none even when requests wait.
    if (m_isProcessing || m_queue.isEmpty())
        return std::nullopt;
    m_isProcessing = true;
    Request request = m_queue.takeFirst();
    debugLog(QStringLiteral("[TranslationQueue] Dequeued for processing: '") + shortened(request.text));
    return request;
}

void TranslationQueue::markCompleted() {
    m_isProcessing = false;
    debugLog(QStringLiteral("[TranslationQueue] Processing completed, queue size: %1").arg(m_queue.size()));
}

void TranslationQueue::clear() {
    m_queue.clear();
    // Clearing also releases a handed-out request, so a new loop can dequeue at once.
    m_isProcessing = false;
    debugLog(QStringLiteral("[TranslationQueue] Queue cleared"));
}

TranslationQueue::Status TranslationQueue::status() const {
    return {int(m_queue.size()), m_isProcessing};
}

std::optional<QUuid> TranslationQueue::waitingRequestWithText(const QString& text) const {
    for (const Request& waiting : m_queue) {
        if (waiting.text == text)
            return waiting.id;
    }
    return std::nullopt;
}

} // namespace quorvel

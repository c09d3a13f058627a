// The translation queue: duplicates, the bound, one request handed out at a time, the time limit.
#include "translation/TranslationQueue.h"
#include "base/DebugLog.h"
#include "support/Printers.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QCoroTimer>
#include <QTimer>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// The source language is always "en", and the target defaults to "es".
TranslationQueue::Request request(const QString& text, const QString& target = QStringLiteral("es")) {
    TranslationQueue::Request r;
    r.text = text;
    r.targetLanguage = target;
    r.sourceLanguage = QStringLiteral("en");
    return r;
}

// The copy leaves the real queue untouched. markCompleted frees the slot first, because dequeue
// hands out nothing while a request is out. Each following markCompleted lets the next one
// through, so the result is every waiting text, oldest first.
QStringList waitingTexts(TranslationQueue& queue) {
    QStringList texts;
    TranslationQueue copy = queue;
    copy.markCompleted();
    while (const std::optional<TranslationQueue::Request> next = copy.dequeue()) {
        texts.append(next->text);
        copy.markCompleted();
    }
    return texts;
}

} // namespace

TEST(TranslationQueue, DuplicatesAreTextsThatStillWait) {
    DebugLogCapture log;
    TranslationQueue queue;
    EXPECT_TRUE(queue.enqueue(request(QStringLiteral("Hello there."))));
    // A duplicate is the same text, matched case-sensitively, that is still waiting. The target
    // language is not compared, while "hello there." in lower case counts as new.
    EXPECT_FALSE(queue.enqueue(request(QStringLiteral("Hello there."))));
    EXPECT_FALSE(queue.enqueue(request(QStringLiteral("Hello there."), QStringLiteral("fr"))))
        << "another target language is still a duplicate";
    EXPECT_TRUE(queue.enqueue(request(QStringLiteral("hello there."))));
    EXPECT_EQ(queue.status(), (TranslationQueue::Status{2, false}));

    // Once handed out, the same text may wait again.
    ASSERT_EQ(queue.dequeue()->text, QStringLiteral("Hello there."));
    EXPECT_TRUE(queue.enqueue(request(QStringLiteral("Hello there."))));
    // After "Hello there." is handed out, the waiting order is the lower-case text first, then the
    // re-enqueued one.
    EXPECT_EQ(waitingTexts(queue), (QStringList{"hello there.", "Hello there."}));

    EXPECT_TRUE(
        log.contains(QStringLiteral("[TranslationQueue] Duplicate request ignored: 'Hello there....'")));
    // [1/5] is the queue size after adding, over the bound of five.
    EXPECT_TRUE(log.contains(QStringLiteral("[TranslationQueue] Enqueued [1/5]: 'Hello there....'")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("[TranslationQueue] Dequeued for processing: 'Hello there....'")));
}

TEST(TranslationQueue, AFullQueueDropsItsOldest) {
    DebugLogCapture log;
    TranslationQueue queue;
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(queue.enqueue(
            request(QStringLiteral("Sentence %1 that is longer than thirty characters.").arg(i))));
    std::optional<TranslationQueue::Request> removed;
    // When the queue is full, enqueue still accepts the new request and passes the dropped oldest
    // one back through the out parameter.
    EXPECT_TRUE(queue.enqueue(request(QStringLiteral("Sixth.")), &removed));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, QStringLiteral("Sentence 1 that is longer than thirty characters."));
    EXPECT_EQ(queue.status().queueSize, 5);
    const QStringList texts = waitingTexts(queue);
    EXPECT_EQ(texts.first(), QStringLiteral("Sentence 2 that is longer than thirty characters."));
    EXPECT_EQ(texts.last(), QStringLiteral("Sixth."));
    // The dropped text is cut to its first 30 characters, "Sentence 1 that is longer than", and
    // "..." is added.
    EXPECT_TRUE(log.contains(QStringLiteral(
        "[TranslationQueue] Queue full, removing oldest: 'Sentence 1 that is longer than...'")));
}

TEST(TranslationQueue, OneRequestHandedOutUntilCompletedOrCleared) {
    DebugLogCapture log;
    TranslationQueue queue;
    EXPECT_EQ(queue.dequeue(), std::nullopt);
    queue.enqueue(request(QStringLiteral("One.")));
    queue.enqueue(request(QStringLiteral("Two.")));
    queue.enqueue(request(QStringLiteral("Three.")));
    EXPECT_EQ(queue.dequeue()->text, QStringLiteral("One."));
    // Two requests are waiting, and the true flag marks the one handed out.
    EXPECT_EQ(queue.status(), (TranslationQueue::Status{2, true}));
    EXPECT_EQ(queue.dequeue(), std::nullopt) << "one at a time";
    queue.markCompleted();
    EXPECT_TRUE(log.contains(QStringLiteral("[TranslationQueue] Processing completed, queue size: 2")));
    EXPECT_EQ(queue.dequeue()->text, QStringLiteral("Two."));

    // Clearing while one is handed out frees the queue at once.
    queue.clear();
    EXPECT_EQ(queue.status(), (TranslationQueue::Status{0, false}));
    EXPECT_TRUE(log.contains(QStringLiteral("[TranslationQueue] Queue cleared")));
    queue.enqueue(request(QStringLiteral("Four.")));
    EXPECT_EQ(queue.dequeue()->text, QStringLiteral("Four."));
}

TEST(TranslationQueue, TimeLimitCancelsTheOperation) {
    TranslationQueue queue(TranslationQueue::kMaxQueueSize, 50ms);
    EXPECT_EQ(queue.timeout(), 50ms);

    // An operation that finishes (here with its own failure value) first keeps its result.
    std::function<QCoro::Task<int>(TaskHandle)> quick = [](TaskHandle) -> QCoro::Task<int> { co_return -7; };
    // A result the operation itself returns comes back wrapped, even a failure-like -7. Only
    // hitting the limit yields nullopt.
    EXPECT_EQ(QCoro::waitFor(queue.withTimeout(quick, TaskHandle())), std::optional<int>(-7));

    // One that would run on is cancelled through its handle and awaited before the limit reports.
    bool cancelled = false;
    bool ended = false;
    // sleepUnlessCancelled yields false when its handle cuts the sleep short, so cancelled records
    // whether the limit cancelled the operation.
    std::function<QCoro::Task<int>(TaskHandle)> endless = [&](TaskHandle handle) -> QCoro::Task<int> {
        QCoro::Task<bool> slept = sleepUnlessCancelled(handle, std::chrono::hours(1));
        const bool whole = co_await slept;
        cancelled = !whole;
        ended = true;
        co_return 1;
    };
    // Once the call has returned, cancelled and ended are both already true. So the operation was
    // cancelled and ran to its end before withTimeout reported nullopt.
    EXPECT_EQ(QCoro::waitFor(queue.withTimeout(endless, TaskHandle())), std::nullopt);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(ended);

    // Cancelling the caller cancels the operation; its own result comes back.
    TranslationQueue patient(TranslationQueue::kMaxQueueSize, std::chrono::hours(1));
    TaskHandle parent;
    // The cancel is queued and fires only once waitFor runs the event loop, after the operation
    // has started sleeping.
    QTimer::singleShot(0, [parent]() mutable { parent.cancel(); });
    cancelled = false;
    // A cancelled caller gets the operation's own value, 1, rather than nullopt, because the limit
    // was never reached.
    EXPECT_EQ(QCoro::waitFor(patient.withTimeout(endless, parent)), std::optional<int>(1));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(QString::fromLatin1(TranslationQueue::kTimeoutDescription),
              QStringLiteral("Translation request timed out after 30 seconds"));
}

#pragma once

#include "backend/BackendError.h"
#include "base/TaskHandle.h"
#include "translation/TranslationQueue.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

class TranslationService;

// The error kind for an answer that carries no translation.
enum class TranslationError { serviceUnavailable, invalidLanguage, emptyText };
QString translationErrorDescription(TranslationError error);

// Why one sentence got no translation.
struct TranslationFailure {
    enum class Kind {
        // The call ran past the queue's time limit.
        timeout,
        // An answer without a translation (error: which case; serverMessage: the backend's words).
        translationError,
        // The backend client failed (HTTP status, network, unreadable answer, cancelled).
        backend,
        // Gave way in a full queue before it was sent.
        skipped,
    };
    Kind kind = Kind::timeout;
    TranslationError error = TranslationError::serviceUnavailable;
    QString serverMessage;
    std::optional<BackendError> backendError;

    // The error's own description ("Translation request timed out after 30 seconds", …).
    QString description() const;
    // The call was cancelled (recording stopped): nothing went wrong that the user should see.
    bool isCancellation() const;
    // What the user is shown in place of the translation, in the interface language; a backend's
    // own text is cut short.
    QString userText() const;
};

// Drives live translation while a recording runs: sentences go into its queue, a loop sends them
// one at a time and hands each translation back on the main thread. Main thread only.
class TranslationManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)

public:
    struct Intervals {
        std::chrono::milliseconds poll{100};
        std::chrono::milliseconds statusRefresh{500};
        std::chrono::milliseconds timeout = TranslationQueue::kTimeout;
    };
    using TranslationHandler = std::function<void(const QString& translatedText)>;

    explicit TranslationManager(std::shared_ptr<TranslationService> service, QObject* parent = nullptr);
    TranslationManager(std::shared_ptr<TranslationService> service, Intervals intervals,
                       QObject* parent = nullptr);
    ~TranslationManager() override;

    // False when the same text waits already. `id` names the request in the signals below.
    bool enqueue(const QString& text, const QString& sourceLanguage, const QString& targetLanguage,
                 QUuid id = QUuid::createUuid());
    // Starts the loop unless it runs; `onTranslation` gets each translation as it arrived.
    void startProcessing(TranslationHandler onTranslation);
    // Ends the loop (a call under way is cancelled) and empties the queue.
    void stop();

    bool isProcessing() const { return m_isProcessing; }
    const std::optional<TranslationFailure>& lastError() const { return m_lastError; }
    TranslationQueue::Status queueStatus() const { return m_queueStatus; }
    bool isRunning() const { return m_processingTask.has_value(); }
    TranslationQueue& queue() { return m_queue; }

signals:
    void isProcessingChanged();
    void lastErrorChanged();
    void queueStatusChanged();
    void translationSucceeded(QUuid requestId, const QString& translatedText);
    // Not for requests of a loop that was stopped.
    void translationFailed(QUuid requestId, const TranslationFailure& failure);

private:
    QCoro::Task<> processingLoop(TaskHandle task, quint64 generation, TranslationHandler onTranslation);
    QCoro::Task<> processRequest(TaskHandle task, quint64 generation, TranslationQueue::Request request,
                                 TranslationHandler onTranslation);
    void fail(const TranslationQueue::Request& request, TranslationFailure failure, bool current);
    void refreshQueueStatus();
    void setIsProcessing(bool processing);

    std::shared_ptr<TranslationService> m_service;
    Intervals m_intervals;
    TranslationQueue m_queue;
    bool m_isProcessing = false;
    std::optional<TranslationFailure> m_lastError;
    TranslationQueue::Status m_queueStatus;
    std::optional<TaskHandle> m_processingTask;
    // Bumped by stop(): a loop of an older generation no longer touches the queue.
    quint64 m_generation = 0;
    QTimer m_statusUpdateTimer;
};

} // namespace quorvel

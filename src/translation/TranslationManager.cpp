/*
 * Runs live translation. enqueue puts sentences into a bounded TranslationQueue, and one coroutine
 * loop started by startProcessing takes one request at a time. It sends each request through the
 * TranslationService under the queue's time limit and reports the result through the handler and
 * the translationSucceeded or translationFailed signals. The manager mirrors its state into
 * isProcessing, queueStatus and lastError, and emits a change signal only when a value changes.
 * stop cancels the loop, empties the queue and bumps a generation counter, so a request of the old
 * loop that is still finishing neither completes the queue nor reports its own failure.
 */
#include "translation/TranslationManager.h"

#include "base/DebugLog.h"
#include "base/TextHelpers.h"
#include "translation/TranslationService.h"

#include <QPointer>

namespace quorvel {

namespace {

// Longest piece of a backend's own message shown to the user.
constexpr qsizetype kShownServerText = 160;

QString cut(const QString& text) {
    const QString simple = text.simplified();
    // Whitespace is collapsed first; a text over 160 characters keeps its first 159 and an
    // ellipsis, so the result never exceeds 160.
    return simple.size() <= kShownServerText ? simple : simple.left(kShownServerText - 1) + QChar(0x2026);
}

} // namespace

QString translationErrorDescription(TranslationError error) {
    switch (error) {
    case TranslationError::serviceUnavailable:
        return QStringLiteral("Translation service is currently unavailable");
    case TranslationError::invalidLanguage:
        return QStringLiteral("Invalid source or target language");
    case TranslationError::emptyText:
        return QStringLiteral("Cannot translate empty text");
    }
    // Reached only for a value outside the enumerators.
    return QString();
}

QString TranslationFailure::description() const {
    switch (kind) {
    case Kind::timeout:
        return QString::fromLatin1(TranslationQueue::kTimeoutDescription);
    case Kind::translationError:
        return translationErrorDescription(error);
    case Kind::backend:
        // A backend failure without a recorded error has an empty description.
        return backendError ? backendError->description : QString();
    case Kind::skipped:
        return QStringLiteral("Skipped: too many sentences were waiting for translation");
    }
    return QString();
}

bool TranslationFailure::isCancellation() const {
    // Only a backend failure whose URL error is "cancelled" counts, so timeouts and skips are
    // always shown to the user.
    return kind == Kind::backend && backendError && backendError->isUrlError(UrlErrorCode::cancelled);
}

QString TranslationFailure::userText() const {
    switch (kind) {
    case Kind::timeout:
    case Kind::skipped:
        return localizedText(description());
    case Kind::translationError: {
        const QString reason = localizedText(description());
        // The backend's own words, cut short, follow the reason only when they are not blank,
        // giving "reason: message".
        return serverMessage.trimmed().isEmpty() ? reason
                                                 : reason + QStringLiteral(": ") + cut(serverMessage);
    }
    case Kind::backend:
        break;
    }
    // From here on only Kind::backend remains; without a recorded error it falls back to the
    // service-unavailable text.
    if (!backendError)
        return localizedText(translationErrorDescription(TranslationError::serviceUnavailable));
    const BackendError& e = *backendError;
    // A message the backend error offers for the user takes precedence over every generic text
    // below.
    if (const QString words = e.userMessage(); !words.isEmpty())
        return words;
    // 401 and 403 ask the user to sign in; any other HTTP status shows its code, e.g. "Translation
    // failed (HTTP 500)".
    if (e.kind == BackendError::Kind::http && (e.code == 401 || e.code == 403))
        return localizedText(QStringLiteral("Sign in to translate sentences."));
    if (e.kind == BackendError::Kind::http)
        return localizedText(QStringLiteral("Translation failed (HTTP %1)")).arg(e.code);
    if (e.kind == BackendError::Kind::decoding)
        return localizedText(
            QStringLiteral("The translation service sent an answer that could not be read."));
    return localizedText(QStringLiteral("Translation failed: %1")).arg(cut(e.description));
}

TranslationManager::TranslationManager(std::shared_ptr<TranslationService> service, QObject* parent)
    : TranslationManager(std::move(service), Intervals(), parent) {}

TranslationManager::TranslationManager(std::shared_ptr<TranslationService> service, Intervals intervals,
                                       QObject* parent)
    : QObject(parent)
    , m_service(std::move(service))
    , m_intervals(intervals)
    , m_queue(TranslationQueue::kMaxQueueSize, intervals.timeout) {
    // The timer keeps queueStatus current between loop turns; refreshQueueStatus emits only when
    // the status differs.
    m_statusUpdateTimer.setInterval(m_intervals.statusRefresh);
    connect(&m_statusUpdateTimer, &QTimer::timeout, this, &TranslationManager::refreshQueueStatus);
    m_statusUpdateTimer.start();
}

TranslationManager::~TranslationManager() {
    m_statusUpdateTimer.stop();
    // Cancels the running call so that the loop stops at its next check.
    if (m_processingTask)
        m_processingTask->cancel();
}

bool TranslationManager::enqueue(const QString& text, const QString& sourceLanguage,
                                 const QString& targetLanguage, QUuid id) {
    TranslationQueue::Request request;
    request.id = id;
    request.text = text;
    request.sourceLanguage = sourceLanguage;
    request.targetLanguage = targetLanguage;
    std::optional<TranslationQueue::Request> removed;
    const bool added = m_queue.enqueue(std::move(request), &removed);
    // The request that gave way for the new one is reported as skipped under its own id.
    if (removed) {
        TranslationFailure skipped;
        skipped.kind = TranslationFailure::Kind::skipped;
        emit translationFailed(removed->id, skipped);
    }
    refreshQueueStatus();
    return added;
}

void TranslationManager::startProcessing(TranslationHandler onTranslation) {
    if (m_processingTask) {
        debugLog(QStringLiteral("[TranslationManager] Processing already started"));
        return;
    }
    // The handle is set before the loop takes its first step, so a second call returns early.
    m_processingTask = TaskHandle();
    processingLoop(*m_processingTask, m_generation, std::move(onTranslation));
}

void TranslationManager::stop() {
    if (m_processingTask) {
        m_processingTask->cancel();
        m_processingTask.reset();
    }
    // Bumping the generation before clearing marks any request still in flight as stale.
    ++m_generation;
    m_queue.clear();
    setIsProcessing(false);
    refreshQueueStatus();
    debugLog(QStringLiteral("[TranslationManager] Stopped"));
}

QCoro::Task<> TranslationManager::processingLoop(TaskHandle task, quint64 generation,
                                                 TranslationHandler onTranslation) {
    QPointer<TranslationManager> self(this);
    debugLog(QStringLiteral("[TranslationManager] Started processing loop"));
    // Each turn either waits one poll interval for work or processes one request; the QPointer
    // ends the loop if the manager was destroyed during an await.
    while (self && !task.isCancelled()) {
        std::optional<TranslationQueue::Request> request = m_queue.dequeue();
        if (!request) {
            QCoro::Task<bool> slept = sleepUnlessCancelled(task, m_intervals.poll);
            co_await slept;
        } else {
            QCoro::Task<> processing = processRequest(task, generation, std::move(*request), onTranslation);
            co_await processing;
        }
        if (!self)
            co_return;
        refreshQueueStatus();
    }
    debugLog(QStringLiteral("[TranslationManager] Processing loop stopped"));
}

QCoro::Task<> TranslationManager::processRequest(TaskHandle task, quint64 generation,
                                                 TranslationQueue::Request request,
                                                 TranslationHandler onTranslation) {
    QPointer<TranslationManager> self(this);
    setIsProcessing(true);
    // The request has left the queue: a status line must not count it as waiting until the timer.
    refreshQueueStatus();
    // An earlier failure stays shown only until the next request starts.
    if (m_lastError) {
        m_lastError.reset();
        emit lastErrorChanged();
    }
    debugLog(QStringLiteral("[TranslationManager] Processing: '") + request.text.left(30) +
             QStringLiteral("...' (") + request.sourceLanguage + QStringLiteral(" → ") +
             request.targetLanguage + QLatin1Char(')'));

    // The lambda copies the service pointer and the request, so it does not reach into the
    // manager's members during the call.
    const std::shared_ptr<TranslationService> service = m_service;
    std::function<QCoro::Task<BackendResult<TranslateEnvelope>>(TaskHandle)> call =
        [service, request](TaskHandle handle) {
            return service->translate(request.text, request.targetLanguage, request.sourceLanguage,
                                      std::move(handle));
        };
    QCoro::Task<std::optional<BackendResult<TranslateEnvelope>>> timed =
        m_queue.withTimeout<BackendResult<TranslateEnvelope>>(std::move(call), task);
    const std::optional<BackendResult<TranslateEnvelope>> outcome = co_await timed;
    if (!self)
        co_return;
    // Read after the await, because stop() may have run in the meantime.
    const bool current = generation == m_generation;

    // Four outcomes: no value means the time limit passed, an error result is a backend failure, a
    // 200 with data is a translation, and anything else is an answer without a translation.
    if (!outcome) {
        debugLog(QStringLiteral("[TranslationManager] ⚠️ Timeout for: '") + request.text.left(30) +
                 QStringLiteral("...'"));
        fail(request, TranslationFailure{TranslationFailure::Kind::timeout, {}, {}, {}}, current);
    } else if (!*outcome) {
        TranslationFailure failure{TranslationFailure::Kind::backend, {}, {}, outcome->error()};
        debugLog(QStringLiteral("[TranslationManager] ❌ Error for: '") + request.text.left(30) +
                 QStringLiteral("...': ") + failure.description());
        fail(request, failure, current);
    } else if ((*outcome)->code == 200 && (*outcome)->data) {
        const QString translated = (*outcome)->data->translatedText;
        // The handler may run any code, so self is checked again before emitting.
        if (onTranslation)
            onTranslation(translated);
        if (!self)
            co_return;
        emit translationSucceeded(request.id, translated);
        debugLog(QStringLiteral("[TranslationManager] Success: '") + translated.left(30) +
                 QStringLiteral("...'"));
    } else {
        const TranslateEnvelope& envelope = **outcome;
        // This message goes only into the debug line; the failure itself keeps the backend's
        // message or an empty string.
        const QString message = envelope.message
                                    ? *envelope.message
                                    : QStringLiteral("Translation failed (code: %1)").arg(envelope.code);
        TranslationFailure failure{TranslationFailure::Kind::translationError,
                                   TranslationError::serviceUnavailable,
                                   envelope.message.value_or(QString()),
                                   {}};
        debugLog(QStringLiteral("[TranslationManager] ❌ Error for: '") + request.text.left(30) +
                 QStringLiteral("...': ") + failure.description() + QStringLiteral(" (") + message +
                 QLatin1Char(')'));
        fail(request, failure, current);
    }
    if (!self)
        co_return;
    // A stopped loop's queue was cleared already and may be handing out a newer loop's request.
    if (generation == m_generation) {
        m_queue.markCompleted();
        setIsProcessing(false);
    }
}

void TranslationManager::fail(const TranslationQueue::Request& request, TranslationFailure failure,
                              bool current) {
    // The last error is recorded even for a stale request, so the status line can show it; only
    // the per-request signal is held back.
    m_lastError = failure;
    emit lastErrorChanged();
    if (current)
        emit translationFailed(request.id, failure);
}

void TranslationManager::refreshQueueStatus() {
    const TranslationQueue::Status status = m_queue.status();
    // An equal status emits nothing, so listeners redraw only on real changes.
    if (status == m_queueStatus)
        return;
    m_queueStatus = status;
    emit queueStatusChanged();
}

void TranslationManager::setIsProcessing(bool processing) {
    if (m_isProcessing == processing)
        return;
    m_isProcessing = processing;
    emit isProcessingChanged();
}

} // namespace quorvel

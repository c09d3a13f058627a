#include "app/QueuedSentenceTranslator.h"

#include <QTimer>

namespace quorvel {

QueuedSentenceTranslator::QueuedSentenceTranslator(TranslationManager& manager, QObject* parent)
    : QObject(parent)
    , m_manager(manager) {
    connect(&m_manager, &TranslationManager::translationSucceeded, this,
            [this](QUuid id, const QString& translated) {
                const QList<quint64> requests = m_waiting.take(id);
                for (quint64 request : requests) {
                    if (m_onResult)
                        m_onResult(request, translated);
                }
                endIfFinished();
            });
    connect(&m_manager, &TranslationManager::translationFailed, this,
            [this](QUuid id, const TranslationFailure& failure) {
                const QList<quint64> requests = m_waiting.take(id);
                for (quint64 request : requests) {
                    if (m_onFailure)
                        m_onFailure(request, failure.userText());
                }
                endIfFinished();
            });
}

void QueuedSentenceTranslator::startProcessing(ResultHandler handler) {
    // The last recording's translations still on their way belong to no sentence of this one.
    if (m_finishing)
        stop();
    m_onResult = std::move(handler);
    // Results reach the live loop through the signals, which carry the request ids.
    m_manager.startProcessing({});
}

void QueuedSentenceTranslator::enqueue(quint64 requestId, const QString& text, const QString& sourceLanguage,
                                       const QString& targetLanguage) {
    const QUuid id = QUuid::createUuid();
    m_waiting.insert(id, {requestId});
    // A sentence closed by the stop itself, after the loop already ran dry.
    if (m_finishing && !m_manager.isRunning())
        m_manager.startProcessing({});
    if (m_manager.enqueue(text, sourceLanguage, targetLanguage, id))
        return;
    m_waiting.remove(id);
    if (const std::optional<QUuid> waiting = m_manager.queue().waitingRequestWithText(text))
        m_waiting[*waiting].append(requestId);
}

void QueuedSentenceTranslator::stop() {
    m_finishing = false;
    m_waiting.clear();
    m_manager.stop();
}

void QueuedSentenceTranslator::finish() {
    m_finishing = true;
    endIfFinished();
}

void QueuedSentenceTranslator::endIfFinished() {
    if (!m_finishing || !m_waiting.isEmpty())
        return;
    // Not from inside the manager's signal: its request is still being completed.
    QTimer::singleShot(0, this, [this] {
        if (m_finishing && m_waiting.isEmpty() && m_manager.isRunning())
            m_manager.stop();
    });
}

} // namespace quorvel

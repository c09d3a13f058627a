#include "app/QueuedSentenceTranslator.h"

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
            });
    connect(&m_manager, &TranslationManager::translationFailed, this,
            [this](QUuid id, const TranslationFailure& failure) {
                const QList<quint64> requests = m_waiting.take(id);
                for (quint64 request : requests) {
                    if (m_onFailure)
                        m_onFailure(request, failure.userText());
                }
            });
}

void QueuedSentenceTranslator::startProcessing(ResultHandler handler) {
    m_onResult = std::move(handler);
    // Results reach the live loop through the signals, which carry the request ids.
    m_manager.startProcessing({});
}

void QueuedSentenceTranslator::enqueue(quint64 requestId, const QString& text, const QString& sourceLanguage,
                                       const QString& targetLanguage) {
    const QUuid id = QUuid::createUuid();
    m_waiting.insert(id, {requestId});
    if (m_manager.enqueue(text, sourceLanguage, targetLanguage, id))
        return;
    m_waiting.remove(id);
    if (const std::optional<QUuid> waiting = m_manager.queue().waitingRequestWithText(text))
        m_waiting[*waiting].append(requestId);
}

void QueuedSentenceTranslator::stop() {
    m_waiting.clear();
    m_manager.stop();
}

} // namespace quorvel

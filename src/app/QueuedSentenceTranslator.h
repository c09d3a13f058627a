#pragma once

#include "transcription/SentenceTranslator.h"
#include "translation/TranslationManager.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>

namespace quorvel {

// The live loop's translator made of the translation manager: its request ids travel with the
// queued requests, so each translation (or the reason it failed) reaches its own sentence. A
// sentence equal to one still waiting shares that one's translation.
class QueuedSentenceTranslator : public QObject, public SentenceTranslator {
    Q_OBJECT
public:
    explicit QueuedSentenceTranslator(TranslationManager& manager, QObject* parent = nullptr);

    void startProcessing(ResultHandler handler) override;
    void enqueue(quint64 requestId, const QString& text, const QString& sourceLanguage,
                 const QString& targetLanguage) override;
    void stop() override;
    void finish() override;
    void setFailureHandler(FailureHandler handler) override { m_onFailure = std::move(handler); }

private:
    TranslationManager& m_manager;
    ResultHandler m_onResult;
    FailureHandler m_onFailure;
    QHash<QUuid, QList<quint64>> m_waiting;
    // Set by finish() until stop() or the next startProcessing: the loop runs while requests wait.
    bool m_finishing = false;

    // Once finishing and every request is answered, the loop ends.
    void endIfFinished();
};

} // namespace quorvel

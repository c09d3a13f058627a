#pragma once

#include <QString>

#include <functional>

namespace quorvel {

// Where closed sentences go for live translation. Each request carries an id, and the result comes
// back with it, so a translation fills the placeholder made for its own sentence.
class SentenceTranslator {
public:
    using ResultHandler = std::function<void(quint64 requestId, const QString& translatedText)>;
    // A sentence that will get no translation, with the reason to show in its place.
    using FailureHandler = std::function<void(quint64 requestId, const QString& reason)>;

    virtual ~SentenceTranslator() = default;
    virtual void startProcessing(ResultHandler handler) = 0;
    virtual void enqueue(quint64 requestId, const QString& text, const QString& sourceLanguage,
                         const QString& targetLanguage) = 0;
    // Drops waiting requests; results of requests already sent are not delivered after this.
    virtual void stop() = 0;
    // The recording ended: what waits is still sent and its results (or failures) delivered, then
    // processing ends by itself. Requests enqueued meanwhile are sent too; startProcessing or stop
    // end this.
    virtual void finish() = 0;
    // Set once by the live loop; a translator that never fails may ignore it.
    virtual void setFailureHandler(FailureHandler handler) { (void)handler; }
};

} // namespace quorvel

/*
 * Runs one AI summary request at a time for the selected note. generateAISummary takes the note
 * from the hooks, marks the generator busy and starts the requestSummary coroutine under a new
 * TaskHandle stored as the current task. When the coroutine resolves, finish stores the decoded
 * summary or reports the error, unless reset or the destructor cancelled that handle first.
 * requestSummary builds, signs and posts the JSON request, then turns transport failures, non-2xx
 * statuses, unreadable bodies and empty text into errors.
 */
#include "summary/AISummaryGenerator.h"

#include "backend/SignatureHelper.h"
#include "base/DebugLog.h"
#include "base/TextHelpers.h"
#include "summary/SummaryRecords.h"

#include <QCoroTask>
#include <QJsonDocument>
#include <QNetworkRequest>

namespace quorvel {

AISummaryGenerator::AISummaryGenerator(BackendConnection connection,
                                       std::shared_ptr<const TokenProvider> tokenProvider,
                                       NetworkClient::Options options, QObject* parent)
    : QObject(parent)
    // Only the transport is shared with the backend client (trusted certificates, timeout,
    // connectivity wait); the request is built here, with its own headers and body.
    , m_client(std::make_unique<NetworkClient>(std::move(connection), nullptr, std::move(options)))
    , m_tokenProvider(std::move(tokenProvider)) {}

AISummaryGenerator::~AISummaryGenerator() {
    if (m_aiSummaryGenerationTask)
        m_aiSummaryGenerationTask->cancel();
}

// Emits only when something changes: if the flag already has this value and the content is empty,
// nothing is sent. Example: reset while idle emits no stateChanged.
void AISummaryGenerator::setGenerating(bool generating) {
    if (m_isGeneratingAISummary == generating && m_currentAISummaryContent.isEmpty())
        return;
    m_isGeneratingAISummary = generating;
    m_currentAISummaryContent.clear();
    emit stateChanged();
}

void AISummaryGenerator::generateAISummary() {
    if (!m_hooks.selectedNote)
        return;
    const std::optional<SummaryNote> note = m_hooks.selectedNote();
    // The busy flag keeps to one generation at a time, and a note whose transcription is empty is
    // never sent.
    if (!note || note->transcriptionContent.isEmpty() || m_isGeneratingAISummary)
        return;
    setGenerating(true);
    if (m_aiSummaryGenerationTask)
        m_aiSummaryGenerationTask->cancel();
    // The same handle is stored as the current task, passed to the request, and captured by the
    // callback, which tests it before finishing.
    const TaskHandle task;
    m_aiSummaryGenerationTask = task;
    // The note is copied into the callback, so the summary goes to the note selected at start even
    // if the selection has changed since.
    QCoro::connect(requestSummary(task, note->transcriptionContent), this,
                   [this, task, note = *note](const BackendResult<QString>& result) {
                       // A cancelled generation may still get its answer: it changes nothing.
                       if (!task.isCancelled())
                           finish(note, result);
                   });
}

// Forgets the handle after cancelling it and clears the busy flag, so a new generation can start
// at once.
void AISummaryGenerator::reset() {
    if (m_aiSummaryGenerationTask)
        m_aiSummaryGenerationTask->cancel();
    m_aiSummaryGenerationTask.reset();
    setGenerating(false);
}

// The summary is stored before stateChanged and generationEnded are emitted, so listeners of
// either already see the note updated.
void AISummaryGenerator::finish(const SummaryNote& note, const BackendResult<QString>& result) {
    m_aiSummaryGenerationTask.reset();
    if (result) {
        if (note.storeSummary)
            note.storeSummary(decodeHTMLEntities(*result));
        setGenerating(false);
        emit generationEnded(true);
        return;
    }
    // Only the error's domain and code go to the log; its description goes to the alert.
    debugLog(QStringLiteral("[AISummary] Generation failed: %1 %2")
                 .arg(result.error().domain)
                 .arg(result.error().code));
    setGenerating(false);
    if (m_hooks.presentError)
        m_hooks.presentError(localizedText(QStringLiteral("Failed to generate AI summary: %1"))
                                 .arg(result.error().description));
    emit generationEnded(false);
}

QCoro::Task<BackendResult<QString>> AISummaryGenerator::requestSummary(TaskHandle task,
                                                                       QString transcriptionContent) {
    // An unusable backend URL fails with code -1 before any request is built.
    const BackendResult<QUrl> url = m_client->endpointUrl(QStringLiteral("/ai/generate"));
    if (!url)
        co_return summaryBackendError(-1, localizedText(QStringLiteral("Invalid backend URL")));

    QNetworkRequest request(*url);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Accept", "application/json");
    // Sent whenever a token is stored, whether or not the account state has a user.
    if (m_tokenProvider) {
        if (const std::optional<QString> token = m_tokenProvider->bearerToken())
            request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    }
    SignatureHelper::sign(request, "POST", m_client->connection().signingKey,
                          SignatureHelper::kApplicationClient);
    // The body carries the prompt built from the transcription, a false flag and the output cap
    // kMaxOutputTokens (65535), serialized as compact JSON.
    const BackendGenBody body{summaryPrompt(transcriptionContent), false, kMaxOutputTokens};
    const QByteArray bytes = QJsonDocument(body.toJson()).toJson(QJsonDocument::Compact);

    QCoro::Task<BackendResult<HttpAnswer>> sending =
        m_client->send(request, QByteArrayLiteral("POST"), bytes, task);
    // Nothing of `this` is used after the wait: the generator may be gone by then.
    const BackendResult<HttpAnswer> sent = co_await sending;
    if (!sent)
        co_return sent.error();
    const HttpAnswer& answer = *sent;
    // Any status outside 200 to 299, such as 404 or 503, becomes an error that carries that status
    // and a description taken from the body.
    if (answer.status < 200 || answer.status > 299)
        co_return summaryBackendError(answer.status, refusedBodyDescription(answer.body));

    QString why;
    const std::optional<GenerateResponse> response = GenerateResponse::decode(answer.body, &why);
    if (!response)
        co_return BackendError::decoding(
            localizedText(QStringLiteral("The server's answer could not be read (%1).")).arg(why));
    // Success also needs the envelope's own code to be 200 and text that is still non-empty after
    // trimming. Otherwise, for example with code 200 and text made only of spaces, the error takes
    // the envelope code and its shortened message.
    if (response->code == 200 && response->data && response->data->text) {
        const QString text = response->data->text->trimmed();
        if (!text.isEmpty())
            co_return text;
    }
    co_return summaryBackendError(response->code, shortServerText(response->message));
}

} // namespace quorvel

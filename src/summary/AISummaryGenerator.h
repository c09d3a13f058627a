#pragma once

#include "backend/BackendError.h"
#include "backend/NetworkClient.h"
#include "backend/TokenProvider.h"
#include "base/TaskHandle.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

// The note a generation works on: its transcription when the generation starts, and where the
// finished summary goes (the note may have gone by then; storing then does nothing).
struct SummaryNote {
    QString transcriptionContent;
    std::function<void(const QString& summary)> storeSummary;
};

// Generates the AI summary of the selected note through the backend's text generation: one
// generation at a time, shown while it runs, stored in the note when it succeeds, reported in the
// window's error alert when it fails, dropped without a trace when it is cancelled. Main thread.
class AISummaryGenerator : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isGeneratingAISummary READ isGeneratingAISummary NOTIFY stateChanged)
    Q_PROPERTY(QString currentAISummaryContent READ currentAISummaryContent NOTIFY stateChanged)

public:
    // What the generator needs from the window around it; unset hooks do nothing.
    struct Hooks {
        std::function<std::optional<SummaryNote>()> selectedNote;
        std::function<void(const QString& message)> presentError;
    };

    static constexpr int kMaxOutputTokens = 65535;

    AISummaryGenerator(BackendConnection connection, std::shared_ptr<const TokenProvider> tokenProvider,
                       NetworkClient::Options options = {}, QObject* parent = nullptr);
    ~AISummaryGenerator() override;

    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }
    void setTokenProvider(std::shared_ptr<const TokenProvider> provider) {
        m_tokenProvider = std::move(provider);
    }

    bool isGeneratingAISummary() const { return m_isGeneratingAISummary; }
    std::optional<TaskHandle> aiSummaryGenerationTask() const { return m_aiSummaryGenerationTask; }
    // Stays empty: the answer does not stream. Emptied when a generation starts and ends.
    QString currentAISummaryContent() const { return m_currentAISummaryContent; }

    // Starts a generation for the selected note when it has a transcription and none is running.
    void generateAISummary();
    // The window's reset: cancels a running generation, whose answer then changes nothing.
    void reset();

    // One request for the summary of `transcriptionContent`: the decoded, trimmed text, or the
    // error it failed with. Cancelling `task` aborts the request.
    QCoro::Task<BackendResult<QString>> requestSummary(TaskHandle task, QString transcriptionContent);

signals:
    void stateChanged();
    // A generation ended and changed the note or showed the alert (never for a cancelled one).
    void generationEnded(bool succeeded);

private:
    void setGenerating(bool generating);
    void finish(const SummaryNote& note, const BackendResult<QString>& result);

    std::unique_ptr<NetworkClient> m_client;
    std::shared_ptr<const TokenProvider> m_tokenProvider;
    Hooks m_hooks;

    bool m_isGeneratingAISummary = false;
    std::optional<TaskHandle> m_aiSummaryGenerationTask;
    QString m_currentAISummaryContent;
};

} // namespace quorvel

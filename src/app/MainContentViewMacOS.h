#pragma once

#include "base/TaskHandle.h"
#include "notes/CurrentUser.h"
#include "notes/NoteStore.h"
#include "notes/NoteWorkspace.h"
#include "transcription/TranscriptionState.h"

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace quorvel {

class SettingsStore;
class SpeechEngine;
class TranslationManager;

// The main window's state and lifecycle. It owns the note store, the workspace actions and the
// transient transcription state, and wires them to each other; widgets draw it and forward input.
// Main thread only.
class MainContentViewMacOS : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showErrorAlert READ showErrorAlert WRITE setShowErrorAlert NOTIFY errorAlertChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorAlertChanged)
    Q_PROPERTY(bool isGeneratingAISummary READ isGeneratingAISummary NOTIFY summaryStateChanged)

public:
    enum class ColumnVisibility { all, detailOnly };

    explicit MainContentViewMacOS(SettingsStore& settings,
                                  CurrentUserIdProvider currentUser = guestUserIdProvider(),
                                  QObject* parent = nullptr);
    ~MainContentViewMacOS() override;

    SettingsStore& settings() const { return m_settings; }
    NoteStore& notes() { return m_notes; }
    NoteWorkspace& workspace() { return m_workspace; }
    TranscriptionState& transcription() { return m_transcription; }
    const TranscriptionState& transcription() const { return m_transcription; }

    // Locale of the interface language ("appLanguage", "en" when never chosen); dates and numbers
    // shown in the window follow it.
    QLocale locale() const;

    ColumnVisibility columnVisibility() const { return m_columnVisibility; }
    void setColumnVisibility(ColumnVisibility visibility) { m_columnVisibility = visibility; }

    bool showErrorAlert() const { return m_showErrorAlert; }
    void setShowErrorAlert(bool show);
    QString errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const QString& message);
    // How failures reach the user: the message first, then the alert.
    void presentError(const QString& message);

    bool isGeneratingAISummary() const { return m_isGeneratingAISummary; }
    std::optional<TaskHandle> aiSummaryGenerationTask() const { return m_aiSummaryGenerationTask; }
    QString currentAISummaryContent() const { return m_currentAISummaryContent; }

    QObject* currentEditorContext() const { return m_currentEditorContext; }
    void setCurrentEditorContext(QObject* context) { m_currentEditorContext = context; }

    void handleAppear();
    void handleUserChange(const std::optional<QString>& userId);
    // Brings every transient field back to idle; leaves notes, selection, the live-view flag, the
    // loaded model and the persisted settings alone.
    void resetTranscriptionState();

signals:
    void errorAlertChanged();
    void summaryStateChanged();
    // The interface language changed: looked-up texts and locale-dependent formats are stale.
    void localeChanged();

private:
    void setGeneratingAISummary(bool generating);

    SettingsStore& m_settings;

    std::shared_ptr<SpeechEngine> m_speechEngine;
    TranscriptionState m_transcription;
    std::shared_ptr<TranslationManager> m_translationManager;

    bool m_isGeneratingAISummary = false;
    std::optional<TaskHandle> m_aiSummaryGenerationTask;
    QString m_currentAISummaryContent;

    NoteStore m_notes;
    QPointer<QObject> m_currentEditorContext;
    NoteWorkspace m_workspace;

    ColumnVisibility m_columnVisibility = ColumnVisibility::all;
    bool m_showErrorAlert = false;
    QString m_errorMessage;
};

} // namespace quorvel

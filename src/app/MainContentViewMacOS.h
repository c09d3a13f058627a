#pragma once

#include "app/QueuedSentenceTranslator.h"
#include "backend/TokenProvider.h"
#include "base/AppConfig.h"
#include "base/TaskHandle.h"
#include "notes/CurrentUser.h"
#include "notes/NoteStore.h"
#include "notes/NoteWorkspace.h"
#include "recordings/AudioPlayback.h"
#include "recordings/RecordingPlayer.h"
#include "recordings/RecordingStore.h"
#include "search/NoteSearch.h"
#include "search/SearchIndex.h"
#include "summary/AISummaryGenerator.h"
#include "transcription/FileTranscription.h"
#include "transcription/LiveTranscription.h"
#include "transcription/ModelLifecycle.h"
#include "transcription/OpenedFileImport.h"
#include "transcription/TranscriptionSettings.h"
#include "transcription/TranscriptionState.h"
#include "translation/TranslationManager.h"
#include "translation/TranslationService.h"

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace quorvel {

class SettingsStore;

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

    // Where the transcription parts find models, engines and a private folder for imports.
    struct TranscriptionEnvironment {
        ModelLifecycle::Options models;
        QString importFolder;
        TranscriptionSettings::Defaults settings = TranscriptionSettings::machineDefaults();
        LiveTranscription::Intervals intervals;
        // The machine's identifier unless given.
        std::optional<QString> deviceIdentifier;
        // Timeout and connectivity of the window's backend requests.
        NetworkClient::Options network;
        // Where notes keep their recordings; empty: none are kept.
        QString recordingsFolder;
        // The player's audio output (Qt Multimedia unless given).
        std::function<std::unique_ptr<AudioPlayback>()> createPlayback;
    };
    // Documents folder, the engine as configured, the system's audio inputs, the data folder.
    static TranscriptionEnvironment
    defaultTranscriptionEnvironment(const AppConfig& config = AppConfig::defaults());

    explicit MainContentViewMacOS(SettingsStore& settings,
                                  CurrentUserIdProvider currentUser = guestUserIdProvider(),
                                  AppConfig config = AppConfig::defaults(), QObject* parent = nullptr);
    MainContentViewMacOS(SettingsStore& settings, CurrentUserIdProvider currentUser,
                         TranscriptionEnvironment environment, AppConfig config = AppConfig::defaults(),
                         QObject* parent = nullptr);
    ~MainContentViewMacOS() override;

    SettingsStore& settings() const { return m_settings; }
    const AppConfig& config() const { return m_config; }
    NoteStore& notes() { return m_notes; }
    NoteWorkspace& workspace() { return m_workspace; }
    NoteSearch& search() { return *m_search; }
    SearchIndex& searchIndex() { return *m_searchIndex; }
    TranscriptionState& transcription() { return m_transcription; }
    const TranscriptionState& transcription() const { return m_transcription; }
    TranscriptionSettings& transcriptionSettings() { return m_transcriptionSettings; }
    LiveTranscription& live() { return *m_live; }
    ModelLifecycle& models() { return *m_models; }
    FileTranscription& fileImport() { return *m_fileImport; }
    RecordingStore& recordings() { return *m_recordings; }
    RecordingPlayer& player() { return *m_player; }
    // Bytes the recordings of the notes in memory (the signed-in user's) take on disk.
    QFuture<qint64> recordingsBytes() const;
    // The chosen mode is "Record an Audio".
    bool isRecordMode() const;
    // Ctrl+O from anywhere in the window: the Import Files mode, its model loaded if need be and
    // the import view shown. False while a recording or an import is under way.
    bool beginImport();
    // A new transcription language: a recording stops (and is saved) before the model changes.
    void handleLanguageChange(const QString& language);
    // The translation switch; starts or stops translating a recording under way.
    void setEnableTranslation(bool enabled);
    TranslationManager& translationManager() { return *m_translationManager; }
    std::shared_ptr<const TokenProvider> backendTokenProvider() const { return m_tokenProvider; }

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

    AISummaryGenerator& summary() { return *m_summary; }
    bool isGeneratingAISummary() const { return m_summary->isGeneratingAISummary(); }
    std::optional<TaskHandle> aiSummaryGenerationTask() const { return m_summary->aiSummaryGenerationTask(); }
    QString currentAISummaryContent() const { return m_summary->currentAISummaryContent(); }
    // Where backend requests of the window get their bearer token; until set, the text stored
    // under "jwt" in the settings store.
    void setBackendTokenProvider(std::shared_ptr<const TokenProvider> provider);

    QObject* currentEditorContext() const { return m_currentEditorContext; }
    void setCurrentEditorContext(QObject* context) { m_currentEditorContext = context; }

    void handleAppear();
    // A file opened with the application is imported into a new note (once the notes are loaded).
    void openFile(const QString& path);
    void handleUserChange(const std::optional<QString>& userId);
    // Brings every transient field back to idle; leaves notes, selection, the live-view flag, the
    // loaded model and the persisted settings alone.
    void resetTranscriptionState();

signals:
    void errorAlertChanged();
    void summaryStateChanged();
    // The interface language changed: looked-up texts and locale-dependent formats are stale.
    void localeChanged();
    // Any transcription state changed: the start panel, live view and import view read it again.
    void transcriptionChanged();

private:
    void storeSummary(const QWeakPointer<Session>& note, const QString& summary);

    SettingsStore& m_settings;
    const AppConfig m_config;

    TranscriptionState m_transcription;
    TranscriptionSettings m_transcriptionSettings;
    // Before the transcription parts, whose hooks write into it.
    std::unique_ptr<RecordingStore> m_recordings;
    std::unique_ptr<ModelConfigurationManager> m_catalogue;

    std::unique_ptr<AISummaryGenerator> m_summary;

    // Before the live loop, which stops its translator when it goes.
    std::function<std::optional<QString>()> m_bearerToken;
    std::shared_ptr<const TokenProvider> m_tokenProvider;
    std::shared_ptr<TranslationService> m_translationService;
    std::unique_ptr<TranslationManager> m_translationManager;
    std::unique_ptr<QueuedSentenceTranslator> m_sentenceTranslator;

    NoteStore m_notes;
    QPointer<QObject> m_currentEditorContext;
    NoteWorkspace m_workspace;
    std::unique_ptr<SearchIndex> m_searchIndex;
    std::unique_ptr<NoteSearch> m_search;

    std::unique_ptr<LiveTranscription> m_live;
    std::unique_ptr<ModelLifecycle> m_models;
    std::unique_ptr<FileTranscription> m_fileImport;
    std::unique_ptr<OpenedFileImport> m_openedFile;
    bool m_appeared = false;
    QString m_fileToOpen;
    std::unique_ptr<RecordingPlayer> m_player;

    ColumnVisibility m_columnVisibility = ColumnVisibility::all;
    bool m_showErrorAlert = false;
    QString m_errorMessage;
};

} // namespace quorvel

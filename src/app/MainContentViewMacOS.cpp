/*
 * Builds the main window's controller. A static factory fills a TranscriptionEnvironment from the
 * AppConfig, and the constructor creates the notes, workspace, search, summary, translation,
 * recording and transcription parts and wires them together through hook structs and signals. Most
 * parts hold references to members built earlier, so construction follows the member order
 * declared in the class. The public handlers (handleAppear, openFile, handleUserChange,
 * beginImport, resetTranscriptionState) sequence calls across these parts, and stop a live
 * recording before notes or models change under it. Errors from the parts go through presentError,
 * which drives the two alert properties.
 */
#include "app/MainContentViewMacOS.h"
#include "app/EngineConfiguration.h"

#include "base/DebugLog.h"
#include "base/SettingsStore.h"
#include "transcription/ModelConfigurationManager.h"
#include "transcription/TranscriptionSettings.h"

#include "engine/WhisperEngine.h"
#include "engine/audio/AudioProcessor.h"

#include <QAudioDevice>
#include <QDir>
#include <QMediaDevices>
#include <QStandardPaths>

namespace quorvel {

namespace {
const QString appLanguageKey = QStringLiteral("appLanguage");

// The token as the settings store holds it under "jwt", whether or not anyone is signed in.
std::shared_ptr<const TokenProvider> storedTokenProvider(SettingsStore& settings) {
    // The lambda keeps a reference to the settings store, so the store must outlive every provider
    // made here; each call reads the stored value afresh.
    return makeTokenProvider([&settings] { return settings.optionalString(QStringLiteral("jwt")); });
}
} // namespace

MainContentViewMacOS::TranscriptionEnvironment
MainContentViewMacOS::defaultTranscriptionEnvironment(const AppConfig& config) {
    TranscriptionEnvironment environment;
    environment.models.documentsFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The model lifecycle decides the folder and compute options; the configuration decides the
    // hub, the fake microphone and the processor level.
    environment.models.createEngine = [configured =
                                           engineConfiguration(config)](const engine::EngineConfig& wanted) {
        // The engine configuration is computed once, when the lambda is made. Each engine request
        // copies the lifecycle's wanted config and overwrites only these three fields, so a hub
        // endpoint in the wanted config never reaches the engine.
        engine::EngineConfig merged = wanted;
        merged.hubEndpoint = configured.hubEndpoint;
        merged.fakeMicrophone = configured.fakeMicrophone;
        merged.cpuLevel = configured.cpuLevel;
        return engine::createSpeechEngine(merged);
    };
    // Unlike createEngine, this recomputes the engine configuration from its own copy of the
    // AppConfig on each call, and lists inputs through an AudioProcessor built with the
    // fake-microphone setting.
    environment.models.listAudioDevices = [config] {
        return engine::AudioProcessor(engineConfiguration(config).fakeMicrophone).audioDevices();
    };
    environment.models.listAudioOutputs = [] {
        QList<engine::AudioDevice> outputs;
        for (const QAudioDevice& device : QMediaDevices::audioOutputs())
            outputs.append({QString::fromUtf8(device.id()), device.description()});
        return outputs;
    };
    // Both folders sit under the configured data directory; a data directory of /d gives
    // /d/imports and /d/recordings.
    environment.importFolder = QDir(config.dataDirectory).filePath(QStringLiteral("imports"));
    environment.recordingsFolder = QDir(config.dataDirectory).filePath(QStringLiteral("recordings"));
    // An empty repository in the config leaves the machine default's repoName untouched.
    if (!config.defaultModelRepository.isEmpty())
        environment.settings.repoName = config.defaultModelRepository;
    return environment;
}

// Delegates to the full constructor with the environment the factory builds from the same config.
MainContentViewMacOS::MainContentViewMacOS(SettingsStore& settings, CurrentUserIdProvider currentUser,
                                           AppConfig config, QObject* parent)
    : MainContentViewMacOS(settings, std::move(currentUser), defaultTranscriptionEnvironment(config), config,
                           parent) {}

// Member initializers run in the class's declaration order. This lets m_bearerToken copy
// currentUser before m_notes takes it by move, and lets m_search reference the m_notes and
// m_searchIndex already built.
MainContentViewMacOS::MainContentViewMacOS(SettingsStore& settings, CurrentUserIdProvider currentUser,
                                           TranscriptionEnvironment environment, AppConfig config,
                                           QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_config(std::move(config))
    , m_transcriptionSettings(settings, environment.settings)
    , m_catalogue(environment.deviceIdentifier
                      ? std::make_unique<ModelConfigurationManager>(*environment.deviceIdentifier)
                      : std::make_unique<ModelConfigurationManager>())
    , m_bearerToken([&settings, currentUser]() -> std::optional<QString> {
        // A token goes out only while a user provider exists and reports a user; an empty stored
        // string also counts as no token.
        if (!currentUser || !currentUser())
            return std::nullopt;
        const QString token = settings.string(QStringLiteral("jwt"));
        return token.isEmpty() ? std::nullopt : std::optional<QString>(token);
    })
    , m_tokenProvider(makeTokenProvider([this] { return m_bearerToken ? m_bearerToken() : std::nullopt; }))
    , m_notes(settings, std::move(currentUser))
    , m_workspace(m_notes)
    // The index sits in the settings database beside the notes it is made from.
    , m_searchIndex(std::make_unique<SearchIndex>(settings.path()))
    , m_search(std::make_unique<NoteSearch>(m_notes, settings, *m_searchIndex)) {
    // Unlike translation, the summary generator starts with the stored token whether or not anyone
    // is signed in, until setBackendTokenProvider hands it its own provider.
    m_summary = std::make_unique<AISummaryGenerator>(BackendConnection::fromConfig(m_config),
                                                     storedTokenProvider(settings), environment.network);
    m_summary->setHooks({
        [this]() -> std::optional<SummaryNote> {
            // Summaries target the note selected when generation starts; with none selected the
            // generator gets nothing to summarise.
            const SessionPtr note = m_notes.selectedSession();
            if (!note)
                return std::nullopt;
            return SummaryNote{
                note->transcriptionContent(),
                [this, weak = note.toWeakRef()](const QString& summary) { storeSummary(weak, summary); }};
        },
        [this](const QString& message) { presentError(message); },
    });
    connect(m_summary.get(), &AISummaryGenerator::stateChanged, this,
            &MainContentViewMacOS::summaryStateChanged);
    // fromConfig reports a certificate problem through this string. It is only logged, and the
    // translation service is still created with the connection returned.
    QString caProblem;
    m_translationService = std::make_shared<TranslationService>(
        BackendConnection::fromConfig(m_config, &caProblem), m_tokenProvider, environment.network);
    if (!caProblem.isEmpty())
        debugLog(caProblem);
    m_translationManager = std::make_unique<TranslationManager>(m_translationService);
    m_sentenceTranslator = std::make_unique<QueuedSentenceTranslator>(*m_translationManager);
    m_transcription.targetLanguages = TranscriptionSettings::targetLanguages();
    // Models the catalogue's recommendation for this device identifier lists as disabled are
    // marked disabled here.
    m_transcription.disabledModels = engine::recommendedModels(m_catalogue->deviceIdentifier()).disabled;
    // The store is created even without a folder, because m_player and recordingsBytes use it;
    // only the hooks below depend on a folder being set.
    m_recordings = std::make_unique<RecordingStore>(environment.recordingsFolder);
    TranscriptionHost host;
    host.isRecordMode = [this] { return isRecordMode(); };
    if (!environment.recordingsFolder.isEmpty()) {
        // keepRecordings is read when a recording starts; if it is off then, no recording is begun
        // for that note.
        host.recordingStarted = [this](const QUuid& noteId) {
            if (m_transcriptionSettings.keepRecordings())
                m_recordings->beginRecording(noteId);
        };
        host.audioCaptured = m_recordings->captureSink();
        host.recordingStopped = [this] { m_recordings->endRecording(); };
        // With keepRecordings off an empty future is returned; otherwise the caller gets the
        // store's sourceRead future for the imported file.
        host.keepImportedAudio = [this](const QUuid& noteId, const QString& path) -> QFuture<void> {
            if (!m_transcriptionSettings.keepRecordings())
                return {};
            return m_recordings->keepImportedAudio(noteId, path).sourceRead;
        };
        // Deleting a note also removes its stored recording.
        connect(&m_notes, &NoteStore::sessionDeleted, m_recordings.get(), &RecordingStore::removeRecording);
    }
    host.setShowTranscriptionView = [this](bool show) { m_workspace.setShowTranscriptionView(show); };
    host.setShowTranscriptionShowEditView = [this](bool show) {
        m_workspace.setShowTranscriptionShowEditView(show);
    };
    host.presentError = [this](const QString& message) { presentError(message); };
    host.locale = [this] { return locale(); };
    m_live = std::make_unique<LiveTranscription>(m_transcription, m_transcriptionSettings, m_notes, host);
    m_live->setIntervals(environment.intervals);
    m_live->setTranslator(m_sentenceTranslator.get());
    m_models = std::make_unique<ModelLifecycle>(
        m_transcription, m_transcriptionSettings, *m_catalogue, host,
        [this] { return m_notes.selectedSession(); }, environment.models);
    m_fileImport = std::make_unique<FileTranscription>(*m_live, environment.importFolder);
    m_openedFile =
        std::make_unique<OpenedFileImport>(m_notes, m_workspace, *m_models, *m_fileImport, m_transcription);
    // A playback factory in the environment replaces the Qt Multimedia default.
    m_player = std::make_unique<RecordingPlayer>(*m_recordings, environment.createPlayback
                                                                    ? environment.createPlayback()
                                                                    : std::make_unique<MediaAudioPlayback>());
    connect(&m_notes, &NoteStore::selectedSessionChanged, m_player.get(), &RecordingPlayer::setNote);
    // The string-based connect lets three unrelated types share one loop, each relaying its
    // changed() signal as transcriptionChanged.
    for (QObject* part : {static_cast<QObject*>(m_live.get()), static_cast<QObject*>(m_models.get()),
                          static_cast<QObject*>(m_fileImport.get())})
        connect(part, SIGNAL(changed()), this, SIGNAL(transcriptionChanged()));

    // The last hook decides whether a session is busy: a recording, a live stop still finishing or
    // a running import whose target note id equals the session's id. Importing into note A makes A
    // busy, but not B.
    m_notes.setHooks({
        [this] { resetTranscriptionState(); },
        [this] {
            m_workspace.setShowTranscriptionView(false);
            m_workspace.setShowTranscriptionShowEditView(false);
        },
        [this](const SessionPtr& session) { m_workspace.applySelection(session); },
        [this](const SessionPtr& session) {
            const std::optional<LiveTranscription::Target> target = m_live->target();
            return (m_transcription.isRecording || m_live->isFinishing() || m_fileImport->isRunning()) &&
                   target && target->noteId == session->id();
        },
    });
    // The summary hook ignores its session argument, because the generator picks the selected note
    // through its own hook.
    m_workspace.setHooks({
        [this] { resetTranscriptionState(); },
        [this] { return m_summary->isGeneratingAISummary(); },
        [this](const SessionPtr&) { m_summary->generateAISummary(); },
        [this](const MenuItem& entry) {
            m_transcriptionSettings.setSelectedTab(entry.name);
            // Imported files are never translated.
            if (entry.id == importFilesModeId())
                m_transcriptionSettings.setEnableTranslation(false);
        },
    });
    // Any other settings key is ignored here.
    connect(&m_settings, &SettingsStore::valueChanged, this, [this](const QString& key) {
        if (key == appLanguageKey)
            emit localeChanged();
    });
}

MainContentViewMacOS::~MainContentViewMacOS() {
    // A recording still running is saved before the window's state goes.
    m_live->stopForReset();
}

QFuture<qint64> MainContentViewMacOS::recordingsBytes() const {
    QList<QUuid> ids;
    // Only notes currently in memory are counted, so another user's recordings are left out.
    for (const SessionPtr& note : m_notes.sessions())
        ids.append(note->id());
    return m_recordings->bytesUsed(ids);
}

bool MainContentViewMacOS::isRecordMode() const {
    return m_workspace.currentModeId() == recordAudioModeId();
}

bool MainContentViewMacOS::beginImport() {
    // A recording would be thrown away by the mode change under it.
    if (m_transcription.isRecording || m_live->isFinishing() || m_fileImport->isRunning())
        return false;
    m_workspace.selectMode(importFilesModeId());
    m_models->startTranscription();
    // The views switch only if the model is already loaded once startTranscription returns;
    // otherwise they are left as they are.
    if (m_transcription.modelState == ModelState::loaded) {
        // A note with a transcription opens its tab panel on Start: the import view is asked for.
        m_workspace.setShowTranscriptionView(true);
        m_workspace.setShowTranscriptionShowEditView(false);
    }
    return true;
}

void MainContentViewMacOS::handleLanguageChange(const QString& language) {
    // The loop must not run on while the engine under it is replaced.
    if (m_transcription.isRecording)
        m_live->stopRecording();
    m_models->handleLanguageChange(language);
}

void MainContentViewMacOS::setEnableTranslation(bool enabled) {
    m_transcriptionSettings.setEnableTranslation(enabled);
    m_live->handleTranslationSwitched(enabled);
}

QLocale MainContentViewMacOS::locale() const {
    // An unset appLanguage falls back to "en"; the stored string is handed to QLocale as it is.
    return QLocale(m_settings.string(appLanguageKey, QStringLiteral("en")));
}

void MainContentViewMacOS::setShowErrorAlert(bool show) {
    // Both setters emit only on a real change and share errorAlertChanged, so presentError can
    // emit it twice, once or not at all.
    if (m_showErrorAlert == show)
        return;
    m_showErrorAlert = show;
    emit errorAlertChanged();
}

void MainContentViewMacOS::setErrorMessage(const QString& message) {
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorAlertChanged();
}

void MainContentViewMacOS::presentError(const QString& message) {
    setErrorMessage(message);
    setShowErrorAlert(true);
}

void MainContentViewMacOS::setBackendTokenProvider(std::shared_ptr<const TokenProvider> provider) {
    // Translation asks through m_tokenProvider, which forwards to whatever is set here.
    m_bearerToken = [provider]() { return provider ? provider->bearerToken() : std::nullopt; };
    // The summary generator receives the provider itself rather than the forwarder.
    m_summary->setTokenProvider(std::move(provider));
}

void MainContentViewMacOS::storeSummary(const QWeakPointer<Session>& note, const QString& summary) {
    // A note already destroyed drops the summary without any error.
    const SessionPtr session = note.toStrongRef();
    if (!session)
        return;
    // The content, the flag and the modification time are set together, and then the whole session
    // list is saved.
    session->setAiSummaryContent(summary);
    session->setHasAISummary(true);
    session->touch();
    m_notes.saveSessions();
}

void MainContentViewMacOS::handleAppear() {
    // Devices and models are requested before the notes load. Afterwards at least one note exists,
    // so a first launch shows an empty note.
    m_models->refreshAudioDevices();
    m_models->fetchModels();
    m_notes.loadSessions();
    if (m_notes.count() == 0)
        m_notes.createNewSession();
    // Records which user's notes are loaded, so handleUserChange can skip a repeated id.
    m_notes.setLastLoadedUserId(m_notes.currentUserId());
    debugLog(QStringLiteral("concurrentWorkerCount: ") +
             QString::number(m_transcriptionSettings.concurrentWorkerCount()));
    m_appeared = true;
    // std::exchange clears the pending path before the import runs, so the file is imported only
    // once.
    if (!m_fileToOpen.isEmpty())
        m_openedFile->importIntoNewNote(std::exchange(m_fileToOpen, QString()));
}

void MainContentViewMacOS::openFile(const QString& path) {
    // Before the notes are loaded a new note would be replaced by the stored list.
    if (m_appeared)
        m_openedFile->importIntoNewNote(path);
    else
        m_fileToOpen = path;
}

void MainContentViewMacOS::handleUserChange(const std::optional<QString>& userId) {
    // The same id as the one already loaded, including nullopt for both, changes nothing.
    if (userId == m_notes.lastLoadedUserId())
        return;
    // The recording belongs to the user who made it: saved among their notes before they go.
    m_live->stopForReset();
    // Translations still in flight for the departing user's recording are discarded.
    m_live->dropLateTranslations();
    // The batch lives until the method returns, spanning the clear, reset and reload below.
    NoteStore::SelectionBatch batch(m_notes);
    m_notes.clearSessions();
    resetTranscriptionState();
    m_notes.loadSessions();
    if (m_notes.count() == 0)
        m_notes.createNewSession();
    // A user without stored notes leaves the previous id in place after loading; without this,
    // switching back to the previous user would be ignored and that user's key would receive
    // the notes on screen.
    m_notes.setLastLoadedUserId(userId);
}

void MainContentViewMacOS::resetTranscriptionState() {
    // Leaving a note while recording saves the recording into it first.
    m_live->stopForReset();
    // The import is cancelled after the live stop and before the live state is reset for a new
    // task.
    m_fileImport->cancel();
    m_live->resetForNewTask();

    m_workspace.setShowTranscriptionShowEditView(false);
    m_workspace.setSelectedTranscriptionSegment(TranscriptionViewSegment::transcription);
    // The summary state is cleared along with the transcription views, so no generation carries
    // over to another note.
    m_summary->reset();

    // The alert is hidden before its message is cleared.
    setShowErrorAlert(false);
    setErrorMessage(QString());
}

} // namespace quorvel

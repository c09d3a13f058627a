/*
 * Takes a speech model from the folders on disk to a loaded engine. fetchModels fills the shared
 * TranscriptionState with what the model store holds. startTranscription picks the language's
 * recommended model and either shows the transcription view at once or calls loadModel, whose
 * runLoad creates the engine, downloads into a temporary folder beside the store and moves it in,
 * then warms up and loads, downloading again after a failed warm-up. m_generation lets cancelLoad,
 * destruction or a newer load stop a suspended load and its queued progress updates,
 * m_progressGeneration stops the warm-up animation, and every change is announced through
 * changed().
 */
#include "transcription/ModelLifecycle.h"

#include "base/DebugLog.h"
#include "base/TextHelpers.h"
#include "transcription/AudioInputNames.h"
#include "transcription/ModelConfigurationManager.h"

#include "engine/hub/ModelFiles.h"

#include "transcription/FutureAwait.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryDir>

#include <cmath>

namespace quorvel {

namespace {

// A repository name may hold '/', and is read from the store: it must not lead out of the folder.
QString repositoryFolder(const QString& repository) {
    // '/' and '\\' become '_', so "org/model" gives "org_model"; with no separator left, only "."
    // and ".." could still leave the folder, and they are replaced, as is the empty name.
    QString folder = repository;
    folder.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    if (folder.isEmpty() || folder == QLatin1String(".") || folder == QLatin1String(".."))
        folder = QStringLiteral("models");
    return folder;
}

} // namespace

ModelLifecycle::ModelLifecycle(TranscriptionState& state, TranscriptionSettings& settings,
                               const ModelConfigurationManager& catalogue, TranscriptionHost host,
                               std::function<SessionPtr()> selectedNote, Options options, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_settings(settings)
    , m_catalogue(catalogue)
    , m_host(std::move(host))
    , m_selectedNote(std::move(selectedNote))
    , m_options(std::move(options)) {
    // A factory given in the options wins; without one the engine library's own factory is used.
    if (!m_options.createEngine)
        m_options.createEngine = engine::createSpeechEngine;
}

ModelLifecycle::~ModelLifecycle() {
    // The generation is bumped before the cancel so that a load resuming after the download sees a
    // stale generation.
    ++m_generation;
    m_download.cancel();
}

// The store follows the repository setting on each call, so changing the repository changes the
// folder searched and downloaded into.
QString ModelLifecycle::modelStore() const {
    return QDir(m_options.documentsFolder)
        .filePath(QStringLiteral("huggingface/models/quorvel/") + repositoryFolder(m_settings.repoName()));
}

void ModelLifecycle::setModelState(ModelState state) {
    m_state.modelState = state;
    emit changed();
}

void ModelLifecycle::setProgress(float value) {
    m_state.loadingProgressValue = value;
    emit changed();
}

// key is both the logged English text and the lookup key for localizedText, each with %1 filled by
// detail; bumping m_progressGeneration stops a warm-up animation still running.
void ModelLifecycle::fail(const QString& key, const QString& detail) {
    debugLog(QString(key).arg(detail));
    m_loading = false;
    ++m_progressGeneration;
    m_state.modelState = ModelState::unloaded;
    m_state.loadingProgressValue = 0;
    emit changed();
    if (m_host.presentError)
        m_host.presentError(localizedText(key).arg(detail));
}

// A missing lister counts as no devices. The first named input is chosen only while no input is
// selected, so a user's choice is kept.
void ModelLifecycle::refreshAudioDevices() {
    m_state.audioDevices =
        nameAudioInputs(m_options.listAudioDevices ? m_options.listAudioDevices() : QList<AudioDevice>(),
                        m_options.listAudioOutputs ? m_options.listAudioOutputs() : QList<AudioDevice>());
    if (!m_state.audioDevices->isEmpty() && m_settings.selectedAudioInput() == kNoAudioInput)
        m_settings.setSelectedAudioInput(m_state.audioDevices->first().name);
    emit changed();
}

// availableModels restarts with the selected model so it is listed even if nothing is on disk;
// localModels only grows here, keeping names found earlier.
void ModelLifecycle::fetchModels() {
    m_state.availableModels = {m_settings.selectedModel()};
    const QString store = modelStore();
    QDir dir(store);
    if (dir.exists()) {
        m_state.localModelPath = store;
        const QStringList entries = dir.entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
        // An empty listing may be a merely empty folder; only an unreadable one is logged as an
        // error.
        if (entries.isEmpty() && !dir.isReadable())
            debugLog(QStringLiteral("Error enumerating files at %1: the folder cannot be read").arg(store));
        for (const QString& name : entries) {
            if (!m_state.localModels.contains(name))
                m_state.localModels.append(name);
        }
    }
    m_state.localModels = engine::formatModelFiles(m_state.localModels);
    // Disabled models are left out, but the selected model stays listed even if disabled.
    for (const QString& model : m_state.localModels) {
        if (!m_state.availableModels.contains(model) && !m_state.disabledModels.contains(model))
            m_state.availableModels.append(model);
    }
    debugLog(QStringLiteral("Found locally: [") + m_state.localModels.join(QStringLiteral(", ")) +
             QLatin1Char(']'));
    debugLog(QStringLiteral("Previously selected model: ") + m_settings.selectedModel());
    emit changed();
}

void ModelLifecycle::handleLanguageChange(const QString& language) {
    const QString recommended = m_catalogue.defaultModel(language);
    debugLog(QStringLiteral("Language changed to %1, recommended model: %2").arg(language, recommended));
    // Only a real change marks the model unloaded, so picking a language with the same recommended
    // model keeps a loaded engine.
    if (m_settings.selectedModel() != recommended) {
        m_settings.setSelectedModel(recommended);
        setModelState(ModelState::unloaded);
    }
}

void ModelLifecycle::startTranscription() {
    // A second press during a load would start a second load; it is ignored instead.
    if (m_loading)
        return;
    const SessionPtr note = m_selectedNote ? m_selectedNote() : SessionPtr();
    // A note that already has a transcription opens in its edit view while the model is made
    // ready.
    if (note && note->hasTranscription() && m_host.setShowTranscriptionShowEditView)
        m_host.setShowTranscriptionShowEditView(true);
    const QString language = m_settings.selectedLanguage();
    const QString recommended = m_catalogue.defaultModel(language);
    // At Start the catalogue's recommendation always replaces the selected model.
    if (m_settings.selectedModel() != recommended) {
        m_settings.setSelectedModel(recommended);
        debugLog(QStringLiteral("Updated selected model to: %1 for language: %2").arg(recommended, language));
    }
    const QString model = m_settings.selectedModel();
    // All three must hold; a loaded state with no engine falls through to a reload.
    if (m_state.localModels.contains(model) && m_state.modelState == ModelState::loaded &&
        m_state.speechEngine) {
        debugLog(QStringLiteral("Model %1 is already loaded, starting transcription").arg(model));
        if (m_host.setShowTranscriptionView)
            m_host.setShowTranscriptionView(true);
        if (m_host.setShowTranscriptionShowEditView)
            m_host.setShowTranscriptionShowEditView(false);
        return;
    }
    if (m_state.localModels.contains(model)) {
        debugLog(QStringLiteral("Model %1 is downloaded but not loaded, loading...").arg(model));
    } else {
        debugLog(QStringLiteral("Model %1 for language: %2 is not downloaded, downloading and loading...")
                     .arg(model, language));
        // Announced before the load starts, so listeners on changed() already see a download under
        // way.
        setModelState(ModelState::downloading);
    }
    loadModel(model, false);
}

void ModelLifecycle::cancelLoad() {
    // Without a load under way there is nothing to cancel and no signal is sent.
    if (!m_loading)
        return;
    // Both bumps make the suspended runLoad return at its next current() check, drop queued
    // download progress and end the warm-up animation.
    ++m_generation;
    ++m_progressGeneration;
    m_download.cancel();
    m_loading = false;
    m_state.speechEngine.reset();
    m_state.modelState = ModelState::unloaded;
    m_state.loadingProgressValue = 0;
    debugLog(QStringLiteral("Model load cancelled"));
    emit changed();
}

QCoro::Task<> ModelLifecycle::loadModel(QString model, bool redownload) {
    if (m_loading)
        co_return;
    // Each load takes a fresh generation, which makes any older load still suspended stale.
    QCoro::Task<> load = runLoad(std::move(model), redownload, 0, ++m_generation);
    co_await load;
}

QCoro::Task<> ModelLifecycle::runLoad(QString model, bool redownload, int redownloads, quint64 generation) {
    QPointer<ModelLifecycle> self(this);
    // True only while the object lives and no cancel or newer load has bumped the generation; it
    // is checked after every co_await, where either may have happened.
    const auto current = [&] { return self && generation == m_generation; };
    m_loading = true;
    for (const QString& line : m_settings.computeOptionsLog())
        debugLog(line);
    // The previous engine is dropped before a new one is created.
    m_state.speechEngine.reset();
    // The share of the progress bar given to the download, read once so download progress and
    // warm-up start agree.
    const float ratio = m_state.specializationProgressRatio;

    const QString store = modelStore();
    engine::EngineConfig config;
    config.modelFolder = store;
    config.computeOptions = m_settings.computeOptions();
    config.logLevel = engine::LogLevel::debug;
    auto created = m_options.createEngine(config);
    if (!created) {
        fail(QStringLiteral("The speech engine could not be started: %1"), created.error().message);
        co_return;
    }
    std::shared_ptr<engine::SpeechEngine> engine(std::move(created.value()));
    m_state.speechEngine = engine;

    QString folder;
    if (m_state.localModels.contains(model) && !redownload) {
        // A model found by fetchModels is opened where it was found, or in the store if no path
        // was recorded.
        folder = QDir(m_state.localModelPath.isEmpty() ? store : m_state.localModelPath).filePath(model);
    } else {
        if (!QDir().mkpath(store)) {
            fail(QStringLiteral("The model folder could not be created: %1"), store);
            co_return;
        }
        // A private folder per download, beside the store, so two downloads never share files and
        // the final move stays on one file system.
        QTemporaryDir base(QDir(store).filePath(QStringLiteral(".download-XXXXXX")));
        if (!base.isValid()) {
            fail(QStringLiteral("The model could not be downloaded: %1"), base.errorString());
            co_return;
        }
        setModelState(ModelState::downloading);
        // Kept in m_download so cancelLoad and the destructor can cancel it.
        m_download = engine->downloadModel(model, base.path(), m_settings.repoName(),
                                           [self, generation, ratio](const engine::DownloadProgress& p) {
                                               // Never self.data() here: on the download thread the
                                               // object may be going away.
                                               QMetaObject::invokeMethod(
                                                   QCoreApplication::instance(),
                                                   [self, generation, ratio, p] {
                                                       // Queued onto the application object, this runs on
                                                       // the main thread; progress is fraction times ratio,
                                                       // e.g. 0.4 of the download with ratio 0.5 shows 0.2.
                                                       if (!self || generation != self->m_generation)
                                                           return;
                                                       self->m_state.downloadCompletedBytes =
                                                           p.completedBytes;
                                                       self->m_state.downloadTotalBytes = p.totalBytes;
                                                       self->m_state.loadingProgressValue =
                                                           float(p.fractionCompleted) * ratio;
                                                       self->m_state.modelState = ModelState::downloading;
                                                       emit self->changed();
                                                   },
                                                   Qt::QueuedConnection);
                                           });
        QCoro::Task<engine::Expected<QString>> downloading = awaitEngine(m_download);
        const engine::Expected<QString> downloaded = co_await downloading;
        // A cancelled or newer load has already set the state, so nothing is touched here.
        if (!current())
            co_return;
        if (!downloaded) {
            // A cancelled download shows no error.
            if (downloaded.error().kind == engine::EngineErrorKind::cancelled)
                co_return;
            fail(QStringLiteral("The model could not be downloaded: %1"), downloaded.error().message);
            co_return;
        }
        const QString target = QDir(store).filePath(model);
        // The rename does not overwrite, so an old copy of the model (as on a redownload) is
        // removed first.
        if (QDir(target).exists() && !QDir(target).removeRecursively()) {
            fail(QStringLiteral("The old model folder could not be removed: %1"), target);
            co_return;
        }
        // *downloaded is the folder the engine filled; the move stays on one file system because
        // it lies inside the store.
        if (!QDir().rename(*downloaded, target)) {
            fail(QStringLiteral("The downloaded model could not be moved to %1"), target);
            co_return;
        }
        folder = target;
        m_state.localModelPath = store;
    }
    // Progress stays at the download share while the state passes through downloaded and
    // prewarming.
    m_state.loadingProgressValue = ratio;
    setModelState(ModelState::downloaded);
    engine->setModelFolder(folder);
    m_state.loadingProgressValue = ratio;
    setModelState(ModelState::prewarming);

    const quint64 progressGeneration = ++m_progressGeneration;
    // Not awaited: the animation runs beside the warm-up until the bump of m_progressGeneration
    // below ends it.
    updateProgressBar(0.9f, 240.0f, progressGeneration);
    QFuture<engine::Expected<void>> prewarming = engine->prewarmModels();
    QCoro::Task<engine::Expected<void>> warmed = awaitEngine(prewarming);
    const engine::Expected<void> prewarmed = co_await warmed;
    if (!current())
        co_return;
    // Stops the animation whether the warm-up worked or not.
    ++m_progressGeneration;
    if (!prewarmed) {
        debugLog(QStringLiteral("Error prewarming models, retrying: ") + prewarmed.error().message);
        m_state.modelState = ModelState::unloaded;
        // Each retry downloads afresh under the same generation; with maxRedownloads 2, counts 0,
        // 1 and 2 give three warm-ups before the failure is shown. m_loading stays true
        // throughout.
        if (redownloads >= m_options.maxRedownloads) {
            fail(QStringLiteral("The model could not be prepared: %1"), prewarmed.error().message);
            co_return;
        }
        emit changed();
        QCoro::Task<> again = runLoad(model, true, redownloads + 1, generation);
        co_await again;
        co_return;
    }
    // 90% of what is left after the download share: ratio 0.5 gives 0.5 + 0.5 × 0.9 = 0.95.
    m_state.loadingProgressValue = ratio + (1.0f - ratio) * 0.9f;
    setModelState(ModelState::loading);
    QFuture<engine::Expected<void>> loading = engine->loadModels();
    QCoro::Task<engine::Expected<void>> done = awaitEngine(loading);
    const engine::Expected<void> loaded = co_await done;
    if (!current())
        co_return;
    if (!loaded) {
        fail(QStringLiteral("The model could not be loaded: %1"), loaded.error().message);
        co_return;
    }
    // Recorded so the next Start finds the model on disk.
    if (!m_state.localModels.contains(model))
        m_state.localModels.append(model);
    m_loading = false;
    m_state.loadingProgressValue = 1.0f;
    // The final state comes from the engine, so it may not be loaded; the view is then left alone.
    m_state.modelState = engine->modelState();
    const SessionPtr note = m_selectedNote ? m_selectedNote() : SessionPtr();
    // Only a note with no transcription switches to the transcription view; one with a
    // transcription stays in its edit view.
    if (m_state.modelState == ModelState::loaded && note && !note->hasTranscription()) {
        if (m_host.setShowTranscriptionView)
            m_host.setShowTranscriptionView(true);
        if (m_host.setShowTranscriptionShowEditView)
            m_host.setShowTranscriptionShowEditView(false);
        debugLog(QStringLiteral("Model loaded successfully, showing transcription view"));
    }
    emit changed();
}

QCoro::Task<> ModelLifecycle::updateProgressBar(float target, float maxSeconds, quint64 generation) {
    QPointer<ModelLifecycle> self(this);
    const float start = m_state.loadingProgressValue;
    // k makes p reach target after maxSeconds from a start of 0: target 0.9 and 240 s give k = ln
    // 10 / 240 ≈ 0.0096 per second; target must stay below 1. From a start of 0.5, p reaches 0.9
    // after about 168 s.
    const float k = -std::log(1.0f - target) / maxSeconds;
    QElapsedTimer clock;
    clock.start();
    // Ends when the object goes away, the progress generation moves on, or p reaches target.
    while (self && generation == m_progressGeneration) {
        const float elapsed = float(clock.elapsed()) / 1000.0f;
        const float p = start + (1.0f - start) * (1.0f - std::exp(-k * elapsed));
        setProgress(p);
        if (p >= target)
            break;
        QCoro::Task<> tick = QCoro::sleepFor(m_options.progressTick);
        co_await tick;
    }
}

} // namespace quorvel

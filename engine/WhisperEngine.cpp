#include "engine/WhisperEngine.h"

#include "engine/EngineLog.h"
#include "engine/audio/AudioFileLoader.h"
#include "engine/audio/RelativeEnergyMeter.h"
#include "engine/hub/ModelFiles.h"

#include "engine/whisper/Cpu.h"
#include "engine/whisper/Encoder.h"
#include "engine/whisper/Languages.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/Model.h"
#include "engine/whisper/SegmentFormat.h"
#include "engine/whisper/Transcriber.h"
#include "engine/whisper/WhisperBackend.h"
#include "engine/whisper/WordList.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPromise>
#include <QtConcurrentRun>

#include <cmath>

namespace quorvel::engine {

namespace {

template <typename T> QFuture<Expected<T>> readyFuture(Expected<T> value) {
    QPromise<Expected<T>> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}

// Loading validates the whole file: header, vocabulary, tensor table and sizes.
Expected<std::shared_ptr<const whisper::Model>> openModel(const QString& folder) {
    const auto file = modelFileInFolder(folder);
    if (!file) {
        return file.error();
    }
    std::string error;
    std::shared_ptr<const whisper::Model> model =
        whisper::Model::tryLoad(QFile::encodeName(*file).toStdString(), &error);
    if (!model) {
        return makeError(
            EngineErrorKind::modelCorrupt,
            QStringLiteral("The model file is damaged or incomplete: %1").arg(QString::fromStdString(error)));
    }
    return model;
}

} // namespace

Expected<std::unique_ptr<SpeechEngine>> createSpeechEngine(const EngineConfig& config) {
    auto engine = WhisperEngine::create(config);
    if (!engine) {
        return engine.error();
    }
    return std::unique_ptr<SpeechEngine>(std::move(engine.value()));
}

Expected<std::unique_ptr<WhisperEngine>> WhisperEngine::create(const EngineConfig& config) {
    if (config.threads < 0) {
        return makeError(EngineErrorKind::invalidArgument,
                         QStringLiteral("Invalid number of inference threads: %1").arg(config.threads));
    }
    std::unique_ptr<WhisperEngine> engine(new WhisperEngine(config));
    const ComputeOptions& c = config.computeOptions;
    engine->log(
        LogLevel::info,
        QStringLiteral("[WhisperEngine] Compute options: mel %1, audio encoder %2, text decoder %3, "
                       "prefill %4 (kept as given; this machine runs everything on the CPU, %5 threads)")
            .arg(computeUnitsName(c.melCompute), computeUnitsName(c.audioEncoderCompute),
                 computeUnitsName(c.textDecoderCompute), computeUnitsName(c.prefillCompute))
            .arg(engine->inferenceThreads()));
    return engine;
}

WhisperEngine::WhisperEngine(const EngineConfig& config)
    : m_config(config)
    , m_hubEndpoint(defaultHubEndpoint())
    , m_audio(std::make_unique<AudioProcessor>())
    , m_modelFolder(config.modelFolder) {
    // Passes of the live loop run one after another; a second thread lets a file transcription or
    // a warm-up proceed beside one.
    m_inferencePool.setMaxThreadCount(2);
    m_inferencePool.setObjectName(QStringLiteral("quorvel-inference"));
    m_filePool.setMaxThreadCount(1);
    m_filePool.setObjectName(QStringLiteral("quorvel-audio-files"));
}

WhisperEngine::~WhisperEngine() {
    {
        std::lock_guard lock(m_mutex);
        for (const auto& flag : m_running) {
            flag->store(true);
        }
        for (QFuture<Expected<std::vector<float>>>& load : m_fileLoads) {
            load.cancel();
        }
    }
    m_inferencePool.waitForDone();
    m_filePool.waitForDone();
}

void WhisperEngine::log(LogLevel level, const QString& text) const {
    writeLog(m_config.logLevel, level, text);
}

void WhisperEngine::debugLog(const QString& text) const {
    log(LogLevel::debug, text);
}

void WhisperEngine::StateCell::set(ModelState next, LogLevel level) {
    std::lock_guard lock(mutex);
    const ModelState previous = state.exchange(next);
    if (previous == next) {
        return;
    }
    writeLog(level, LogLevel::debug,
             QStringLiteral("[WhisperEngine] Model state %1 -> %2")
                 .arg(modelStateName(previous), modelStateName(next)));
    if (callback) {
        callback(next);
    }
}

void WhisperEngine::setState(ModelState state) {
    m_state->set(state, m_config.logLevel);
}

void WhisperEngine::setModelStateCallback(ModelStateCallback callback) {
    std::lock_guard lock(m_state->mutex);
    m_state->callback = std::move(callback);
}

int WhisperEngine::inferenceThreads() const {
    return m_config.threads > 0 ? m_config.threads : whisper::defaultThreadCount();
}

QString WhisperEngine::modelFolder() const {
    std::lock_guard lock(m_mutex);
    return m_modelFolder;
}

void WhisperEngine::setHubEndpoint(const QString& endpoint) {
    m_hubEndpoint = endpoint;
}

ModelSupport WhisperEngine::recommendedModels() const {
    return builtinModelSupport().modelSupport(deviceName());
}

QString WhisperEngine::deviceName() const {
    static const QString name = engine::deviceName();
    return name;
}

LanguageTable WhisperEngine::languageTable() const {
    LanguageTable table;
    for (const whisper::LanguageEntry& entry : whisper::languageTable()) {
        table.codes.insert(QString::fromUtf8(entry.name.data(), static_cast<qsizetype>(entry.name.size())),
                           QString::fromUtf8(entry.code.data(), static_cast<qsizetype>(entry.code.size())));
    }
    const std::string_view code = whisper::defaultLanguageCode();
    table.defaultCode = QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size()));
    return table;
}

ModelSupportConfig WhisperEngine::modelSupportConfiguration(const QString& repository, const QString& version,
                                                            const QList<DeviceSupportRow>& rows) const {
    return ModelSupportConfig(repository, version, rows);
}

QStringList WhisperEngine::formatModelFiles(const QStringList& folderNames) const {
    return engine::formatModelFiles(folderNames);
}

QFuture<Expected<QString>> WhisperEngine::downloadModel(const QString& model, const QString& downloadBase,
                                                        const QString& repository,
                                                        DownloadProgressCallback progress) {
    DownloadRequest request;
    request.modelIdentifier = model;
    request.downloadBase = downloadBase;
    request.repository = repository.isEmpty() ? kDefaultModelRepository : repository;
    request.endpoint = m_hubEndpoint;
    const ModelState before = modelState();
    setState(ModelState::downloading);
    log(LogLevel::info,
        QStringLiteral("[WhisperEngine] Downloading %1 from %2").arg(model, request.repository));
    return engine::downloadModel(
        request, std::move(progress),
        [state = m_state, level = m_config.logLevel, before, model](const Expected<QString>& result) {
            state->set(result ? ModelState::downloaded : before, level);
            writeLog(level, result ? LogLevel::info : LogLevel::error,
                     result ? QStringLiteral("[WhisperEngine] Downloaded %1 to %2").arg(model, *result)
                            : QStringLiteral("[WhisperEngine] Download of %1 failed: %2")
                                  .arg(model, result.error().message));
        });
}

void WhisperEngine::setModelFolder(const QString& folder) {
    std::lock_guard lock(m_mutex);
    if (folder == m_modelFolder) {
        return;
    }
    m_modelFolder = folder;
    m_model.reset();
    if (m_transcriber) {
        m_transcriber.reset();
        setState(ModelState::unloaded);
    }
}

QFuture<Expected<void>> WhisperEngine::prewarmModels() {
    const QString folder = modelFolder();
    setState(ModelState::prewarming);
    return QtConcurrent::run(&m_inferencePool, [this, folder](QPromise<Expected<void>>& promise) {
        const auto failed = [&](EngineError error) {
            setState(ModelState::unloaded);
            log(LogLevel::error, QStringLiteral("[WhisperEngine] Prewarm failed: %1").arg(error.message));
            promise.addResult(std::move(error));
        };
        QElapsedTimer clock;
        clock.start();
        auto opened = openModel(folder);
        if (!opened) {
            return failed(opened.error());
        }
        const std::shared_ptr<const whisper::Model> model = *opened;
        // One encoder pass over a second of silence proves the weights can be computed with.
        try {
            const std::vector<float> silence(kEngineSampleRate, 0.0f);
            const whisper::LogMel mel = whisper::computeLogMel(silence, *model, inferenceThreads());
            whisper::Encoder encoder(model, inferenceThreads());
            const auto encoded = encoder.encode(mel, 0);
            for (float v : encoded->states) {
                if (!std::isfinite(v)) {
                    return failed(
                        makeError(EngineErrorKind::modelCorrupt,
                                  QStringLiteral("The model file holds invalid weights: %1").arg(folder)));
                }
            }
        } catch (const std::exception& e) {
            return failed(
                makeError(EngineErrorKind::modelCorrupt,
                          QStringLiteral("The model could not be run: %1").arg(QString::fromUtf8(e.what()))));
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_modelFolder == folder) {
                m_model = model;
            }
        }
        setState(ModelState::prewarmed);
        log(LogLevel::info,
            QStringLiteral("[WhisperEngine] Prewarmed %1 in %2 ms").arg(folder).arg(clock.elapsed()));
        promise.addResult(Expected<void>());
    });
}

QFuture<Expected<void>> WhisperEngine::loadModels() {
    const QString folder = modelFolder();
    setState(ModelState::loading);
    return QtConcurrent::run(&m_inferencePool, [this, folder](QPromise<Expected<void>>& promise) {
        const auto failed = [&](EngineError error) {
            setState(ModelState::unloaded);
            log(LogLevel::error, QStringLiteral("[WhisperEngine] Load failed: %1").arg(error.message));
            promise.addResult(std::move(error));
        };
        std::shared_ptr<const whisper::Model> model;
        {
            std::lock_guard lock(m_mutex);
            if (m_modelFolder == folder) {
                model = m_model;
            }
        }
        if (!model) {
            auto opened = openModel(folder);
            if (!opened) {
                return failed(opened.error());
            }
            model = *opened;
        }
        std::shared_ptr<whisper::Transcriber> transcriber;
        try {
            transcriber =
                std::make_shared<whisper::Transcriber>(std::make_shared<whisper::WhisperBackend>(model));
            transcriber->setThreads(inferenceThreads());
        } catch (const std::exception& e) {
            return failed(makeError(
                EngineErrorKind::modelCorrupt,
                QStringLiteral("The model could not be loaded: %1").arg(QString::fromUtf8(e.what()))));
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_modelFolder != folder) {
                return failed(
                    makeError(EngineErrorKind::cancelled,
                              QStringLiteral("The model folder changed while the model was loading")));
            }
            m_model = model;
            m_transcriber = transcriber;
        }
        setState(ModelState::loaded);
        promise.addResult(Expected<void>());
    });
}

QList<AudioDevice> WhisperEngine::audioDevices() const {
    return m_audio->audioDevices();
}

bool WhisperEngine::requestRecordPermission() const {
    return m_audio->requestRecordPermission();
}

AudioProcessor& WhisperEngine::audioProcessor() {
    return *m_audio;
}

void WhisperEngine::setAudioProcessor(std::unique_ptr<AudioProcessor> processor) {
    if (processor) {
        m_audio = std::move(processor);
    }
}

QFuture<Expected<void>> WhisperEngine::startLiveCapture(std::optional<QString> deviceId,
                                                        BufferCallback callback) {
    return m_audio->startLiveCapture(std::move(deviceId), std::move(callback));
}

void WhisperEngine::pauseCapture() {
    m_audio->pauseCapture();
}

QFuture<Expected<void>> WhisperEngine::resumeCapture(std::optional<QString> deviceId,
                                                     BufferCallback callback) {
    return m_audio->resumeCapture(std::move(deviceId), std::move(callback));
}

void WhisperEngine::stopCapture() {
    m_audio->stopCapture();
}

std::vector<float> WhisperEngine::capturedSamples() const {
    return m_audio->capturedSamples();
}

std::vector<float> WhisperEngine::relativeEnergy() const {
    return m_audio->relativeEnergy();
}

void WhisperEngine::purgeSamples(std::size_t keep) {
    m_audio->purgeSamples(keep);
}

bool WhisperEngine::detectVoice(std::span<const float> relativeEnergy, double newAudioSeconds,
                                double silenceThreshold) const {
    return engine::detectVoice(relativeEnergy, newAudioSeconds, silenceThreshold);
}

QFuture<Expected<std::vector<TranscriptionResult>>>
WhisperEngine::transcribeSamples(std::vector<float> samples, DecodingOptions options,
                                 DecodingProgressCallback progress) {
    std::shared_ptr<whisper::Transcriber> transcriber;
    SegmentDiscoveryCallback segments;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(m_mutex);
        transcriber = m_transcriber;
        segments = m_segmentCallback;
        if (transcriber) {
            m_running.insert(cancel);
        }
    }
    if (!transcriber) {
        return readyFuture<std::vector<TranscriptionResult>>(
            makeError(EngineErrorKind::modelNotLoaded, QStringLiteral("No speech model is loaded")));
    }
    return QtConcurrent::run(
        &m_inferencePool,
        [this, transcriber, segments, cancel, samples = std::move(samples), options = std::move(options),
         progress = std::move(progress)](QPromise<Expected<std::vector<TranscriptionResult>>>& promise) {
            // The decoder checks the flag at every token; a cancelled future raises it.
            const whisper::ProgressCallback onToken = [&](const TranscriptionProgress& p) {
                if (promise.isCanceled()) {
                    cancel->store(true);
                }
                return progress ? progress(p) : true;
            };
            Expected<std::vector<TranscriptionResult>> outcome;
            try {
                outcome = transcriber->transcribe(samples, options, onToken, segments, cancel.get());
            } catch (const whisper::TranscriptionCancelled&) {
                outcome =
                    makeError(EngineErrorKind::cancelled, QStringLiteral("The transcription was cancelled"));
            } catch (const std::exception& e) {
                outcome =
                    makeError(EngineErrorKind::transcriptionFailed,
                              QStringLiteral("Transcription failed: %1").arg(QString::fromUtf8(e.what())));
            }
            {
                std::lock_guard lock(m_mutex);
                m_running.erase(cancel);
            }
            if (!outcome) {
                log(LogLevel::debug, QStringLiteral("[WhisperEngine] %1").arg(outcome.error().message));
            }
            promise.addResult(std::move(outcome));
        });
}

void WhisperEngine::setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    std::lock_guard lock(m_mutex);
    m_segmentCallback = std::move(callback);
}

bool WhisperEngine::textDecoderSupportsWordTimestamps() const {
    std::lock_guard lock(m_mutex);
    return m_transcriber && m_transcriber->supportsWordTimestamps();
}

TranscriptionResult
WhisperEngine::mergeResults(const std::vector<std::optional<TranscriptionResult>>& results,
                            const std::vector<WordTiming>& confirmedWords) const {
    return whisper::mergeTranscriptionResults(results, confirmedWords);
}

float WhisperEngine::compressionRatio(std::span<const int> tokens) const {
    std::shared_ptr<whisper::Transcriber> transcriber;
    {
        std::lock_guard lock(m_mutex);
        transcriber = m_transcriber;
    }
    // Token ids mean nothing without the model's vocabulary.
    return transcriber ? whisper::compressionRatio(transcriber->tokenizer(), tokens) : 0.0f;
}

std::vector<WordTiming> WhisperEngine::longestCommonPrefix(const std::vector<WordTiming>& previous,
                                                           const std::vector<WordTiming>& next) const {
    return whisper::longestCommonPrefix(previous, next);
}

std::vector<WordTiming> WhisperEngine::longestDifferentSuffix(const std::vector<WordTiming>& previous,
                                                              const std::vector<WordTiming>& next) const {
    return whisper::longestDifferentSuffix(previous, next);
}

QStringList WhisperEngine::formatSegments(const std::vector<TranscriptionSegment>& segments,
                                          bool withTimestamps) const {
    QStringList lines;
    for (const std::string& line : whisper::formatSegments(segments, withTimestamps)) {
        lines.append(QString::fromStdString(line));
    }
    return lines;
}

QFuture<Expected<std::vector<float>>> WhisperEngine::loadAudioFile(const QString& path) {
    QFuture<Expected<std::vector<float>>> future =
        engine::loadAudioFile(path, &m_filePool, m_config.maxAudioFileSeconds);
    std::lock_guard lock(m_mutex);
    m_fileLoads.removeIf([](const QFuture<Expected<std::vector<float>>>& f) { return f.isFinished(); });
    m_fileLoads.append(future);
    return future;
}

} // namespace quorvel::engine

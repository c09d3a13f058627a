/*
 * Implements the speech engine on a CPU whisper backend. Callers first set a model folder, then
 * may prewarm it (opened once and checked with a single encoder pass), then load it into a
 * transcriber. Every transcription call then takes a snapshot of that transcriber. Long work runs
 * on two pools: inference, with two threads, and audio file decoding, with one. m_mutex guards the
 * folder, the cached model, the transcriber, the segment callback, the running cancel flags and
 * the pending file loads. Model state changes pass through a shared cell that logs each one and
 * notifies the registered callback. The destructor raises every cancel flag and waits for both
 * pools.
 */
#include "engine/WhisperEngine.h"

#include "engine/EngineLog.h"
#include "engine/audio/AudioFileLoader.h"
#include "engine/hub/ModelFiles.h"

#include "engine/whisper/Cpu.h"
#include "engine/whisper/Encoder.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/Model.h"
#include "engine/whisper/Transcriber.h"
#include "engine/whisper/WhisperBackend.h"
#include "engine/whisper/WordList.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QtConcurrentRun>

#include <cmath>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvel::engine {

namespace {

// Returns an already finished future, so early errors reach callers through the same future they
// would get from a worker, with no thread started.
template <typename T> QFuture<Expected<T>> readyFuture(Expected<T> value) {
    QPromise<Expected<T>> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}

// Loading validates the whole file: header, vocabulary, tensor table and sizes. A configured model file
// stands in for the folder's.
Expected<std::shared_ptr<const whisper::Model>> openModel(const QString& folder, const QString& modelFile) {
    QString path = modelFile;
    // With no configured file the folder must name one; that lookup's error passes through
    // unchanged.
    if (path.isEmpty()) {
        const auto file = modelFileInFolder(folder);
        if (!file) {
            return file.error();
        }
        path = *file;
    } else if (!QFileInfo(path).isFile()) {
        return makeError(EngineErrorKind::modelFolderMissing,
                         QStringLiteral("Cannot open the model file: %1").arg(path));
    }
    std::string error;
    std::shared_ptr<const whisper::Model> model =
        whisper::Model::tryLoad(QFile::encodeName(path).toStdString(), &error);
    // A null model turns tryLoad's text into a modelCorrupt error, which is distinct from a
    // missing file.
    if (!model) {
        return makeError(
            EngineErrorKind::modelCorrupt,
            QStringLiteral("The model file is damaged or incomplete: %1").arg(QString::fromStdString(error)));
    }
    return model;
}

// Pieces come back in order with their times in the whole audio; one result stays as it is.
TranscriptionResult mergedInOrder(const std::vector<TranscriptionResult>& results) {
    if (results.empty()) {
        return {};
    }
    if (results.size() == 1) {
        return results.front();
    }
    // No confirmed words are passed, so no words of any piece are dropped from the merge.
    TranscriptionResult merged = whisper::mergeTranscriptionResults({results.begin(), results.end()}, {});
    merged.timings.totalMs = results.front().timings.totalMs; // each piece reports the whole run
    return merged;
}

} // namespace

Expected<std::unique_ptr<SpeechEngine>> createSpeechEngine(const EngineConfig& config) {
    auto engine = WhisperEngine::create(config);
    if (!engine) {
        return engine.error();
    }
    // The WhisperEngine pointer moves into a unique_ptr to the interface; ownership passes
    // unchanged.
    return std::unique_ptr<SpeechEngine>(std::move(engine.value()));
}

Expected<std::unique_ptr<WhisperEngine>> WhisperEngine::create(const EngineConfig& config) {
    // Zero is allowed: inferenceThreads then uses whisper's default count.
    if (config.threads < 0) {
        return makeError(EngineErrorKind::invalidArgument,
                         QStringLiteral("Invalid number of inference threads: %1").arg(config.threads));
    }
    // Written as a negated greater-than so NaN is rejected along with zero and negatives.
    if (!(config.maxAudioFileSeconds > 0.0)) {
        return makeError(
            EngineErrorKind::invalidArgument,
            QStringLiteral("Invalid longest audio file length: %1 s").arg(config.maxAudioFileSeconds));
    }
    // An empty name leaves the processor level untouched. A valid one is set process-wide before
    // the engine exists, so it also affects any other whisper user.
    if (!config.cpuLevel.isEmpty()) {
        const auto level = whisper::cpuLevelFromName(config.cpuLevel.toStdString());
        if (!level) {
            return makeError(
                EngineErrorKind::invalidArgument,
                QStringLiteral("Unknown processor level: %1 (generic, avx2 or avx512)").arg(config.cpuLevel));
        }
        whisper::setCpuLevel(*level);
    }
    std::unique_ptr<WhisperEngine> engine(new WhisperEngine(config));
    const ComputeOptions& c = config.computeOptions;
    // Compute options are only logged; every stage still runs on the CPU.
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
    , m_hubEndpoint(config.hubEndpoint.isEmpty() ? defaultHubEndpoint() : config.hubEndpoint)
    , m_audio(std::make_unique<AudioProcessor>(config.fakeMicrophone))
    , m_modelFolder(config.modelFolder) {
    // Passes of the live loop run one after another; a second thread lets a file transcription or
    // a warm-up proceed beside one.
    m_inferencePool.setMaxThreadCount(2);
    m_inferencePool.setObjectName(QStringLiteral("quorvel-inference"));
    // One thread: audio file decodes queue and run one at a time.
    m_filePool.setMaxThreadCount(1);
    m_filePool.setObjectName(QStringLiteral("quorvel-audio-files"));
}

WhisperEngine::~WhisperEngine() {
    {
        // Flags are raised and file loads cancelled under the lock. The waits happen after it is
        // released, because finishing workers take m_mutex to erase their flag and would deadlock
        // otherwise.
        std::lock_guard lock(m_mutex);
        for (const auto& flag : m_running) {
            flag->store(true);
        }
        for (QFuture<Expected<std::vector<float>>>& load : m_fileLoads) {
            load.cancel();
        }
    }
    // Workers capture this, so both pools must drain before members are destroyed.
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
    // Exchange under the mutex, so concurrent setters see distinct previous values. Setting the
    // same state twice neither logs nor calls the callback.
    const ModelState previous = state.exchange(next);
    if (previous == next) {
        return;
    }
    writeLog(level, LogLevel::debug,
             QStringLiteral("[WhisperEngine] Model state %1 -> %2")
                 .arg(modelStateName(previous), modelStateName(next)));
    if (callback) {
        // Called with the mutex held: a callback that set a state or replaced itself would
        // deadlock, hence the rule to only hand the value on.
        callback(next);
    }
}

void WhisperEngine::setState(ModelState state) {
    m_state->set(state, m_config.logLevel);
}

void WhisperEngine::setModelStateCallback(ModelStateCallback callback) {
    // Same mutex as set, so a state change never runs a callback while it is being replaced.
    std::lock_guard lock(m_state->mutex);
    m_state->callback = std::move(callback);
}

int WhisperEngine::inferenceThreads() const {
    // Configured 0 gives whisper::defaultThreadCount(); any positive value is used as is.
    return m_config.threads > 0 ? m_config.threads : whisper::defaultThreadCount();
}

QString WhisperEngine::modelFolder() const {
    std::lock_guard lock(m_mutex);
    return m_modelFolder;
}

void WhisperEngine::setHubEndpoint(const QString& endpoint) {
    // Read only when a download starts, so a change affects later downloads only.
    m_hubEndpoint = endpoint;
}

QString WhisperEngine::deviceName() const {
    // Static local: the product name file is read once per process.
    static const QString name = engine::deviceName();
    return name;
}

QFuture<Expected<QString>> WhisperEngine::downloadModel(const QString& model, const QString& downloadBase,
                                                        const QString& repository,
                                                        DownloadProgressCallback progress) {
    DownloadRequest request;
    request.modelIdentifier = model;
    request.downloadBase = downloadBase;
    request.repository = repository.isEmpty() ? kDefaultModelRepository : repository;
    request.endpoint = m_hubEndpoint;
    // Kept so a failed download restores the earlier state instead of leaving downloading.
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
    // The same folder keeps the cached model and transcriber; a new one discards both.
    if (folder == m_modelFolder) {
        return;
    }
    m_modelFolder = folder;
    m_model.reset();
    // The state falls to unloaded only when a transcriber existed; dropping just a prewarmed model
    // leaves the state unchanged.
    if (m_transcriber) {
        m_transcriber.reset();
        setState(ModelState::unloaded);
    }
}

QFuture<Expected<void>> WhisperEngine::prewarmModels() {
    // The folder is captured now; the worker compares it with m_modelFolder later to notice a
    // change.
    const QString folder = modelFolder();
    setState(ModelState::prewarming);
    return QtConcurrent::run(&m_inferencePool, [this, folder](QPromise<Expected<void>>& promise) {
        // Each failure path resets the state to unloaded, logs, and resolves the future with the
        // error.
        const auto failed = [&](EngineError error) {
            setState(ModelState::unloaded);
            log(LogLevel::error, QStringLiteral("[WhisperEngine] Prewarm failed: %1").arg(error.message));
            promise.addResult(std::move(error));
        };
        QElapsedTimer clock;
        clock.start();
        auto opened = openModel(folder, m_config.modelFile);
        if (!opened) {
            return failed(opened.error());
        }
        const std::shared_ptr<const whisper::Model> model = *opened;
        // One encoder pass over a second of silence proves the weights can be computed with.
        try {
            // kEngineSampleRate zeros is exactly one second of audio.
            const std::vector<float> silence(kEngineSampleRate, 0.0f);
            const whisper::LogMel mel = whisper::computeLogMel(silence, *model, inferenceThreads());
            whisper::Encoder encoder(model, inferenceThreads());
            const auto encoded = encoder.encode(mel, 0);
            // Any NaN or infinity in the encoder output rejects the whole model.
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
            // The model is cached only if the folder did not change meanwhile, otherwise it is
            // discarded here.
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
            // Reuses a model prewarmed from the same folder instead of reading the file again.
            if (m_modelFolder == folder) {
                model = m_model;
            }
        }
        if (!model) {
            auto opened = openModel(folder, m_config.modelFile);
            if (!opened) {
                return failed(opened.error());
            }
            model = *opened;
        }
        std::shared_ptr<whisper::Transcriber> transcriber;
        try {
            // The backend and transcriber share the model pointer, which stays alive as long as
            // they do.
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
            // A folder changed mid-load yields a cancelled error, and the freshly built
            // transcriber is dropped.
            if (m_modelFolder != folder) {
                return failed(
                    makeError(EngineErrorKind::cancelled,
                              QStringLiteral("The model folder changed while the model was loading")));
            }
            // Model and transcriber are published together under the lock, and only then does the
            // state become loaded.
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

void WhisperEngine::resetAudioProcessor() {
    // The configured fake microphone stays the input: without it a machine that has no other one
    // could not record after the reset.
    m_audio = std::make_unique<AudioProcessor>(m_config.fakeMicrophone);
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

std::vector<float> WhisperEngine::capturedSamples(std::size_t maxCount) const {
    return m_audio->capturedSamples(maxCount);
}

std::size_t WhisperEngine::capturedSampleCount() const {
    return m_audio->capturedSampleCount();
}

std::vector<float> WhisperEngine::relativeEnergy() const {
    return m_audio->relativeEnergy();
}

void WhisperEngine::dropSamples(std::size_t count) {
    m_audio->dropSamples(count);
}

std::shared_ptr<whisper::Transcriber> WhisperEngine::transcriber() const {
    std::lock_guard lock(m_mutex);
    return m_transcriber;
}

Expected<std::vector<TranscriptionResult>>
WhisperEngine::runTranscription(whisper::Transcriber& transcriber, std::span<const float> samples,
                                const DecodingOptions& options, const whisper::ProgressCallback& progress,
                                const SegmentDiscoveryCallback& segments,
                                const std::atomic<bool>* cancel) const {
    // Catch order matters: invalid_argument derives from std::exception, so it must come before
    // the general clause. The result is cancelled, invalidArgument or transcriptionFailed
    // accordingly.
    Expected<std::vector<TranscriptionResult>> outcome;
    try {
        outcome = transcriber.transcribe(samples, options, progress, segments, cancel);
    } catch (const whisper::TranscriptionCancelled&) {
        outcome = makeError(EngineErrorKind::cancelled, QStringLiteral("The transcription was cancelled"));
    } catch (const std::invalid_argument& e) {
        outcome = makeError(EngineErrorKind::invalidArgument, QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        outcome = makeError(EngineErrorKind::transcriptionFailed,
                            QStringLiteral("Transcription failed: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!outcome) {
        // Failures are logged at debug level only; the caller receives the error itself.
        log(LogLevel::debug, QStringLiteral("[WhisperEngine] %1").arg(outcome.error().message));
    }
    return outcome;
}

namespace {

// A pass frees tens of megabytes of working buffers, scattered over the heaps of the threads that
// ran it; the allocator keeps them (and the process holds them) until a later pass happens to fit
// into the same holes. A live recording runs a pass every few seconds for hours, so they go back.
void releaseFreedMemory() {
#if defined(__GLIBC__)
    // Argument 0 asks glibc to return all it can, keeping no padding at the heap top.
    malloc_trim(0);
#endif
}

} // namespace

QFuture<Expected<std::vector<TranscriptionResult>>>
WhisperEngine::transcribeSamples(std::vector<float> samples, DecodingOptions options,
                                 DecodingProgressCallback progress) {
    std::shared_ptr<whisper::Transcriber> transcriber;
    SegmentDiscoveryCallback segments;
    // One cancel flag per call, shared with the worker and listed in m_running so the destructor
    // can stop the call.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(m_mutex);
        // The snapshot holds a reference, so a later setModelFolder or reload cannot free the
        // transcriber mid-pass.
        transcriber = m_transcriber;
        segments = m_segmentCallback;
        if (transcriber) {
            // Registered only when work will start; an early return would otherwise leave a flag
            // nobody erases.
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
                // A cancelled future is only polled here, per token, and turned into the flag the
                // decoder watches.
                if (promise.isCanceled()) {
                    cancel->store(true);
                }
                // Without a user callback, returning true lets decoding continue.
                return progress ? progress(p) : true;
            };
            Expected<std::vector<TranscriptionResult>> outcome =
                runTranscription(*transcriber, samples, options, onToken, segments, cancel.get());
            {
                std::lock_guard lock(m_mutex);
                // Erased before the result is published, so m_running never lists finished work.
                m_running.erase(cancel);
            }
            promise.addResult(std::move(outcome));
            // Trimming happens after the result is delivered, so the caller does not wait on it.
            releaseFreedMemory();
        });
}

QFuture<Expected<TranscriptionResult>> WhisperEngine::transcribeFile(const QString& path,
                                                                     DecodingOptions options,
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
        return readyFuture<TranscriptionResult>(
            makeError(EngineErrorKind::modelNotLoaded, QStringLiteral("No speech model is loaded")));
    }
    return QtConcurrent::run(
        &m_inferencePool, [this, transcriber, segments, cancel, path, options = std::move(options),
                           progress = std::move(progress)](QPromise<Expected<TranscriptionResult>>& promise) {
            // Every exit goes through finish, so the cancel flag is always removed from m_running.
            const auto finish = [&](Expected<TranscriptionResult> outcome) {
                {
                    std::lock_guard lock(m_mutex);
                    m_running.erase(cancel);
                }
                promise.addResult(std::move(outcome));
            };
            // A cancelled future stops the audio decoder at its next packet and the decoder at its next
            // token.
            const std::function<bool()> cancelled = [&] {
                if (promise.isCanceled()) {
                    cancel->store(true);
                }
                return cancel->load();
            };
            DecodeTarget target;
            // The configured length caps the decode; create guarantees it is positive.
            target.maxSeconds = m_config.maxAudioFileSeconds;
            QElapsedTimer clock;
            clock.start();
            Expected<DecodedAudio> audio = decodeAudioFile(path, target, cancelled);
            if (!audio) {
                return finish(audio.error());
            }
            log(LogLevel::debug,
                QStringLiteral("Loaded audio file in %1 seconds").arg(double(clock.elapsed()) / 1000.0));
            // A cancellation during decoding is reported before any transcription starts.
            if (cancelled()) {
                return finish(
                    makeError(EngineErrorKind::cancelled, QStringLiteral("The transcription was cancelled")));
            }
            const whisper::ProgressCallback onToken = [&](const TranscriptionProgress& p) {
                // Called only for its side effect of raising the flag; the user's progress
                // callback decides whether the window continues.
                cancelled();
                return progress ? progress(p) : true;
            };
            const Expected<std::vector<TranscriptionResult>> outcome =
                runTranscription(*transcriber, audio->samples, options, onToken, segments, cancel.get());
            if (!outcome) {
                return finish(outcome.error());
            }
            // A single result is returned as is; several are merged with totalMs taken from the
            // first.
            finish(mergedInOrder(*outcome));
        });
}

Expected<whisper::FirstWindowProbe> WhisperEngine::probeFirstWindow(std::span<const float> samples,
                                                                    const DecodingOptions& options,
                                                                    bool withLogits) const {
    // Runs synchronously on the caller's thread, with no cancel flag and no pool.
    const std::shared_ptr<whisper::Transcriber> loaded = transcriber();
    if (!loaded) {
        return makeError(EngineErrorKind::modelNotLoaded, QStringLiteral("No speech model is loaded"));
    }
    try {
        // Same exception mapping as runTranscription, except there is no cancelled case.
        return loaded->probeFirstWindow(samples, options, withLogits);
    } catch (const std::invalid_argument& e) {
        return makeError(EngineErrorKind::invalidArgument, QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        return makeError(EngineErrorKind::transcriptionFailed,
                         QStringLiteral("Transcription failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

void WhisperEngine::setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    std::lock_guard lock(m_mutex);
    m_segmentCallback = std::move(callback);
}

bool WhisperEngine::textDecoderSupportsWordTimestamps() const {
    std::lock_guard lock(m_mutex);
    // False when no model is loaded.
    return m_transcriber && m_transcriber->supportsWordTimestamps();
}

std::string WhisperEngine::tokensText(std::span<const int> tokens) const {
    std::shared_ptr<whisper::Transcriber> transcriber;
    {
        std::lock_guard lock(m_mutex);
        transcriber = m_transcriber;
    }
    // Token ids mean nothing without the model's vocabulary.
    return transcriber ? transcriber->tokenizer().decode(tokens, true) : std::string();
}

QFuture<Expected<std::vector<float>>> WhisperEngine::loadAudioFile(const QString& path) {
    QFuture<Expected<std::vector<float>>> future =
        engine::loadAudioFile(path, &m_filePool, m_config.maxAudioFileSeconds);
    std::lock_guard lock(m_mutex);
    // Finished loads are pruned first so the list does not grow. Pending ones stay listed for the
    // destructor to cancel.
    m_fileLoads.removeIf([](const QFuture<Expected<std::vector<float>>>& f) { return f.isFinished(); });
    m_fileLoads.append(future);
    return future;
}

} // namespace quorvel::engine

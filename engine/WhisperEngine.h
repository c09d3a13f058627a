// The speech engine on our own Whisper inference (CPU only).
#pragma once

#include "engine/SpeechEngine.h"

#include <QThreadPool>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace quorvel::whisper {
class Model;
class Transcriber;
} // namespace quorvel::whisper

namespace quorvel::engine {

class WhisperEngine final : public SpeechEngine {
public:
    static Expected<std::unique_ptr<WhisperEngine>> create(const EngineConfig& config);
    ~WhisperEngine() override;

    const EngineConfig& config() const { return m_config; }
    QString modelFolder() const;
    // Hub address used by downloadModel (the configured one, or the public hub by default).
    void setHubEndpoint(const QString& endpoint);

    QString deviceName() const override;

    QFuture<Expected<QString>> downloadModel(const QString& model, const QString& downloadBase,
                                             const QString& repository,
                                             DownloadProgressCallback progress) override;
    void setModelFolder(const QString& folder) override;
    QFuture<Expected<void>> prewarmModels() override;
    QFuture<Expected<void>> loadModels() override;
    ModelState modelState() const override { return m_state->state.load(); }
    void setModelStateCallback(ModelStateCallback callback) override;

    QList<AudioDevice> audioDevices() const override;
    bool requestRecordPermission() const override;
    // The capture component, for tests and tools that feed their own source.
    AudioProcessor& audioProcessor();
    void resetAudioProcessor() override;
    QFuture<Expected<void>> startLiveCapture(std::optional<QString> deviceId,
                                             BufferCallback callback) override;
    void pauseCapture() override;
    QFuture<Expected<void>> resumeCapture(std::optional<QString> deviceId, BufferCallback callback) override;
    void stopCapture() override;
    std::vector<float> capturedSamples(std::size_t maxCount = kAllSamples) const override;
    std::size_t capturedSampleCount() const override;
    std::vector<float> relativeEnergy() const override;
    void dropSamples(std::size_t count) override;

    QFuture<Expected<std::vector<TranscriptionResult>>>
    transcribeSamples(std::vector<float> samples, DecodingOptions options,
                      DecodingProgressCallback progress) override;
    QFuture<Expected<TranscriptionResult>> transcribeFile(const QString& path, DecodingOptions options,
                                                          DecodingProgressCallback progress) override;
    void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) override;
    bool textDecoderSupportsWordTimestamps() const override;
    std::string tokensText(std::span<const int> tokens) const override;

    QFuture<Expected<std::vector<float>>> loadAudioFile(const QString& path) override;

    void debugLog(const QString& text) const override;

    // What the model sees and says first, for comparing with other implementations: the first window's
    // log-mel and (withLogits) the logits of the first step after the prompt. Runs on the calling thread;
    // needs a loaded model.
    Expected<whisper::FirstWindowProbe>
    probeFirstWindow(std::span<const float> samples, const DecodingOptions& options, bool withLogits) const;

private:
    explicit WhisperEngine(const EngineConfig& config);
    void log(LogLevel level, const QString& text) const;
    void setState(ModelState state);
    int inferenceThreads() const;
    std::shared_ptr<whisper::Transcriber> transcriber() const;
    // Runs a transcription on the calling thread; failures become error values.
    Expected<std::vector<TranscriptionResult>>
    runTranscription(whisper::Transcriber& transcriber, std::span<const float> samples,
                     const DecodingOptions& options, const whisper::ProgressCallback& progress,
                     const SegmentDiscoveryCallback& segments, const std::atomic<bool>* cancel) const;

    EngineConfig m_config;
    QString m_hubEndpoint;
    // The model state and who is told of its changes. Shared with download threads, which may
    // finish after the engine is gone.
    struct StateCell {
        std::atomic<ModelState> state{ModelState::unloaded};
        // Held while the state changes and the callback runs, so observers see changes in order.
        std::mutex mutex;
        ModelStateCallback callback;
        void set(ModelState next, LogLevel level);
    };
    std::shared_ptr<StateCell> m_state = std::make_shared<StateCell>();
    std::unique_ptr<AudioProcessor> m_audio;
    // Inference and warm-up run here, off the caller's thread; audio files use a pool of their own
    // so a long transcription does not hold up decoding the next file.
    QThreadPool m_inferencePool;
    QThreadPool m_filePool;

    mutable std::mutex m_mutex;
    QString m_modelFolder;
    std::shared_ptr<const whisper::Model> m_model; // checked by prewarm, reused by load
    std::shared_ptr<whisper::Transcriber> m_transcriber;
    SegmentDiscoveryCallback m_segmentCallback;
    std::set<std::shared_ptr<std::atomic<bool>>> m_running; // cancel flags of running transcriptions
    QList<QFuture<Expected<std::vector<float>>>> m_fileLoads;
};

} // namespace quorvel::engine

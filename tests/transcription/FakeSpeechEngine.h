// A scripted speech engine: the test sets the captured audio, the voice energy and what each pass
// returns; every call is recorded. Futures are ready at once, so a pass completes on the next turn
// of the event loop.
#pragma once

#include "engine/SpeechEngine.h"
#include "engine/audio/RelativeEnergyMeter.h"

#include <QFuture>
#include <QPromise>

#include <deque>
#include <functional>
#include <memory>

namespace quorvel::test {

class FakeSpeechEngine : public engine::SpeechEngine {
public:
    using Results = engine::Expected<std::vector<engine::TranscriptionResult>>;

    // Script.
    std::vector<float> samples;
    std::vector<float> energy;
    std::deque<Results> passes;                          // one per transcribeSamples; empty → no segments
    std::vector<engine::TranscriptionProgress> progress; // replayed for each pass
    std::function<void()> afterEachProgress;
    // Given the pass's callback before the replay (to report from threads of its own).
    std::function<void(const engine::DecodingProgressCallback&)> reporter;
    // When set, a pass reads its result from the audio instead of the script.
    std::function<Results(const std::vector<float>& audio, const engine::DecodingOptions&)> transcriber;
    // Runs inside every pass: audio the microphone delivers while the engine is busy.
    std::function<void()> whilePassRuns;
    // Runs after every read of the sample count: a capture buffer landing right behind the read.
    std::function<void()> afterCountRead;
    // Passes stay running until the test finishes them (a pass slower than the test's steps).
    bool holdPasses = false;
    std::vector<std::shared_ptr<QPromise<Results>>> heldPasses;
    bool permission = true;
    engine::Expected<void> startResult;
    engine::Expected<void> resumeResult;
    bool wordTimestamps = true;
    QList<engine::AudioDevice> devices{{QStringLiteral("mic-1"), QStringLiteral("Built-in Microphone")}};
    engine::ModelState state = engine::ModelState::loaded;

    // Record.
    std::vector<engine::DecodingOptions> passOptions;
    std::vector<std::size_t> passSampleCounts;
    std::vector<bool> progressAnswers;
    int captureStarts = 0, pauses = 0, resumes = 0, stops = 0, drops = 0, resets = 0;
    std::optional<QString> startedDevice;
    engine::BufferCallback bufferCallback;

    QString deviceName() const override { return QStringLiteral("VirtualMac2,1"); }
    QFuture<engine::Expected<QString>> downloadModel(const QString&, const QString&, const QString&,
                                                     engine::DownloadProgressCallback) override {
        return QtFuture::makeReadyFuture(engine::Expected<QString>(
            engine::makeError(engine::EngineErrorKind::networkError, QStringLiteral("offline"))));
    }
    void setModelFolder(const QString&) override {}
    QFuture<engine::Expected<void>> prewarmModels() override {
        return QtFuture::makeReadyFuture(engine::Expected<void>());
    }
    QFuture<engine::Expected<void>> loadModels() override {
        return QtFuture::makeReadyFuture(engine::Expected<void>());
    }
    engine::ModelState modelState() const override { return state; }
    void setModelStateCallback(engine::ModelStateCallback) override {}

    QList<engine::AudioDevice> audioDevices() const override { return devices; }
    bool requestRecordPermission() const override { return permission; }
    void resetAudioProcessor() override {
        ++resets;
        samples.clear();
        energy.clear();
    }
    QFuture<engine::Expected<void>> startLiveCapture(std::optional<QString> deviceId,
                                                     engine::BufferCallback callback) override {
        ++captureStarts;
        startedDevice = deviceId;
        bufferCallback = std::move(callback);
        return QtFuture::makeReadyFuture(startResult);
    }
    void pauseCapture() override { ++pauses; }
    QFuture<engine::Expected<void>> resumeCapture(std::optional<QString>, engine::BufferCallback) override {
        ++resumes;
        return QtFuture::makeReadyFuture(resumeResult);
    }
    void stopCapture() override { ++stops; }
    std::vector<float> capturedSamples(std::size_t maxCount = engine::kAllSamples) const override {
        return {samples.begin(), samples.begin() + std::ptrdiff_t(std::min(maxCount, samples.size()))};
    }
    std::size_t capturedSampleCount() const override {
        const std::size_t count = samples.size();
        if (afterCountRead)
            afterCountRead();
        return count;
    }
    std::vector<float> relativeEnergy() const override { return energy; }
    void dropSamples(std::size_t count) override {
        ++drops;
        samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(std::min(count, samples.size())));
        // As the engine does: the energies of the buffers kept stay.
        const std::size_t keptEnergies =
            (samples.size() + engine::kEnergyBufferSamples - 1) / engine::kEnergyBufferSamples;
        energy.erase(energy.begin(), energy.end() - std::ptrdiff_t(std::min(keptEnergies, energy.size())));
    }
    // One 0.1 s capture buffer arriving: samples of `value`, and its energy.
    void appendBuffer(float value, float bufferEnergy) {
        samples.insert(samples.end(), std::size_t(engine::kEnergyBufferSamples), value);
        energy.push_back(bufferEnergy);
    }

    QFuture<Results> transcribeSamples(std::vector<float> audio, engine::DecodingOptions options,
                                       engine::DecodingProgressCallback callback) override {
        passOptions.push_back(options);
        passSampleCounts.push_back(audio.size());
        if (reporter && callback)
            reporter(callback);
        for (const engine::TranscriptionProgress& p : progress) {
            progressAnswers.push_back(callback ? callback(p) : true);
            if (afterEachProgress)
                afterEachProgress();
        }
        if (whilePassRuns)
            whilePassRuns();
        if (holdPasses) {
            auto promise = std::make_shared<QPromise<Results>>();
            promise->start();
            heldPasses.push_back(promise);
            return promise->future();
        }
        if (transcriber)
            return QtFuture::makeReadyFuture(transcriber(audio, options));
        if (passes.empty())
            return QtFuture::makeReadyFuture(Results(std::vector<engine::TranscriptionResult>{}));
        Results next = std::move(passes.front());
        passes.pop_front();
        return QtFuture::makeReadyFuture(std::move(next));
    }
    // The next scripted pass over the audio samples, merged as the engine merges pieces.
    QFuture<engine::Expected<engine::TranscriptionResult>>
    transcribeFile(const QString&, engine::DecodingOptions options,
                   engine::DecodingProgressCallback callback) override {
        const Results pass = transcribeSamples(samples, std::move(options), std::move(callback)).result();
        if (!pass)
            return QtFuture::makeReadyFuture(engine::Expected<engine::TranscriptionResult>(pass.error()));
        return QtFuture::makeReadyFuture(engine::Expected<engine::TranscriptionResult>(
            engine::mergeResults({pass->begin(), pass->end()}, {})));
    }
    void setSegmentDiscoveryCallback(engine::SegmentDiscoveryCallback) override {}
    bool textDecoderSupportsWordTimestamps() const override { return wordTimestamps; }
    // Token n reads as n letters "a": long runs of one token compress well.
    std::string tokensText(std::span<const int> tokens) const override {
        std::string text;
        for (int token : tokens)
            text += " " + std::string(std::size_t(std::max(1, token % 7)), 'a');
        return text;
    }
    QFuture<engine::Expected<std::vector<float>>> loadAudioFile(const QString&) override {
        return QtFuture::makeReadyFuture(engine::Expected<std::vector<float>>(samples));
    }
    void debugLog(const QString&) const override {}

    // Script helpers.
    void setAudio(double seconds, float voiceEnergy) {
        samples.assign(std::size_t(seconds * engine::kEngineSampleRate), 0.1f);
        energy.assign(std::size_t(seconds * 10), voiceEnergy);
    }
};

inline engine::TranscriptionSegment segment(const std::string& text, float start, float end,
                                            float temperature = 0.0f, float avgLogProb = -0.2f) {
    engine::TranscriptionSegment s;
    s.text = text;
    s.start = start;
    s.end = end;
    s.temperature = temperature;
    s.avgLogProb = avgLogProb;
    return s;
}

inline FakeSpeechEngine::Results passOf(std::vector<engine::TranscriptionSegment> segments) {
    engine::TranscriptionResult result;
    for (const auto& s : segments)
        result.text += s.text;
    result.segments = std::move(segments);
    return std::vector<engine::TranscriptionResult>{result};
}

} // namespace quorvel::test

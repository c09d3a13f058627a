// Live capture through the test microphone (an audio file played as input), and voice detection
// on synthesised speech against silence.
#include "../TestSupport.h"

#include "engine/audio/AudioFileLoader.h"
#include "engine/audio/AudioProcessor.h"
#include "engine/audio/CaptureSource.h"
#include "engine/audio/RelativeEnergyMeter.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

extern "C" {
#include <libavutil/samplefmt.h>
}

using namespace quorvel::engine;
using namespace quorvel::engine::test;

namespace {

// Speech at espeak's own 22050 Hz, so capture has to resample: 1 s silence, a sentence, 2 s silence.
class CaptureFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!haveTool(QStringLiteral("espeak-ng")) || !haveTool(QStringLiteral("sox"))) {
            return;
        }
        m_dir = std::make_unique<QTemporaryDir>();
        const QString words = m_dir->filePath(QStringLiteral("words.wav"));
        runTool(
            QStringLiteral("espeak-ng"),
            {QStringLiteral("-w"), words, QStringLiteral("The meeting starts at nine and ends at noon.")});
        runTool(QStringLiteral("sox"),
                {words, speechPath(), QStringLiteral("pad"), QStringLiteral("1"), QStringLiteral("2")});
        runTool(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("22050"),
                                        QStringLiteral("-c"), QStringLiteral("1"), silencePath(),
                                        QStringLiteral("trim"), QStringLiteral("0"), QStringLiteral("3")});
    }
    static void TearDownTestSuite() { m_dir.reset(); }

    void SetUp() override {
        if (!m_dir) {
            GTEST_SKIP() << "espeak-ng and sox are needed to make the fixtures";
        }
    }
    void TearDown() override { m_fake = {}; }

    static QString speechPath() { return m_dir->filePath(QStringLiteral("speech.wav")); }
    static QString silencePath() { return m_dir->filePath(QStringLiteral("silence.wav")); }

    static void useFakeMicrophone(const QString& file, double speed) { m_fake = {file, speed}; }

    static std::unique_ptr<QTemporaryDir> m_dir;
    static FakeMicrophone m_fake;
};

std::unique_ptr<QTemporaryDir> CaptureFixture::m_dir;
FakeMicrophone CaptureFixture::m_fake;

std::vector<float> energiesOf(const std::vector<float>& samples) {
    RelativeEnergyMeter meter;
    std::vector<float> energies;
    for (size_t i = 0; i + kEnergyBufferSamples <= samples.size(); i += kEnergyBufferSamples) {
        energies.push_back(meter.push(std::span(samples).subspan(i, kEnergyBufferSamples)));
    }
    return energies;
}

struct BufferLog {
    std::mutex mutex;
    std::vector<size_t> sizes;
    size_t total() {
        std::lock_guard lock(mutex);
        size_t sum = 0;
        for (size_t s : sizes) {
            sum += s;
        }
        return sum;
    }
};

TEST_F(CaptureFixture, CapturedAudioIsTheFileResampledInTenthSecondBuffers) {
    useFakeMicrophone(speechPath(), 20.0);
    const auto reference = decodeAudioFile(speechPath());
    ASSERT_TRUE(reference);
    const size_t fileSamples = reference->samples.size();

    AudioProcessor processor(m_fake);
    ASSERT_EQ(processor.audioDevices().size(), 1);
    EXPECT_TRUE(processor.requestRecordPermission());
    BufferLog log;
    auto started = resultOf(processor.startLiveCapture(std::nullopt, [&](const std::vector<float>& buffer) {
        std::lock_guard lock(log.mutex);
        log.sizes.push_back(buffer.size());
    }));
    ASSERT_TRUE(started) << started.error().message.toStdString();
    ASSERT_TRUE(waitUntil([&] { return processor.capturedSampleCount() >= fileSamples + 8000; }));
    processor.stopCapture();
    ASSERT_TRUE(waitUntil([&] { return !processor.isCapturing(); }));

    const std::vector<float> captured = processor.capturedSamples();
    const std::vector<float> energy = processor.relativeEnergy();
    {
        std::lock_guard lock(log.mutex);
        // Every buffer but the one flushed at stop is exactly 0.1 s.
        ASSERT_FALSE(log.sizes.empty());
        for (size_t i = 0; i + 1 < log.sizes.size(); ++i) {
            ASSERT_EQ(log.sizes[i], static_cast<size_t>(kEnergyBufferSamples)) << "buffer " << i;
        }
        EXPECT_EQ(energy.size(), log.sizes.size());
    }
    EXPECT_EQ(log.total(), captured.size());

    // The stream, converted piece by piece, equals the file converted at once; then silence.
    ASSERT_GE(captured.size(), fileSamples);
    float worst = 0.0f;
    for (size_t i = 0; i < fileSamples; ++i) {
        worst = std::max(worst, std::abs(captured[i] - reference->samples[i]));
    }
    EXPECT_LT(worst, 1e-4f);
    for (size_t i = fileSamples + 1600; i < captured.size(); ++i) {
        ASSERT_LT(std::abs(captured[i]), 1e-4f) << "after the file the microphone hears a quiet room";
    }

    // Energy: the leading second is silence, the sentence stands out, the trailing silence is 0.
    ASSERT_GE(energy.size(), 50u);
    EXPECT_EQ(*std::max_element(energy.begin(), energy.begin() + 9), 0.0f);
    const float loudest = *std::max_element(energy.begin() + 10, energy.begin() + 30);
    EXPECT_GT(loudest, 0.5f);
    EXPECT_EQ(energy.back(), 0.0f);
}

TEST_F(CaptureFixture, ResumedFileContinuesWithoutAGap) {
    useFakeMicrophone(speechPath(), 10.0);
    const auto reference = decodeAudioFile(speechPath());
    ASSERT_TRUE(reference);

    AudioProcessor processor(m_fake);
    ASSERT_TRUE(resultOf(processor.startLiveCapture(std::nullopt, {})));
    ASSERT_TRUE(waitUntil([&] { return processor.capturedSampleCount() >= 16000; }));
    processor.pauseCapture();
    ASSERT_TRUE(waitUntil([&] { return !processor.isCapturing(); }));
    // That nothing arrives while paused is shown with a scripted source below; this is about the
    // file going on where it stopped.
    const size_t paused = processor.capturedSampleCount();

    ASSERT_TRUE(resultOf(processor.resumeCapture(std::nullopt, {})));
    ASSERT_TRUE(waitUntil([&] { return processor.capturedSampleCount() >= paused + 32000; }));
    processor.stopCapture();
    const std::vector<float> captured = processor.capturedSamples();
    // Stopping mid-sentence ends the stream: its last few samples are the resampler's tail, which
    // a file that goes on does not have.
    const size_t compare = std::min(captured.size() - 64, reference->samples.size());
    float worst = 0.0f;
    for (size_t i = 0; i < compare; ++i) {
        worst = std::max(worst, std::abs(captured[i] - reference->samples[i]));
    }
    EXPECT_LT(worst, 1e-4f) << "the file continued where the pause left it";
}

// A source the test drives: it delivers exactly the frames pushed (16 kHz mono float, so nothing
// is resampled), and only while started. Pushes run on the capture thread and are complete when
// push() returns, so what the buffer holds never depends on timing.
class ScriptedSource : public CaptureSource {
public:
    Expected<RawAudioFormat> start(Sink sink) override {
        m_sink = std::move(sink);
        ++starts;
        return RawAudioFormat{kEngineSampleRate, 1, AV_SAMPLE_FMT_FLT};
    }
    void stop() override { m_sink = nullptr; }

    int starts = 0;

private:
    friend class ScriptedProcessor;
    Sink m_sink;
};

// A processor whose one input device is a ScriptedSource.
class ScriptedProcessor : public AudioProcessor {
public:
    ScriptedProcessor() {
        setSourceFactory([this](const AudioDevice&) {
            auto source = std::make_unique<ScriptedSource>();
            m_source = source.get();
            return source;
        });
    }
    QList<AudioDevice> audioDevices() const override {
        return {AudioDevice{QStringLiteral("scripted"), QStringLiteral("Scripted input")}};
    }

    // Distinct values from `first` on, so a kept range can be recognised.
    static std::vector<float> ramp(int first, int count) {
        std::vector<float> samples(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            samples[static_cast<size_t>(i)] = static_cast<float>(first + i) * 1e-5f;
        }
        return samples;
    }
    void push(const std::vector<float>& samples) {
        ASSERT_NE(m_source, nullptr) << "capture was never started";
        QMetaObject::invokeMethod(
            m_source,
            [this, &samples] {
                if (m_source->m_sink) {
                    m_source->m_sink(reinterpret_cast<const uint8_t*>(samples.data()),
                                     static_cast<int>(samples.size()));
                }
            },
            Qt::BlockingQueuedConnection);
    }
    ScriptedSource* source() const { return m_source; }

private:
    ScriptedSource* m_source = nullptr; // owned by the processor, on its capture thread
};

TEST(CaptureBuffer, DropRemovesTheOldestSamplesAndCaptureGoesOn) {
    ScriptedProcessor processor;
    ASSERT_TRUE(resultOf(processor.startLiveCapture(std::nullopt, {})));
    processor.push(ScriptedProcessor::ramp(0, 32000));
    EXPECT_EQ(processor.capturedSampleCount(), 32000u);
    EXPECT_EQ(processor.relativeEnergy().size(), 20u);
    EXPECT_EQ(processor.capturedSamples(4800), ScriptedProcessor::ramp(0, 4800)) << "the oldest ones";

    processor.dropSamples(kAllSamples);
    EXPECT_EQ(processor.capturedSampleCount(), 0u);
    EXPECT_TRUE(processor.relativeEnergy().empty());

    processor.push(ScriptedProcessor::ramp(32000, 16000));
    ASSERT_EQ(processor.capturedSampleCount(), 16000u);
    processor.dropSamples(12000);
    // The tail of what was there, not its head; and the energies of the buffers it lies in.
    EXPECT_EQ(processor.capturedSamples(), ScriptedProcessor::ramp(44000, 4000));
    EXPECT_EQ(processor.relativeEnergy().size(), 3u);

    // The count is taken from the oldest end: audio that arrived after it was read stays whole.
    processor.push(ScriptedProcessor::ramp(48000, 1600));
    processor.dropSamples(4000);
    EXPECT_EQ(processor.capturedSamples(), ScriptedProcessor::ramp(48000, 1600));
    EXPECT_EQ(processor.relativeEnergy().size(), 1u);

    processor.push(ScriptedProcessor::ramp(49600, 1600));
    EXPECT_EQ(processor.capturedSampleCount(), 3200u) << "capture goes on after a drop";
    processor.dropSamples(1'000'000);
    EXPECT_EQ(processor.capturedSampleCount(), 0u) << "more than there is drops everything";
    processor.stopCapture();
}

TEST(CaptureBuffer, PauseTakesNothingInAndResumeContinuesTheSameSource) {
    ScriptedProcessor processor;
    ASSERT_TRUE(resultOf(processor.startLiveCapture(std::nullopt, {})));
    processor.push(ScriptedProcessor::ramp(0, 16000));
    processor.pauseCapture();
    ASSERT_TRUE(waitUntil([&] { return !processor.isCapturing(); }));

    processor.push(ScriptedProcessor::ramp(50000, 16000));
    EXPECT_EQ(processor.capturedSampleCount(), 16000u) << "a paused capture takes nothing in";

    ASSERT_TRUE(resultOf(processor.resumeCapture(std::nullopt, {})));
    EXPECT_EQ(processor.source()->starts, 2) << "the paused source itself goes on";
    processor.push(ScriptedProcessor::ramp(16000, 16000));
    EXPECT_EQ(processor.capturedSamples(), ScriptedProcessor::ramp(0, 32000));
    processor.stopCapture();
}

TEST_F(CaptureFixture, AMissingMicrophoneIsReportedWithTheUserFacingText) {
    AudioProcessor processor(m_fake);
    const auto started = resultOf(processor.startLiveCapture(QStringLiteral("no-such-device"), {}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, EngineErrorKind::microphoneUnavailable);
    EXPECT_EQ(started.error().message, QStringLiteral("No available microphone to record or stream"));
    EXPECT_FALSE(processor.isCapturing());
}

TEST_F(CaptureFixture, VoiceIsFoundInSpeechAndNotInSilence) {
    const auto speech = decodeAudioFile(speechPath());
    const auto silence = decodeAudioFile(silencePath());
    ASSERT_TRUE(speech && silence);
    const std::vector<float> speechEnergy = energiesOf(speech->samples);
    const std::vector<float> silenceEnergy = energiesOf(silence->samples);

    // The newest 1.5 s of the sentence (it ends 2 s before the clip does).
    const std::span<const float> sentence(speechEnergy.data(), speechEnergy.size() - 20);
    EXPECT_TRUE(detectVoice(sentence, 1.5, 0.15));
    EXPECT_FALSE(detectVoice(speechEnergy, 1.5, 0.15)) << "the last 1.5 s are the trailing silence";
    EXPECT_FALSE(detectVoice(silenceEnergy, 1.5, 0.15));
    EXPECT_FALSE(detectVoice(silenceEnergy, 3.0, 0.0)) << "silence scores 0, not above any threshold";
}

TEST(VoiceDetection, RuleOnHandMadeHistories) {
    const std::vector<float> rising = {0.0f, 0.0f, 0.0f, 0.25f, 0.5f, 0.75f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        std::vector<float> energy;
        double seconds;
        double threshold;
        bool voice;
        const char* why;
    };
    const Row rows[] = {
        {{}, 1.0, 0.1, false, "no history"},
        {rising, 0.0, 0.1, false, "no new audio"},
        {rising, 0.1, 0.7, true, "the newest buffer alone: 0.75"},
        {rising, 0.15, 0.7, false, "0.15 s rounds up to two buffers: mean 0.625"},
        {rising, 0.3, 0.5, false, "mean of the newest three is 0.5: not above"},
        {rising, 0.3, 0.49, true, "mean of the newest three is 0.5"},
        {rising, 60.0, 0.25, false, "more seconds than history: all six, mean 0.25"},
        {rising, 60.0, 0.24, true, "all six, mean 0.25"},
        {{nan, 0.9f}, 0.2, 0.4, true, "a broken value counts as silence: mean 0.45"},
        {{nan, 0.7f}, 0.2, 0.4, false, "a broken value counts as silence: mean 0.35"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(detectVoice(row.energy, row.seconds, row.threshold), row.voice) << row.why;
    }
}

TEST(RelativeEnergy, ScoresAgainstTheNoiseFloor) {
    auto tone = [](float amplitude) {
        std::vector<float> buffer(kEnergyBufferSamples);
        for (size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = amplitude * std::sin(static_cast<float>(i) * 0.2f);
        }
        return buffer;
    };
    RelativeEnergyMeter meter;
    // Room noise at about -63 dBFS sets the floor; speech at about -23 dBFS scores high.
    for (int i = 0; i < 20; ++i) {
        EXPECT_NEAR(meter.push(tone(0.001f)), 0.0f, 0.02f);
    }
    EXPECT_NEAR(meter.push(tone(0.1f)), (-23.0f + 63.0f) / 63.0f, 0.02f);
    EXPECT_FLOAT_EQ(meter.push(tone(1.0f / std::sqrt(0.5f))), 1.0f) << "full scale, clamped";

    // Speech from the very first buffer: the floor is capped at -30 dBFS, so speech still scores.
    RelativeEnergyMeter fresh;
    EXPECT_GT(fresh.push(tone(0.1f)), 0.2f);
}

} // namespace

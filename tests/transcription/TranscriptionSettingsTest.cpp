/*
 * Checks TranscriptionSettings over a SettingsStore kept in a fresh SQLite file per test: the
 * defaults on an empty store, how stored values outside their range are clamped or replaced by the
 * default, what the setters write, and how decodingOptionsFor, computeOptions and
 * computeOptionsLog are built from the stored values. The tests write straight into the store
 * after the settings object exists and then read through it, so every getter must see the store's
 * current value at call time. The Defaults given in SetUp supply the model, the repository and the
 * count of 8 that the expected worker default of 16 is derived from.
 */
#include "transcription/TranscriptionSettings.h"

#include "base/DebugLog.h"
#include "base/SettingsStore.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace quorvel;
namespace Keys = TranscriptionSettingKeys;

namespace {

class TranscriptionSettingsTest : public ::testing::Test {
protected:
    // Runs before each test, so every test starts with a new temporary directory and an empty
    // store; nothing written by one test is seen by another.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The store's file lies inside the temporary directory, which is deleted with the fixture.
        store = std::make_unique<SettingsStore>(dir.filePath(QStringLiteral("settings.sqlite")));
        // The settings object keeps a reference to the store, so the store must be created first
        // and outlive it; declaring store before settings makes the members destroy in the right
        // order.
        settings = std::make_unique<TranscriptionSettings>(
            *store, TranscriptionSettings::Defaults{QStringLiteral("openai_whisper-base"),
                                                    QStringLiteral("test/models"), 8});
    }

    QTemporaryDir dir;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<TranscriptionSettings> settings;
};

TEST_F(TranscriptionSettingsTest, AFreshStoreReadsTheDefaults) {
    EXPECT_EQ(settings->selectedAudioInput(), QStringLiteral("No Audio Input"));
    // The model and repository come from the Defaults given in SetUp, not from a stored key.
    EXPECT_EQ(settings->selectedModel(), QStringLiteral("openai_whisper-base"));
    EXPECT_EQ(settings->selectedLanguage(), QStringLiteral("english"));
    EXPECT_EQ(settings->repoName(), QStringLiteral("test/models"));
    EXPECT_EQ(settings->targetLanguage(), QStringLiteral("english"));
    EXPECT_FALSE(settings->enableTranslation());
    EXPECT_FALSE(settings->enableTimestamps());
    EXPECT_TRUE(settings->enablePromptPrefill());
    EXPECT_TRUE(settings->enableCachePrefill());
    EXPECT_FALSE(settings->enableSpecialCharacters());
    EXPECT_FALSE(settings->enableEagerDecoding());
    EXPECT_EQ(settings->temperatureStart(), 0.0);
    EXPECT_EQ(settings->fallbackCount(), 5);
    EXPECT_EQ(settings->compressionCheckWindow(), 60);
    EXPECT_EQ(settings->sampleLength(), 224);
    EXPECT_DOUBLE_EQ(settings->silenceThreshold(), 0.15);
    EXPECT_DOUBLE_EQ(settings->realtimeDelayInterval(), 1.0);
    EXPECT_TRUE(settings->useVAD());
    EXPECT_EQ(settings->tokenConfirmationsNeeded(), 2);
    EXPECT_EQ(settings->concurrentWorkerCount(), 16) << "twice 8 processors";
    EXPECT_EQ(settings->chunkingStrategy(), QStringLiteral("vad"));
    EXPECT_EQ(settings->encoderComputeUnits(), 3);
    EXPECT_EQ(settings->decoderComputeUnits(), 3);
    // Reading a default must not write it back; an empty key list proves that none of the getters
    // above wrote to the store.
    EXPECT_TRUE(store->keys().isEmpty()) << "reading stores nothing";
}

TEST_F(TranscriptionSettingsTest, IntegerSettingsOutsideTheirRangeFallBackOrClamp) {
    // NaN and the infinities test values that cannot be truncated to an int.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const QString& key;
        double stored;
        int expected;
    };
    // A value that fits an int is truncated toward zero and then clamped to the setting's range,
    // while a value that does not fit an int, or is infinite, reads as the default. Example: 0.5
    // for tokenConfirmationsNeeded truncates to 0 and clamps to 1, but -1e300 reads as the default
    // 2.
    const Row rows[] = {
        {Keys::fallbackCount, 3.9, 3}, // truncated toward zero
        {Keys::fallbackCount, nan, 5},
        {Keys::fallbackCount, -inf, 5},
        {Keys::fallbackCount, 1e12, 5},
        {Keys::fallbackCount, -2, 0},
        {Keys::sampleLength, 100.7, 100},
        {Keys::sampleLength, 0, 1},
        {Keys::sampleLength, inf, 224},
        {Keys::compressionCheckWindow, 0, 1}, // would read out of range
        {Keys::compressionCheckWindow, -5, 1},
        {Keys::compressionCheckWindow, nan, 60},
        {Keys::tokenConfirmationsNeeded, 0, 1}, // would read an empty anchor
        {Keys::tokenConfirmationsNeeded, 0.5, 1},
        {Keys::tokenConfirmationsNeeded, 4, 4},
        {Keys::tokenConfirmationsNeeded, -1e300, 2},
    };
    for (const Row& row : rows) {
        // The value is stored as a double even though the setting is an integer, so the getter's
        // handling of fractions and out-of-range values is what is tested.
        store->setDouble(row.key, row.stored);
        // A fresh capture for each row, so only the lines logged by this row's read are counted.
        DebugLogCapture log;
        // Picks the getter that belongs to the row's key; tokenConfirmationsNeeded is the
        // remaining case.
        const int read = row.key == Keys::fallbackCount            ? settings->fallbackCount()
                         : row.key == Keys::sampleLength           ? settings->sampleLength()
                         : row.key == Keys::compressionCheckWindow ? settings->compressionCheckWindow()
                                                                   : settings->tokenConfirmationsNeeded();
        EXPECT_EQ(read, row.expected) << row.key.toStdString() << " = " << row.stored;
        // SQLite keeps no NaN (it reads back as absent), so only the other adjustments are logged.
        const bool adjusted =
            std::isinf(row.stored) || (!std::isnan(row.stored) && int(row.stored) != row.expected);
        EXPECT_EQ(!log.lines().isEmpty(), adjusted) << row.key.toStdString() << " = " << row.stored;
    }

    // The worker count is stored as an integer; zero, a negative count and one far beyond any
    // plausible count all read as the default 16 from the fixture's 8.
    for (qint64 stored : {qint64(0), qint64(-3), qint64(1) << 40}) {
        store->setInt64(Keys::concurrentWorkerCount, stored);
        EXPECT_EQ(settings->concurrentWorkerCount(), 16) << stored;
    }
    store->setInt64(Keys::concurrentWorkerCount, 6);
    EXPECT_EQ(settings->concurrentWorkerCount(), 6);
}

TEST_F(TranscriptionSettingsTest, TheSheetsSettersStoreValuesWithinTheirRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const QString& key;
        std::function<void(double)> set;
        double given;
        double stored;
    };
    // Each lambda adapts a setter to the row's common double signature; the confirmations one
    // truncates the double to the int its setter takes.
    const auto threshold = [this](double v) { settings->setSilenceThreshold(v); };
    const auto delay = [this](double v) { settings->setRealtimeDelayInterval(v); };
    const auto confirmations = [this](double v) { settings->setTokenConfirmationsNeeded(int(v)); };
    const Row rows[] = {
        {Keys::silenceThreshold, threshold, 0.3, 0.3},
        {Keys::silenceThreshold, threshold, 1.7, 1.0},
        {Keys::silenceThreshold, threshold, -0.2, 0.0},
        {Keys::silenceThreshold, threshold, nan, 0.0},
        {Keys::realtimeDelayInterval, delay, 2.5, 2.5},
        {Keys::realtimeDelayInterval, delay, 0.0, 0.1}, // a pass at every poll
        {Keys::realtimeDelayInterval, delay, 600.0, 10.0},
        {Keys::tokenConfirmationsNeeded, confirmations, 3, 3},
        {Keys::tokenConfirmationsNeeded, confirmations, 0, 1},
        {Keys::tokenConfirmationsNeeded, confirmations, 99, 10},
    };
    for (const Row& row : rows) {
        row.set(row.given);
        // The -1 fallback of store->real would show up if a setter had written nothing. The
        // expected values show the ranges the setters clamp to: the threshold to 0 through 1 with
        // NaN stored as 0, the delay to 0.1 through 10 seconds, and the confirmations to 1 through
        // 10.
        EXPECT_DOUBLE_EQ(store->real(row.key, -1), row.stored)
            << row.key.toStdString() << " <- " << row.given;
    }
    settings->setEnableTimestamps(true);
    settings->setUseVAD(false);
    settings->setEnableEagerDecoding(true);
    EXPECT_TRUE(settings->enableTimestamps());
    EXPECT_FALSE(settings->useVAD());
    EXPECT_TRUE(settings->enableEagerDecoding());
    // Turning timestamps on through the setter is enough for the live options to ask for
    // timestamps.
    EXPECT_FALSE(settings->decodingOptionsFor(DecodingVariant::live, 0).withoutTimestamps);
}

TEST_F(TranscriptionSettingsTest, LiveAndEagerDecodingOptions) {
    store->setString(Keys::selectedLanguage, QStringLiteral("german"));
    // Raw store writes made after the settings object exists; the options below must reflect them.
    store->setDouble(Keys::temperatureStart, 0.4);
    // 2.9 truncates to a fallback count of 2, which both the live and the eager options below
    // carry.
    store->setDouble(Keys::fallbackCount, 2.9);
    store->setDouble(Keys::sampleLength, 100);
    store->setInt64(Keys::concurrentWorkerCount, 3);

    const engine::DecodingOptions live = settings->decodingOptionsFor(DecodingVariant::live, 2.5f);
    EXPECT_TRUE(live.verbose);
    EXPECT_EQ(live.task, whisper::DecodingTask::transcribe);
    // The stored language name is passed to the engine as its code, here german as de.
    EXPECT_EQ(live.language, std::optional<std::string>("de"));
    EXPECT_FLOAT_EQ(live.temperature, 0.4f);
    EXPECT_FLOAT_EQ(live.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(live.temperatureFallbackCount, 2);
    EXPECT_EQ(live.sampleLength, 100);
    EXPECT_EQ(live.topK, 5);
    EXPECT_TRUE(live.usePrefillPrompt && live.usePrefillCache);
    EXPECT_FALSE(live.detectLanguage);
    EXPECT_TRUE(live.skipSpecialTokens) << "special characters are off";
    EXPECT_TRUE(live.withoutTimestamps) << "timestamps are off";
    EXPECT_TRUE(live.wordTimestamps) << "words are always asked for";
    EXPECT_FALSE(live.maxInitialTimestamp.has_value());
    EXPECT_FALSE(live.maxWindowSeek.has_value());
    // The live pass starts its clip at the time it is given.
    EXPECT_EQ(live.clipTimestamps, std::vector<float>{2.5f});
    EXPECT_FLOAT_EQ(live.windowClipTime, 1.0f);
    EXPECT_TRUE(live.promptTokens.empty() && live.prefixTokens.empty());
    EXPECT_FALSE(live.suppressTokens.has_value());
    EXPECT_FALSE(live.suppressBlank);
    EXPECT_EQ(live.compressionRatioThreshold, std::optional<float>(2.4f));
    EXPECT_EQ(live.logProbThreshold, std::optional<float>(-1.0f));
    EXPECT_EQ(live.firstTokenLogProbThreshold, std::optional<float>(-1.5f));
    EXPECT_EQ(live.noSpeechThreshold, std::optional<float>(0.6f));
    EXPECT_EQ(live.concurrentWorkerCount, 3);
    EXPECT_EQ(live.chunkingStrategy, whisper::ChunkingStrategy::vad);

    store->setBool(Keys::enableTimestamps, true);
    store->setBool(Keys::enableSpecialCharacters, true);
    store->setString(Keys::chunkingStrategy, QStringLiteral("none"));
    const engine::DecodingOptions eager = settings->decodingOptionsFor(DecodingVariant::eager, 2.5f);
    EXPECT_FALSE(eager.withoutTimestamps);
    EXPECT_FALSE(eager.skipSpecialTokens);
    EXPECT_TRUE(eager.clipTimestamps.empty()) << "the eager pass sets its own clip start";
    // The eager variant leaves the worker count at 0 even though 3 is stored, so the engine
    // chooses.
    EXPECT_EQ(eager.concurrentWorkerCount, 0) << "the engine's default";
    EXPECT_EQ(eager.chunkingStrategy, whisper::ChunkingStrategy::none);
    EXPECT_EQ(eager.temperatureFallbackCount, 2);
    EXPECT_EQ(eager.beamSize, 1);
}

TEST_F(TranscriptionSettingsTest, FilesDecodeWithBeamsAndAnyVariantMayTranslate) {
    EXPECT_EQ(settings->beamSize(), 5);
    struct Row {
        DecodingVariant variant;
        int beamSize;
        int bestOf;
    };
    // Only the file variant uses the stored beam size, for both beamSize and bestOf; live and
    // eager always decode greedily with 1 and 1.
    for (const Row& row : {Row{DecodingVariant::live, 1, 1}, Row{DecodingVariant::eager, 1, 1},
                           Row{DecodingVariant::file, 5, 5}}) {
        const engine::DecodingOptions options = settings->decodingOptionsFor(row.variant, 0.0f);
        EXPECT_EQ(options.beamSize, row.beamSize);
        EXPECT_EQ(options.bestOf, row.bestOf);
        EXPECT_EQ(options.task, whisper::DecodingTask::transcribe);
    }
    const engine::DecodingOptions file = settings->decodingOptionsFor(DecodingVariant::file, 1.5f);
    EXPECT_EQ(file.clipTimestamps, std::vector<float>{1.5f}) << "a file starts where a live pass would";

    // The setter clamps to at most 8, so asking for 12 stores 8.
    settings->setBeamSize(12);
    EXPECT_DOUBLE_EQ(store->real(Keys::beamSize, -1), 8.0);
    settings->setBeamSize(3);
    EXPECT_EQ(settings->decodingOptionsFor(DecodingVariant::file, 0.0f).beamSize, 3);
    // A value stored directly past the maximum is clamped again on read.
    store->setDouble(Keys::beamSize, 40);
    EXPECT_EQ(settings->beamSize(), 8) << "a stored value out of range reads as its nearest end";

    settings->setTranslateToEnglish(true);
    for (DecodingVariant variant : {DecodingVariant::live, DecodingVariant::eager, DecodingVariant::file})
        EXPECT_EQ(settings->decodingOptionsFor(variant, 0.0f).task, whisper::DecodingTask::translate);
}

TEST_F(TranscriptionSettingsTest, LanguageCodesAndComputeUnits) {
    EXPECT_EQ(TranscriptionSettings::languageCode(QStringLiteral("english")), QStringLiteral("en"));
    EXPECT_EQ(TranscriptionSettings::languageCode(QStringLiteral("japanese")), QStringLiteral("ja"));
    // An unknown language name maps to en rather than failing.
    EXPECT_EQ(TranscriptionSettings::languageCode(QStringLiteral("klingon")), QStringLiteral("en"))
        << "the engine's default code";
    const QStringList languages = TranscriptionSettings::targetLanguages();
    EXPECT_TRUE(std::is_sorted(languages.begin(), languages.end()));
    EXPECT_TRUE(languages.contains(QStringLiteral("english")));

    struct Row {
        int value;
        const char* name;
    };
    // Values 0 through 3 have names; anything else, negative included, is named unknown.
    for (const Row& row : {Row{0, "cpuOnly"}, Row{1, "cpuAndGPU"}, Row{2, "all"},
                           Row{3, "cpuAndNeuralEngine"}, Row{7, "unknown"}, Row{-1, "unknown"}}) {
        EXPECT_EQ(TranscriptionSettings::computeUnitName(row.value).toStdString(), row.name);
    }

    // With no model stored the log says nil, although selectedModel() reads the default; the
    // encoder and decoder lines show the default unit 3, while the mel spectrogram and prefill
    // lines are fixed at cpuAndGPU and cpuOnly.
    EXPECT_EQ(settings->computeOptionsLog(),
              (QStringList{QStringLiteral("Selected Model: nil"),
                           QStringLiteral("    Computing Options:\n    - Mel Spectrogram:  cpuAndGPU\n"
                                          "    - Audio Encoder:    cpuAndNeuralEngine\n"
                                          "    - Text Decoder:     cpuAndNeuralEngine\n"
                                          "    - Prefill Data:     cpuOnly")}));
    store->setString(Keys::selectedModel, QStringLiteral("openai_whisper-tiny"));
    store->setInt64(Keys::encoderComputeUnits, 1);
    // 7 has no name, yet computeOptions passes it through unchanged to the text decoder.
    store->setInt64(Keys::decoderComputeUnits, 7);
    const QStringList log = settings->computeOptionsLog();
    EXPECT_EQ(log[0], QStringLiteral("Selected Model: openai_whisper-tiny"));
    EXPECT_TRUE(log[1].contains(QStringLiteral("\n    - Audio Encoder:    cpuAndGPU\n")));
    EXPECT_TRUE(log[1].contains(QStringLiteral("\n    - Text Decoder:     unknown\n")));
    const engine::ComputeOptions compute = settings->computeOptions();
    // The mel and prefill units stay at 1 and 0 whatever the stored encoder and decoder units are.
    EXPECT_EQ(compute.melCompute, 1);
    EXPECT_EQ(compute.audioEncoderCompute, 1);
    EXPECT_EQ(compute.textDecoderCompute, 7);
    EXPECT_EQ(compute.prefillCompute, 0);
}

} // namespace

TEST_F(TranscriptionSettingsTest, SpeakersAreOffUntilAskedForAndTheCountIsAutomaticOrTwoToEight) {
    EXPECT_FALSE(settings->enableSpeakers());
    EXPECT_EQ(settings->speakerCount(), 0);
    settings->setEnableSpeakers(true);
    EXPECT_TRUE(settings->enableSpeakers());
    // Each pair is the count written and the count then read back: 2 through 8 are kept, and any
    // other count, 0 included, reads as automatic.
    const std::pair<int, int> written[] = {{2, 2}, {8, 8}, {5, 5}, {1, 0}, {9, 0}, {-3, 0}, {0, 0}};
    for (const auto& [count, read] : written) {
        settings->setSpeakerCount(count);
        EXPECT_EQ(settings->speakerCount(), read) << count;
    }
    // A value stored by something else outside the range reads as automatic.
    store->setInt64(TranscriptionSettingKeys::speakerCount, 12);
    EXPECT_EQ(settings->speakerCount(), 0);
}

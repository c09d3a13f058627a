/*
 * Reads and writes the transcription preferences through SettingsStore, each getter falling back
 * to a fixed default or to the machine defaults when its key is absent. The numeric setters of the
 * settings sheet pass values through Range::clamp before storing. Several integer getters go
 * through integerSetting, which turns a non-finite or oversized stored double into the default and
 * raises a value below a minimum to that minimum, logging both cases. decodingOptionsFor and
 * computeOptions build engine option structs from these getters each time they are called.
 * Language lookups share one table built by languages().
 */
#include "transcription/TranscriptionSettings.h"

#include "base/DebugLog.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"

#include "engine/ModelSupportConfig.h"

#include <QThread>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel {

namespace Keys = TranscriptionSettingKeys;

namespace {

// The function-local static is initialised once, on the first call, even with concurrent callers;
// languageCode and targetLanguages both read this copy, so the engine's table is built only once
// per process.
const engine::LanguageTable& languages() {
    static const engine::LanguageTable table = engine::languageTable();
    return table;
}

} // namespace

TranscriptionSettings::Defaults TranscriptionSettings::machineDefaults() {
    // Static as well: the recommendation for this device is computed on the first call and reused
    // by every later one.
    static const QString recommended = engine::recommendedModels(engine::deviceName()).defaultModel;
    // std::max keeps processorCount at least 1 whatever idealThreadCount reports, so the worker
    // fallback of concurrentWorkerCount is at least 2.
    return Defaults{recommended, engine::kDefaultModelRepository, std::max(1, QThread::idealThreadCount())};
}

// The store is held by reference, so the SettingsStore must outlive this object.
TranscriptionSettings::TranscriptionSettings(SettingsStore& store, Defaults defaults)
    : m_store(store)
    , m_defaults(std::move(defaults)) {}

QString TranscriptionSettings::selectedAudioInput() const {
    return m_store.string(Keys::selectedAudioInput, kNoAudioInput);
}

void TranscriptionSettings::setSelectedAudioInput(const QString& name) {
    m_store.setString(Keys::selectedAudioInput, name);
}

QString TranscriptionSettings::selectedModel() const {
    return m_store.string(Keys::selectedModel, m_defaults.selectedModel);
}

void TranscriptionSettings::setSelectedModel(const QString& model) {
    m_store.setString(Keys::selectedModel, model);
}

QString TranscriptionSettings::selectedTab() const {
    return m_store.string(Keys::selectedTab, localizedText(QStringLiteral("Import Files")));
}

void TranscriptionSettings::setSelectedTab(const QString& name) {
    m_store.setString(Keys::selectedTab, name);
}

QString TranscriptionSettings::selectedLanguage() const {
    return m_store.string(Keys::selectedLanguage, QStringLiteral("english"));
}

void TranscriptionSettings::setSelectedLanguage(const QString& language) {
    m_store.setString(Keys::selectedLanguage, language);
}

QString TranscriptionSettings::repoName() const {
    return m_store.string(Keys::repoName, m_defaults.repoName);
}

bool TranscriptionSettings::enableTranslation() const {
    return m_store.boolean(Keys::enableTranslation, false);
}

void TranscriptionSettings::setEnableTranslation(bool enabled) {
    m_store.setBool(Keys::enableTranslation, enabled);
}

QString TranscriptionSettings::targetLanguage() const {
    return m_store.string(Keys::targetLanguage, QStringLiteral("english"));
}

void TranscriptionSettings::setTargetLanguage(const QString& language) {
    m_store.setString(Keys::targetLanguage, language);
}

bool TranscriptionSettings::keepRecordings() const {
    return m_store.boolean(Keys::keepRecordings, true);
}

void TranscriptionSettings::setKeepRecordings(bool enabled) {
    m_store.setBool(Keys::keepRecordings, enabled);
}

bool TranscriptionSettings::enableTimestamps() const {
    return m_store.boolean(Keys::enableTimestamps, false);
}

void TranscriptionSettings::setEnableTimestamps(bool enabled) {
    m_store.setBool(Keys::enableTimestamps, enabled);
}

void TranscriptionSettings::setEnableEagerDecoding(bool enabled) {
    m_store.setBool(Keys::enableEagerDecoding, enabled);
}

void TranscriptionSettings::setUseVAD(bool enabled) {
    m_store.setBool(Keys::useVAD, enabled);
}

double TranscriptionSettings::Range::clamp(double value) const {
    // NaN compares false with everything; it becomes the lower end instead of passing through.
    if (!(value >= minimum))
        return minimum;
    // Values above the range become the maximum. With kBeamSizeRange, clamp(12) gives 8 and
    // clamp(0) gives 1 through the check above.
    return std::min(value, maximum);
}

void TranscriptionSettings::setSilenceThreshold(double value) {
    m_store.setDouble(Keys::silenceThreshold, kSilenceThresholdRange.clamp(value));
}

void TranscriptionSettings::setRealtimeDelayInterval(double seconds) {
    m_store.setDouble(Keys::realtimeDelayInterval, kRealtimeDelayRange.clamp(seconds));
}

void TranscriptionSettings::setTokenConfirmationsNeeded(int count) {
    // The int count is stored as a double, so tokenConfirmationsNeeded reads it back through
    // integerSetting; clamp(15) stores 10.
    m_store.setDouble(Keys::tokenConfirmationsNeeded, kTokenConfirmationsRange.clamp(count));
}

int TranscriptionSettings::beamSize() const {
    // Two guards in turn: integerSetting yields a finite int of at least 1, and clamp caps it at
    // 8. A stored 20.7 truncates to 20 and reads as 8, a stored -3 is logged and reads as 1, and a
    // stored NaN reads as the fallback 5.
    return static_cast<int>(kBeamSizeRange.clamp(integerSetting(Keys::beamSize, 5.0, 1)));
}

void TranscriptionSettings::setBeamSize(int beams) {
    m_store.setDouble(Keys::beamSize, kBeamSizeRange.clamp(beams));
}

bool TranscriptionSettings::translateToEnglish() const {
    return m_store.boolean(Keys::translateToEnglish, false);
}

void TranscriptionSettings::setTranslateToEnglish(bool enabled) {
    m_store.setBool(Keys::translateToEnglish, enabled);
}

bool TranscriptionSettings::enablePromptPrefill() const {
    return m_store.boolean(Keys::enablePromptPrefill, true);
}

bool TranscriptionSettings::enableCachePrefill() const {
    return m_store.boolean(Keys::enableCachePrefill, true);
}

bool TranscriptionSettings::enableSpecialCharacters() const {
    return m_store.boolean(Keys::enableSpecialCharacters, false);
}

bool TranscriptionSettings::enableEagerDecoding() const {
    return m_store.boolean(Keys::enableEagerDecoding, false);
}

double TranscriptionSettings::temperatureStart() const {
    return m_store.real(Keys::temperatureStart, 0.0);
}

double TranscriptionSettings::silenceThreshold() const {
    // The read is not clamped: only setSilenceThreshold applies kSilenceThresholdRange, so a value
    // written to the store directly comes back as stored.
    return m_store.real(Keys::silenceThreshold, 0.15);
}

double TranscriptionSettings::realtimeDelayInterval() const {
    return m_store.real(Keys::realtimeDelayInterval, 1.0);
}

bool TranscriptionSettings::enableSpeakers() const {
    return m_store.boolean(Keys::enableSpeakers, false);
}

void TranscriptionSettings::setEnableSpeakers(bool enabled) {
    m_store.setBool(Keys::enableSpeakers, enabled);
}

int TranscriptionSettings::speakerCount() const {
    const qint64 count = m_store.integer(Keys::speakerCount, 0);
    // Anything outside 2–8 reads as 0: a stored 1, 9 or -4 reads as 0, and a stored 3 reads as 3.
    return count >= 2 && count <= 8 ? int(count) : 0;
}

void TranscriptionSettings::setSpeakerCount(int count) {
    // The setter applies the same rule, so setSpeakerCount(1) stores 0 rather than 1.
    m_store.setInt64(Keys::speakerCount, count >= 2 && count <= 8 ? count : 0);
}

bool TranscriptionSettings::useVAD() const {
    return m_store.boolean(Keys::useVAD, true);
}

QString TranscriptionSettings::chunkingStrategy() const {
    return m_store.string(Keys::chunkingStrategy, QStringLiteral("vad"));
}

int TranscriptionSettings::encoderComputeUnits() const {
    return static_cast<int>(m_store.integer(Keys::encoderComputeUnits, 3));
}

int TranscriptionSettings::decoderComputeUnits() const {
    return static_cast<int>(m_store.integer(Keys::decoderComputeUnits, 3));
}

int TranscriptionSettings::integerSetting(const QString& key, double fallback, int minimum) const {
    const double stored = m_store.real(key, fallback);
    // The bounds sit one past int's range because the cast truncates: 2147483647.9 truncates to
    // INT_MAX and passes, while 2147483648.0 is rejected. The check must come before the cast,
    // since converting an out-of-range double to int is undefined behaviour.
    if (!std::isfinite(stored) || stored >= double(std::numeric_limits<int>::max()) + 1.0 ||
        stored <= double(std::numeric_limits<int>::min()) - 1.0) {
        debugLog(QStringLiteral("[Settings] %1 holds %2, which is not a usable number; using %3")
                     .arg(key)
                     .arg(stored)
                     .arg(fallback));
        // The fallback is returned without the minimum check; each caller passes a fallback at or
        // above its minimum (5 ≥ 0, 60, 224, 2 and 5 ≥ 1).
        return static_cast<int>(fallback);
    }
    const int value = static_cast<int>(stored); // truncates toward zero
    // Because of truncation, a stored 0.9 with minimum 1 becomes 0, fails this test and reads as
    // 1.
    if (value < minimum) {
        debugLog(
            QStringLiteral("[Settings] %1 holds %2, below %3; using %3").arg(key).arg(stored).arg(minimum));
        return minimum;
    }
    return value;
}

int TranscriptionSettings::fallbackCount() const {
    // Minimum 0, unlike the other integer settings, so a stored 0 reads as 0.
    return integerSetting(Keys::fallbackCount, 5.0, 0);
}

int TranscriptionSettings::compressionCheckWindow() const {
    return integerSetting(Keys::compressionCheckWindow, 60.0, 1);
}

int TranscriptionSettings::sampleLength() const {
    return integerSetting(Keys::sampleLength, 224.0, 1);
}

int TranscriptionSettings::tokenConfirmationsNeeded() const {
    return integerSetting(Keys::tokenConfirmationsNeeded, 2.0, 1);
}

qint64 TranscriptionSettings::concurrentWorkerCount() const {
    const qint64 fallback = 2 * qint64(m_defaults.processorCount);
    const qint64 stored = m_store.integer(Keys::concurrentWorkerCount, fallback);
    // An out-of-range value is replaced by the fallback, not clamped: with 8 processors, a stored
    // 5000 or 0 reads as 16. Within 1–4096, the later narrowing to int in decodingOptionsFor
    // cannot overflow.
    if (stored < 1 || stored > 4096) {
        debugLog(QStringLiteral("[Settings] %1 holds %2, out of range; using %3")
                     .arg(Keys::concurrentWorkerCount)
                     .arg(stored)
                     .arg(fallback));
        return fallback;
    }
    return stored;
}

engine::DecodingOptions TranscriptionSettings::decodingOptionsFor(DecodingVariant variant,
                                                                  float clipStart) const {
    // Most fields are set or cleared explicitly, so for those the result depends only on the
    // settings, not on what DecodingOptions starts with.
    engine::DecodingOptions options;
    options.verbose = true;
    options.task =
        translateToEnglish() ? whisper::DecodingTask::translate : whisper::DecodingTask::transcribe;
    // An unknown or differently cased language name gets the table's default code instead of
    // failing.
    options.language = languageCode(selectedLanguage()).toStdString();
    options.temperature = static_cast<float>(temperatureStart());
    options.temperatureIncrementOnFallback = 0.2f;
    options.temperatureFallbackCount = fallbackCount();
    options.sampleLength = sampleLength();
    options.topK = 5;
    options.usePrefillPrompt = enablePromptPrefill();
    options.usePrefillCache = enableCachePrefill();
    options.skipSpecialTokens = !enableSpecialCharacters();
    // Both flags are inverted: with the default enableTimestamps false, withoutTimestamps is true.
    // Word timestamps stay on whatever is chosen.
    options.withoutTimestamps = !enableTimestamps();
    options.wordTimestamps = true;
    options.maxInitialTimestamp.reset();
    options.maxWindowSeek.reset();
    options.windowClipTime = 1.0f;
    options.promptTokens.clear();
    options.prefixTokens.clear();
    options.suppressTokens.reset();
    options.suppressBlank = false;
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    options.firstTokenLogProbThreshold = -1.5f;
    options.noSpeechThreshold = 0.6f;
    // Only file imports set beamSize and bestOf; live and eager passes keep DecodingOptions' own
    // values for these two fields.
    if (variant == DecodingVariant::file) {
        options.beamSize = beamSize();
        options.bestOf = 5;
    }
    if (variant != DecodingVariant::eager) {
        // One clip start only; for example, clipStart 12.5 gives {12.5}.
        options.clipTimestamps = {clipStart};
        options.concurrentWorkerCount = static_cast<int>(concurrentWorkerCount());
        // Only the exact string "vad" selects VAD chunking; any other stored text, including
        // "VAD", selects none.
        options.chunkingStrategy = chunkingStrategy() == QLatin1String("vad")
                                       ? whisper::ChunkingStrategy::vad
                                       : whisper::ChunkingStrategy::none;
    } else {
        // The eager pass fills the clip start and the prefix from its anchor words.
        options.clipTimestamps.clear();
        options.concurrentWorkerCount = 0;
        options.chunkingStrategy = whisper::ChunkingStrategy::none;
    }
    return options;
}

engine::ComputeOptions TranscriptionSettings::computeOptions() const {
    engine::ComputeOptions options;
    // Mel and prefill units are fixed here; only the encoder and decoder units come from the
    // store.
    options.melCompute = static_cast<int>(engine::ComputeUnits::cpuAndGPU);
    options.audioEncoderCompute = encoderComputeUnits();
    options.textDecoderCompute = decoderComputeUnits();
    options.prefillCompute = static_cast<int>(engine::ComputeUnits::cpuOnly);
    return options;
}

QStringList TranscriptionSettings::computeOptionsLog() const {
    // optionalString tells an unset key apart, so the log shows "nil" rather than the machine
    // default that selectedModel() would return.
    const std::optional<QString> stored = m_store.optionalString(Keys::selectedModel);
    return {
        QStringLiteral("Selected Model: ") + stored.value_or(QStringLiteral("nil")),
        QStringLiteral("    Computing Options:\n    - Mel Spectrogram:  ") + computeUnitName(1) +
            QStringLiteral("\n    - Audio Encoder:    ") + computeUnitName(encoderComputeUnits()) +
            QStringLiteral("\n    - Text Decoder:     ") + computeUnitName(decoderComputeUnits()) +
            QStringLiteral("\n    - Prefill Data:     ") + computeUnitName(0),
    };
}

QString TranscriptionSettings::languageCode(const QString& name) {
    // The lookup is exact and case-sensitive: "English" misses where "english" is a key, and gets
    // defaultCode.
    return languages().codes.value(name, languages().defaultCode);
}

QString TranscriptionSettings::computeUnitName(int value) {
    return engine::computeUnitsName(value);
}

QStringList TranscriptionSettings::targetLanguages() {
    return languages().codes.keys(); // a QMap's keys come sorted
}

} // namespace quorvel

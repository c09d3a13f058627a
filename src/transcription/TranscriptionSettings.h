#pragma once

#include "engine/EngineTypes.h"
#include "engine/SpeechEngine.h"

#include <QString>
#include <QStringList>

namespace quorvel {

class SettingsStore;

// Keys of the persisted transcription preferences in the settings store.
namespace TranscriptionSettingKeys {
inline const QString selectedAudioInput = QStringLiteral("selectedAudioInput");
inline const QString selectedModel = QStringLiteral("selectedModel");
inline const QString selectedTab = QStringLiteral("selectedTab");
inline const QString selectedLanguage = QStringLiteral("selectedLanguage");
inline const QString repoName = QStringLiteral("repoName");
inline const QString enableTranslation = QStringLiteral("enableTranslation");
inline const QString targetLanguage = QStringLiteral("targetLanguage");
inline const QString enableTimestamps = QStringLiteral("enableTimestamps");
inline const QString enablePromptPrefill = QStringLiteral("enablePromptPrefill");
inline const QString enableCachePrefill = QStringLiteral("enableCachePrefill");
inline const QString enableSpecialCharacters = QStringLiteral("enableSpecialCharacters");
inline const QString enableEagerDecoding = QStringLiteral("enableEagerDecoding");
inline const QString temperatureStart = QStringLiteral("temperatureStart");
inline const QString fallbackCount = QStringLiteral("fallbackCount");
inline const QString compressionCheckWindow = QStringLiteral("compressionCheckWindow");
inline const QString sampleLength = QStringLiteral("sampleLength");
inline const QString silenceThreshold = QStringLiteral("silenceThreshold");
inline const QString realtimeDelayInterval = QStringLiteral("realtimeDelayInterval");
inline const QString useVAD = QStringLiteral("useVAD");
inline const QString tokenConfirmationsNeeded = QStringLiteral("tokenConfirmationsNeeded");
inline const QString concurrentWorkerCount = QStringLiteral("concurrentWorkerCount");
inline const QString chunkingStrategy = QStringLiteral("chunkingStrategy");
inline const QString beamSize = QStringLiteral("beamSize");
inline const QString translateToEnglish = QStringLiteral("translateToEnglish");
inline const QString encoderComputeUnits = QStringLiteral("encoderComputeUnits");
inline const QString decoderComputeUnits = QStringLiteral("decoderComputeUnits");
inline const QString enableSpeakers = QStringLiteral("enableSpeakers");
inline const QString speakerCount = QStringLiteral("speakerCount");
// Whether a recording's audio (and an imported file's) is kept with its note.
inline const QString keepRecordings = QStringLiteral("keepRecordings");
} // namespace TranscriptionSettingKeys

// Text of "selectedAudioInput" while no microphone is chosen.
inline const QString kNoAudioInput = QStringLiteral("No Audio Input");

// live: the passes of a recording; eager: its eager pass; file: an imported file, decoded once with
// beam search.
enum class DecodingVariant { live, eager, file };

// The transcription preferences over the settings store. Every read goes to the store, so a value
// written elsewhere counts at the next pass.
class TranscriptionSettings {
public:
    struct Defaults {
        // Model the engine recommends for this machine.
        QString selectedModel;
        // Repository the model files are downloaded from.
        QString repoName;
        // Active processors of the machine (the worker count is twice this).
        int processorCount = 1;
    };
    // The defaults of this machine: the engine's recommendation, its model repository, its cores.
    static Defaults machineDefaults();

    explicit TranscriptionSettings(SettingsStore& store, Defaults defaults = machineDefaults());

    SettingsStore& store() const { return m_store; }

    QString selectedAudioInput() const;
    void setSelectedAudioInput(const QString& name);
    QString selectedModel() const;
    void setSelectedModel(const QString& model);
    // Name of the chosen mode entry; "Import Files" in the interface language when never chosen.
    QString selectedTab() const;
    void setSelectedTab(const QString& name);
    QString selectedLanguage() const;
    void setSelectedLanguage(const QString& language);
    QString repoName() const;
    bool enableTranslation() const;
    void setEnableTranslation(bool enabled);
    QString targetLanguage() const;
    void setTargetLanguage(const QString& language);
    bool enableTimestamps() const;
    void setEnableTimestamps(bool enabled);
    bool enablePromptPrefill() const;
    bool enableCachePrefill() const;
    bool enableSpecialCharacters() const;
    bool enableEagerDecoding() const;
    void setEnableEagerDecoding(bool enabled);
    double temperatureStart() const;
    double silenceThreshold() const;
    double realtimeDelayInterval() const;
    bool useVAD() const;
    void setUseVAD(bool enabled);
    // Decode with the translate task: the speech is written in English (multilingual models).
    bool translateToEnglish() const;
    void setTranslateToEnglish(bool enabled);
    // Speaker labels: off until asked for. The count is 0 for "Automatic" or 2–8; anything else
    // stored reads as 0.
    bool enableSpeakers() const;
    void setEnableSpeakers(bool enabled);
    int speakerCount() const;
    void setSpeakerCount(int count);
    // On unless switched off.
    bool keepRecordings() const;
    void setKeepRecordings(bool enabled);

    // What the settings sheet offers; the setters below store a value outside its range as the
    // nearest end.
    struct Range {
        double minimum;
        double maximum;
        double clamp(double value) const;
    };
    static constexpr Range kSilenceThresholdRange{0.0, 1.0};
    static constexpr Range kRealtimeDelayRange{0.1, 10.0};
    static constexpr Range kTokenConfirmationsRange{1, 10};
    static constexpr Range kBeamSizeRange{1, 8};
    void setSilenceThreshold(double value);
    void setRealtimeDelayInterval(double seconds);
    void setTokenConfirmationsNeeded(int count);
    // Beams of a file import (1: greedy); recordings always decode greedily.
    int beamSize() const;
    void setBeamSize(int beams);
    QString chunkingStrategy() const;
    int encoderComputeUnits() const;
    int decoderComputeUnits() const;

    // Doubles used as integers (truncated toward zero). A stored value that is not finite or does not
    // fit an int reads as the default; one below the smallest meaningful value reads as that value.
    // Both are logged.
    int fallbackCount() const;
    int compressionCheckWindow() const;
    int sampleLength() const;
    int tokenConfirmationsNeeded() const;
    // Twice the number of processors unless stored.
    qint64 concurrentWorkerCount() const;

    // Decoding options of one pass; clipStart is where decoding begins (seconds into the samples).
    engine::DecodingOptions decodingOptionsFor(DecodingVariant variant, float clipStart) const;
    engine::ComputeOptions computeOptions() const;
    // The two lines logged before each model load.
    QStringList computeOptionsLog() const;

    // Code of a language name of the engine's table; the engine's default code for other names.
    static QString languageCode(const QString& name);
    // Log name of a compute-unit raw value ("unknown" for values without one).
    static QString computeUnitName(int value);
    // Names of the engine's language table, sorted ascending.
    static QStringList targetLanguages();

private:
    int integerSetting(const QString& key, double fallback, int minimum) const;

    SettingsStore& m_store;
    Defaults m_defaults;
};

} // namespace quorvel

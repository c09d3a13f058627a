#pragma once

#include <QString>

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
inline const QString encoderComputeUnits = QStringLiteral("encoderComputeUnits");
inline const QString decoderComputeUnits = QStringLiteral("decoderComputeUnits");
} // namespace TranscriptionSettingKeys

// Reads the few preferences the workspace already needs; each read goes to the store, so a value
// written elsewhere counts at once.
class TranscriptionSettings {
public:
    explicit TranscriptionSettings(SettingsStore& store)
        : m_store(store) {}

    // Name of the chosen mode entry; "Import Files" in the interface language when never chosen.
    QString selectedTab() const;
    void setSelectedTab(const QString& name);
    bool enableTranslation() const;
    void setEnableTranslation(bool enabled);
    // Twice the number of processors unless stored.
    qint64 concurrentWorkerCount() const;

private:
    SettingsStore& m_store;
};

} // namespace quorvel

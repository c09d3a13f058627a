#pragma once

#include "engine/ModelSupportConfig.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quorvel {

// Which Whisper model suits which machine, for multilingual and for English-only transcription.
// Both catalogues are fixed and built on first use. On this platform the device identifier is the
// DMI product name, which matches no row, so the fallback applies.
class ModelConfigurationManager {
public:
    // The machine's identifier as the engine reports it.
    ModelConfigurationManager();
    // Another identifier (tests, and answers about other machines).
    explicit ModelConfigurationManager(QString deviceIdentifier);
    virtual ~ModelConfigurationManager() = default;

    static const ModelConfigurationManager& shared();

    virtual QString defaultModel(const QString& language) const;
    virtual QStringList supportedModels(const QString& language) const;
    virtual engine::ModelSupport modelSupport(const QString& deviceIdentifier) const;
    virtual const engine::ModelSupportConfig& multilingualCatalogue() const;
    virtual const engine::ModelSupportConfig& englishCatalogue() const;
    virtual bool isModelSupported(const QString& model, const QString& language) const;
    virtual std::optional<QString> chipFamily() const;
    // First row, in table order, with a prefix the identifier starts with (not the longest).
    virtual std::optional<QString> chipFamily(const QString& deviceIdentifier) const;

    // The catalogue for a transcription language: English-only for "english" in any letter case.
    const engine::ModelSupportConfig& catalogueFor(const QString& language) const;
    const QString& deviceIdentifier() const { return m_deviceIdentifier; }

private:
    QString m_deviceIdentifier;
};

} // namespace quorvel

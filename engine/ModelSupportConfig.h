// Which models suit which machines: rows of device-identifier prefixes with their default and
// supported models, looked up by the longest matching prefix.
#pragma once

#include "engine/EngineTypes.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quorvel::engine {

class ModelSupportConfig {
public:
    // knownModels: every model of every row's supported list, first occurrence first, unless given.
    ModelSupportConfig(QString repository, QString version, QList<DeviceSupportRow> rows,
                       std::optional<QStringList> knownModels = std::nullopt);

    const QString& repository() const { return m_repository; }
    const QString& version() const { return m_version; }
    const QList<DeviceSupportRow>& rows() const { return m_rows; }
    const QStringList& knownModels() const { return m_known; }

    // Used when no prefix matches: "openai_whisper-base", every known model supported.
    ModelSupport fallbackSupport() const;

    // The row whose prefix is the longest one the identifier starts with (the first such prefix on a
    // tie), else the fallback. disabled = known models the row does not support.
    ModelSupport modelSupport(const QString& deviceIdentifier) const;

private:
    QString m_repository;
    QString m_version;
    QList<DeviceSupportRow> m_rows;
    QStringList m_known;
};

// Repository of the model files the engine reads (also the catalogue's fallback repository).
inline const QString kDefaultModelRepository = QStringLiteral("ggerganov/whisper.cpp");

// The engine's own configuration: no device rows, so every machine gets the fallback support over
// the models the engine can download.
const ModelSupportConfig& builtinModelSupport();

// The machine's hardware model text (DMI product name), or "Linux" when there is none.
QString deviceName(const QString& productNamePath = QStringLiteral("/sys/class/dmi/id/product_name"));

} // namespace quorvel::engine

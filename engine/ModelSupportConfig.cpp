/*
 * Decides which speech models a machine gets. The constructor fixes the device rows and a
 * known-model list, either taken as given or gathered from the rows. modelSupport chooses the row
 * with the longest identifier prefix the device name starts with, then lists as disabled every
 * known model that row leaves out. With no match, fallbackSupport offers a base default and every
 * known model. builtinModelSupport keeps one lazily built configuration with no rows, and
 * deviceName reads the hardware product name from a file.
 */
#include "engine/ModelSupportConfig.h"

#include "engine/hub/ModelFiles.h"

#include <QFile>

namespace quorvel::engine {

ModelSupportConfig::ModelSupportConfig(QString repository, QString version, QList<DeviceSupportRow> rows,
                                       std::optional<QStringList> knownModels)
    : m_repository(std::move(repository))
    , m_version(std::move(version))
    , m_rows(std::move(rows)) {
    // An explicit list wins even if empty; row models are then not merged in.
    if (knownModels) {
        m_known = *knownModels;
        return;
    }
    // Rows [a,b] and [b,c] yield m_known [a,b,c]: duplicates skipped, first occurrence order kept.
    for (const DeviceSupportRow& row : m_rows) {
        for (const QString& model : row.supportedModels) {
            if (!m_known.contains(model)) {
                m_known.append(model);
            }
        }
    }
}

ModelSupport ModelSupportConfig::fallbackSupport() const {
    return ModelSupport{QStringLiteral("openai_whisper-base"), m_known, {}};
}

ModelSupport ModelSupportConfig::modelSupport(const QString& deviceIdentifier) const {
    const DeviceSupportRow* best = nullptr;
    qsizetype bestLength = -1;
    for (const DeviceSupportRow& row : m_rows) {
        for (const QString& prefix : row.identifierPrefixes) {
            // Strict greater-than keeps the earlier prefix on ties. For "abcd", prefixes "ab" then
            // "abc" move bestLength -1 → 2 → 3, selecting the "abc" row.
            if (deviceIdentifier.startsWith(prefix) && prefix.size() > bestLength) {
                best = &row;
                bestLength = prefix.size();
            }
        }
    }
    if (!best) {
        return fallbackSupport();
    }
    ModelSupport support{best->defaultModel, best->supportedModels, {}};
    // Known [a,b,c], row supports [a]: disabled becomes [b,c]. Row models outside m_known still
    // count as supported.
    for (const QString& model : m_known) {
        if (!support.supported.contains(model)) {
            support.disabled.append(model);
        }
    }
    return support;
}

const ModelSupportConfig& builtinModelSupport() {
    // Function-local static, constructed once on first use; with no rows every lookup ends in
    // fallbackSupport.
    static const ModelSupportConfig config(kDefaultModelRepository, QStringLiteral("0.3"), {},
                                           knownModelIdentifiers());
    return config;
}

QString deviceName(const QString& productNamePath) {
    QFile file(productNamePath);
    if (file.open(QIODevice::ReadOnly)) {
        // Reads up to 256 bytes; simplified strips the trailing newline and collapses runs of
        // whitespace.
        const QString name = QString::fromUtf8(file.read(256)).simplified();
        if (!name.isEmpty()) {
            return name;
        }
    }
    return QStringLiteral("Linux");
}

} // namespace quorvel::engine

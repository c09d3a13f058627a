/*
 * Picks the models a machine should offer. The constructor stores the repository, version and
 * device rows and settles the known-model list once. modelSupport then matches a device identifier
 * against every row's prefixes, keeps the longest match, and marks each known model that row omits
 * as disabled. When nothing matches it falls back to a base model with every known model
 * supported. builtinModelSupport holds the engine's single configuration, built on first use, and
 * deviceName reads the machine's product name text.
 */
#include "engine/ModelSupport.h"

#include "engine/hub/ModelFiles.h"

#include <QFile>

namespace quorvel::engine {

ModelSupportConfig::ModelSupportConfig(QString repository, QString version, QList<DeviceSupportRow> rows,
                                       std::optional<QStringList> knownModels)
    : repository_(std::move(repository))
    , version_(std::move(version))
    , rows_(std::move(rows)) {
    // A given list is used exactly as passed, even when empty, and rows are then not consulted.
    // Otherwise rows [a,b] and [b,c] give known [a,b,c], first occurrence first.
    if (knownModels) {
        known_ = *knownModels;
        return;
    }
    for (const DeviceSupportRow& row : rows_) {
        for (const QString& model : row.supportedModels) {
            if (!known_.contains(model)) {
                known_.append(model);
            }
        }
    }
}

ModelSupport ModelSupportConfig::fallbackSupport() const {
    return ModelSupport{QStringLiteral("openai_whisper-base"), known_, {}};
}

ModelSupport ModelSupportConfig::modelSupport(const QString& deviceIdentifier) const {
    const DeviceSupportRow* best = nullptr;
    qsizetype bestLength = -1;
    // A strictly greater length is required, so on equal lengths the first prefix seen wins. For
    // "abcd" with prefixes "ab" and "abc", bestLength goes -1 → 2 → 3 and the "abc" row is chosen.
    for (const DeviceSupportRow& row : rows_) {
        for (const QString& prefix : row.identifierPrefixes) {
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
    // Known [a,b,c] with a row supporting [a] gives disabled [b,c]; a supported model absent from
    // known stays supported.
    for (const QString& model : known_) {
        if (!support.supported.contains(model)) {
            support.disabled.append(model);
        }
    }
    return support;
}

const ModelSupportConfig& builtinModelSupport() {
    // Built once on first call; rows are empty, so modelSupport here always returns
    // fallbackSupport.
    static const ModelSupportConfig config(kDefaultModelRepository, QStringLiteral("0.3"), {},
                                           knownModelIdentifiers());
    return config;
}

QString deviceName(const QString& productNamePath) {
    QFile file(productNamePath);
    if (file.open(QIODevice::ReadOnly)) {
        // At most 256 bytes are read; simplified trims the trailing newline and collapses inner
        // whitespace.
        const QString name = QString::fromUtf8(file.read(256)).simplified();
        if (!name.isEmpty()) {
            return name;
        }
    }
    return QStringLiteral("Linux");
}

} // namespace quorvel::engine

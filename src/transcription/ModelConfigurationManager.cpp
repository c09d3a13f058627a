/*
 * Holds two fixed model catalogues, one multilingual and one English-only, built from the same
 * device rows. Each row names a chip family, the device identifier prefixes that belong to it, a
 * default model and the models it supports. ModelConfigurationManager keeps one device identifier
 * and answers default-model and supported-model questions for it, picking the catalogue from the
 * spoken language. Chip family lookups scan the rows by prefix.
 */
#include "transcription/ModelConfigurationManager.h"

namespace quorvel {

namespace {

using engine::DeviceSupportRow;
using engine::ModelSupportConfig;

// Passed as the version of both catalogues, so they always carry the same version.
const QString kCatalogueVersion = QStringLiteral("0.3");

// Tiny, base and small in both multilingual and .en forms. They open every larger supported list
// and are the whole list for the A14 row.
QStringList smallModels() {
    return {QStringLiteral("openai_whisper-tiny"),  QStringLiteral("openai_whisper-tiny.en"),
            QStringLiteral("openai_whisper-base"),  QStringLiteral("openai_whisper-base.en"),
            QStringLiteral("openai_whisper-small"), QStringLiteral("openai_whisper-small.en")};
}

// The rows of both catalogues; only the default models differ.
QList<DeviceSupportRow> catalogueRows(bool english) {
    // Fixed, so it stays in every list that ends with it whatever the language.
    const QString turbo632 = QStringLiteral("openai_whisper-large-v3-v20240930_turbo_632MB");
    const QString small =
        english ? QStringLiteral("openai_whisper-small.en") : QStringLiteral("openai_whisper-small");
    // The default for the A15, A16 group and M2 group rows: the English catalogue gives them
    // small.en instead of the large turbo model. For example, english=true yields
    // "openai_whisper-small.en".
    const QString largeRows34 = english ? small : turbo632;

    // Shared by the A15 and A16 group rows: the six small models plus eight large ones, 14 names
    // in all.
    const QStringList rows34 =
        smallModels() + QStringList{QStringLiteral("openai_whisper-large-v2_949MB"),
                                    QStringLiteral("openai_whisper-large-v2_turbo_955MB"),
                                    QStringLiteral("openai_whisper-large-v3_947MB"),
                                    QStringLiteral("openai_whisper-large-v3_turbo_954MB"),
                                    QStringLiteral("distil-whisper_distil-large-v3_594MB"),
                                    QStringLiteral("distil-whisper_distil-large-v3_turbo_600MB"),
                                    QStringLiteral("openai_whisper-large-v3-v20240930_626MB"),
                                    turbo632};
    // The M1 row's list, 13 names: large models without turbo variants.
    const QStringList row5 =
        smallModels() + QStringList{QStringLiteral("openai_whisper-large-v2"),
                                    QStringLiteral("openai_whisper-large-v2_949MB"),
                                    QStringLiteral("openai_whisper-large-v3"),
                                    QStringLiteral("openai_whisper-large-v3_947MB"),
                                    QStringLiteral("distil-whisper_distil-large-v3"),
                                    QStringLiteral("distil-whisper_distil-large-v3_594MB"),
                                    QStringLiteral("openai_whisper-large-v3-v20240930_626MB")};
    // The M2 group's list, 22 names and the widest: every large, turbo and distil variant.
    const QStringList row6 =
        smallModels() + QStringList{QStringLiteral("openai_whisper-large-v2"),
                                    QStringLiteral("openai_whisper-large-v2_949MB"),
                                    QStringLiteral("openai_whisper-large-v2_turbo"),
                                    QStringLiteral("openai_whisper-large-v2_turbo_955MB"),
                                    QStringLiteral("openai_whisper-large-v3"),
                                    QStringLiteral("openai_whisper-large-v3_947MB"),
                                    QStringLiteral("openai_whisper-large-v3_turbo"),
                                    QStringLiteral("openai_whisper-large-v3_turbo_954MB"),
                                    QStringLiteral("distil-whisper_distil-large-v3"),
                                    QStringLiteral("distil-whisper_distil-large-v3_594MB"),
                                    QStringLiteral("distil-whisper_distil-large-v3_turbo"),
                                    QStringLiteral("distil-whisper_distil-large-v3_turbo_600MB"),
                                    QStringLiteral("openai_whisper-large-v3-v20240930"),
                                    QStringLiteral("openai_whisper-large-v3-v20240930_turbo"),
                                    QStringLiteral("openai_whisper-large-v3-v20240930_626MB"),
                                    turbo632};

    // Each row is chip family label, identifier prefixes, default model, supported list.
    // chipFamily takes the first row whose prefix matches, so the order of rows and prefixes
    // decides the result. Only the defaults depend on english.
    return {
        {QStringLiteral("A12, A13, S9, S10"),
         {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
         english ? QStringLiteral("openai_whisper-base.en") : QStringLiteral("openai_whisper-base"),
         {QStringLiteral("openai_whisper-base"), QStringLiteral("openai_whisper-base.en"),
          QStringLiteral("openai_whisper-tiny"), QStringLiteral("openai_whisper-tiny.en")}},
        {QStringLiteral("A14"),
         {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"},
         small,
         smallModels()},
        {QStringLiteral("A15"), {"iPhone14", "iPad14,1", "iPad14,2"}, largeRows34, rows34},
        {QStringLiteral("A16, A17 Pro, A18, A19"),
         {"iPhone15", "iPhone16", "iPhone17", "iPhone18", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
         largeRows34,
         rows34},
        {QStringLiteral("M1"),
         {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4",
          "MacBookAir10,1", "Macmini9,1",     "iMac21,1",       "iMac21,2",       "Mac13",
          "iPad13,4",       "iPad13,5",       "iPad13,6",       "iPad13,7",       "iPad13,8",
          "iPad13,9",       "iPad13,10",      "iPad13,11",      "iPad13,16",      "iPad13,17"},
         english ? small : QStringLiteral("openai_whisper-large-v3-v20240930_626MB"),
         row5},
        {QStringLiteral("M2, M3, M4"),
         {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8", "iPad14,9",
          "iPad14,10", "iPad14,11", "iPad15", "iPad16"},
         largeRows34,
         row6},
    };
}

// Both function-local statics are built on the first call, since control passes both declarations.
// Later calls return references to the same two objects.
const ModelSupportConfig& catalogue(bool english) {
    static const ModelSupportConfig multilingual(engine::kDefaultModelRepository, kCatalogueVersion,
                                                 catalogueRows(false));
    static const ModelSupportConfig englishOnly(engine::kDefaultModelRepository, kCatalogueVersion,
                                                catalogueRows(true));
    return english ? englishOnly : multilingual;
}

} // namespace

// Resolves everything for the device the program runs on.
ModelConfigurationManager::ModelConfigurationManager()
    : m_deviceIdentifier(engine::deviceName()) {}

// Lets a caller resolve defaults and support for a device other than the running one.
ModelConfigurationManager::ModelConfigurationManager(QString deviceIdentifier)
    : m_deviceIdentifier(std::move(deviceIdentifier)) {}

// Built once, for the running device, and shared by every caller.
const ModelConfigurationManager& ModelConfigurationManager::shared() {
    static const ModelConfigurationManager manager;
    return manager;
}

const engine::ModelSupportConfig& ModelConfigurationManager::catalogueFor(const QString& language) const {
    // The match ignores case, so "English" and "ENGLISH" both pick the English-only catalogue. Any
    // other language picks the multilingual one.
    return catalogue(language.toLower() == QLatin1String("english"));
}

QString ModelConfigurationManager::defaultModel(const QString& language) const {
    return catalogueFor(language).modelSupport(m_deviceIdentifier).defaultModel;
}

QStringList ModelConfigurationManager::supportedModels(const QString& language) const {
    return catalogueFor(language).modelSupport(m_deviceIdentifier).supported;
}

// Ignores language: it always reads the multilingual catalogue, whose supported lists match the
// English one.
engine::ModelSupport ModelConfigurationManager::modelSupport(const QString& deviceIdentifier) const {
    return multilingualCatalogue().modelSupport(deviceIdentifier);
}

const engine::ModelSupportConfig& ModelConfigurationManager::multilingualCatalogue() const {
    return catalogue(false);
}

const engine::ModelSupportConfig& ModelConfigurationManager::englishCatalogue() const {
    return catalogue(true);
}

// The name must match a listed entry exactly and with the same case.
bool ModelConfigurationManager::isModelSupported(const QString& model, const QString& language) const {
    return supportedModels(language).contains(model);
}

std::optional<QString> ModelConfigurationManager::chipFamily() const {
    return chipFamily(m_deviceIdentifier);
}

// Reading the multilingual rows is enough, because both catalogues have the same rows and
// prefixes. Prefixes are tested with startsWith, and the first match in row order wins.
std::optional<QString> ModelConfigurationManager::chipFamily(const QString& deviceIdentifier) const {
    for (const DeviceSupportRow& row : multilingualCatalogue().rows()) {
        for (const QString& prefix : row.identifierPrefixes) {
            if (deviceIdentifier.startsWith(prefix))
                return row.chipFamily;
        }
    }
    // No row has a prefix of this identifier.
    return std::nullopt;
}

} // namespace quorvel

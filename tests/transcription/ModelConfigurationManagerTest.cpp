/*
 * Checks ModelConfigurationManager against fixed expectations: which model it recommends for a
 * device identifier and language, which chip family an identifier maps to, and what its
 * multilingual and English catalogues hold. Each manager is built from one device identifier.
 * defaultModel always answers for that identifier, while chipFamily and modelSupport can also be
 * asked about another one. An identifier with no row, such as a virtual machine or a generic PC,
 * gets a fallback that supports every known model and disables none.
 */
#include "transcription/ModelConfigurationManager.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

TEST(ModelConfigurationManager, RecommendationPerDeviceAndLanguage) {
    // One expectation: the model name defaultModel must return for this device and language pair.
    struct Row {
        const char* device;
        const char* language;
        const char* model;
    };
    const Row rows[] = {
        {"Mac14,2", "english", "openai_whisper-small.en"},
        {"Mac14,2", "german", "openai_whisper-large-v3-v20240930_turbo_632MB"},
        {"MacBookPro18,3", "german", "openai_whisper-large-v3-v20240930_626MB"},
        {"MacBookPro18,3", "french", "openai_whisper-large-v3-v20240930_626MB"},
        {"MacBookPro18,3", "English", "openai_whisper-small.en"}, // the test ignores case
        {"VirtualMac2,1", "english", "openai_whisper-base"},
        {"VirtualMac2,1", "german", "openai_whisper-base"},
        {"iPhone11,8", "english", "openai_whisper-base.en"},
        {"iPhone11,8", "german", "openai_whisper-base"},
        {"iPhone13,2", "german", "openai_whisper-small"},
        {"iPad13,16", "german", "openai_whisper-large-v3-v20240930_626MB"}, // row 5 by longest prefix
        {"iPhone15,3", "english", "openai_whisper-small.en"},
        {"Standard PC (Q35 + ICH9, 2009)", "english", "openai_whisper-base"},
    };
    // A fresh manager is built for each row because the device is fixed at construction. The
    // streamed device and language name the row that failed.
    for (const Row& row : rows) {
        const ModelConfigurationManager manager{QString::fromLatin1(row.device)};
        EXPECT_EQ(manager.defaultModel(QString::fromLatin1(row.language)).toStdString(), row.model)
            << row.device << " / " << row.language;
    }
}

TEST(ModelConfigurationManager, ChipFamilyIsTheFirstMatchInTableOrder) {
    const ModelConfigurationManager manager{QStringLiteral("VirtualMac2,1")};
    EXPECT_EQ(manager.chipFamily(QStringLiteral("iPad13,16")), QStringLiteral("A14"));
    EXPECT_EQ(manager.chipFamily(QStringLiteral("Mac15,6")), QStringLiteral("M2, M3, M4"));
    EXPECT_EQ(manager.chipFamily(QStringLiteral("MacBookAir10,1")), QStringLiteral("M1"));
    // Without an argument chipFamily looks up the construction device, here a virtual machine,
    // which matches no row.
    EXPECT_FALSE(manager.chipFamily().has_value()) << "no row for a virtual machine";
    EXPECT_FALSE(manager.chipFamily(QStringLiteral("Linux")).has_value());
}

TEST(ModelConfigurationManager, CataloguesListsAndSupport) {
    const ModelConfigurationManager m1{QStringLiteral("MacBookPro18,1")};
    EXPECT_EQ(m1.multilingualCatalogue().version(), QStringLiteral("0.3"));
    EXPECT_EQ(m1.multilingualCatalogue().rows().size(), 6);
    EXPECT_EQ(m1.englishCatalogue().rows().size(), 6);
    // The query is made for a device that has a row, so the count is that row's list for a
    // multilingual language.
    EXPECT_EQ(m1.supportedModels(QStringLiteral("german")).size(), 13);
    EXPECT_TRUE(
        m1.isModelSupported(QStringLiteral("distil-whisper_distil-large-v3"), QStringLiteral("german")));
    EXPECT_FALSE(
        m1.isModelSupported(QStringLiteral("openai_whisper-large-v3_turbo"), QStringLiteral("german")))
        << "turbo variants are row 6 only";

    // Known models: every supported model, first occurrence order, no duplicates.
    const QStringList known = m1.multilingualCatalogue().knownModels();
    EXPECT_EQ(known.first(), QStringLiteral("openai_whisper-base"));
    // A set built from the list drops repeats, so equal sizes prove the list has no duplicates.
    EXPECT_EQ(known.size(), QSet<QString>(known.begin(), known.end()).size());
    EXPECT_EQ(known.size(), 22);

    // The row's unsupported known models are its disabled list; the fallback disables nothing.
    const engine::ModelSupport row1 = m1.modelSupport(QStringLiteral("iPhone12,1"));
    EXPECT_EQ(row1.supported.size(), 4);
    // Every known model the row does not support lands in disabled, so here 4 supported plus 18
    // disabled make up all 22.
    EXPECT_EQ(row1.disabled.size(), known.size() - 4);
    const engine::ModelSupport none = m1.modelSupport(QStringLiteral("VirtualMac2,1"));
    EXPECT_EQ(none.defaultModel, QStringLiteral("openai_whisper-base"));
    EXPECT_EQ(none.supported, known);
    EXPECT_TRUE(none.disabled.isEmpty());
}

} // namespace

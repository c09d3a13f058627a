/*
 * Tests the text helpers. HTML entity decoding is checked through a table of inputs and expected
 * outputs, and .strings parsing in UTF-8 and UTF-16, including errors that name the fault.
 * localizedText's language choice is checked against tables written to a temporary resource
 * folder. Other cases cover the platform-style pick among localizations, the completeness of the
 * shipped tables, and dataSizeText's wording for small sizes. The localization fixture installs a
 * ScopedLocalizationEnvironment whose preferred-language callback returns a fixture field, so a
 * test changes the system languages by assigning to that field.
 */
#include "base/DataSize.h"
#include "base/TextHelpers.h"
#include "base/SettingsStore.h"
#include "support/TemporaryDataDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// ---------------------------------------------------------------------------------------------
// decodeHTMLEntities

struct EntityCase {
    // Both strings are UTF-8 and are converted with fromUtf8 before comparison, so non-ASCII
    // expectations can be written literally.
    const char* input;
    const char* expected;
};

class DecodeHTMLEntities : public ::testing::TestWithParam<EntityCase> {};

TEST_P(DecodeHTMLEntities, Decodes) {
    const EntityCase c = GetParam();
    EXPECT_EQ(decodeHTMLEntities(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
}

// The last group fixes the pass order: decimal references are decoded before hexadecimal ones, so
// "&#38;#x41;" first becomes "&#x41;" and then "A". "&amp;lt;" becomes "&lt;" and is not decoded
// again.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeHTMLEntities,
    ::testing::Values(
        EntityCase{"Tom &amp; Jerry", "Tom & Jerry"}, EntityCase{"it&#39;s", "it's"},
        EntityCase{"&#x4E2D;&#x4e2d;", "中中"},
        EntityCase{"&quot;&apos;&lt;&gt;&copy;&reg;&trade;&euro;&pound;&yen;&cent;", "\"'<>©®™€£¥¢"},
        // An ordinary space, not U+00A0.
        EntityCase{"a&nbsp;b", "a b"},
        // Named references are case-sensitive; unknown ones stay.
        EntityCase{"&Amp; &AMP; &hellip;", "&Amp; &AMP; &hellip;"},
        // Surrogates and values above U+10FFFF are not characters.
        EntityCase{"&#xD800; &#55296; &#1114112; &#x110000;", "&#xD800; &#55296; &#1114112; &#x110000;"},
        EntityCase{"&#1114111;", "\xF4\x8F\xBF\xBF"}, EntityCase{"&#x1F600;", "😀"},
        // Does not fit a 64-bit integer.
        EntityCase{"&#99999999999999999999;", "&#99999999999999999999;"},
        EntityCase{"&#xFFFFFFFFFFFFFFFFFF;", "&#xFFFFFFFFFFFFFFFFFF;"},
        // Upper-case X, missing digits or semicolon, non-ASCII digits: no match.
        EntityCase{"&#X41; &#x; &#; &#65 &#١٢;", "&#X41; &#x; &#; &#65 &#١٢;"},
        // Every match is handled, valid and invalid side by side, leading zeros allowed.
        EntityCase{"&#65;&#xD800;&#0066;&#x43;", "A&#xD800;BC"},
        // Escaped references are decoded once.
        EntityCase{"&amp;lt;", "&lt;"},
        // A decimal pass result can form a hexadecimal reference for the next pass.
        EntityCase{"&#38;#x41;", "A"}, EntityCase{"", ""}, EntityCase{"no references", "no references"}));

// ---------------------------------------------------------------------------------------------
// .strings parsing

TEST(StringsFile, ParsesCommentsEscapesAndBareWords) {
    // A bare quoted string ending in a semicolon, as "same"; here, maps to itself. The last entry
    // has no spaces around = and no final newline, and five entries result in all.
    const QByteArray text = "/* header\n comment */\n"
                            "// line comment\n"
                            "\"Logout\" = \"Abmelden\";\n"
                            "\"Quote \\\"x\\\"\" = \"Tab\\there\\nnew \\\\ \\U00e9\\u4E2D\";\n"
                            "secondsSuffix = \"s\" ; \"same\";\n"
                            "\"Grüße\"=\"✓\";";
    QString error;
    const auto table = parseStringsFile(text, &error);
    ASSERT_TRUE(table.has_value()) << error.toStdString();
    EXPECT_EQ(table->value("Logout"), QStringLiteral("Abmelden"));
    EXPECT_EQ(table->value("Quote \"x\""), QStringLiteral("Tab\there\nnew \\ é中"));
    EXPECT_EQ(table->value("secondsSuffix"), QStringLiteral("s"));
    EXPECT_EQ(table->value("same"), QStringLiteral("same"));
    EXPECT_EQ(table->value("Grüße"), QStringLiteral("✓"));
    EXPECT_EQ(table->size(), 5);
}

// Builds little-endian UTF-16 by hand, low byte first, starting with the mark U+FEFF, so the
// parser must recognise the encoding from that mark rather than read UTF-8.
TEST(StringsFile, ReadsUtf16WithByteOrderMark) {
    const QString text = QStringLiteral("\uFEFF\"Delete\" = \"削除\";");
    QByteArray utf16le;
    for (QChar c : text) {
        utf16le.append(char(c.unicode() & 0xFF));
        utf16le.append(char(c.unicode() >> 8));
    }
    const auto table = parseStringsFile(utf16le);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->value("Delete"), QStringLiteral("削除"));
}

TEST(StringsFile, RejectsMalformedInputWithLine) {
    const struct {
        const char* text;
        const char* errorFragment;
    } cases[] = {
        {"\"a\" = \"b\"\n\"c\" = \"d\";", "line 2"}, // missing semicolon seen at the next key
        {"\"a\" = \"b;\n", "unterminated string"},
        {"/* never closed\n\"a\" = \"b\";", "unterminated comment"},
        {"\"a\" = ;", "expected a string"},
        {"\"a\" = \"\\U12\";", "\\U"},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(parseStringsFile(c.text, &error).has_value()) << c.text;
        EXPECT_TRUE(error.contains(QLatin1String(c.errorFragment))) << c.text << " → " << error.toStdString();
    }
}

// ---------------------------------------------------------------------------------------------
// Localisation lookup against a temporary resource folder

class LocalizedTextTest : public ::testing::Test {
protected:
    // Writes four tables: "en" with an extra key, and "de", "fr" and "zh-Hans" with only Logout.
    // The callback returns preferred as it is at each call, so assignments made after setup take
    // effect.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = dir.filePath(QStringLiteral("resources"));
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        writeTable(QStringLiteral("en"), "\"Logout\" = \"Log out\";\n\"Only in en\" = \"English text\";");
        writeTable(QStringLiteral("de"), "\"Logout\" = \"Abmelden\";");
        writeTable(QStringLiteral("fr"), "\"Logout\" = \"Se déconnecter\";");
        writeTable(QStringLiteral("zh-Hans"), "\"Logout\" = \"退出登录\";");
        environment = std::make_unique<ScopedLocalizationEnvironment>(
            LocalizationEnvironment{root, settings.get(), [this] { return preferred; }});
    }

    // Truncates on open, so writing a code again replaces its table, and a folder created after
    // setup, such as fr-FR, is found by the next lookup.
    void writeTable(const QString& code, const QByteArray& contents) {
        const QString folder = root + QLatin1Char('/') + code + QStringLiteral(".lproj");
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(folder + QStringLiteral("/Localizable.strings"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    }

    test::TemporaryDataDir dir;
    QString root;
    // The system language list the callback returns; tests overwrite it to stand for other
    // systems.
    QStringList preferred{QStringLiteral("en-US")};
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> environment;
};

TEST_F(LocalizedTextTest, StoredLanguageWithFolderUsesOnlyThatFolder) {
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    EXPECT_EQ(localizedText(QStringLiteral("Logout")), QStringLiteral("Abmelden"));
    // Missing in "de": the key itself, not the English table's text.
    EXPECT_EQ(localizedText(QStringLiteral("Only in en")), QStringLiteral("Only in en"));
    // A new choice takes effect on the next lookup.
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("fr"));
    EXPECT_EQ(localizedText(QStringLiteral("Logout")), QStringLiteral("Se déconnecter"));
}

TEST_F(LocalizedTextTest, WithoutStoredLanguageTheFirstPreferredLanguageIsTried) {
    preferred = {QStringLiteral("fr-FR"), QStringLiteral("de")};
    // No fr-FR folder: the platform's pick for the system languages (fr).
    EXPECT_EQ(localizedText(QStringLiteral("Logout")), QStringLiteral("Se déconnecter"));
    // A table written after a first lookup changes the next result, so the choice of table is made
    // again on each lookup.
    writeTable(QStringLiteral("fr-FR"), "\"Logout\" = \"Déconnexion\";");
    EXPECT_EQ(localizedText(QStringLiteral("Logout")), QStringLiteral("Déconnexion"));
    EXPECT_EQ(interfaceLanguageCode(), QStringLiteral("fr-FR"));

    // An empty preferred list gives "en" both as the interface code and for the lookup.
    preferred = {};
    EXPECT_EQ(interfaceLanguageCode(), QStringLiteral("en"));
    EXPECT_EQ(localizedText(QStringLiteral("Logout")), QStringLiteral("Log out"));
}

TEST_F(LocalizedTextTest, StoredLanguageWithoutFolderFallsBackToPlatformPick) {
    // "xx" has no folder, so the preferred list decides: zh-Hans-CN picks zh-Hans, while sv-SE
    // matches no table and falls back to en.
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("xx"));
    preferred = {QStringLiteral("zh-Hans-CN")};
    EXPECT_EQ(localizedText(QStringLiteral("Logout")), QStringLiteral("退出登录"));
    // The picked table lacks the key: the key itself, not the English text.
    EXPECT_EQ(localizedText(QStringLiteral("Only in en")), QStringLiteral("Only in en"));
    preferred = {QStringLiteral("sv-SE")};
    EXPECT_EQ(localizedText(QStringLiteral("Logout")), QStringLiteral("Log out"));
    EXPECT_EQ(localizedText(QStringLiteral("Unknown key")), QStringLiteral("Unknown key"));
}

TEST_F(LocalizedTextTest, MalformedTableReturnsKeys) {
    // The table lacks its final semicolon, so it fails to parse and the lookup returns the key
    // rather than the English text.
    writeTable(QStringLiteral("de"), "\"Logout\" = \"Abmelden\"");
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    EXPECT_EQ(localizedText(QStringLiteral("Logout")), QStringLiteral("Logout"));
}

// Worked picks: zh-CN maps to zh-Hans, while zh-TW and zh_HK (with an underscore) map to zh-Hant,
// and pt-BR falls to pt. With sv-SE first, the second preference de-AT gives de. No match, or an
// empty list, gives en when en is available, and with no en and no match the result is empty.
TEST(BestLocalization, PicksLikeThePlatform) {
    const QStringList available{"ar", "de", "en", "es", "fr",      "it",
                                "ja", "ko", "pt", "ru", "zh-Hans", "zh-Hant"};
    const struct {
        QStringList preferred;
        const char* expected;
    } cases[] = {
        {{"en-US"}, "en"},      {{"zh-Hans-CN"}, "zh-Hans"},
        {{"zh-CN"}, "zh-Hans"}, {{"zh-TW"}, "zh-Hant"},
        {{"zh_HK"}, "zh-Hant"}, {{"pt-BR"}, "pt"},
        {{"de"}, "de"},         {{"sv-SE", "de-AT"}, "de"},
        {{"sv-SE"}, "en"},      {{}, "en"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bestLocalization(available, c.preferred), QString::fromUtf8(c.expected))
            << c.preferred.join(',').toStdString();
    EXPECT_FALSE(bestLocalization({"de"}, {"sv"}).has_value());
}

// ---------------------------------------------------------------------------------------------
// The shipped string tables

TEST(BuiltInTables, EveryLanguageHasEveryKeyTranslated) {
    // Every listed code must have exactly the English keys with no blank values. Each non-English
    // table must translate the sample key, and the number of available localizations must equal
    // this list's length, 12.
    const QStringList codes{"en", "ja", "ko", "fr", "de", "ru", "es", "it", "pt", "ar", "zh-Hans", "zh-Hant"};
    const QString root = LocalizationEnvironment::builtInResourceRoot();
    // Uses EXPECT, not ASSERT, so a missing or broken table yields an empty hash and the key
    // comparison still runs and shows what is absent.
    auto load = [&](const QString& code) {
        QFile file(root + QLatin1Char('/') + code + QStringLiteral(".lproj/Localizable.strings"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << code.toStdString();
        QString error;
        auto table = parseStringsFile(file.readAll(), &error);
        EXPECT_TRUE(table.has_value()) << code.toStdString() << ": " << error.toStdString();
        return table.value_or(QHash<QString, QString>{});
    };
    const QHash<QString, QString> english = load(QStringLiteral("en"));
    // Stops early on an empty or unreadable English table, which would otherwise become the key
    // list that every language is compared against.
    ASSERT_TRUE(english.contains(QStringLiteral("Create New Note")));
    for (const QString& code : codes) {
        SCOPED_TRACE(code.toStdString());
        const QHash<QString, QString> table = load(code);
        QStringList keys = table.keys();
        QStringList englishKeys = english.keys();
        keys.sort();
        englishKeys.sort();
        EXPECT_EQ(keys, englishKeys);
        for (auto it = table.cbegin(); it != table.cend(); ++it)
            EXPECT_FALSE(it.value().trimmed().isEmpty()) << it.key().toStdString();
        if (code != QLatin1String("en")) {
            // A value equal to the English key shows the text was left untranslated.
            EXPECT_NE(table.value(QStringLiteral("Delete this note?")), QStringLiteral("Delete this note?"));
        }
    }
    EXPECT_EQ(availableLocalizations().size(), codes.size());
}

} // namespace

namespace quorvel {
namespace {

// Sizes under a kilobyte come out in the interface's words, larger ones in the locale's units.
TEST(DataSizeTextTest, SmallSizesUseTheInterfacesWord) {
    // Uses the shipped tables with an empty preferred list and sets appLanguage for each case. The
    // word for bytes therefore comes from the selected table, while number formatting follows the
    // QLocale passed in. At 2048 bytes the result must equal QLocale's own German
    // formattedDataSize.
    test::TemporaryDataDir dir;
    SettingsStore settings(dir.settingsPath());
    const ScopedLocalizationEnvironment environment(LocalizationEnvironment{
        LocalizationEnvironment::builtInResourceRoot(), &settings, [] { return QStringList{}; }});
    const struct {
        const char* language;
        qint64 bytes;
        QString shown;
    } cases[] = {
        {"de", 0, QStringLiteral("0 Byte")},
        {"de", 512, QStringLiteral("512 Byte")},
        {"fr", 512, QStringLiteral("512 octets")},
        {"en", 512, QStringLiteral("512 bytes")},
    };
    for (const auto& c : cases) {
        settings.setString(QStringLiteral("appLanguage"), QString::fromLatin1(c.language));
        EXPECT_EQ(dataSizeText(c.bytes, QLocale(QString::fromLatin1(c.language))), c.shown) << c.language;
    }
    settings.setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    EXPECT_EQ(dataSizeText(2048, QLocale(QLocale::German)), QLocale(QLocale::German).formattedDataSize(2048));
}

} // namespace
} // namespace quorvel

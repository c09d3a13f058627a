// The language pickers' names: in the reader's language, sorted for the reader, with the engine's
// name kept as the stored value.
#include "transcription/LanguageNames.h"
#include "transcription/TranscriptionSettings.h"

#include "support/Printers.h"

#include "engine/SpeechEngine.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// Each row pairs an engine name and an interface code with the label languageLabel must return.
// The rows span several scripts, including Arabic and both Chinese scripts.
TEST(LanguageNamesTest, NamesFollowTheInterfaceLanguage) {
    struct Row {
        const char* engineName;
        const char* interfaceCode;
        const char* label;
    };
    const Row rows[] = {
        {"english", "en", "English"},
        {"english", "de", "Englisch"},
        {"german", "de", "Deutsch"},
        {"german", "fr", "Allemand"},
        {"french", "ja", "フランス語"},
        {"spanish", "zh-Hans", "西班牙语"},
        {"spanish", "zh-Hant", "西班牙文"},
        {"russian", "ar", "الروسية"},
        // The engine spells Javanese "jw"; a name outside the engine's table is shown as it is.
        {"javanese", "de", "Javanisch"},
        {"klingon", "de", "Klingon"},
    };
    // The row's names are streamed because a single expectation in the loop serves every row.
    for (const Row& row : rows)
        EXPECT_EQ(languageLabel(QString::fromUtf8(row.engineName), QString::fromUtf8(row.interfaceCode)),
                  QString::fromUtf8(row.label))
            << row.engineName << " in " << row.interfaceCode;
}

TEST(LanguageNamesTest, ALanguageWithSeveralNamesIsListedOnceUnderTheStoredOne) {
    // The list holds two alias pairs, chinese/mandarin and burmese/myanmar, plus german, which has
    // no alias.
    const QStringList names{QStringLiteral("chinese"), QStringLiteral("mandarin"), QStringLiteral("burmese"),
                            QStringLiteral("myanmar"), QStringLiteral("german")};
    // Formats each choice as "name=label" for the German interface, passing keep as
    // languageChoices' third argument.
    const auto listed = [&names](const QString& keep) {
        QStringList out;
        for (const LanguageChoice& choice : languageChoices(names, QStringLiteral("de"), keep))
            out.append(choice.name + QLatin1Char('=') + choice.label);
        return out;
    };
    // With nothing to keep, chinese and myanmar store the two doubled languages. The entries are
    // ordered by German label: Birmanisch, Chinesisch, Deutsch.
    EXPECT_EQ(listed(QString()),
              (QStringList{QStringLiteral("myanmar=Birmanisch"), QStringLiteral("chinese=Chinesisch"),
                           QStringLiteral("german=Deutsch")}));
    // Keeping "mandarin" changes only which alias stores the Chinese entry; its label and position
    // stay the same, and the Burmese pair is untouched.
    EXPECT_EQ(listed(QStringLiteral("mandarin")),
              (QStringList{QStringLiteral("myanmar=Birmanisch"), QStringLiteral("mandarin=Chinesisch"),
                           QStringLiteral("german=Deutsch")}));
}

TEST(LanguageNamesTest, EveryEngineLanguageHasAReadableNameAndTheListIsSortedForTheReader) {
    const QStringList names = TranscriptionSettings::targetLanguages();
    // Requiring more than 90 names keeps a truncated or empty list from passing the per-language
    // checks.
    ASSERT_GT(names.size(), 90);
    for (const char* code : {"en", "de"}) {
        const QList<LanguageChoice> choices = languageChoices(names, QString::fromUtf8(code));
        QSet<QString> labels;
        QSet<QString> codes;
        for (const LanguageChoice& choice : choices) {
            EXPECT_TRUE(names.contains(choice.name)) << "stored as the engine names it";
            EXPECT_FALSE(choice.label.isEmpty()) << choice.name.toStdString();
            // A first character that has no case, as in scripts without capitals, passes as long
            // as it is not lower-case.
            EXPECT_TRUE(choice.label.at(0).isUpper() || !choice.label.at(0).isLower())
                << choice.label.toStdString();
            EXPECT_FALSE(labels.contains(choice.label)) << "listed twice: " << choice.label.toStdString();
            labels.insert(choice.label);
            codes.insert(TranscriptionSettings::languageCode(choice.name));
        }
        // Iterating a QMap yields its values, so the set holds the table's language codes.
        const QMap<QString, QString> table = engine::languageTable().codes;
        EXPECT_EQ(codes, QSet<QString>(table.cbegin(), table.cend())) << "every language once";
        // Equal sizes mean no two choices map to one code, so each language appears exactly once.
        EXPECT_EQ(codes.size(), choices.size());
    }
    // German order: "Englisch" before "Estnisch", "Französisch" after "Finnisch"; and "Ukrainisch"
    // sorts among the U's although its English name would not.
    const QList<LanguageChoice> german = languageChoices(names, QStringLiteral("de"));
    // Returns the label's index in the German list. A missing label is recorded as a failure and
    // yields -1.
    const auto position = [&german](const char* label) {
        for (qsizetype i = 0; i < german.size(); ++i)
            if (german[i].label == QString::fromUtf8(label))
                return i;
        ADD_FAILURE() << label << " missing";
        return qsizetype(-1);
    };
    EXPECT_LT(position("Englisch"), position("Estnisch"));
    EXPECT_LT(position("Finnisch"), position("Französisch"));
    // By engine name, "english" sorts before "german", but by German label "Deutsch" sorts before
    // "Englisch".
    EXPECT_LT(position("Deutsch"), position("Englisch")) << "sorted by the shown name, not the engine's";
    EXPECT_LT(position("Ukrainisch"), position("Ungarisch"));
}

} // namespace

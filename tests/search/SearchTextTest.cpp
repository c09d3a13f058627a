/*
 * Checks the query helpers without any index. parseQuery turns typed text into a query;
 * findMatches maps that query to character ranges in a source text, ftsExpression renders it as a
 * quoted FTS string, and passageAround cuts a highlighted excerpt around it. indexForm shows how
 * stored text is folded and how CJK runs are cut. The expected strings are the contract that the
 * index and the highlighting share, so any change to folding or splitting has to keep both sides
 * agreeing.
 */
#include "search/SearchText.h"

#include "support/Printers.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// Maps each range back to its substring of source, so the expectations read as the words as
// written and not as offsets.
QStringList highlighted(const QString& source, const QString& query) {
    QStringList out;
    for (const TextRange& r : findMatches(source, parseQuery(query)))
        out.append(source.sliced(r.start, r.length()));
    return out;
}

struct HighlightCase {
    const char* source;
    const char* query;
    QStringList expected;
};

// The highlighting agrees with the index: same folding, same word and phrase rules, and the
// ranges land on the characters as written (accents, full-width forms, surrogate pairs).
TEST(SearchTextTest, MatchesAreFoundInTheTextAsWritten) {
    const HighlightCase cases[] = {
        {"Le Café de Flore", "cafe", {"Café"}},
        {"Le Cafe\u0301 combining", "café", {"Cafe\u0301"}},
        {"transcription and Transcribe, not retranscribe", "transcri", {"transcription", "Transcribe"}},
        {"action items; action, items; action plan items",
         "\"action items\"",
         {"action items", "action, items"}},
        {"Budget meeting", "\"budget meet\"", {}},
        {"ＡＢＣ full width", "abc", {"ＡＢＣ"}},
        {"会议记录。会议", "会议", {"会议", "会议"}},
        {"회의에서 회의록", "의", {"의", "의"}},
        {"\U0002000B\U0002000C ext B", "\U0002000C", {"\U0002000C"}},
        // A CJK run followed by a word must end where the word starts, as in the index.
        {"新年2024 and 新年度2024", "年2024", {"年2024"}},
        {"Öl und Ölwechsel", "OL", {"Öl", "Ölwechsel"}},
    };
    for (const HighlightCase& c : cases)
        EXPECT_EQ(highlighted(QString::fromUtf8(c.source), QString::fromUtf8(c.query)), c.expected)
            << c.query;
}

struct ExpressionCase {
    const char* query;
    const char* expression;
};

// Every unit is a quoted string; CJK runs become pairs (see SearchText.h).
TEST(SearchTextTest, QueriesBecomeQuotedFtsExpressions) {
    // Each unit is quoted so that FTS operators are never active. A bare word or a single CJK
    // character gets a trailing * for prefix search, but a quoted phrase or a multi-character CJK
    // run does not. Punctuation only splits words, and the last query leaves nothing, so its
    // expression is empty.
    const ExpressionCase cases[] = {
        {"transcri", "\"transcri\"*"},
        {"Café  budget", "\"cafe\"* AND \"budget\"*"},
        {"\"action items\"", "\"action items\""},
        {"e-mail", "\"e mail\"*"},
        {"会议记录", "\"会议 议记 记录\""},
        {"議", "\"議\"*"},
        {"2024年度", "\"2024 年度\""},
        {"年2024", "\"年 2024\"*"},
        {"col:\"x\" OR", "\"col\"* AND \"x\" AND \"or\"*"},
        {"\"\"  -- ^ *", ""},
    };
    for (const ExpressionCase& c : cases)
        EXPECT_EQ(ftsExpression(parseQuery(QString::fromUtf8(c.query))), QString::fromUtf8(c.expression))
            << c.query;
}

TEST(SearchTextTest, APassageIsCutAroundTheFirstMatchWithItHighlighted) {
    // The filler is 27 characters repeated 20 times, so 540 characters lie on each side of the
    // match and both ends must be cut with an ellipsis.
    const QString filler = QStringLiteral("lorem ipsum dolor sit amet ").repeated(20);
    const QString source = filler + QStringLiteral("the\n\n  Café budget was approved ") + filler;
    // 80 is the excerpt width; the size check allows 82, which is 80 plus the two ellipsis
    // characters. The run "\n\n  " must collapse to one space, as the contains check shows.
    const HighlightedText passage = passageAround(source, parseQuery(QStringLiteral("cafe")), 80);
    EXPECT_TRUE(passage.text.startsWith(QChar(0x2026)));
    EXPECT_TRUE(passage.text.endsWith(QChar(0x2026)));
    EXPECT_LE(passage.text.size(), 82);
    EXPECT_TRUE(passage.text.contains(QStringLiteral("the Café budget"))) << passage.text.toStdString();
    // The highlight offsets count within passage.text, not within source.
    ASSERT_EQ(passage.highlights.size(), 1);
    EXPECT_EQ(passage.text.sliced(passage.highlights.first().start, passage.highlights.first().length()),
              QStringLiteral("Café"));

    // With no match and the default width, the short text comes back whole, with its double space
    // collapsed, without an ellipsis and without highlights.
    const HighlightedText none =
        passageAround(QStringLiteral("short  text"), parseQuery(QStringLiteral("zzz")));
    EXPECT_EQ(none.text, QStringLiteral("short text"));
    EXPECT_TRUE(none.highlights.isEmpty());
}

TEST(SearchTextTest, TheIndexFormSplitsCjkRunsIntoPairs) {
    // Lowercased, accents and punctuation removed, each CJK run cut into overlapping pairs plus
    // its last character alone; the lone "録" stays a single token.
    EXPECT_EQ(indexForm(QStringLiteral("Das Café, 会议记录 und 録!")),
              QStringLiteral("das cafe 会议 议记 记录 录 und 録"));
}

} // namespace

#pragma once

#include <QList>
#include <QString>
#include <QStringView>

namespace quorvel {

// How note text is compared for search, in one place so that the index, the query and the
// highlighting agree:
// - folding: compatibility decomposition, combining marks dropped, case folded ("Café" → "cafe",
//   "ＡＢＣ" → "abc"); Chinese, Japanese and Korean characters are kept as they are;
// - words: runs of letters, digits and marks; every CJK character is a unit of its own, because
//   those scripts have no spaces to split on;
// - in the index a CJK run is written as its overlapping character pairs and its last character
//   ("会議録" → "会議 議録 録"), so any part of the run is a phrase of pairs (or, for one
//   character, a prefix of a pair).

// A half-open range of characters in a source text.
struct TextRange {
    qsizetype start = 0;
    qsizetype end = 0;
    qsizetype length() const { return end - start; }
    bool operator==(const TextRange&) const = default;
};

// Folded text with, for every folded character, the source range it came from.
struct FoldedText {
    QString text;
    QList<qsizetype> sourceStart;
    QList<qsizetype> sourceEnd;
};

bool isCjkCharacter(char32_t c);
bool isWordCharacter(char32_t c);

// Folded text; with mapping, the source ranges too.
FoldedText foldText(QStringView source, bool withMapping);
QString foldedText(QStringView source);

// The text the full-text index stores for source: folded, CJK runs as pairs (see above), words
// separated by single spaces.
QString indexForm(QStringView source);

// One unit of a query term: a word (matched whole, or as a prefix when it is the term's last
// unit and the term is a prefix term) or one CJK character.
struct QueryUnit {
    QString text;
    bool cjk = false;
    // A CJK character written right after the previous one (same run of the query).
    bool joinsPrevious = false;
    bool operator==(const QueryUnit&) const = default;
};

// A bare word of the query ("transcri", a prefix) or a quoted phrase (exact words): its units
// must follow each other in a note.
struct QueryTerm {
    QList<QueryUnit> units;
    bool prefix = true;
    bool operator==(const QueryTerm&) const = default;
};

// What the user typed, split into terms; all terms are required. Anything that folds to no
// word is dropped, so the result may be empty. An unclosed quote runs to the end.
QList<QueryTerm> parseQuery(QStringView query);

// The terms as an FTS5 MATCH expression in which every unit is a quoted string: nothing the user
// types can become an operator, a column filter or a syntax error. Empty for no terms.
QString ftsExpression(const QList<QueryTerm>& terms);

// Every place in source where some term matches, in source order, non-overlapping.
QList<TextRange> findMatches(QStringView source, const QList<QueryTerm>& terms);
QList<TextRange> findMatches(const FoldedText& folded, const QList<QueryTerm>& terms);

// A passage of source around its first match, white space collapsed, with "…" where it was cut,
// and the matches inside it (ranges into passage text).
struct HighlightedText {
    QString text;
    QList<TextRange> highlights;
};
HighlightedText passageAround(QStringView source, const QList<QueryTerm>& terms, qsizetype maxLength = 120);
// The whole of a short text (a title) with its matches.
HighlightedText highlightAll(QStringView source, const QList<QueryTerm>& terms);

} // namespace quorvel

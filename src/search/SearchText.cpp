/*
 * Folds text into one form for comparison and builds three things from it: the string stored in
 * the full-text index, an FTS5 MATCH expression for a parsed query, and match ranges and passages
 * for display. foldText lowercases ASCII, copies code points in the CJK ranges unchanged and folds
 * every other code point through a per-thread cache. With mapping on, it records the source range
 * of each folded character. splitUnits cuts folded text into words and single CJK characters with
 * run flags; indexForm, appendQueryUnits and matchAt all read those flags, so the index, the query
 * and the highlighting split text the same way.
 */
#include "search/SearchText.h"

#include <QChar>
#include <QHash>
#include <QStringList>

#include <algorithm>

namespace quorvel {

namespace {

// An inclusive range of code points. kCjkRanges must stay sorted ascending and must not overlap,
// because inCjkRange stops at the first range that starts above c.
struct Range32 {
    char32_t first;
    char32_t last;
};

// Scripts written without spaces between words, plus Hangul (whose words carry attached
// particles, so a part of a word is what users look for).
constexpr Range32 kCjkRanges[] = {
    {0x1100, 0x11FF}, {0x2E80, 0x2FDF},   {0x3005, 0x3007}, {0x3021, 0x3029}, {0x3031, 0x3035},
    {0x3040, 0x30FF}, {0x3100, 0x312F},   {0x3130, 0x318F}, {0x31A0, 0x31BF}, {0x31F0, 0x31FF},
    {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},   {0xA960, 0xA97F}, {0xAC00, 0xD7FF}, {0xF900, 0xFAFF},
    {0xFF66, 0xFFDC}, {0x20000, 0x3134F},
};

// A linear scan of the sorted table that returns false as soon as c lies below a range's start,
// since no later range can hold it. For example, 0x3008 passes {0x3005, 0x3007} and stops at
// {0x3021, 0x3029}.
bool inCjkRange(char32_t c) {
    for (const Range32& r : kCjkRanges) {
        if (c < r.first)
            return false;
        if (c <= r.last)
            return true;
    }
    return false;
}

bool isMark(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

// Folded form of one non-ASCII, non-CJK code point. Each thread keeps its own table: folding is
// called from the index worker and from the window at the same time.
const QString& foldCodePoint(char32_t c) {
    // The returned reference points into this hash, and an insert may rehash it, so a caller uses
    // the string before the next call on the same thread. The cache gains one entry per distinct
    // code point and is never cleared.
    thread_local QHash<char32_t, QString> cache;
    auto it = cache.constFind(c);
    if (it != cache.constEnd())
        return *it;
    // Compatibility decomposition comes first, so an accented letter becomes its base letter plus
    // combining marks. For example, "é" becomes "e" followed by a combining acute, which the loop
    // then drops.
    const QString decomposed = QString::fromUcs4(&c, 1).normalized(QString::NormalizationForm_KD);
    QString kept;
    kept.reserve(decomposed.size());
    for (qsizetype i = 0; i < decomposed.size();) {
        char32_t part = decomposed.at(i).unicode();
        qsizetype width = 1;
        // The decomposition may hold code points outside the BMP. A surrogate pair is read as one
        // code point, so its category is checked as a whole and both halves are kept or skipped
        // together.
        if (QChar::isHighSurrogate(part) && i + 1 < decomposed.size()) {
            part = QChar::surrogateToUcs4(decomposed.at(i), decomposed.at(i + 1));
            width = 2;
        }
        // Only non-spacing marks are dropped; spacing and enclosing marks stay in the folded text.
        if (QChar::category(part) != QChar::Mark_NonSpacing)
            kept.append(decomposed.mid(i, width));
        i += width;
    }
    // Case folding runs after the marks are removed. A code point that is only a non-spacing mark
    // caches an empty string, which foldText attaches to the character before it.
    return *cache.insert(c, kept.toCaseFolded());
}

// An unpaired high surrogate, or a lone low surrogate, is returned as its own value with width 1.
// Callers therefore always advance by at least one and never read past the end.
char32_t codePointAt(QStringView text, qsizetype i, qsizetype* width) {
    const QChar ch = text.at(i);
    if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        *width = 2;
        return QChar::surrogateToUcs4(ch, text.at(i + 1));
    }
    *width = 1;
    return ch.unicode();
}

// Any of these opens a quoted phrase in parseQuery, and any of them closes it; the opener and the
// closer need not be the same character.
bool isQuote(char32_t c) {
    return c == U'"' || c == U'\u201C' || c == U'\u201D' || c == U'\u201E' || c == U'\u00AB' ||
           c == U'\u00BB' || c == U'\u300C' || c == U'\u300D';
}

// A word or one CJK character of folded text.
struct TextUnit {
    // start and end form a half-open range into the folded text, not into the source.
    qsizetype start = 0;
    qsizetype end = 0;
    bool cjk = false;
    // For CJK characters: whether the neighbour on that side is not a CJK character.
    bool runStart = false;
    bool runEnd = false;
    qsizetype length() const { return end - start; }
};

// Walks the code points once. A word grows while word characters follow and is closed by any other
// character; each CJK character closes the current word and becomes its own unit. Example:
// "ab会議!x" gives ab, 会 (runStart), 議 (runEnd), x, and the "!" only separates.
QList<TextUnit> splitUnits(QStringView folded) {
    QList<TextUnit> units;
    qsizetype wordStart = -1;
    const auto closeWord = [&](qsizetype at) {
        if (wordStart >= 0)
            units.append({wordStart, at, false, false, false});
        wordStart = -1;
    };
    for (qsizetype i = 0; i < folded.size();) {
        qsizetype width = 1;
        const char32_t c = codePointAt(folded, i, &width);
        if (isCjkCharacter(c)) {
            closeWord(i);
            // A CJK character continues a run only when the previous unit is CJK and ends exactly
            // here. If the previous unit continues, it loses runEnd; a word or a separator in
            // between starts a new run instead.
            const bool continues = !units.isEmpty() && units.last().cjk && units.last().end == i;
            if (continues)
                units.last().runEnd = false;
            units.append({i, i + width, true, !continues, true});
        } else if (isWordCharacter(c)) {
            if (wordStart < 0)
                wordStart = i;
        } else {
            closeWord(i);
        }
        i += width;
    }
    // Closes a word that runs to the end of the text.
    closeWord(folded.size());
    return units;
}

// Query units of one folded piece of the query, appended to term.
void appendQueryUnits(QStringView folded, QueryTerm& term) {
    const QList<TextUnit> units = splitUnits(folded);
    for (qsizetype k = 0; k < units.size(); ++k) {
        const TextUnit& u = units.at(k);
        QueryUnit unit{folded.sliced(u.start, u.length()).toString(), u.cjk, false};
        // joinsPrevious is set for each CJK unit that is not the first of its run. A query run
        // "会議" therefore gives 会, then 議 with only 議 joining.
        unit.joinsPrevious = u.cjk && !u.runStart;
        term.units.append(std::move(unit));
    }
}

QString quotedPhrase(const QStringList& tokens) {
    QString phrase = tokens.join(QLatin1Char(' '));
    // FTS5 string syntax escapes a double quote by doubling it.
    phrase.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + phrase + QLatin1Char('"');
}

// Where term matches starting at text unit p: the number of units it covers, or 0.
qsizetype matchAt(QStringView folded, const QList<TextUnit>& units, qsizetype p, const QueryTerm& term) {
    const qsizetype n = term.units.size();
    if (p + n > units.size())
        return 0;
    for (qsizetype k = 0; k < n; ++k) {
        const QueryUnit& q = term.units.at(k);
        const TextUnit& u = units.at(p + k);
        const QStringView text = folded.sliced(u.start, u.end - u.start);
        const bool last = k + 1 == n;
        // These checks hold a query run to the text's run structure. A unit that joins the
        // previous one must continue the text run, and one that does not must start a text run. A
        // run that ends before the term does must end where the text run ends. The term's first
        // unit may start inside a text run, so "議" matches within "会議録".
        if (q.cjk) {
            if (!u.cjk || text != q.text)
                return 0;
            if (k > 0 && q.joinsPrevious == u.runStart)
                return 0;
            const bool endsQueryRun = last || !term.units.at(k + 1).joinsPrevious;
            if (endsQueryRun && !last && !u.runEnd)
                return 0;
        } else {
            if (u.cjk)
                return 0;
            // This parses as (last && prefix) ? startsWith : equality, so only the final word of a
            // bare term matches as a prefix. For example, in the bare term "re-transcri", "re"
            // must match a whole word and "transcri" matches "transcript".
            if (last && term.prefix ? !text.startsWith(q.text) : text != q.text)
                return 0;
        }
    }
    return n;
}

} // namespace

bool isCjkCharacter(char32_t c) {
    // The 0x1100 test skips the table scan for everything below the first range. Code points in
    // the ranges that are not letters, numbers or marks are not CJK characters, and splitUnits
    // treats them as separators.
    return c >= 0x1100 && inCjkRange(c) && (QChar::isLetterOrNumber(c) || isMark(c));
}

bool isWordCharacter(char32_t c) {
    // On this ASCII fast path only letters and digits count, so ASCII punctuation and underscore
    // separate words.
    if (c < 0x80)
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    // Private-use characters count as word characters, so they stay inside words.
    return QChar::isLetterOrNumber(c) || isMark(c) || QChar::category(c) == QChar::Other_PrivateUse;
}

// ASCII gives one folded character per source unit; code points in the CJK ranges are copied;
// everything else goes through foldCodePoint. With withMapping, sourceStart and sourceEnd stay as
// long as text, one entry per folded UTF-16 unit.
FoldedText foldText(QStringView source, bool withMapping) {
    FoldedText out;
    out.text.reserve(source.size());
    if (withMapping) {
        out.sourceStart.reserve(source.size());
        out.sourceEnd.reserve(source.size());
    }
    const auto map = [&](qsizetype from, qsizetype to, qsizetype count) {
        if (!withMapping)
            return;
        // A character that folds to nothing (a combining accent) belongs to the one before it.
        if (count == 0 && !out.sourceEnd.isEmpty())
            out.sourceEnd.last() = to;
        // A code point that folds to several units maps each of them to the whole source range. In
        // the other direction, for "e" followed by U+0301, the "e" maps to [0, 1); the accent
        // folds to nothing and moves that end to 2, so highlighting the "e" covers the accent too.
        for (qsizetype k = 0; k < count; ++k) {
            out.sourceStart.append(from);
            out.sourceEnd.append(to);
        }
    };
    for (qsizetype i = 0; i < source.size();) {
        const char16_t unit = source.at(i).unicode();
        if (unit < 0x80) {
            // Adding 32 turns 'A'..'Z' into 'a'..'z'; all other ASCII is kept as it is.
            out.text.append(QChar(unit >= u'A' && unit <= u'Z' ? unit + 32 : unit));
            map(i, i + 1, 1);
            ++i;
            continue;
        }
        qsizetype width = 1;
        const char32_t c = codePointAt(source, i, &width);
        // This test uses inCjkRange, not isCjkCharacter, so every code point in the ranges, letter
        // or not, is copied without decomposition or case folding.
        if (inCjkRange(c)) {
            out.text.append(source.sliced(i, width));
            map(i, i + width, width);
        } else {
            const QString& folded = foldCodePoint(c);
            out.text.append(folded);
            // The mapped count is the folded length, which may be 0.
            map(i, i + width, folded.size());
        }
        i += width;
    }
    return out;
}

QString foldedText(QStringView source) {
    return foldText(source, false).text;
}

// Units are separated by one space. A CJK unit that does not end its run is followed directly by
// the next unit's text, which forms a pair. Example: "ab会議" splits into ab, 会, 議 and is written
// "ab 会議 議".
QString indexForm(QStringView source) {
    const QString folded = foldedText(source);
    QString out;
    out.reserve(folded.size() + folded.size() / 8);
    const QList<TextUnit> units = splitUnits(folded);
    for (qsizetype k = 0; k < units.size(); ++k) {
        const TextUnit& u = units.at(k);
        if (!out.isEmpty())
            out.append(QLatin1Char(' '));
        out.append(QStringView(folded).sliced(u.start, u.end - u.start));
        // A pair with the next character of the run, or the run's last character alone.
        if (u.cjk && !u.runEnd) {
            // runEnd being false means the next CJK character of the same run follows directly, so
            // k + 1 is in range.
            const TextUnit& next = units.at(k + 1);
            out.append(QStringView(folded).sliced(next.start, next.end - next.start));
        }
    }
    return out;
}

// Quoted pieces become exact terms. Bare pieces, separated by white space or a quote, become
// prefix terms. Each piece is folded and split, and one piece may give several units ("e-mail"
// gives e and mail), all of which must follow each other within one term.
QList<QueryTerm> parseQuery(QStringView query) {
    QList<QueryTerm> terms;
    const auto addTerm = [&terms](QStringView piece, bool quoted) {
        QueryTerm term;
        term.prefix = !quoted;
        appendQueryUnits(foldedText(piece), term);
        // A piece with no word or CJK characters, such as "--" or an empty pair of quotes, adds no
        // term.
        if (!term.units.isEmpty())
            terms.append(std::move(term));
    };
    qsizetype i = 0;
    while (i < query.size()) {
        qsizetype width = 1;
        const char32_t c = codePointAt(query, i, &width);
        if (isQuote(c)) {
            qsizetype end = i + width;
            qsizetype closeWidth = 0;
            while (end < query.size()) {
                const char32_t d = codePointAt(query, end, &closeWidth);
                if (isQuote(d))
                    break;
                end += closeWidth;
            }
            addTerm(query.sliced(i + width, end - i - width), true);
            // Steps past the closing quote. With no closing quote, end is the query length and the
            // phrase ran to the end.
            i = end < query.size() ? end + closeWidth : end;
        } else if (QChar::isSpace(c)) {
            i += width;
        } else {
            qsizetype end = i;
            while (end < query.size()) {
                qsizetype w = 1;
                const char32_t d = codePointAt(query, end, &w);
                if (QChar::isSpace(d) || isQuote(d))
                    break;
                end += w;
            }
            addTerm(query.sliced(i, end - i), false);
            i = end;
        }
    }
    return terms;
}

// Word units become tokens as they are, and each CJK run becomes its overlapping pairs, as
// indexForm stored them; each term becomes a quoted phrase, and the phrases are joined by AND.
// Example: the bare term "会議x" gives "会議", then "議" because the term goes on, then "x" with a
// star: "\"会議 議 x\"*". A bare "会" alone gives "\"会\"*".
QString ftsExpression(const QList<QueryTerm>& terms) {
    QStringList phrases;
    for (const QueryTerm& term : terms) {
        QStringList tokens;
        bool star = false;
        const qsizetype n = term.units.size();
        for (qsizetype k = 0; k < n;) {
            const QueryUnit& unit = term.units.at(k);
            if (!unit.cjk) {
                tokens.append(unit.text);
                // star follows only the term's final unit: it is set when that unit is a word of a
                // prefix term and is overwritten by every later unit.
                star = k + 1 == n && term.prefix;
                ++k;
                continue;
            }
            // A CJK unit that does not join starts a run, which extends over the units that join
            // it.
            qsizetype runEnd = k + 1;
            while (runEnd < n && term.units.at(runEnd).joinsPrevious)
                ++runEnd;
            const bool termEnds = runEnd == n;
            for (qsizetype j = k; j + 1 < runEnd; ++j)
                tokens.append(term.units.at(j).text + term.units.at(j + 1).text);
            // One character is a prefix of the pairs it starts; a run in the middle of a term
            // must end where the term goes on, as its last character stands alone in the index.
            if (runEnd - k == 1 || !termEnds)
                tokens.append(term.units.at(runEnd - 1).text);
            // A run of two or more characters at the end of the term has all its pairs, so it
            // needs no star. A lone character needs the star to reach the pairs it begins.
            star = termEnds && runEnd - k == 1;
            k = runEnd;
        }
        phrases.append(quotedPhrase(tokens) + (star ? QStringLiteral("*") : QString()));
    }
    return phrases.join(QStringLiteral(" AND "));
}

// At each unit position, the longest match over all terms wins, and its units are skipped. Ranges
// therefore never overlap and come in text order, and a position with no match advances by one
// unit.
QList<TextRange> findMatches(const FoldedText& folded, const QList<QueryTerm>& terms) {
    QList<TextRange> found;
    if (terms.isEmpty())
        return found;
    const QList<TextUnit> units = splitUnits(folded.text);
    // The mapping exists only when foldText was asked for it. The folded range then maps to the
    // sourceStart of its first unit and the sourceEnd of its last; without a mapping, the ranges
    // point into the folded text.
    const bool mapped = folded.sourceStart.size() == folded.text.size();
    for (qsizetype p = 0; p < units.size();) {
        qsizetype covered = 0;
        for (const QueryTerm& term : terms)
            covered = std::max(covered, matchAt(folded.text, units, p, term));
        if (covered == 0) {
            ++p;
            continue;
        }
        const qsizetype start = units.at(p).start;
        const qsizetype end = units.at(p + covered - 1).end;
        found.append(mapped ? TextRange{folded.sourceStart.at(start), folded.sourceEnd.at(end - 1)}
                            : TextRange{start, end});
        p += covered;
    }
    return found;
}

QList<TextRange> findMatches(QStringView source, const QList<QueryTerm>& terms) {
    if (terms.isEmpty())
        return {};
    return findMatches(foldText(source, true), terms);
}

// Begins a quarter of maxLength before the first match, then moves to just after a space when one
// lies before the match. It cuts maxLength characters later, backing up to a space in the second
// half. Example with maxLength 120 and the first match at 100: from starts at 70 and moves past
// the word cut there; to is moved back to the last space after from + 60.
HighlightedText passageAround(QStringView source, const QList<QueryTerm>& terms, qsizetype maxLength) {
    const QList<TextRange> matches = findMatches(source, terms);
    qsizetype from = 0;
    if (!matches.isEmpty()) {
        from = std::max<qsizetype>(0, matches.first().start - maxLength / 4);
        // Start at a word: step forward past the cut word when that does not skip the match.
        if (from > 0) {
            qsizetype space = from;
            while (space < matches.first().start && !source.at(space).isSpace())
                ++space;
            if (space < matches.first().start)
                from = space + 1;
        }
    }
    qsizetype to = std::min(source.size(), from + maxLength);
    if (to < source.size()) {
        qsizetype space = to;
        while (space > from + maxLength / 2 && !source.at(space).isSpace())
            --space;
        if (space > from + maxLength / 2)
            to = space;
    }

    HighlightedText out;
    if (from > 0)
        out.text.append(QChar(0x2026));
    // Collapsing white space moves later characters left; ranges follow through this map.
    QList<qsizetype> position(to - from + 1, 0);
    // Starting as if after a space drops leading white space after the opening ellipsis.
    bool lastSpace = from > 0;
    for (qsizetype i = from; i < to; ++i) {
        position[i - from] = out.text.size();
        const QChar ch = source.at(i);
        if (ch.isSpace()) {
            if (!lastSpace && !out.text.isEmpty())
                out.text.append(QLatin1Char(' '));
            lastSpace = true;
        } else {
            out.text.append(ch);
            lastSpace = false;
        }
    }
    position[to - from] = out.text.size();
    // Only matches wholly inside the passage are highlighted; a match cut by either end is left
    // unmarked.
    for (const TextRange& m : matches) {
        if (m.start >= from && m.end <= to)
            out.highlights.append({position[m.start - from], position[m.end - from]});
    }
    if (to < source.size()) {
        // Removes white space left before the cut, so no space comes before the closing ellipsis.
        while (out.text.endsWith(QLatin1Char(' ')))
            out.text.chop(1);
        out.text.append(QChar(0x2026));
    }
    return out;
}

// The source is returned whole, so the match ranges apply to it unchanged.
HighlightedText highlightAll(QStringView source, const QList<QueryTerm>& terms) {
    return {source.toString(), findMatches(source, terms)};
}

} // namespace quorvel

#include "summary/ExtractiveSummarizer.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace quorvel::server {

namespace {

constexpr double kDamping = 0.85;
constexpr double kConvergence = 1e-6;
constexpr int kMaxIterations = 100;
constexpr int kWindow = 1000; // sentences ranked together: about an hour of speech

bool isSentenceEnd(char32_t c) {
    switch (c) {
    case U'.':
    case U'!':
    case U'?':
    case U'…':
    case U'‼':
    case U'⁇':
    case U'⁈':
    case U'⁉':
    case U'。':
    case U'！':
    case U'？':
    case U'．':
    case U'｡':
        return true;
    default:
        return false;
    }
}

// Ends written without a following space in CJK text; the ASCII ones need a space or the end after them,
// so that "3.5" or "example.com" stay whole.
bool endsWithoutSpace(char32_t c) {
    return c == U'。' || c == U'！' || c == U'？' || c == U'．' || c == U'｡' || c == U'…';
}

bool isClosing(char32_t c) {
    switch (c) {
    case U'"':
    case U'\'':
    case U')':
    case U']':
    case U'}':
    case U'”':
    case U'’':
    case U'»':
    case U'」':
    case U'』':
    case U'）':
    case U'】':
    case U'》':
    case U'〉':
    case U'〕':
        return true;
    default:
        return false;
    }
}

// Scripts written without spaces between words: their text is compared by character bigrams.
bool isUnspacedScript(char32_t c) {
    switch (QChar::script(c)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Thai:
    case QChar::Script_Lao:
    case QChar::Script_Khmer:
    case QChar::Script_Myanmar:
        return true;
    default:
        return false;
    }
}

bool isWordChar(char32_t c) {
    return QChar::isLetterOrNumber(c) || QChar::category(c) == QChar::Mark_NonSpacing ||
           QChar::category(c) == QChar::Mark_SpacingCombining;
}

// Words (case-folded) and, for unspaced scripts, character bigrams (a lone character stands for itself).
QStringList tokens(const QString& sentence) {
    QStringList out;
    const QList<uint> cps = sentence.toUcs4();
    QString word;
    std::vector<char32_t> run;
    auto flushWord = [&] {
        if (!word.isEmpty())
            out << word.toCaseFolded();
        word.clear();
    };
    auto flushRun = [&] {
        if (run.size() == 1)
            out << QString::fromUcs4(run.data(), 1);
        for (size_t i = 0; i + 1 < run.size(); ++i)
            out << QString::fromUcs4(run.data() + i, 2);
        run.clear();
    };
    for (uint u : cps) {
        const char32_t c = u;
        if (isUnspacedScript(c) && QChar::isLetterOrNumber(c)) {
            flushWord();
            run.push_back(c);
        } else if (isWordChar(c)) {
            flushRun();
            word += QString::fromUcs4(&c, 1);
        } else {
            flushWord();
            flushRun();
        }
    }
    flushWord();
    flushRun();
    return out;
}

// "1." or "12." at the start of a sentence numbers it ("3. März", a spoken list); it does not end it.
bool isOrdinal(const QList<uint>& sentence) {
    qsizetype i = 0;
    while (i < sentence.size() && QChar::isSpace(sentence[i]))
        ++i;
    const qsizetype digitsStart = i;
    while (i < sentence.size() && sentence[i] >= U'0' && sentence[i] <= U'9')
        ++i;
    return i > digitsStart && i + 1 == sentence.size() && sentence[i] == U'.';
}

bool hasLetterOrNumber(const QString& s) {
    return std::any_of(s.cbegin(), s.cend(), [](QChar c) { return c.isLetterOrNumber(); });
}

// The heading names the summary in the transcript's language. Unspaced scripts are told apart by their
// letters; other texts by their most frequent function words. When neither decides, the heading is made
// of the transcript's own key words, which are in its language by construction.
struct HeadingLanguage {
    const char* heading;
    const char* words; // space-separated function words
};

constexpr HeadingLanguage kHeadingLanguages[] = {
    {"Summary", "the and is are of to that this with for we it was have you"},
    {"Resumen", "el los las que es por con una para del se pero muy como"},
    {"Résumé", "le les et est des une pour dans nous pas sur du qui au"},
    {"Resum", "els les amb per això és més del dels però molt com una"},
    {"Resumo", "os as não uma para com do da em um mais são também"},
    {"Zusammenfassung", "der die das und ist nicht ein eine zu mit wir den ich sie"},
    {"Riepilogo", "il che di un una per non sono con gli del della questo"},
    {"Samenvatting", "het een en van dat niet op te ik zijn met voor deze"},
};

QString headingFor(const QString& text, const QStringList& sentenceOrderByRank,
                   const std::vector<QStringList>& sentenceTokens, const std::vector<int>& rankOrder) {
    int han = 0, kana = 0, hangul = 0, letters = 0;
    for (uint u : text.toUcs4()) {
        if (!QChar::isLetter(u))
            continue;
        ++letters;
        switch (QChar::script(u)) {
        case QChar::Script_Han:
            ++han;
            break;
        case QChar::Script_Hiragana:
        case QChar::Script_Katakana:
            ++kana;
            break;
        case QChar::Script_Hangul:
            ++hangul;
            break;
        default:
            break;
        }
    }
    if (letters > 0) {
        if (kana * 10 >= letters)
            return QStringLiteral("要約");
        if (hangul * 2 >= letters)
            return QStringLiteral("요약");
        if (han * 2 >= letters)
            return QStringLiteral("摘要");
    }

    QHash<QString, int> counts;
    int wordCount = 0;
    for (const QStringList& toks : sentenceTokens) {
        for (const QString& t : toks) {
            ++counts[t];
            ++wordCount;
        }
    }
    int bestScore = 0;
    const HeadingLanguage* best = nullptr;
    for (const HeadingLanguage& lang : kHeadingLanguages) {
        int score = 0;
        for (const QString& w : QString::fromUtf8(lang.words).split(u' '))
            score += counts.value(w);
        if (score > bestScore) {
            bestScore = score;
            best = &lang;
        }
    }
    if (best && bestScore >= 2 && bestScore * 20 >= wordCount)
        return QString::fromUtf8(best->heading);

    // Key words: those of four or more letters found in the best-ranked sentences, first come first.
    QStringList keys;
    for (int index : rankOrder) {
        for (const QString& t : sentenceTokens[index]) {
            if (t.toUcs4().size() >= 4 && !keys.contains(t))
                keys << t;
            if (keys.size() == 3)
                break;
        }
        if (keys.size() == 3)
            break;
    }
    if (keys.isEmpty())
        return sentenceOrderByRank.value(0).left(60);
    return keys.join(QStringLiteral(" · "));
}

// A sentence that begins like a Markdown block marker would stop being a plain bullet.
QString asBulletText(const QString& sentence) {
    static const QString markers = QStringLiteral("#>-+*=|");
    if (!sentence.isEmpty() && markers.contains(sentence.front()))
        return u'\\' + sentence;
    qsizetype digits = 0;
    while (digits < sentence.size() && sentence.at(digits).isDigit())
        ++digits;
    if (digits > 0 && digits < sentence.size() &&
        (sentence.at(digits) == u'.' || sentence.at(digits) == u')'))
        return sentence.left(digits) + u'\\' + sentence.mid(digits);
    return sentence;
}

// TextRank over sentences [begin, end): the weight of an edge is the shared tokens over the log sizes of
// both sentences (log(1+size), so that one-token sentences do not divide by zero); PageRank with damping
// 0.85 until the scores move less than 1e-6 in sum.
std::vector<double> textRank(const std::vector<std::vector<int>>& sets, int begin, int end) {
    const int n = end - begin;
    std::vector<std::vector<std::pair<int, double>>> edges(n);
    std::vector<double> outWeight(n, 0.0);
    std::vector<double> logSize(n);
    for (int i = 0; i < n; ++i)
        logSize[i] = std::log1p(static_cast<double>(sets[begin + i].size()));
    for (int i = 0; i < n; ++i) {
        const std::vector<int>& a = sets[begin + i];
        for (int j = i + 1; j < n; ++j) {
            const std::vector<int>& b = sets[begin + j];
            int shared = 0;
            for (size_t x = 0, y = 0; x < a.size() && y < b.size();) {
                if (a[x] < b[y]) {
                    ++x;
                } else if (b[y] < a[x]) {
                    ++y;
                } else {
                    ++shared;
                    ++x;
                    ++y;
                }
            }
            if (shared == 0)
                continue;
            const double w = shared / (logSize[i] + logSize[j]);
            edges[i].emplace_back(j, w);
            edges[j].emplace_back(i, w);
            outWeight[i] += w;
            outWeight[j] += w;
        }
    }

    std::vector<double> score(n, 1.0 / n);
    std::vector<double> next(n);
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        double change = 0.0;
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (const auto& [j, w] : edges[i])
                sum += w / outWeight[j] * score[j];
            next[i] = (1.0 - kDamping) / n + kDamping * sum;
            change += std::abs(next[i] - score[i]);
        }
        score.swap(next);
        if (change < kConvergence)
            break;
    }
    return score;
}

} // namespace

QString ExtractiveSummarizer::transcriptFromPrompt(const QString& prompt) {
    qsizetype lineStart = 0;
    while (lineStart <= prompt.size()) {
        qsizetype lineEnd = prompt.indexOf(u'\n', lineStart);
        if (lineEnd < 0)
            lineEnd = prompt.size();
        if (QStringView(prompt).mid(lineStart, lineEnd - lineStart).trimmed() == QLatin1String("Transcript:"))
            return lineEnd < prompt.size() ? prompt.mid(lineEnd + 1) : QString();
        lineStart = lineEnd + 1;
    }
    return prompt;
}

QStringList ExtractiveSummarizer::splitSentences(const QString& text) {
    QStringList sentences;
    const QList<uint> cps = text.toUcs4();
    QList<uint> current;
    auto flush = [&] {
        const QString s =
            QString::fromUcs4(reinterpret_cast<const char32_t*>(current.constData()), current.size())
                .trimmed();
        if (hasLetterOrNumber(s))
            sentences << s;
        current.clear();
    };
    for (qsizetype i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c == U'\n' || c == U'\r' || c == U'\u2028' || c == U'\u2029') {
            flush();
            continue;
        }
        current << c;
        if (!isSentenceEnd(c))
            continue;
        qsizetype j = i + 1;
        while (j < cps.size() && (isSentenceEnd(cps[j]) || isClosing(cps[j])))
            current << cps[j++];
        const bool atBreak = j >= cps.size() || QChar::isSpace(cps[j]);
        i = j - 1;
        if (c == U'.' && isOrdinal(current))
            continue;
        if (atBreak || endsWithoutSpace(c) || isUnspacedScript(j < cps.size() ? cps[j] : 0))
            flush();
    }
    flush();
    return sentences;
}

int ExtractiveSummarizer::keptSentenceCount(int sentenceCount) {
    const int fifth = static_cast<int>(std::lround(sentenceCount * 0.2));
    return std::min(sentenceCount, std::clamp(fifth, 3, 10));
}

std::optional<QString> ExtractiveSummarizer::summarize(const QString& transcript) {
    const QStringList sentences = splitSentences(transcript);
    const int n = static_cast<int>(sentences.size());
    if (n == 0)
        return std::nullopt;

    // Each sentence as a sorted set of token ids, so that overlaps are a linear merge.
    QHash<QString, int> ids;
    std::vector<QStringList> sentenceTokens(n);
    std::vector<std::vector<int>> sets(n);
    for (int i = 0; i < n; ++i) {
        sentenceTokens[i] = tokens(sentences[i]);
        for (const QString& t : sentenceTokens[i]) {
            auto it = ids.constFind(t);
            if (it == ids.cend())
                it = ids.insert(t, static_cast<int>(ids.size()));
            sets[i].push_back(it.value());
        }
        std::sort(sets[i].begin(), sets[i].end());
        sets[i].erase(std::unique(sets[i].begin(), sets[i].end()), sets[i].end());
    }

    // Long transcripts are ranked in consecutive windows, which keeps the cost linear in their length;
    // scores are scaled by the window size so that windows compare fairly.
    std::vector<double> score(n);
    for (int begin = 0; begin < n; begin += kWindow) {
        const int end = std::min(n, begin + kWindow);
        const std::vector<double> local = textRank(sets, begin, end);
        for (int i = begin; i < end; ++i)
            score[i] = local[i - begin] * (end - begin);
    }

    std::vector<int> rankOrder(n);
    std::iota(rankOrder.begin(), rankOrder.end(), 0);
    std::stable_sort(rankOrder.begin(), rankOrder.end(), [&](int a, int b) { return score[a] > score[b]; });

    // Best-ranked first, skipping repeats (recognisers often emit the same sentence twice), then back
    // into the order in which they were said.
    const int keep = keptSentenceCount(n);
    std::vector<int> chosen;
    QSet<QString> seen;
    for (int index : rankOrder) {
        if (static_cast<int>(chosen.size()) == keep)
            break;
        const QString key = sentences[index].toCaseFolded();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        chosen.push_back(index);
    }
    std::sort(chosen.begin(), chosen.end());

    QStringList byRank;
    for (int index : rankOrder)
        byRank << sentences[index];
    QString markdown = QStringLiteral("## ") + headingFor(transcript, byRank, sentenceTokens, rankOrder) +
                       QStringLiteral("\n\n");
    for (int index : chosen)
        markdown += QStringLiteral("- ") + asBulletText(sentences[index]) + u'\n';
    return markdown;
}

} // namespace quorvel::server

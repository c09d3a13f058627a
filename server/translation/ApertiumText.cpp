/*
 * Converts between plain text and Apertium's stream format, splits a mode's pipeline line into
 * programs and arguments without a shell, maps language codes between Whisper and Apertium, and
 * scans a modes folder for installed directions. toStream and fromStream are a matched pair.
 * Control characters, '~' and '^' travel inside format blanks, with '^' swapped for a private-use
 * character that fromStream turns back only inside a blank. discoverModes relies on whisperCodeFor
 * to turn file names into Whisper pairs, and pairs it cannot map are skipped.
 */
#include "translation/ApertiumText.h"

#include <QDir>
#include <QRegularExpression>

namespace quorvel::server::apertium {

namespace {

// The characters toStream prefixes with a backslash; '^' is listed too, but isBlankOnly claims it
// first, so it is never escaped.
bool isReserved(QChar c) {
    switch (c.unicode()) {
    case '\\':
    case '[':
    case ']':
    case '^':
    case '$':
    case '/':
    case '@':
    case '<':
    case '>':
    case '{':
    case '}':
        return true;
    default:
        return false;
    }
}

// Characters that the analyser must not see as text: they travel inside a format blank. '^'
// among them: the lexical selection stage loses a block whose last blank holds one, even escaped,
// and the whole chain then waits for an answer that never comes.
bool isBlankOnly(QChar c) {
    // Below 0x20 covers tab, newline and carriage return, so line breaks survive translation as
    // blanks.
    const char16_t u = c.unicode();
    return u < 0x20 || u == 0x7f || u == '~' || u == '^';
}

// How '^' is written inside a blank (a private-use character; literal ones in the text never
// travel inside a blank, so the two cannot be confused on the way back).
constexpr char16_t kCaretInBlank = 0xE000;

// Whisper's language codes with their ISO 639-3 equivalents; Apertium names a direction with either.
struct CodeEntry {
    const char* whisper;
    const char* iso3;
    const char* alternative;
};

// Both lookups scan this table in order and stop at the first hit; where the Whisper and ISO codes
// are the same, apertiumCodesFor lists the code once.
constexpr CodeEntry kCodes[] = {
    {"en", "eng", nullptr}, {"zh", "zho", "cmn"},    {"de", "deu", nullptr}, {"es", "spa", nullptr},
    {"ru", "rus", nullptr}, {"ko", "kor", nullptr},  {"fr", "fra", nullptr}, {"ja", "jpn", nullptr},
    {"pt", "por", nullptr}, {"tr", "tur", nullptr},  {"pl", "pol", nullptr}, {"ca", "cat", nullptr},
    {"nl", "nld", nullptr}, {"ar", "ara", nullptr},  {"sv", "swe", nullptr}, {"it", "ita", nullptr},
    {"id", "ind", nullptr}, {"hi", "hin", nullptr},  {"fi", "fin", nullptr}, {"vi", "vie", nullptr},
    {"he", "heb", nullptr}, {"uk", "ukr", nullptr},  {"el", "ell", nullptr}, {"ms", "msa", "zlm"},
    {"cs", "ces", nullptr}, {"ro", "ron", nullptr},  {"da", "dan", nullptr}, {"hu", "hun", nullptr},
    {"ta", "tam", nullptr}, {"no", "nor", "nob"},    {"th", "tha", nullptr}, {"ur", "urd", nullptr},
    {"hr", "hrv", nullptr}, {"bg", "bul", nullptr},  {"lt", "lit", nullptr}, {"la", "lat", nullptr},
    {"mi", "mri", nullptr}, {"ml", "mal", nullptr},  {"cy", "cym", nullptr}, {"sk", "slk", nullptr},
    {"te", "tel", nullptr}, {"fa", "fas", "pes"},    {"lv", "lav", nullptr}, {"bn", "ben", nullptr},
    {"sr", "srp", nullptr}, {"az", "aze", nullptr},  {"sl", "slv", nullptr}, {"kn", "kan", nullptr},
    {"et", "est", nullptr}, {"mk", "mkd", nullptr},  {"br", "bre", nullptr}, {"eu", "eus", nullptr},
    {"is", "isl", nullptr}, {"hy", "hye", nullptr},  {"ne", "nep", nullptr}, {"mn", "mon", nullptr},
    {"bs", "bos", nullptr}, {"kk", "kaz", nullptr},  {"sq", "sqi", nullptr}, {"sw", "swa", nullptr},
    {"gl", "glg", nullptr}, {"mr", "mar", nullptr},  {"pa", "pan", nullptr}, {"si", "sin", nullptr},
    {"km", "khm", nullptr}, {"sn", "sna", nullptr},  {"yo", "yor", nullptr}, {"so", "som", nullptr},
    {"af", "afr", nullptr}, {"oc", "oci", nullptr},  {"ka", "kat", nullptr}, {"be", "bel", nullptr},
    {"tg", "tgk", nullptr}, {"sd", "snd", nullptr},  {"gu", "guj", nullptr}, {"am", "amh", nullptr},
    {"yi", "yid", nullptr}, {"lo", "lao", nullptr},  {"uz", "uzb", nullptr}, {"fo", "fao", nullptr},
    {"ht", "hat", nullptr}, {"ps", "pus", nullptr},  {"tk", "tuk", nullptr}, {"nn", "nno", nullptr},
    {"mt", "mlt", nullptr}, {"sa", "san", nullptr},  {"lb", "ltz", nullptr}, {"my", "mya", nullptr},
    {"bo", "bod", nullptr}, {"tl", "tgl", nullptr},  {"mg", "mlg", nullptr}, {"as", "asm", nullptr},
    {"tt", "tat", nullptr}, {"haw", "haw", nullptr}, {"ln", "lin", nullptr}, {"ha", "hau", nullptr},
    {"ba", "bak", nullptr}, {"jw", "jav", nullptr},  {"su", "sun", nullptr}, {"yue", "yue", nullptr},
};

} // namespace

// Runs of consecutive blank-only characters share one bracket pair: "a\tb^" becomes "a[\t]b[" +
// U+E000 + "]". The reserve adds an eighth for escapes and brackets.
QString toStream(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 8 + 2);
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (isBlankOnly(c)) {
            out += u'[';
            for (; i < text.size() && isBlankOnly(text.at(i)); ++i)
                out += text.at(i) == u'^' ? QChar(kCaretInBlank) : text.at(i);
            out += u']';
            continue;
        }
        if (isReserved(c))
            out += u'\\';
        out += c;
        ++i;
    }
    return out;
}

// Every unescaped bracket is dropped whatever its depth, and the depth only decides whether U+E000
// is turned back into '^'. A backslash keeps the next character literally, a trailing lone one is
// dropped, and NUL, the block delimiter, is removed. Clamping at zero keeps a stray ']' from
// leaving the depth negative.
QString fromStream(const QString& stream) {
    QString out;
    out.reserve(stream.size());
    int blankDepth = 0;
    for (qsizetype i = 0; i < stream.size(); ++i) {
        const QChar c = stream.at(i);
        if (c == u'\\') {
            if (i + 1 < stream.size())
                out += stream.at(++i);
        } else if (c == u'[') {
            ++blankDepth;
        } else if (c == u']') {
            blankDepth = qMax(0, blankDepth - 1);
        } else if (c == QChar(kCaretInBlank) && blankDepth > 0) {
            out += u'^';
        } else if (c != QChar(0)) {
            out += c;
        }
    }
    return out;
}

// With generatorFlag "-g", "lt-proc $1 'a b.bin' | cg-proc x" gives {lt-proc, [-g, "a b.bin"]} and
// {cg-proc, [x]}. Quoted parts join the word around them, and an empty quote pair still yields an
// empty argument.
std::optional<QList<Stage>> parsePipeline(const QString& line, const QString& generatorFlag) {
    QList<Stage> stages;
    QStringList words;
    QString word;
    bool inWord = false;

    auto endWord = [&] {
        if (!inWord)
            return;
        // Only a word that is exactly "$1" or "$2" is replaced or dropped; a stage left with no
        // words after "$2" makes endStage fail.
        if (word == QLatin1String("$1"))
            words << generatorFlag;
        else if (word != QLatin1String("$2"))
            words << word;
        word.clear();
        inWord = false;
    };
    auto endStage = [&] {
        endWord();
        if (words.isEmpty())
            return false;
        stages.append(Stage{words.takeFirst(), words});
        words.clear();
        return true;
    };

    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == u'\'') {
            const qsizetype close = line.indexOf(u'\'', i + 1);
            // An unclosed quote rejects the whole line.
            if (close < 0)
                return std::nullopt;
            word += line.mid(i + 1, close - i - 1);
            inWord = true;
            i = close;
        } else if (c == u'"') {
            const qsizetype close = line.indexOf(u'"', i + 1);
            if (close < 0)
                return std::nullopt;
            const QString quoted = line.mid(i + 1, close - i - 1);
            // Inside double quotes a shell would expand these, so such a word cannot be reproduced
            // without one.
            if (quoted.contains(u'$') || quoted.contains(u'`') || quoted.contains(u'\\'))
                return std::nullopt;
            word += quoted;
            inWord = true;
            i = close;
        } else if (c.isSpace()) {
            endWord();
        } else if (c == u'|') {
            // A leading, trailing or doubled pipe leaves a stage without words and rejects the
            // line.
            if (!endStage())
                return std::nullopt;
        } else if (c == u'$') {
            // Only the positional flags are understood; any other expansion needs a shell.
            if (i + 1 >= line.size() || (line.at(i + 1) != u'1' && line.at(i + 1) != u'2'))
                return std::nullopt;
            word += c;
            inWord = true;
        } else if (QStringLiteral(";&<>()`\\*?~#!{}").contains(c)) {
            return std::nullopt;
        } else {
            word += c;
            inWord = true;
        }
    }
    // An empty or all-space line fails here too, since its only stage has no words.
    if (!endStage())
        return std::nullopt;
    return stages;
}

// Gives the Whisper code first, then the ISO code when it differs, then the alternative: "zh"
// gives zh, zho, cmn. An unknown code gives an empty list.
QStringList apertiumCodesFor(const QString& whisperCode) {
    for (const CodeEntry& e : kCodes) {
        if (whisperCode == QLatin1String(e.whisper)) {
            QStringList codes{QString::fromLatin1(e.whisper)};
            if (codes.first() != QLatin1String(e.iso3))
                codes << QString::fromLatin1(e.iso3);
            if (e.alternative)
                codes << QString::fromLatin1(e.alternative);
            return codes;
        }
    }
    return {};
}

// Any of the three forms maps back to the Whisper code; an unknown code gives an empty string.
QString whisperCodeFor(const QString& apertiumCode) {
    for (const CodeEntry& e : kCodes) {
        if (apertiumCode == QLatin1String(e.whisper) || apertiumCode == QLatin1String(e.iso3) ||
            (e.alternative && apertiumCode == QLatin1String(e.alternative)))
            return QString::fromLatin1(e.whisper);
    }
    return {};
}

// "spa-eng_US.mode" becomes mode "spa-eng_US" with captures spa, eng and _US, so it goes to the
// variants under pair es-en. When two plain files map to the same pair, such as "en-es" and
// "eng-spa", the sorted order decides and "en-es" is kept.
QHash<QString, QString> discoverModes(const QString& modesDir) {
    static const QRegularExpression modeName(QStringLiteral("^([a-z]{2,3})-([a-z]{2,3})(_[A-Za-z0-9_]+)?$"));
    QHash<QString, QString> plain;
    QHash<QString, QString> variants;
    QStringList files = QDir(modesDir).entryList({QStringLiteral("*.mode")}, QDir::Files | QDir::Readable);
    files.sort(); // the first variant in name order wins, whatever the directory order
    for (const QString& file : files) {
        // Drops the ".mode" suffix.
        const QString mode = file.chopped(5);
        const QRegularExpressionMatch m = modeName.match(mode);
        if (!m.hasMatch())
            continue;
        const QString source = whisperCodeFor(m.captured(1));
        const QString target = whisperCodeFor(m.captured(2));
        // Codes missing from the table and same-language directions are left out.
        if (source.isEmpty() || target.isEmpty() || source == target)
            continue;
        const QString pair = source + u'-' + target;
        QHash<QString, QString>& table = m.captured(3).isEmpty() ? plain : variants;
        if (!table.contains(pair))
            table.insert(pair, mode);
    }
    // Variants only fill pairs that no plain mode covers.
    for (auto it = variants.cbegin(); it != variants.cend(); ++it) {
        if (!plain.contains(it.key()))
            plain.insert(it.key(), it.value());
    }
    return plain;
}

} // namespace quorvel::server::apertium

/*
 * Looks up interface text in per-language .lproj folders that hold a Localizable.strings table,
 * and decodes HTML character references. A process-wide LocalizationEnvironment (resource root,
 * preferred-language source, settings store) sits behind a mutex and is swapped by
 * ScopedLocalizationEnvironment for as long as that object lives. localizedText takes the language
 * from the stored appLanguage setting or the first preferred language. When that folder is absent
 * it falls back to bestLocalization over the folders found. Tables are parsed by StringsParser and
 * cached per path until the file's modification time or size changes.
 */
#include "base/TextHelpers.h"

#include "base/DebugLog.h"
#include "base/SettingsStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringDecoder>

namespace quorvel {
namespace {

const QString kTableFileName = QStringLiteral("Localizable.strings");
const QString kFolderSuffix = QStringLiteral(".lproj");

// --- environment -------------------------------------------------------------------------------

QMutex& environmentMutex() {
    static QMutex mutex;
    return mutex;
}

LocalizationEnvironment& environmentSlot() {
    // Starts with the built-in resource root and its two other members empty, so the system UI
    // languages and the shared settings store are used.
    static LocalizationEnvironment environment{LocalizationEnvironment::builtInResourceRoot(), nullptr, {}};
    return environment;
}

QStringList preferredLanguagesOf(const LocalizationEnvironment& environment) {
    if (environment.preferredLanguages)
        return environment.preferredLanguages();
    return QLocale::system().uiLanguages();
}

SettingsStore& settingsOf(const LocalizationEnvironment& environment) {
    return environment.settings ? *environment.settings : SettingsStore::shared();
}

// --- string tables -----------------------------------------------------------------------------

struct CachedTable {
    // The modification time and size together serve as a freshness signature; a change in either
    // one forces a reparse.
    QDateTime modified;
    qint64 size = -1;
    QHash<QString, QString> table;
};

QMutex& tableCacheMutex() {
    static QMutex mutex;
    return mutex;
}

QHash<QString, CachedTable>& tableCache() {
    static QHash<QString, CachedTable> cache;
    return cache;
}

// The folder's default table; an unreadable or malformed table behaves like an empty one, so the
// lookup returns the key (as a missing translation does).
QHash<QString, QString> tableInFolder(const QString& folder) {
    const QString path = folder + QLatin1Char('/') + kTableFileName;
    const QFileInfo info(path);
    const QDateTime modified = info.lastModified();
    const qint64 size = info.size();
    {
        QMutexLocker lock(&tableCacheMutex());
        const auto found = tableCache().constFind(path);
        // Returns a copy made under the lock, so callers never share the cached hash.
        if (found != tableCache().constEnd() && found->modified == modified && found->size == size)
            return found->table;
    }
    // Reading and parsing happen outside the lock, so a slow file does not hold up other lookups.
    // Two threads may parse the same file, and the later insert wins.
    CachedTable entry{modified, size, {}};
    QFile file(path);
    // A file that cannot be opened or parsed is cached as an empty table with the same signature,
    // so it is not read again until it changes.
    if (file.open(QIODevice::ReadOnly)) {
        QString error;
        if (auto parsed = parseStringsFile(file.readAll(), &error))
            entry.table = std::move(*parsed);
        else
            debugLog(QStringLiteral("[Localization] Cannot read %1: %2").arg(path, error));
    }
    QMutexLocker lock(&tableCacheMutex());
    tableCache().insert(path, entry);
    return entry.table;
}

QString folderFor(const QString& root, const QString& code) {
    return root + QLatin1Char('/') + code + kFolderSuffix;
}

// --- .strings parsing --------------------------------------------------------------------------

class StringsParser {
public:
    // Keeps a reference to text, so the text must outlive the parser.
    explicit StringsParser(const QString& text)
        : m_text(text) {}

    // Each entry is a key, an optional "= value", and a ';'. For example, "Hello" = "Hallo"; maps
    // Hello to Hallo, while Cancel; maps Cancel to itself. A duplicate key keeps the later value.
    std::optional<QHash<QString, QString>> parse(QString* error) {
        QHash<QString, QString> table;
        while (true) {
            if (!skipSpaceAndComments())
                return fail(error);
            if (atEnd())
                return table;
            std::optional<QString> key = readString();
            if (!key)
                return fail(error);
            if (!skipSpaceAndComments())
                return fail(error);
            QString value = *key;
            if (peek() == QLatin1Char('=')) {
                ++m_pos;
                if (!skipSpaceAndComments())
                    return fail(error);
                std::optional<QString> parsedValue = readString();
                if (!parsedValue)
                    return fail(error);
                value = std::move(*parsedValue);
                if (!skipSpaceAndComments())
                    return fail(error);
            }
            if (peek() != QLatin1Char(';')) {
                m_error = QStringLiteral("expected ';'");
                return fail(error);
            }
            ++m_pos;
            table.insert(*key, value);
        }
    }

private:
    bool atEnd() const { return m_pos >= m_text.size(); }
    // Past the end it returns a null QChar, so comparisons simply fail instead of reading out of
    // range.
    QChar peek(qsizetype ahead = 0) const {
        return m_pos + ahead < m_text.size() ? m_text.at(m_pos + ahead) : QChar();
    }

    std::nullopt_t fail(QString* error) const {
        if (error) {
            const qsizetype upTo = std::min(m_pos, m_text.size());
            const int line = int(QStringView(m_text).left(upTo).count(QLatin1Char('\n'))) + 1;
            *error = QStringLiteral("line %1: %2").arg(line).arg(m_error);
        }
        return std::nullopt;
    }

    bool skipSpaceAndComments() {
        while (!atEnd()) {
            const QChar c = peek();
            if (c.isSpace()) {
                ++m_pos;
            } else if (c == QLatin1Char('/') && peek(1) == QLatin1Char('*')) {
                const qsizetype end = m_text.indexOf(QStringLiteral("*/"), m_pos + 2);
                if (end < 0) {
                    m_error = QStringLiteral("unterminated comment");
                    return false;
                }
                m_pos = end + 2;
            } else if (c == QLatin1Char('/') && peek(1) == QLatin1Char('/')) {
                const qsizetype end = m_text.indexOf(QLatin1Char('\n'), m_pos);
                m_pos = end < 0 ? m_text.size() : end + 1;
            } else {
                break;
            }
        }
        return true;
    }

    // Characters allowed in an unquoted token: ASCII letters and digits, plus the listed
    // punctuation.
    static bool isBareChar(QChar c) {
        return (c.unicode() < 128 && c.isLetterOrNumber()) || c == QLatin1Char('_') ||
               c == QLatin1Char('$') || c == QLatin1Char('.') || c == QLatin1Char('-') ||
               c == QLatin1Char(':') || c == QLatin1Char('/') || c == QLatin1Char('+');
    }

    std::optional<QString> readString() {
        if (peek() != QLatin1Char('"')) {
            QString bare;
            while (!atEnd() && isBareChar(peek()))
                bare.append(m_text.at(m_pos++));
            // No bare characters at all means the text holds something that is neither a quote nor
            // a token character.
            if (bare.isEmpty()) {
                m_error =
                    atEnd() ? QStringLiteral("unexpected end of file") : QStringLiteral("expected a string");
                return std::nullopt;
            }
            return bare;
        }
        ++m_pos;
        QString result;
        while (!atEnd()) {
            const QChar c = m_text.at(m_pos++);
            if (c == QLatin1Char('"'))
                return result;
            if (c != QLatin1Char('\\')) {
                result.append(c);
                continue;
            }
            // A backslash at the very end leaves the loop and reports an unterminated string.
            if (atEnd())
                break;
            const QChar e = m_text.at(m_pos++);
            switch (e.unicode()) {
            case 'n':
                result.append(QLatin1Char('\n'));
                break;
            case 't':
                result.append(QLatin1Char('\t'));
                break;
            case 'r':
                result.append(QLatin1Char('\r'));
                break;
            case 'a':
                result.append(QChar(0x07));
                break;
            case 'b':
                result.append(QChar(0x08));
                break;
            case 'f':
                result.append(QChar(0x0C));
                break;
            case 'v':
                result.append(QChar(0x0B));
                break;
            case 'U':
            case 'u': {
                // Four hexadecimal digits, one UTF-16 unit (surrogate pairs come as two escapes).
                bool ok = false;
                // Exactly four hex digits are required; mid returns fewer near the end, which the
                // size test catches. \U0041 gives A.
                const ushort unit = m_text.mid(m_pos, 4).toUShort(&ok, 16);
                if (!ok || m_text.mid(m_pos, 4).size() != 4) {
                    m_error = QStringLiteral("bad \\U escape");
                    return std::nullopt;
                }
                result.append(QChar(unit));
                m_pos += 4;
                break;
            }
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7': {
                int value = e.unicode() - '0';
                // Takes up to three octal digits in all, so \101 gives 65, which is A, and \7
                // gives 7; the largest value is 511.
                for (int i = 0; i < 2 && !atEnd() && peek() >= QLatin1Char('0') && peek() <= QLatin1Char('7');
                     ++i)
                    value = value * 8 + (m_text.at(m_pos++).unicode() - '0');
                result.append(QChar(value));
                break;
            }
            default:
                // \" \\ \' and any other character stand for themselves.
                result.append(e);
            }
        }
        m_error = QStringLiteral("unterminated string");
        return std::nullopt;
    }

    const QString& m_text;
    qsizetype m_pos = 0;
    QString m_error;
};

// --- character references ----------------------------------------------------------------------

bool isScalarValue(qint64 value) {
    // Accepts only Unicode scalar values: 0 to 0x10FFFF, excluding the surrogate range.
    return value >= 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

// Replaces each match whose captured number, in the given base, is a scalar value. A number that
// overflows or is not a scalar is left as written, so &#65; becomes A while &#xD800; stays as it
// is.
QString replaceNumericReferences(const QString& text, const QRegularExpression& pattern, int base) {
    if (!pattern.isValid())
        return text;
    QString result;
    qsizetype copiedUpTo = 0;
    auto it = pattern.globalMatch(text);
    // With no match, the input is returned unchanged without building a copy.
    if (!it.hasNext())
        return text;
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        bool ok = false;
        const qint64 value = match.capturedView(1).toLongLong(&ok, base);
        if (!ok || !isScalarValue(value))
            continue;
        // Copies the text between the previous replacement and this match; skipped matches are
        // carried along in this span.
        result.append(QStringView(text).mid(copiedUpTo, match.capturedStart(0) - copiedUpTo));
        const char32_t scalar = char32_t(value);
        result.append(QString::fromUcs4(&scalar, 1));
        copiedUpTo = match.capturedEnd(0);
    }
    result.append(QStringView(text).mid(copiedUpTo));
    return result;
}

} // namespace

// --- public ------------------------------------------------------------------------------------

LocalizationEnvironment LocalizationEnvironment::current() {
    QMutexLocker lock(&environmentMutex());
    return environmentSlot();
}

ScopedLocalizationEnvironment::ScopedLocalizationEnvironment(LocalizationEnvironment environment) {
    if (environment.resourceRoot.isEmpty())
        environment.resourceRoot = LocalizationEnvironment::builtInResourceRoot();
    QMutexLocker lock(&environmentMutex());
    m_previous = std::exchange(environmentSlot(), std::move(environment));
}

ScopedLocalizationEnvironment::~ScopedLocalizationEnvironment() {
    QMutexLocker lock(&environmentMutex());
    environmentSlot() = std::move(m_previous);
}

std::optional<QHash<QString, QString>> parseStringsFile(const QByteArray& data, QString* error) {
    QString text;
    // A UTF-16 byte-order mark in either order selects UTF-16, and the decoder takes the byte
    // order from it; anything else is read as UTF-8.
    if (data.startsWith("\xFF\xFE") || data.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(QStringDecoder::Utf16);
        text = decoder.decode(data);
        if (decoder.hasError()) {
            if (error)
                *error = QStringLiteral("invalid UTF-16");
            return std::nullopt;
        }
    } else {
        QStringDecoder decoder(QStringDecoder::Utf8);
        text = decoder.decode(data);
        if (decoder.hasError()) {
            if (error)
                *error = QStringLiteral("invalid UTF-8");
            return std::nullopt;
        }
    }
    // Drops a leading U+FEFF that survives decoding, so it does not become part of the first key.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return StringsParser(text).parse(error);
}

QStringList availableLocalizations() {
    const QString root = LocalizationEnvironment::current().resourceRoot;
    QStringList codes;
    // Folders are sorted by name and the suffix is cut off, so de.lproj yields de.
    const QStringList folders = QDir(root).entryList({QStringLiteral("*") + kFolderSuffix},
                                                     QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& folder : folders)
        codes.append(folder.chopped(kFolderSuffix.size()));
    return codes;
}

std::optional<QString> bestLocalization(const QStringList& available, const QStringList& preferred) {
    // The match ignores case and returns the spelling found on disk.
    auto find = [&](const QString& code) -> std::optional<QString> {
        for (const QString& candidate : available) {
            if (candidate.compare(code, Qt::CaseInsensitive) == 0)
                return candidate;
        }
        return std::nullopt;
    };
    for (QString language : preferred) {
        // Underscore forms are normalised, so pt_BR is tried as pt-BR.
        language.replace(QLatin1Char('_'), QLatin1Char('-'));
        if (language.isEmpty())
            continue;
        // Exact, then ever shorter prefixes: zh-Hans-CN → zh-Hans → zh.
        QStringList parts = language.split(QLatin1Char('-'), Qt::SkipEmptyParts);
        // Stops at two parts; the bare language is tried last, after the script guess.
        for (qsizetype n = parts.size(); n >= 2; --n) {
            if (auto hit = find(parts.first(n).join(QLatin1Char('-'))))
                return hit;
        }
        // The script a region implies: zh-TW → zh-Hant, zh-CN → zh-Hans.
        const QLocale locale(language);
        if (locale.language() != QLocale::C && locale.script() != QLocale::AnyScript) {
            const QString withScript =
                parts.first() + QLatin1Char('-') + QLocale::scriptToCode(locale.script());
            if (auto hit = find(withScript))
                return hit;
        }
        if (auto hit = find(parts.first()))
            return hit;
    }
    // Without any match, en is used when it exists; otherwise the result is empty.
    return find(QStringLiteral("en"));
}

QString interfaceLanguageCode() {
    const LocalizationEnvironment environment = LocalizationEnvironment::current();
    const std::optional<QString> stored =
        settingsOf(environment).optionalString(QStringLiteral("appLanguage"));
    // A non-empty stored choice wins even when no folder exists for it; localizedText handles that
    // case.
    if (stored && !stored->isEmpty())
        return *stored;
    const QStringList preferred = preferredLanguagesOf(environment);
    if (!preferred.isEmpty() && !preferred.first().isEmpty())
        return preferred.first();
    return QStringLiteral("en");
}

QString localizedText(const QString& key) {
    const LocalizationEnvironment environment = LocalizationEnvironment::current();
    const QString code = interfaceLanguageCode();
    const QString folder = folderFor(environment.resourceRoot, code);
    // The folder must match the code exactly. A key missing from the table returns the key itself.
    if (QFileInfo(folder).isDir())
        return tableInFolder(folder).value(key, key);

    // No folder for the code: what the platform would pick for the system languages.
    QStringList available;
    const QStringList folders =
        QDir(environment.resourceRoot)
            .entryList({QStringLiteral("*") + kFolderSuffix}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : folders)
        available.append(name.chopped(kFolderSuffix.size()));
    const std::optional<QString> picked = bestLocalization(available, preferredLanguagesOf(environment));
    if (!picked)
        return key;
    return tableInFolder(folderFor(environment.resourceRoot, *picked)).value(key, key);
}

QString decodeHTMLEntities(const QString& text) {
    // "&amp;" goes last so that an escaped reference (&amp;lt;) is decoded once, to "&lt;".
    static const std::pair<QLatin1StringView, QString> named[] = {
        {QLatin1StringView("&quot;"), QStringLiteral("\"")},
        {QLatin1StringView("&apos;"), QStringLiteral("'")},
        {QLatin1StringView("&lt;"), QStringLiteral("<")},
        {QLatin1StringView("&gt;"), QStringLiteral(">")},
        {QLatin1StringView("&nbsp;"), QStringLiteral(" ")},
        {QLatin1StringView("&copy;"), QStringLiteral("©")},
        {QLatin1StringView("&reg;"), QStringLiteral("®")},
        {QLatin1StringView("&trade;"), QStringLiteral("™")},
        {QLatin1StringView("&euro;"), QStringLiteral("€")},
        {QLatin1StringView("&pound;"), QStringLiteral("£")},
        {QLatin1StringView("&yen;"), QStringLiteral("¥")},
        {QLatin1StringView("&cent;"), QStringLiteral("¢")},
        {QLatin1StringView("&amp;"), QStringLiteral("&")},
    };
    QString result = text;
    // The named replacements are skipped entirely when the text has no '&'.
    if (result.contains(QLatin1Char('&'))) {
        for (const auto& [reference, character] : named)
            result.replace(reference, character, Qt::CaseSensitive);
    }
    // Static, so each pattern is compiled only once.
    static const QRegularExpression decimal(QStringLiteral("&#(\\d+);"));
    static const QRegularExpression hexadecimal(QStringLiteral("&#x([0-9A-Fa-f]+);"));
    // Decimal references are replaced first, then hexadecimal ones.
    result = replaceNumericReferences(result, decimal, 10);
    result = replaceNumericReferences(result, hexadecimal, 16);
    return result;
}

} // namespace quorvel

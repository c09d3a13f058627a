/*
 * Turns the engine's language names into labels in the interface language and builds the list the
 * language picker offers. Each engine name is mapped to an ISO code through the engine's language
 * table, and ICU gives that code's name in the interface locale. Where the code is unknown, or ICU
 * only echoes it back, the engine's own name is capitalised instead. languageChoices keeps one
 * engine name per code and then orders the entries by label with a collator of the interface
 * locale.
 */
#include "transcription/LanguageNames.h"

#include "engine/SpeechEngine.h"
#include "engine/whisper/Languages.h"

#include <QCollator>
#include <QHash>
#include <QLocale>
#include <QSet>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace quorvel {

namespace {

// A tag ICU cannot parse falls back to English, so a bad interface code gives English names rather
// than failing.
icu::Locale icuLocale(const QString& bcp47) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(bcp47.toStdString(), status);
    return U_FAILURE(status) ? icu::Locale::getEnglish() : locale;
}

// Upper-cases only the first character, by the reader's locale rules: "english" becomes "English".
// An empty text comes back as it is.
QString capitalised(const QString& text, const QLocale& locale) {
    if (text.isEmpty())
        return text;
    return locale.toUpper(text.left(1)) + text.mid(1);
}

// The engine's code, in the spelling the locale data knows.
QString isoCode(const QString& engineName) {
    // Built once, on the first call, and kept. An empty code is what callers treat as a language
    // with no known code.
    static const engine::LanguageTable table = engine::languageTable();
    const QString code = table.codes.value(engineName);
    // The engine writes Javanese as "jw"; its ISO 639-1 code is "jv".
    return code == QLatin1String("jw") ? QStringLiteral("jv") : code;
}

} // namespace

QString languageLabel(const QString& engineName, const QString& interfaceCode) {
    const QLocale reader(interfaceCode);
    const QString code = isoCode(engineName);
    if (code.isEmpty())
        return capitalised(engineName, reader);
    icu::UnicodeString shown;
    // Asks ICU for the name of the code's language in the interface locale. Both locales go
    // through icuLocale, so either one's bad tag falls back to English.
    icuLocale(code).getDisplayLanguage(icuLocale(interfaceCode), shown);
    // ICU's buffer holds UTF-16 units like QChar and is copied using its length, so it needs no
    // terminator.
    QString label = QString(reinterpret_cast<const QChar*>(shown.getBuffer()), shown.length());
    // ICU echoes a code it has no name for.
    if (label.isEmpty() || label.compare(code, Qt::CaseInsensitive) == 0)
        return capitalised(engineName, reader);
    return capitalised(label, reader);
}

QList<LanguageChoice> languageChoices(const QStringList& engineNames, const QString& interfaceCode,
                                      const QString& keep) {
    // Computed once: the model's own spelling of each language, used to choose between two engine
    // names that share a code.
    static const QSet<QString> modelNames = [] {
        QSet<QString> names;
        for (const whisper::LanguageEntry& entry : whisper::modelLanguages())
            names.insert(QString::fromUtf8(entry.name.data(), qsizetype(entry.name.size())));
        return names;
    }();
    // The name each language is offered under.
    QHash<QString, QString> chosen;
    // Keys each entry by its ISO code, or by the name itself when it has none, so a name without a
    // code always stands alone.
    for (const QString& name : engineNames) {
        const QString code = isoCode(name);
        if (code.isEmpty()) {
            chosen.insert(name, name);
            continue;
        }
        const auto held = chosen.constFind(code);
        // The stored choice always wins. Otherwise the first name seen stays, unless it is neither
        // the stored choice nor a model name and the new one is a model name. Example: "mandarin"
        // then "chinese", both "zh", only "chinese" a model name: "chinese" replaces it.
        const bool better = held == chosen.cend() || name == keep ||
                            (*held != keep && !modelNames.contains(*held) && modelNames.contains(name));
        if (better)
            chosen.insert(code, name);
    }
    QList<LanguageChoice> choices;
    // Walks engineNames a second time so only the chosen name for each key becomes an entry, in
    // the engine's order until the sort.
    for (const QString& name : engineNames) {
        const QString code = isoCode(name);
        if (chosen.value(code.isEmpty() ? name : code) == name)
            choices.append({name, languageLabel(name, interfaceCode)});
    }
    QCollator collator{QLocale(interfaceCode)};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // A stable sort: labels the collator rates equal keep the engine's order.
    std::stable_sort(choices.begin(), choices.end(),
                     [&collator](const LanguageChoice& a, const LanguageChoice& b) {
                         return collator.compare(a.label, b.label) < 0;
                     });
    return choices;
}

} // namespace quorvel

// Names of the engine's languages as a reader of the interface language expects them.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace quorvel {

struct LanguageChoice {
    QString name;  // the engine's name ("english"): what the settings store and the engine use
    QString label; // what the picker shows ("Englisch" in German)
};

// The language called engineName by the engine, named in the interface language interfaceCode
// ("de", "zh-Hans"); the engine's name, capitalised, where no name in that language is known.
QString languageLabel(const QString& engineName, const QString& interfaceCode);

// engineNames with their labels, in the order of the interface language's alphabet; one entry per
// language: of several names for one language ("chinese", "mandarin") the one in `keep` (the stored
// choice) stays, else the model's own name.
QList<LanguageChoice> languageChoices(const QStringList& engineNames, const QString& interfaceCode,
                                      const QString& keep = QString());

} // namespace quorvel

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

// All of engineNames with their labels, in the order of the interface language's alphabet.
QList<LanguageChoice> languageChoices(const QStringList& engineNames, const QString& interfaceCode);

} // namespace quorvel

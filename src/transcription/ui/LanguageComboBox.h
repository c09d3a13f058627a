#pragma once

#include <QComboBox>
#include <QStringList>

namespace quorvel {

// Shows the engine's languages by their names in the interface language, sorted for the reader;
// each item's data is the engine's name, which is what gets stored. Refills only when the
// interface language or the list changed, so an open popup is not disturbed on every refresh.
void fillLanguageBox(QComboBox* box, const QStringList& engineNames, const QString& selected);

// The engine's name of the chosen item.
QString chosenLanguage(const QComboBox* box);

} // namespace quorvel

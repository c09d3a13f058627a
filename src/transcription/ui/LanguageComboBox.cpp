/*
 * Fills a combo box with labels in the interface language for the engine's language names and
 * selects the stored name. A dynamic property records what the box was last filled for, and
 * chosenLanguage reads the engine name back from the item data.
 */
#include "transcription/ui/LanguageComboBox.h"

#include "base/TextHelpers.h"
#include "transcription/LanguageNames.h"

#include <QSignalBlocker>

namespace quorvel {

namespace {
const char* const kFilledFor = "quorvelLanguagesFilledFor";
}

void fillLanguageBox(QComboBox* box, const QStringList& engineNames, const QString& selected) {
    const QString code = interfaceLanguageCode();
    // The stored choice is part of the key: it decides which of a language's names is listed.
    const QString key =
        code + QLatin1Char('|') + selected + QLatin1Char('|') + engineNames.join(QLatin1Char(','));
    // Blocks the box's signals during the refill and the reselection, so listeners see no index
    // changes from them.
    const QSignalBlocker blocker(box);
    if (box->property(kFilledFor).toString() != key) {
        box->clear();
        for (const LanguageChoice& choice : languageChoices(engineNames, code, selected))
            box->addItem(choice.label, choice.name);
        box->setProperty(kFilledFor, key);
    }
    // findData gives -1 when the selected name is not listed, which leaves the box with no current
    // item.
    box->setCurrentIndex(box->findData(selected));
}

QString chosenLanguage(const QComboBox* box) {
    return box->currentData().toString();
}

} // namespace quorvel

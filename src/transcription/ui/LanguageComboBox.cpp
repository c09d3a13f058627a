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
    const QString key = code + QLatin1Char('|') + engineNames.join(QLatin1Char(','));
    const QSignalBlocker blocker(box);
    if (box->property(kFilledFor).toString() != key) {
        box->clear();
        for (const LanguageChoice& choice : languageChoices(engineNames, code))
            box->addItem(choice.label, choice.name);
        box->setProperty(kFilledFor, key);
    }
    box->setCurrentIndex(box->findData(selected));
}

QString chosenLanguage(const QComboBox* box) {
    return box->currentData().toString();
}

} // namespace quorvel

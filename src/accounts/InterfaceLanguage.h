#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QTranslator;

namespace quorvel {

class SettingsStore;

// One interface language: its code and its own name (shown as it is, never looked up).
struct Language {
    QString code;
    QString name;
};

// The interface language ("appLanguage") and what follows it: every open window is told to
// translate itself again (QEvent::LanguageChange), Qt's own dialogs (file, colour, message box
// buttons) take Qt's translation for it and the layout turns right to left for Arabic.
// Main thread only.
class InterfaceLanguage : public QObject {
    Q_OBJECT

public:
    explicit InterfaceLanguage(SettingsStore& settings, QObject* parent = nullptr);
    ~InterfaceLanguage() override;

    // The twelve languages, in the order the picker lists them.
    static const QList<Language>& languages();
    // The name of the language with this code, "English" for an unknown code.
    static QString displayName(const QString& code);
    static bool isRightToLeft(const QString& code);

    // The chosen code, "en" when none was ever chosen.
    QString code() const;
    // A choice in the picker: the only place "appLanguage" is written.
    void choose(const QString& code);

signals:
    void changed();

private:
    void apply();
    void installQtTranslator();

    SettingsStore& m_settings;
    std::unique_ptr<QTranslator> m_qtTranslator;
};

} // namespace quorvel

#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorvel {

class SettingsStore;

// The translation of key in the interface language, or key itself (see LocalizationEnvironment
// for where languages and tables come from). Reads "appLanguage" on every call. Any thread.
QString localizedText(const QString& key);

// Turns HTML character references (13 named ones, decimal and hexadecimal) back into characters.
// Pure; never fails.
QString decodeHTMLEntities(const QString& text);

// Where localizedText looks. Defaults: the string tables compiled into the binary
// (":/quorvel/l10n"), the shared settings store and the system's preferred UI languages.
struct LocalizationEnvironment {
    // Folder holding one "<code>.lproj/Localizable.strings" per language code.
    QString resourceRoot;
    // Store read for "appLanguage"; null means SettingsStore::shared().
    SettingsStore* settings = nullptr;
    // The system's ordered preferred languages (BCP 47, e.g. "en-US"); null means QLocale's.
    std::function<QStringList()> preferredLanguages;

    static QString builtInResourceRoot() { return QStringLiteral(":/quorvel/l10n"); }
    static LocalizationEnvironment current();
};

// Replaces the environment for its lifetime (tests); restores the previous one afterwards.
class ScopedLocalizationEnvironment {
public:
    explicit ScopedLocalizationEnvironment(LocalizationEnvironment environment);
    ~ScopedLocalizationEnvironment();
    ScopedLocalizationEnvironment(const ScopedLocalizationEnvironment&) = delete;
    ScopedLocalizationEnvironment& operator=(const ScopedLocalizationEnvironment&) = delete;

private:
    LocalizationEnvironment m_previous;
};

// Language code the lookup starts from: "appLanguage", else the first preferred language, else "en".
QString interfaceLanguageCode();

// Language codes that have a folder under the current resource root, sorted.
QStringList availableLocalizations();

// The localisation the platform would pick for the application among `available` for the ordered
// `preferred` list (e.g. en-US → en, zh-Hans-CN → zh-Hans, zh-TW → zh-Hant); "en" when nothing
// matches and "en" is available, otherwise nothing.
std::optional<QString> bestLocalization(const QStringList& available, const QStringList& preferred);

// Parses the text of a .strings file ("key" = "value"; with /* */ and // comments, backslash
// escapes, \Uxxxx). Accepts UTF-8 and UTF-16 with a byte-order mark. On malformed input returns
// nothing and describes the problem (with its line) in *error.
std::optional<QHash<QString, QString>> parseStringsFile(const QByteArray& data, QString* error = nullptr);

} // namespace quorvel

#pragma once

#include <QHash>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace quorvel::server {

// Settings are a flat store of "section/key" → value. Later sources override earlier ones:
// built-in defaults < configuration file < environment < command line.
class Config {
public:
    Config() = default;

    // Reads an INI file (groups are sections) or a JSON file (top-level objects are sections).
    // Returns false and sets *error on a file that cannot be read or parsed.
    bool loadFile(const QString& path, QString* error);
    // QUORVEL_<SECTION>_<KEY> for every known key, plus the short aliases (QUORVEL_SIGNING_KEY, ...).
    void applyEnvironment(const QProcessEnvironment& env);

    void set(const QString& key, const QVariant& value) { m_values.insert(key, value); }
    bool contains(const QString& key) const { return m_values.contains(key); }
    QVariant value(const QString& key, const QVariant& fallback = {}) const;

    QString string(const QString& key, const QString& fallback = {}) const;
    qint64 integer(const QString& key, qint64 fallback) const;
    bool boolean(const QString& key, bool fallback) const;
    // Seconds from "90", "90s", "15m", "12h" or "30d"; fallback when absent or malformed.
    qint64 seconds(const QString& key, qint64 fallback) const;
    // Bytes from "2097152", "512k", "2M".
    qint64 bytes(const QString& key, qint64 fallback) const;
    QStringList list(const QString& key, const QStringList& fallback = {}) const;

    // Keys below "section/" (without the prefix), for settings that are maps (e.g. per platform).
    QStringList sectionKeys(const QString& section) const;
    QStringList keys() const { return m_values.keys(); }
    // The same settings keyed "section.key" (the form the service configurations read).
    QVariantMap toDottedMap() const;

private:
    QHash<QString, QVariant> m_values;
};

// Every documented setting, for --help and for the environment overrides.
struct SettingInfo {
    const char* key;
    const char* defaultValue;
    const char* help;
};
const QList<SettingInfo>& knownSettings();

// "postgresql://…" and "sqlite:PATH" are recognised; anything else is refused.
std::optional<qint64> parseDurationSeconds(const QString& text);
std::optional<qint64> parseByteSize(const QString& text);

} // namespace quorvel::server

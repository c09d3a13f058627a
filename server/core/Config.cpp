/*
 * Builds the flat "section/key" store from a JSON or INI file and from the process environment,
 * then serves typed reads over it. Each source writes into m_values with insert, so a later source
 * replaces an existing value for the same key and leaves other keys alone. Typed getters parse the
 * stored text on each call and fall back to the caller's default when the key is absent or the
 * text does not parse.
 */
#include "core/Config.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>

namespace quorvel::server {

namespace {

// Nested objects become slash-joined keys, so {"smtp":{"port":587}} gives "smtp/port" = 587.
// Arrays become string lists, with non-string items converted through QVariant. JSON null is
// skipped, leaving the key absent so getters use their fallback.
void flattenJson(const QString& prefix, const QJsonObject& object, QHash<QString, QVariant>& out) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('/') + it.key();
        if (it.value().isObject()) {
            flattenJson(key, it.value().toObject(), out);
        } else if (it.value().isArray()) {
            QStringList items;
            for (const QJsonValue& v : it.value().toArray())
                items << (v.isString() ? v.toString() : v.toVariant().toString());
            out.insert(key, items);
        } else if (!it.value().isNull()) {
            out.insert(key, it.value().toVariant());
        }
    }
}

// For example, "smtp/start-tls" becomes QUORVEL_SMTP_START_TLS. Because '/', '.' and '-' all map
// to '_', distinct keys can share one variable name.
QString envName(const QString& key) {
    QString name = QStringLiteral("QUORVEL_") + key.toUpper();
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QLatin1Char('.'), QLatin1Char('_'));
    name.replace(QLatin1Char('-'), QLatin1Char('_'));
    return name;
}

} // namespace

// error must be non-null, since it is written on every failure path.
bool Config::loadFile(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read configuration file %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray content = file.readAll();
    // A file named .json, or whose content starts with '{', is parsed as JSON; anything else goes
    // to QSettings as INI.
    const bool looksJson =
        path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive) || content.trimmed().startsWith('{');
    if (looksJson) {
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(content, &parseError);
        // A valid document whose top level is an array is refused too, since sections need an
        // object.
        if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
            *error = QStringLiteral("configuration file %1 is not a JSON object: %2")
                         .arg(path, parseError.errorString());
            return false;
        }
        flattenJson({}, doc.object(), m_values);
        return true;
    }
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("configuration file %1 is not a valid INI file").arg(path);
        return false;
    }
    for (const QString& key : ini.allKeys()) {
        // Keys outside a group land in [General]; treat them as [server] settings.
        QString k = key;
        // For example, a bare "port" becomes "server/port".
        if (!k.contains(QLatin1Char('/')))
            k.prepend(QStringLiteral("server/"));
        m_values.insert(k, ini.value(key));
    }
    return true;
}

void Config::applyEnvironment(const QProcessEnvironment& env) {
    static const QList<QPair<const char*, const char*>> aliases = {
        {"QUORVEL_SIGNING_KEY", "signing/key"},
        {"QUORVEL_JWT_SECRET", "auth/jwt_secret"},
        {"QUORVEL_DATABASE_URL", "server/database"},
        {"QUORVEL_SMTP_PASSWORD", "smtp/password"},
        {"QUORVEL_GOOGLE_CLIENT_ID", "google/client_id"},
        {"QUORVEL_TRANSLATION_API_KEY", "translation/upstream_api_key"},
    };
    QStringList candidates;
    // Known keys containing '<' are left out of the lookup. Keys already loaded are added, so
    // settings from the file can be overridden as well; a key listed twice just sets the same
    // value again.
    for (const SettingInfo& s : knownSettings()) {
        if (!QByteArray(s.key).contains('<'))
            candidates << QString::fromLatin1(s.key);
    }
    for (const QString& k : m_values.keys())
        candidates << k;
    for (const QString& key : candidates) {
        const QString name = envName(key);
        if (env.contains(name))
            m_values.insert(key, env.value(name));
    }
    // Aliases are applied last, so QUORVEL_JWT_SECRET wins over QUORVEL_AUTH_JWT_SECRET when both
    // are set.
    for (const auto& [name, key] : aliases) {
        if (env.contains(QLatin1String(name)))
            m_values.insert(QLatin1String(key), env.value(QLatin1String(name)));
    }
}

QVariant Config::value(const QString& key, const QVariant& fallback) const {
    return m_values.value(key, fallback);
}

QString Config::string(const QString& key, const QString& fallback) const {
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return fallback;
    // A list from JSON comes back comma-joined, so ["a","b"] gives "a,b".
    if (it->userType() == QMetaType::QStringList)
        return it->toStringList().join(QLatin1Char(','));
    return it->toString();
}

qint64 Config::integer(const QString& key, qint64 fallback) const {
    bool ok = false;
    // Any value is read through its text, so " 42 " gives 42, while "42s" or an absent key gives
    // fallback.
    const qint64 v = m_values.value(key).toString().trimmed().toLongLong(&ok);
    return ok ? v : fallback;
}

bool Config::boolean(const QString& key, bool fallback) const {
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return fallback;
    const QString v = it->toString().trimmed().toLower();
    if (v == QLatin1String("1") || v == QLatin1String("true") || v == QLatin1String("yes") ||
        v == QLatin1String("on"))
        return true;
    if (v == QLatin1String("0") || v == QLatin1String("false") || v == QLatin1String("no") ||
        v == QLatin1String("off"))
        return false;
    // Text outside the accepted words, such as "enabled", gives fallback rather than false.
    return fallback;
}

std::optional<qint64> parseDurationSeconds(const QString& text) {
    // Only lower-case units are accepted: "15m" gives 900, while "15M" does not match and returns
    // nullopt. A bare number counts as seconds.
    static const QRegularExpression re(QStringLiteral("^\\s*(\\d+)\\s*([smhd]?)\\s*$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 n = m.captured(1).toLongLong(&ok);
    // Digit strings too long for qint64 fail here.
    if (!ok)
        return std::nullopt;
    const QString unit = m.captured(2);
    const qint64 factor = unit == QLatin1String("m")   ? 60
                          : unit == QLatin1String("h") ? 3600
                          : unit == QLatin1String("d") ? 86400
                                                       : 1;
    return n * factor;
}

std::optional<qint64> parseByteSize(const QString& text) {
    // Unit letters are case-insensitive and may be followed by an optional "i" and "b", so "2M",
    // "2MiB" and "2mb" all give 2097152. Every prefix is a power of 1024.
    static const QRegularExpression re(QStringLiteral("^\\s*(\\d+)\\s*([kKmMgG]?)i?[bB]?\\s*$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 n = m.captured(1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    const QChar unit = m.captured(2).isEmpty() ? QChar() : m.captured(2).at(0).toLower();
    const qint64 factor = unit == QLatin1Char('k')   ? 1024
                          : unit == QLatin1Char('m') ? 1024 * 1024
                          : unit == QLatin1Char('g') ? 1024 * 1024 * 1024
                                                     : 1;
    return n * factor;
}

qint64 Config::seconds(const QString& key, qint64 fallback) const {
    if (!m_values.contains(key))
        return fallback;
    // Present but malformed text gives fallback, just as an absent key does.
    return parseDurationSeconds(m_values.value(key).toString()).value_or(fallback);
}

qint64 Config::bytes(const QString& key, qint64 fallback) const {
    if (!m_values.contains(key))
        return fallback;
    return parseByteSize(m_values.value(key).toString()).value_or(fallback);
}

QStringList Config::list(const QString& key, const QStringList& fallback) const {
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return fallback;
    // A single string is split on commas, so " a, ,b" gives ["a","b"] once items are trimmed and
    // empty ones dropped. The same step also drops empty entries of a JSON list.
    QStringList items = it->userType() == QMetaType::QStringList
                            ? it->toStringList()
                            : it->toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (QString& s : items)
        s = s.trimmed();
    items.removeAll(QString());
    return items;
}

QVariantMap Config::toDottedMap() const {
    QVariantMap out;
    for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it) {
        QString key = it.key();
        // Every slash becomes a dot, so a nested "a/b/c" becomes "a.b.c".
        key.replace(QLatin1Char('/'), QLatin1Char('.'));
        out.insert(key, it.value());
    }
    return out;
}

QStringList Config::sectionKeys(const QString& section) const {
    const QString prefix = section + QLatin1Char('/');
    QStringList out;
    for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it) {
        // Deeper keys keep their remaining slashes, so section "x" with key "x/y/z" gives "y/z".
        // The result is sorted.
        if (it.key().startsWith(prefix))
            out << it.key().mid(prefix.size());
    }
    out.sort();
    return out;
}

} // namespace quorvel::server

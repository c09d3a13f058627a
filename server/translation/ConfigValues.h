#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <limits>

// Readers for the flat dotted-key settings map shared by the translation, summary and version services.
// Each leaves the target unchanged when the key is absent and records the first bad key in *error.
namespace quorvel::server::config {

// Keys may come as "section.key" or "section/key" (the latter is how nested JSON and INI groups flatten).
inline QVariantMap normalized(const QVariantMap& values) {
    QVariantMap out;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        out.insert(QString(it.key()).replace(u'/', u'.'), it.value());
    return out;
}

inline void fail(QString* error, const QString& key, const QString& what) {
    if (error && error->isEmpty())
        *error = QStringLiteral("%1: %2").arg(key, what);
}

inline void readString(const QVariantMap& values, const QString& key, QString& target) {
    const auto it = values.constFind(key);
    if (it != values.cend())
        target = it->toString().trimmed();
}

inline void readInt(const QVariantMap& values, const QString& key, qint64 min, qint64 max, auto& target,
                    QString* error) {
    const auto it = values.constFind(key);
    if (it == values.cend())
        return;
    bool ok = false;
    const qint64 v = it->toString().trimmed().toLongLong(&ok);
    if (!ok || v < min || v > max) {
        fail(error, key, QStringLiteral("expected a whole number from %1 to %2").arg(min).arg(max));
        return;
    }
    target = static_cast<std::remove_reference_t<decltype(target)>>(v);
}

inline void readBool(const QVariantMap& values, const QString& key, bool& target, QString* error) {
    const auto it = values.constFind(key);
    if (it == values.cend())
        return;
    const QString v = it->toString().trimmed().toLower();
    if (v == QLatin1String("true") || v == QLatin1String("1") || v == QLatin1String("yes") ||
        v == QLatin1String("on"))
        target = true;
    else if (v == QLatin1String("false") || v == QLatin1String("0") || v == QLatin1String("no") ||
             v == QLatin1String("off"))
        target = false;
    else
        fail(error, key, QStringLiteral("expected true or false"));
}

// A list given either as a real list or as one comma-separated text.
inline void readList(const QVariantMap& values, const QString& key, QStringList& target) {
    const auto it = values.constFind(key);
    if (it == values.cend())
        return;
    QStringList items = it->typeId() == QMetaType::QStringList || it->typeId() == QMetaType::QVariantList
                            ? it->toStringList()
                            : it->toString().split(u',');
    target.clear();
    for (QString& item : items) {
        item = item.trimmed();
        if (!item.isEmpty())
            target << item;
    }
}

} // namespace quorvel::server::config

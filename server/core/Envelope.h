#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace quorvel::server {

// The answer shape every JSON endpoint uses: code, message and (when present) data.
inline QJsonObject envelope(int code, const QString& message,
                            const QJsonValue& data = QJsonValue::Undefined) {
    QJsonObject o{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
    if (!data.isUndefined() && !data.isNull())
        o.insert(QStringLiteral("data"), data);
    return o;
}

} // namespace quorvel::server

#include "core/JsonInput.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace quorvel::server {

std::optional<QJsonObject> parseJsonObject(const QByteArray& body, QString* error) {
    if (body.trimmed().isEmpty()) {
        *error = QStringLiteral("Request body must be a JSON object");
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("Malformed JSON");
        return std::nullopt;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("Request body must be a JSON object");
        return std::nullopt;
    }
    return doc.object();
}

bool optionalString(const QJsonObject& o, const QString& key, int maxLength, QString* out, QString* error) {
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString()) {
        *error = QStringLiteral("Field %1 must be a string").arg(key);
        return false;
    }
    const QString s = v.toString();
    if (s.size() > maxLength) {
        *error = QStringLiteral("Field %1 is too long").arg(key);
        return false;
    }
    *out = s;
    return true;
}

bool requireString(const QJsonObject& o, const QString& key, int maxLength, QString* out, QString* error) {
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull()) {
        *error = QStringLiteral("Missing field: %1").arg(key);
        return false;
    }
    return optionalString(o, key, maxLength, out, error);
}

bool isValidEmail(const QString& email) {
    // The rule the application applies before it sends an address, plus the length limit of
    // a forward path.
    static const QRegularExpression re(QStringLiteral("^[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$"));
    return email.size() <= 254 && re.match(email).hasMatch();
}

} // namespace quorvel::server

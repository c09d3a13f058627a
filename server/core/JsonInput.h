#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace quorvel::server {

// Reads a request body that must be one JSON object; on failure *error holds the message
// for the 400 answer.
std::optional<QJsonObject> parseJsonObject(const QByteArray& body, QString* error);

// Field readers for the usual refusals: a missing field, a wrong type or an oversized value.
// They return false and set *error; `out` is untouched then.
bool requireString(const QJsonObject& o, const QString& key, int maxLength, QString* out, QString* error);
bool optionalString(const QJsonObject& o, const QString& key, int maxLength, QString* out, QString* error);

bool isValidEmail(const QString& email);

} // namespace quorvel::server

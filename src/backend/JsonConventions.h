#pragma once

#include "backend/BackendError.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace quorvel {

// The backend's JSON conventions. Records are written and read with their property names
// (camel case); the client turns keys into snake case on the way out and back on the way in.

// targetLanguage → target_language, isUpdateAvailable → is_update_available; a name already in
// snake case stays as it is.
QString toSnakeCase(const QString& key);
// translated_text → translatedText; a key without inner underscores stays as it is.
QString toCamelCase(const QString& key);
// The same for every object key at any depth.
QJsonValue withSnakeCaseKeys(const QJsonValue& value);
QJsonValue withCamelCaseKeys(const QJsonValue& value);

// 2024-05-01T12:30:45.123Z (UTC, milliseconds).
QString formatIsoDate(const QDateTime& date);
// An internet date-time with or without fractional seconds, "Z" or a numeric offset; none for
// anything else (a date without time, a missing zone, impossible values).
std::optional<QDateTime> parseIsoDate(const QString& text);
inline constexpr char kInvalidDatePrefix[] = "Invalid ISO8601 date: ";

// Reads the fields of one JSON object for a record's decoder and keeps the first failure, so a
// decoder reads every field and checks once at the end:
//
//     JsonFields fields(value);
//     Record record{fields.text("translatedText"), fields.optionalText("detectedSourceLanguage")};
//     return fields.finish(std::move(record));
class JsonFields {
public:
    explicit JsonFields(const QJsonValue& value);

    bool ok() const { return !m_error.has_value(); }
    const std::optional<BackendError>& error() const { return m_error; }
    template <typename T> BackendResult<T> finish(T value) const {
        if (m_error)
            return *m_error;
        return value;
    }

    // Required fields: missing, null or of another type is a failure.
    QString text(const char* key);
    qint64 integer(const char* key);
    double number(const char* key);
    bool boolean(const char* key);
    QDateTime date(const char* key);
    // Optional fields: missing or null is none; another type is a failure.
    std::optional<QString> optionalText(const char* key);
    std::optional<qint64> optionalInteger(const char* key);
    std::optional<bool> optionalBoolean(const char* key);
    std::optional<QDateTime> optionalDate(const char* key);
    // The value as it stands (undefined when missing), for nested records.
    QJsonValue value(const char* key) const;

private:
    QJsonValue present(const char* key, bool required);
    void fail(QString description);

    QJsonObject m_object;
    std::optional<BackendError> m_error;
};

// An integer held by a JSON number (also 200.0), or none.
std::optional<qint64> jsonInteger(const QJsonValue& value);

} // namespace quorvel

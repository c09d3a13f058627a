#pragma once

#include "backend/BackendError.h"
#include "backend/JsonConventions.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <type_traits>

namespace quorvel {

// Reads a record from JSON whose keys are already in camel case. A record type provides
// `static BackendResult<T> fromJson(const QJsonValue&)`; QJsonValue and QJsonObject are read as
// they stand.
template <typename T> BackendResult<T> decodeJson(const QJsonValue& value) {
    if constexpr (std::is_same_v<T, QJsonValue>) {
        return value;
    } else if constexpr (std::is_same_v<T, QJsonObject>) {
        if (!value.isObject())
            return BackendError::decoding(QStringLiteral("Expected a JSON object"));
        return value.toObject();
    } else {
        return T::fromJson(value);
    }
}

// The wrapper of every backend answer. Read leniently: a code that is no integer is -1, a message
// that is no text is none, a data value that does not fit T is none; only a body that is no JSON
// object fails. Which codes mean success is the caller's business.
template <typename T> struct ApiEnvelope {
    qint64 code = -1;
    std::optional<QString> message;
    std::optional<T> data;

    static BackendResult<ApiEnvelope> fromJson(const QJsonValue& value) {
        if (!value.isObject())
            return BackendError::decoding(QStringLiteral("Expected a JSON object"));
        const QJsonObject object = value.toObject();
        ApiEnvelope envelope;
        envelope.code = jsonInteger(object.value(QLatin1String("code"))).value_or(-1);
        const QJsonValue message = object.value(QLatin1String("message"));
        if (message.isString())
            envelope.message = message.toString();
        const QJsonValue data = object.value(QLatin1String("data"));
        if (!data.isUndefined() && !data.isNull()) {
            BackendResult<T> decoded = decodeJson<T>(data);
            if (decoded)
                envelope.data = std::move(decoded).value();
        }
        return envelope;
    }

    // Keys in camel case, like every record; the client converts them when it sends.
    QJsonObject toJson() const {
        QJsonObject object{{QStringLiteral("code"), code}};
        if (message)
            object.insert(QStringLiteral("message"), *message);
        if (data) {
            if constexpr (std::is_same_v<T, QJsonValue>)
                object.insert(QStringLiteral("data"), *data);
            else
                object.insert(QStringLiteral("data"), data->toJson());
        }
        return object;
    }
};

} // namespace quorvel

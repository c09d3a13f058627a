/*
 * Converts users between the stored JSON form and in-memory values, and reads the backend's user
 * objects. Stored dates travel as fractional seconds since a fixed reference moment, converted at
 * millisecond precision in both directions. Backend dates arrive as ISO 8601 text. Parsing returns
 * nothing, rather than a partial user, when a required key is missing or a present value has the
 * wrong type.
 */
#include "accounts/User.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QTextBoundaryFinder>
#include <QTimeZone>

#include <cmath>

namespace quorvel {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of stored dates.
constexpr qint64 kReferenceDateOffsetSeconds = 978307200;

// The reference moment itself maps to 0, and one and a half seconds after it maps to 1.5.
double toReferenceSeconds(const QDateTime& date) {
    return double(date.toMSecsSinceEpoch()) / 1000.0 - double(kReferenceDateOffsetSeconds);
}

// Rounding to whole milliseconds undoes the division in toReferenceSeconds: 1.5 becomes (1.5 +
// 978307200) × 1000 = 978307201500 ms. The result is always UTC, whatever zone the stored date
// had.
QDateTime fromReferenceSeconds(double seconds) {
    const auto msecs = qint64(std::llround((seconds + double(kReferenceDateOffsetSeconds)) * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(msecs, QTimeZone::utc());
}

// The form with fractional seconds is tried first, then the plain one; a valid result is returned
// in UTC.
std::optional<QDateTime> parseIsoDate(const QString& text) {
    QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!date.isValid())
        date = QDateTime::fromString(text, Qt::ISODate);
    // A bare date has no time of day: not an internet date-time.
    if (!date.isValid() || !text.contains(QLatin1Char('T')))
        return std::nullopt;
    return date.toUTC();
}

// A missing key, null, a number or any other non-string all give nothing, so callers can tell an
// absent value from empty text.
std::optional<QString> text(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

} // namespace

QJsonObject User::toJson() const {
    QJsonObject object{
        {QStringLiteral("id"), id}, {QStringLiteral("email"), email}, {QStringLiteral("name"), name}};
    // Without a date the key is left out, which fromJson reads back as no date.
    if (createdAt)
        object.insert(QStringLiteral("createdAt"), toReferenceSeconds(*createdAt));
    return object;
}

QByteArray User::toJsonBytes() const {
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

std::optional<User> User::fromJson(const QJsonObject& object) {
    const std::optional<QString> id = text(object, QStringLiteral("id"));
    const std::optional<QString> email = text(object, QStringLiteral("email"));
    const std::optional<QString> name = text(object, QStringLiteral("name"));
    if (!id || !email || !name)
        return std::nullopt;
    User user{*id, *email, *name, std::nullopt};
    const QJsonValue created = object.value(QStringLiteral("createdAt"));
    // Missing or null means no date; any other non-number, such as a string, rejects the whole
    // user.
    if (created.isDouble())
        user.createdAt = fromReferenceSeconds(created.toDouble());
    else if (!created.isUndefined() && !created.isNull())
        return std::nullopt;
    return user;
}

std::optional<User> User::fromJsonBytes(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Malformed bytes and a top-level array both give nothing.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return fromJson(document.object());
}

QString User::initial() const {
    if (name.isEmpty())
        return QString();
    // The first grapheme is taken whole, so a letter followed by a combining mark keeps its mark.
    // The fallback of 1 covers a finder that reports no boundary.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = finder.toNextBoundary();
    return name.left(end > 0 ? end : 1).toUpper();
}

std::optional<BackendUser> BackendUser::fromJson(const QJsonObject& object) {
    const std::optional<QString> id = text(object, QStringLiteral("id"));
    const std::optional<QString> email = text(object, QStringLiteral("email"));
    if (!id || !email)
        return std::nullopt;
    // A nickname that is missing or not text becomes no nickname rather than a rejection.
    BackendUser user{*id, *email, text(object, QStringLiteral("nickname")), std::nullopt};
    // created_at is tried before createdAt, and the loop stops at the first present key. A valid
    // snake-case date therefore wins and the camel-case key is never read, while an invalid one
    // rejects the user even if the other key holds a valid date.
    for (const QString& key : {QStringLiteral("created_at"), QStringLiteral("createdAt")}) {
        const QJsonValue value = object.value(key);
        if (value.isUndefined() || value.isNull())
            continue;
        if (!value.isString())
            return std::nullopt;
        user.createdAt = parseIsoDate(value.toString());
        if (!user.createdAt)
            return std::nullopt;
        break;
    }
    return user;
}

User BackendUser::toUser() const {
    User user{id, email, QString(), createdAt};
    if (nickname) {
        user.name = *nickname;
    } else {
        // With "@" at index 0 the name comes out empty, and displayName then falls back to the
        // address.
        const qsizetype at = email.indexOf(QLatin1Char('@'));
        user.name = at < 0 ? email : email.left(at);
    }
    return user;
}

} // namespace quorvel

#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace quorvel {

// The signed-in user as the application keeps it (the "currentUser" entry of the settings store).
struct User {
    QString id;
    QString email;
    // May be empty.
    QString name;
    std::optional<QDateTime> createdAt;

    // Property names as keys; createdAt as seconds since 2001-01-01 UTC, written only when present.
    QJsonObject toJson() const;
    QByteArray toJsonBytes() const;
    // Ignores other keys; nothing when "id", "email" or "name" is missing or not text.
    static std::optional<User> fromJson(const QJsonObject& object);
    static std::optional<User> fromJsonBytes(const QByteArray& bytes);

    // The letter in the user's circle: the name's first character in upper case, empty for an
    // empty name.
    QString initial() const;
    // The name, or the address when the name is empty.
    QString displayName() const { return name.isEmpty() ? email : name; }

    friend bool operator==(const User&, const User&) = default;
};

// A user as the backend sends it (sign-in answers and "/auth/me").
struct BackendUser {
    QString id;
    QString email;
    std::optional<QString> nickname;
    std::optional<QDateTime> createdAt;

    // Snake-case or camel-case keys; nothing when "id" or "email" is missing or not text, or a
    // creation date is present but not an ISO 8601 date-time.
    static std::optional<BackendUser> fromJson(const QJsonObject& object);
    // The nickname, even an empty one; otherwise the part of the address before its first "@",
    // or the whole address when it has none.
    User toUser() const;
};

} // namespace quorvel

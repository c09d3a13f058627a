#pragma once

#include "core/Database.h"

#include <QList>
#include <QString>

#include <optional>

namespace quorvel::server {

struct UserRecord {
    QString id;
    QString email;
    std::optional<QString> nickname;
    std::optional<QString> passwordHash;
    std::optional<QString> googleSubject; // the Google account pinned to this one
    qint64 tokenVersion = 0;
    qint64 createdAtMs = 0;
};

struct ResetCodeRecord {
    QString userId;
    QString codeHash;
    int attempts = 0;
    qint64 expiresAt = 0; // ms since 1970
    qint64 createdAt = 0; // ms since 1970
};

// All account rows. Every statement is prepared once per connection with bound values.
// Failures throw DatabaseError.
class UserStore {
public:
    explicit UserStore(Database& db)
        : m_db(db) {}

    static QString normalizeEmail(const QString& email) { return email.toLower(); }

    std::optional<UserRecord> findById(const QString& id);
    std::optional<UserRecord> findByEmail(const QString& email);
    std::optional<UserRecord> findByGoogleSubject(const QString& googleSubject);
    // False when the address is taken.
    bool create(UserRecord& user);
    // Stores a new password hash and bumps the token version, which voids earlier tokens.
    void changePassword(const QString& userId, const QString& passwordHash);
    // Pins a Google account to an account that has none yet; false when it already has one.
    bool linkGoogle(const QString& userId, const QString& googleSubject);
    bool remove(const QString& email);
    QList<UserRecord> list();

    void storeResetCode(const QString& email, const QString& userId, const QString& codeHash,
                        qint64 expiresAtMs, qint64 nowMs);
    std::optional<ResetCodeRecord> resetCode(const QString& email);
    // Takes one try of the code atomically; false when none is left or the code has expired.
    bool takeResetAttempt(const QString& email, int maxAttempts, qint64 nowMs);
    // Removes the code if it still matches; true for the one caller that removed it.
    bool consumeResetCode(const QString& email, const QString& codeHash);

private:
    UserRecord read(QSqlQuery& q);
    Database& m_db;
};

} // namespace quorvel::server

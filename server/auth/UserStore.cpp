/*
 * Maps account and reset-code rows to records through Database::run, reading columns by position
 * in the order kColumns gives. Email lookups go through normalizeEmail and the email_norm column,
 * so addresses match regardless of case. Reset codes are keyed by normalized address, one per
 * address. Single-row updates report success through the affected-row count, so concurrent callers
 * are settled by the database.
 */
#include "auth/UserStore.h"

#include <QDateTime>
#include <QUuid>

namespace quorvel::server {

namespace {
// read() depends on this order, from index 0 for id through 6 for google_sub; changing it means
// changing read() as well.
const QString kColumns =
    QStringLiteral("id, email, nickname, password_hash, token_version, created_at, google_sub");

QVariant optionalText(const std::optional<QString>& v) {
    // A null QVariant typed as string binds as SQL NULL, so an absent optional is stored as NULL
    // rather than as empty text.
    return v ? QVariant(*v) : QVariant(QMetaType(QMetaType::QString));
}
} // namespace

UserRecord UserStore::read(QSqlQuery& q) {
    UserRecord u;
    u.id = q.value(0).toString();
    u.email = q.value(1).toString();
    // A NULL column leaves the optional empty, so an account without a password has no
    // passwordHash at all.
    if (!q.value(2).isNull())
        u.nickname = q.value(2).toString();
    if (!q.value(3).isNull())
        u.passwordHash = q.value(3).toString();
    u.tokenVersion = q.value(4).toLongLong();
    u.createdAtMs = q.value(5).toLongLong();
    if (!q.value(6).isNull())
        u.googleSubject = q.value(6).toString();
    return u;
}

std::optional<UserRecord> UserStore::findById(const QString& id) {
    QSqlQuery& q =
        m_db.run(QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM users WHERE id = ?"), {id});
    std::optional<UserRecord> out;
    if (q.next())
        out = read(q);
    q.finish();
    return out;
}

std::optional<UserRecord> UserStore::findByEmail(const QString& email) {
    QSqlQuery& q =
        m_db.run(QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM users WHERE email_norm = ?"),
                 {normalizeEmail(email)});
    std::optional<UserRecord> out;
    if (q.next())
        out = read(q);
    q.finish();
    return out;
}

std::optional<UserRecord> UserStore::findByGoogleSubject(const QString& googleSubject) {
    QSqlQuery& q =
        m_db.run(QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM users WHERE google_sub = ?"),
                 {googleSubject});
    std::optional<UserRecord> out;
    if (q.next())
        out = read(q);
    q.finish();
    return out;
}

bool UserStore::create(UserRecord& user) {
    // The early check answers the common duplicate case without relying on an exception.
    if (findByEmail(user.email))
        return false;
    // The id and createdAtMs are written into the caller's record before the insert, so they are
    // set even when the race path below returns false.
    user.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    user.createdAtMs = QDateTime::currentMSecsSinceEpoch();
    try {
        m_db.run(
            QStringLiteral("INSERT INTO users (id, email, email_norm, nickname, password_hash, google_sub, "
                           "token_version, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)"),
            {user.id, user.email, normalizeEmail(user.email), optionalText(user.nickname),
             optionalText(user.passwordHash), optionalText(user.googleSubject), user.createdAtMs,
             user.createdAtMs});
    } catch (const DatabaseError&) {
        // Another process may have taken the address between the check and the insert.
        if (findByEmail(user.email))
            return false;
        // Any other failure, with the address still free, goes on to the caller.
        throw;
    }
    return true;
}

void UserStore::changePassword(const QString& userId, const QString& passwordHash) {
    // An unknown id updates no row, and nothing reports it.
    m_db.run(QStringLiteral(
                 "UPDATE users SET password_hash = ?, token_version = token_version + 1, updated_at = ? "
                 "WHERE id = ?"),
             {passwordHash, QDateTime::currentMSecsSinceEpoch(), userId});
}

bool UserStore::linkGoogle(const QString& userId, const QString& googleSubject) {
    QSqlQuery& q = m_db.run(
        QStringLiteral("UPDATE users SET google_sub = ?, updated_at = ? WHERE id = ? AND google_sub IS NULL"),
        {googleSubject, QDateTime::currentMSecsSinceEpoch(), userId});
    // The IS NULL guard leaves an existing link untouched. A subject already pinned to another
    // account violates the users_google_sub unique index and throws from run instead.
    return q.numRowsAffected() == 1;
}

bool UserStore::remove(const QString& email) {
    const auto user = findByEmail(email);
    if (!user)
        return false;
    // Codes are deleted before the user, so none survive the account.
    m_db.run(QStringLiteral("DELETE FROM reset_codes WHERE user_id = ?"), {user->id});
    QSqlQuery& q = m_db.run(QStringLiteral("DELETE FROM users WHERE id = ?"), {user->id});
    return q.numRowsAffected() > 0;
}

QList<UserRecord> UserStore::list() {
    // Oldest accounts come first, with ties ordered by normalized address.
    QSqlQuery& q = m_db.run(QStringLiteral("SELECT ") + kColumns +
                            QStringLiteral(" FROM users ORDER BY created_at, email_norm"));
    QList<UserRecord> out;
    while (q.next())
        out << read(q);
    q.finish();
    return out;
}

void UserStore::storeResetCode(const QString& email, const QString& userId, const QString& codeHash,
                               qint64 expiresAtMs, qint64 nowMs) {
    const QString norm = normalizeEmail(email);
    // Deleting first keeps one code per address, which email_norm as primary key requires, and the
    // new code starts with zero attempts. The two statements run separately, not in one
    // transaction.
    m_db.run(QStringLiteral("DELETE FROM reset_codes WHERE email_norm = ?"), {norm});
    m_db.run(QStringLiteral(
                 "INSERT INTO reset_codes (email_norm, user_id, code_hash, attempts, expires_at, created_at) "
                 "VALUES (?, ?, ?, 0, ?, ?)"),
             {norm, userId, codeHash, expiresAtMs, nowMs});
}

std::optional<ResetCodeRecord> UserStore::resetCode(const QString& email) {
    QSqlQuery& q = m_db.run(QStringLiteral("SELECT user_id, code_hash, attempts, expires_at, created_at "
                                           "FROM reset_codes WHERE email_norm = ?"),
                            {normalizeEmail(email)});
    std::optional<ResetCodeRecord> out;
    if (q.next()) {
        ResetCodeRecord r;
        r.userId = q.value(0).toString();
        r.codeHash = q.value(1).toString();
        r.attempts = q.value(2).toInt();
        r.expiresAt = q.value(3).toLongLong();
        r.createdAt = q.value(4).toLongLong();
        out = r;
    }
    q.finish();
    return out;
}

bool UserStore::takeResetAttempt(const QString& email, int maxAttempts, qint64 nowMs) {
    // The check and the increment are one statement, so concurrent tries cannot exceed
    // maxAttempts. With maxAttempts 3 and attempts at 2, one call succeeds and leaves 3, and every
    // later call fails. An expired code (expires_at at or before nowMs) or a missing code also
    // gives false.
    QSqlQuery& q = m_db.run(QStringLiteral("UPDATE reset_codes SET attempts = attempts + 1 "
                                           "WHERE email_norm = ? AND attempts < ? AND expires_at > ?"),
                            {normalizeEmail(email), maxAttempts, nowMs});
    return q.numRowsAffected() == 1;
}

bool UserStore::consumeResetCode(const QString& email, const QString& codeHash) {
    // If two callers race with the same hash, only one delete finds the row.
    QSqlQuery& q = m_db.run(QStringLiteral("DELETE FROM reset_codes WHERE email_norm = ? AND code_hash = ?"),
                            {normalizeEmail(email), codeHash});
    return q.numRowsAffected() == 1;
}

} // namespace quorvel::server

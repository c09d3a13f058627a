/*
 * Keeps per-bucket, per-key attempt counts in the rate_limits table. reserve counts an attempt up
 * front with a single upsert, release takes it back for an attempt that succeeded, retryAfterMs
 * reports how long a locked key must wait, and clear forgets the key. Every method goes through
 * Database::run, so storage failures surface as DatabaseError.
 */
#include "auth/RateLimiter.h"

#include "core/Database.h"

#include <utility>

namespace quorvel::server {

FailureLimiter::FailureLimiter(Database& db, QString bucket, int maxFailures, qint64 windowMs)
    : m_db(db)
    , m_bucket(std::move(bucket))
    , m_max(maxFailures)
    , m_windowMs(windowMs) {}

qint64 FailureLimiter::retryAfterMs(const QString& key, qint64 nowMs) {
    QSqlQuery& q = m_db.run(
        QStringLiteral("SELECT window_start, hits FROM rate_limits WHERE bucket = ? AND subject = ?"),
        {m_bucket, key});
    // A key with no row has never been counted, so it may try now.
    if (!q.next())
        return 0;
    const qint64 start = q.value(0).toLongLong();
    const int hits = q.value(1).toInt();
    q.finish();
    // A window that started at or before nowMs minus the window has passed. For example, start
    // 1000, window 60000, now 31000 and hits at the limit give 1000 + 60000 - 31000 = 30000.
    if (start <= nowMs - m_windowMs || hits < m_max)
        return 0;
    return start + m_windowMs - nowMs;
}

bool FailureLimiter::reserve(const QString& key, qint64 nowMs) {
    prune(nowMs);
    const qint64 expired = nowMs - m_windowMs;
    // Both SQL dialects read the old row in SET and WHERE; a row comes back only when counted.
    QSqlQuery& q = m_db.run(
        QStringLiteral("INSERT INTO rate_limits (bucket, subject, window_start, hits) VALUES (?, ?, ?, 1) "
                       "ON CONFLICT (bucket, subject) DO UPDATE SET "
                       "window_start = CASE WHEN rate_limits.window_start <= ? THEN excluded.window_start "
                       "ELSE rate_limits.window_start END, "
                       "hits = CASE WHEN rate_limits.window_start <= ? THEN 1 ELSE rate_limits.hits + 1 END "
                       "WHERE rate_limits.window_start <= ? OR rate_limits.hits < ? "
                       "RETURNING hits"),
        {m_bucket, key, nowMs, expired, expired, expired, m_max});
    // RETURNING yields a row only when the insert or the update happened. When the conflict's
    // WHERE is false (window still open and hits already at m_max), nothing is written and no row
    // comes back. Values bind in this order: nowMs as the new window start, then the expiry cutoff
    // for both CASEs and the WHERE, then the limit.
    const bool counted = q.next();
    q.finish();
    return counted;
}

// The range test means a reservation whose window has since restarted (window_start later than
// stampMs) or expired takes nothing off the current count. The hits > 0 test keeps the count from
// going below zero.
void FailureLimiter::release(const QString& key, qint64 stampMs) {
    // Only from the window the reservation was counted in.
    m_db.run(
        QStringLiteral("UPDATE rate_limits SET hits = hits - 1 WHERE bucket = ? AND subject = ? AND hits > 0 "
                       "AND window_start <= ? AND window_start > ?"),
        {m_bucket, key, stampMs, stampMs - m_windowMs});
}

void FailureLimiter::clear(const QString& key) {
    m_db.run(QStringLiteral("DELETE FROM rate_limits WHERE bucket = ? AND subject = ?"), {m_bucket, key});
}

void FailureLimiter::prune(qint64 nowMs) {
    // Pruning runs at most once a minute per limiter object, and only removes this bucket's
    // expired rows. m_lastPrune starts at 0, so the first call always prunes.
    if (nowMs - m_lastPrune < 60'000)
        return;
    m_lastPrune = nowMs;
    m_db.run(QStringLiteral("DELETE FROM rate_limits WHERE bucket = ? AND window_start <= ?"),
             {m_bucket, nowMs - m_windowMs});
}

} // namespace quorvel::server

#pragma once

#include <QString>

namespace quorvel::server {

class Database;

// Counts attempts per key in a window that opens with the first counted attempt, in the database,
// so that every server process sharing it sees the same counts. Counting is one atomic upsert
// (insert, or add one while under the limit or once the window has passed), so concurrent
// attempts on any number of processes cannot all pass the check. Each limiter has a bucket name
// of its own. Throws DatabaseError when storage fails.
class FailureLimiter {
public:
    FailureLimiter(Database& db, QString bucket, int maxFailures, qint64 windowMs);

    // Milliseconds until the key may try again; 0 when it may now.
    qint64 retryAfterMs(const QString& key, qint64 nowMs);
    // Counts an attempt as failed before its outcome is known; false (and nothing counted) when
    // the key is locked.
    bool reserve(const QString& key, qint64 nowMs);
    // Takes back one reservation made at stampMs, for an attempt that turned out well.
    void release(const QString& key, qint64 stampMs);
    void clear(const QString& key);

private:
    void prune(qint64 nowMs);

    Database& m_db;
    QString m_bucket;
    int m_max;
    qint64 m_windowMs;
    qint64 m_lastPrune = 0;
};

} // namespace quorvel::server

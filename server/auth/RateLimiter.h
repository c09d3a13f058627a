#pragma once

#include <QHash>
#include <QList>
#include <QString>

namespace quorvel::server {

// Counts failures per key in a sliding window. Kept in memory: each server process limits on
// its own, which is enough to stop guessing at full speed.
class FailureLimiter {
public:
    FailureLimiter(int maxFailures, qint64 windowMs)
        : m_max(maxFailures)
        , m_windowMs(windowMs) {}

    // Milliseconds until the key may try again; 0 when it may now.
    qint64 retryAfterMs(const QString& key, qint64 nowMs);
    void recordFailure(const QString& key, qint64 nowMs);
    // Counts an attempt as failed before its outcome is known, so that parallel attempts cannot
    // all pass the check; false (and nothing counted) when the key is locked.
    bool reserve(const QString& key, qint64 nowMs);
    // Takes back one reservation made at stampMs, for an attempt that turned out well.
    void release(const QString& key, qint64 stampMs);
    void clear(const QString& key) { m_failures.remove(key); }

private:
    void prune(qint64 nowMs);

    int m_max;
    qint64 m_windowMs;
    QHash<QString, QList<qint64>> m_failures;
    qint64 m_lastPrune = 0;
};

} // namespace quorvel::server

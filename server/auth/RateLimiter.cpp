#include "auth/RateLimiter.h"

namespace quorvel::server {

qint64 FailureLimiter::retryAfterMs(const QString& key, qint64 nowMs) {
    prune(nowMs);
    auto it = m_failures.find(key);
    if (it == m_failures.end())
        return 0;
    QList<qint64>& times = *it;
    while (!times.isEmpty() && times.first() <= nowMs - m_windowMs)
        times.removeFirst();
    if (times.size() < m_max)
        return 0;
    // The oldest failure that still counts has to leave the window first.
    return times[times.size() - m_max] + m_windowMs - nowMs;
}

void FailureLimiter::recordFailure(const QString& key, qint64 nowMs) {
    QList<qint64>& times = m_failures[key];
    times.append(nowMs);
    // Keep the list bounded; only the newest m_max entries matter.
    while (times.size() > m_max)
        times.removeFirst();
}

bool FailureLimiter::reserve(const QString& key, qint64 nowMs) {
    if (retryAfterMs(key, nowMs) > 0)
        return false;
    recordFailure(key, nowMs);
    return true;
}

void FailureLimiter::release(const QString& key, qint64 stampMs) {
    const auto it = m_failures.find(key);
    if (it == m_failures.end())
        return;
    it->removeOne(stampMs);
    if (it->isEmpty())
        m_failures.erase(it);
}

void FailureLimiter::prune(qint64 nowMs) {
    if (nowMs - m_lastPrune < 60'000)
        return;
    m_lastPrune = nowMs;
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        if (it->isEmpty() || it->last() <= nowMs - m_windowMs)
            it = m_failures.erase(it);
        else
            ++it;
    }
}

} // namespace quorvel::server

#include "http/ConnectionBudget.h"

#include "core/Log.h"

#include <QDateTime>
#include <QDir>

#include <algorithm>

#include <sys/resource.h>

namespace quorvel::server {

namespace {

// Database connections, log and data files, the TLS store and Apertium pipes come and go.
constexpr int kDescriptorMargin = 64;

} // namespace

ConnectionBudget::ConnectionBudget(int capacity, int maxPerClient)
    : m_capacity(std::max(1, capacity))
    , m_maxPerClient(std::max(1, maxPerClient))
    , m_reserve(std::clamp(m_capacity / 10, 1, 256)) {}

int ConnectionBudget::capacityFromDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 65536;
    const int inUse = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    const qint64 free = qint64(limit.rlim_cur) - inUse - kDescriptorMargin;
    return int(std::clamp<qint64>(free, 8, 65536));
}

QString ConnectionBudget::keyOf(const QHostAddress& address) {
    // An IPv4 client reached through an IPv6 socket is the same client.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

bool ConnectionBudget::admits(const QHostAddress& address) const {
    const int held = m_perClient.value(keyOf(address));
    if (held >= m_maxPerClient || m_open >= m_capacity)
        return false;
    return m_open < m_capacity - m_reserve || held == 0;
}

void ConnectionBudget::opened(const QHostAddress& address) {
    ++m_open;
    ++m_perClient[keyOf(address)];
}

void ConnectionBudget::closed(const QHostAddress& address) {
    --m_open;
    const QString key = keyOf(address);
    const auto it = m_perClient.find(key);
    if (it != m_perClient.end() && --*it <= 0)
        m_perClient.erase(it);
}

void ConnectionBudget::refused(const QHostAddress& address) {
    ++m_refusedSinceLog;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - m_lastLogMs < 5000)
        return;
    logInfo(QStringLiteral("connections_refused"), {{QStringLiteral("count"), m_refusedSinceLog},
                                                    {QStringLiteral("last_client"), address.toString()},
                                                    {QStringLiteral("open"), m_open},
                                                    {QStringLiteral("capacity"), m_capacity}});
    m_refusedSinceLog = 0;
    m_lastLogMs = now;
}

} // namespace quorvel::server

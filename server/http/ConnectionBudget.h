#pragma once

#include <QHash>
#include <QHostAddress>
#include <QString>

namespace quorvel::server {

// How many connections the server holds, in all and per client address, so that one client
// cannot take every descriptor. Connections are refused when accepted (closed before any byte is
// read) once their address holds maxPerClient, or once the server is near its capacity and the
// address holds any: the last `reserve` places stay for addresses without a connection (health
// checks, new clients), and established connections keep being served. Main thread only.
class ConnectionBudget {
public:
    // capacity: connections the process can hold (its descriptor limit less what else it uses).
    ConnectionBudget(int capacity, int maxPerClient);

    // Capacity from this process's descriptor limit (RLIMIT_NOFILE) less the descriptors open now
    // and a margin for database connections and files opened later.
    static int capacityFromDescriptorLimit();

    // True when a connection from address may be taken.
    bool admits(const QHostAddress& address) const;
    void opened(const QHostAddress& address);
    void closed(const QHostAddress& address);
    // Counts a refusal; logs a summary at most every few seconds.
    void refused(const QHostAddress& address);

    int open() const { return m_open; }
    int capacity() const { return m_capacity; }
    int reserve() const { return m_reserve; }

private:
    static QString keyOf(const QHostAddress& address);

    int m_capacity;
    int m_maxPerClient;
    int m_reserve;
    int m_open = 0;
    QHash<QString, int> m_perClient;
    qint64 m_refusedSinceLog = 0;
    qint64 m_lastLogMs = 0;
};

} // namespace quorvel::server

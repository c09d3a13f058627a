#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace quorvel {

// Every log line and debug message of the application goes through here. By default lines are
// discarded; QUORVEL_DEBUG=1 writes them to standard error. Thread-safe.
void debugLog(const QString& line);

// Whether lines currently reach anyone (stderr or a sink); lets callers skip costly composition.
bool debugLogEnabled();

using DebugLogSink = std::function<void(const QString& line)>;

// Installs a sink for its lifetime (tests); the previous sink comes back on destruction. While a
// sink is installed, lines go to it instead of standard error.
class ScopedDebugLogSink {
public:
    explicit ScopedDebugLogSink(DebugLogSink sink);
    ~ScopedDebugLogSink();
    ScopedDebugLogSink(const ScopedDebugLogSink&) = delete;
    ScopedDebugLogSink& operator=(const ScopedDebugLogSink&) = delete;

private:
    DebugLogSink m_previous;
};

// Convenience sink that collects the lines composed while it lives.
class DebugLogCapture {
public:
    DebugLogCapture();
    QStringList lines() const;
    bool contains(const QString& fragment) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    ScopedDebugLogSink m_guard;
};

} // namespace quorvel

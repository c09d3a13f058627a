/*
 * Routes each log line to the single process-wide sink if one is set, otherwise to standard error
 * when QUORVEL_DEBUG is 1. Scoped sinks nest by saving the previous sink and restoring it on
 * destruction. The capture class is one such sink, collecting lines under its own lock.
 */
#include "base/DebugLog.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace quorvel {
namespace {

QMutex& sinkMutex() {
    static QMutex mutex;
    return mutex;
}

DebugLogSink& currentSink() {
    static DebugLogSink sink;
    return sink;
}

bool stderrEnabled() {
    // Read once on first use; changing the variable afterwards has no effect.
    static const bool enabled = qEnvironmentVariable("QUORVEL_DEBUG") == QLatin1String("1");
    return enabled;
}

} // namespace

bool debugLogEnabled() {
    QMutexLocker lock(&sinkMutex());
    return currentSink() || stderrEnabled();
}

void debugLog(const QString& line) {
    // The sink is copied under the lock and called outside it, so a sink may itself log without
    // deadlocking on the non-recursive mutex.
    DebugLogSink sink;
    {
        QMutexLocker lock(&sinkMutex());
        sink = currentSink();
    }
    if (sink) {
        sink(line);
        return;
    }
    if (stderrEnabled()) {
        const QByteArray bytes = line.toUtf8() + '\n';
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        // Flushed at once so each line is out even if the process ends right after.
        std::fflush(stderr);
    }
}

ScopedDebugLogSink::ScopedDebugLogSink(DebugLogSink sink) {
    QMutexLocker lock(&sinkMutex());
    // Nesting holds only if scoped sinks are destroyed in reverse order of creation.
    m_previous = std::exchange(currentSink(), std::move(sink));
}

ScopedDebugLogSink::~ScopedDebugLogSink() {
    QMutexLocker lock(&sinkMutex());
    currentSink() = std::move(m_previous);
}

struct DebugLogCapture::State {
    mutable QMutex mutex;
    QStringList lines;
};

// m_state is declared before m_guard, so it exists when the sink's lambda copies it; the lambda
// keeps State alive on its own.
DebugLogCapture::DebugLogCapture()
    : m_state(std::make_shared<State>())
    , m_guard([state = m_state](const QString& line) {
        QMutexLocker lock(&state->mutex);
        state->lines.append(line);
    }) {}

QStringList DebugLogCapture::lines() const {
    QMutexLocker lock(&m_state->mutex);
    return m_state->lines;
}

bool DebugLogCapture::contains(const QString& fragment) const {
    QMutexLocker lock(&m_state->mutex);
    for (const QString& line : m_state->lines) {
        if (line.contains(fragment))
            return true;
    }
    return false;
}

} // namespace quorvel

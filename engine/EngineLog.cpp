/*
 * Sends engine log lines to one process-wide sink that a mutex guards. writeLog filters lines by
 * threshold, copies the sink under the lock, then calls it outside the lock. With no sink set,
 * lines go to stderr only when QUORVEL_DEBUG is exactly "1".
 */
#include "engine/EngineLog.h"

#include <QtGlobal>

#include <cstdio>
#include <mutex>

namespace quorvel::engine {

namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

LogSink& currentSink() {
    static LogSink sink;
    return sink;
}

void defaultSink(LogLevel, const QString& line) {
    if (debugOverride()) {
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    }
}

} // namespace

bool debugOverride() {
    // Read once per process: later changes to the environment have no effect.
    static const bool enabled = qEnvironmentVariable("QUORVEL_DEBUG") == QLatin1String("1");
    return enabled;
}

void setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(sink);
}

void writeLog(LogLevel threshold, LogLevel level, const QString& line) {
    // Lower values are more severe. With threshold info (2), debug (3) is dropped and error (1)
    // passes. A none threshold drops every line.
    if (level == LogLevel::none || static_cast<int>(level) > static_cast<int>(threshold)) {
        return;
    }
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    if (sink) {
        sink(level, line);
    } else {
        defaultSink(level, line);
    }
}

} // namespace quorvel::engine

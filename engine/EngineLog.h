// Where the engine's log lines go. The application connects its debug log here; until it does,
// lines reach stderr only under the debug override below.
#pragma once

#include "engine/EngineTypes.h"

#include <QString>

#include <functional>

namespace quorvel::engine {

using LogSink = std::function<void(LogLevel level, const QString& line)>;

// Process-wide; may be called from any thread. An empty sink restores the default.
void setLogSink(LogSink sink);

// Hands the line to the sink when `level` is admitted by `threshold`. Callable from any thread.
void writeLog(LogLevel threshold, LogLevel level, const QString& line);

// QUORVEL_DEBUG=1: the engine's one environment read, a debug override for programs that hand it
// no log sink (command-line tools, benchmarks). It lets unsinked lines and FFmpeg's own
// diagnostics reach stderr.
bool debugOverride();

} // namespace quorvel::engine

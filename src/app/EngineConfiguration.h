#pragma once

#include "engine/EngineTypes.h"

namespace quorvel {

struct AppConfig;

// The speech engine's process-wide settings from the application's configuration: hub, fake
// microphone, processor level and log level. The model folder, compute options and threads are
// left for the transcription subsystem, which knows the user's choices.
engine::EngineConfig engineConfiguration(const AppConfig& config);

} // namespace quorvel

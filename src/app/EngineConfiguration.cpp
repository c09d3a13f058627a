#include "app/EngineConfiguration.h"

#include "base/AppConfig.h"

namespace quorvel {

engine::EngineConfig engineConfiguration(const AppConfig& config) {
    engine::EngineConfig engine;
    engine.hubEndpoint = config.hubEndpoint.toString();
    engine.fakeMicrophone = {config.fakeMicrophoneFile, config.fakeMicrophoneSpeed};
    engine.cpuLevel = config.cpuLevel;
    // The engine's debug lines are composed only when someone reads them.
    engine.logLevel = config.debug ? engine::LogLevel::debug : engine::LogLevel::info;
    return engine;
}

} // namespace quorvel

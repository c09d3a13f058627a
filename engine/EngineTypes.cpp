/*
 * Turns engine enum and raw settings values into the fixed names used in logs.
 */
#include "engine/EngineTypes.h"

namespace quorvel::engine {

QString modelStateName(ModelState state) {
    switch (state) {
    case ModelState::unloading:
        return QStringLiteral("unloading");
    case ModelState::unloaded:
        return QStringLiteral("unloaded");
    case ModelState::loading:
        return QStringLiteral("loading");
    case ModelState::loaded:
        return QStringLiteral("loaded");
    case ModelState::prewarming:
        return QStringLiteral("prewarming");
    case ModelState::prewarmed:
        return QStringLiteral("prewarmed");
    case ModelState::downloading:
        return QStringLiteral("downloading");
    case ModelState::downloaded:
        return QStringLiteral("downloaded");
    }
    // Reached only for a value outside the listed states, for example an integer cast to
    // ModelState.
    return QStringLiteral("unknown");
}

// Takes the raw integer as settings store it, so values outside ComputeUnits give "unknown".
QString computeUnitsName(int rawValue) {
    switch (rawValue) {
    case 0:
        return QStringLiteral("cpuOnly");
    case 1:
        return QStringLiteral("cpuAndGPU");
    case 2:
        return QStringLiteral("all");
    case 3:
        return QStringLiteral("cpuAndNeuralEngine");
    default:
        return QStringLiteral("unknown");
    }
}

} // namespace quorvel::engine

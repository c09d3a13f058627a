// Where there is speech, by the engine's voice detection (relative energy per 0.1 s buffer).
#pragma once

#include "engine/diarization/SpeakerTurns.h"

#include <span>
#include <vector>

namespace quorvel::diarization {

// Buffers whose relative energy exceeds `threshold` are speech; pauses shorter than 0.3 s inside
// speech are bridged (a stop consonant, a breath), and speech shorter than 0.2 s is dropped.
std::vector<TimeSpan> speechRegions(std::span<const float> samples, double threshold = 0.3);

} // namespace quorvel::diarization

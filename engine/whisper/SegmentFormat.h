#pragma once

#include "engine/whisper/Results.h"

#include <string>
#include <vector>

namespace quorvel::whisper {

// "HH:MM:SS.mmm", rounded to the millisecond; negative times show as 00:00:00.000.
std::string formatTimestamp(float seconds);

// One line per segment: its text without surrounding white space, after "[start --> end] " with timestamps.
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                        bool withTimestamps);

} // namespace quorvel::whisper

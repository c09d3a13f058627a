// The speakers of a diarisation put on the speech model's segments: each segment labelled, and a
// segment in which the speaker changes split into one segment per speaker at word boundaries.
#pragma once

#include "engine/diarization/SpeakerTurns.h"
#include "engine/whisper/Results.h"

#include <span>
#include <vector>

namespace quorvel::diarization {

struct SpeakerSegments {
    std::vector<whisper::TranscriptionSegment> segments; // ids renumbered from 0
    std::vector<int> speakers;                           // one per segment; −1 where no turn is near
};

// Split parts keep their words, the text of those words, their tokens with the log-probabilities
// and the segment's other values; segments without word times are labelled but never split.
SpeakerSegments splitBySpeaker(const std::vector<whisper::TranscriptionSegment>& segments,
                               std::span<const SpeakerTurn> turns);

} // namespace quorvel::diarization

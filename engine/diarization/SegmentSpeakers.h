// Putting the speakers of a diarisation on the transcriber's segments and words.
#pragma once

#include "engine/diarization/SpeakerTurns.h"

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::diarization {

struct TimedSegment {
    double start = 0.0;
    double end = 0.0;
    std::vector<TimeSpan> words; // may be empty
};

// A segment or, where the speaker changes inside it, one part of it: words [wordBegin, wordEnd).
struct LabelledPiece {
    std::size_t segment = 0;
    std::size_t wordBegin = 0;
    std::size_t wordEnd = 0;
    double start = 0.0;
    double end = 0.0;
    int speaker = -1; // −1: no turn near it
    bool operator==(const LabelledPiece&) const = default;
};

// Each segment gets the speaker who talks most of its time (the nearest turn's when none overlaps).
// A segment with word times that spans a change of speaker is split at the word boundary nearest
// to the change; its parts are listed in order, and every word belongs to exactly one part.
std::vector<LabelledPiece> labelSegments(std::span<const SpeakerTurn> turns,
                                         std::span<const TimedSegment> segments);

// The speaker talking most in [start, end), or the nearest turn's; −1 without turns.
int speakerOf(std::span<const SpeakerTurn> turns, double start, double end);

} // namespace quorvel::diarization

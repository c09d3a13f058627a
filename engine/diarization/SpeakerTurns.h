// The results of speaker diarisation and what they are matched against: times in seconds.
#pragma once

#include <vector>

namespace quorvel::diarization {

constexpr int kSampleRate = 16000;
constexpr int kMaxSpeakers = 8;

struct TimeSpan {
    double start = 0.0;
    double end = 0.0;
    double duration() const { return end - start; }
    bool operator==(const TimeSpan&) const = default;
};

// A stretch of speech by one speaker; speakers are numbered from 0 in order of first appearance.
struct SpeakerTurn {
    double start = 0.0;
    double end = 0.0;
    int speaker = 0;
    bool operator==(const SpeakerTurn&) const = default;
};

struct Diarization {
    std::vector<SpeakerTurn> turns; // in time order, not overlapping
    int speakerCount = 0;
};

} // namespace quorvel::diarization

// Diarisation error rate: how much of the reference speech time is attributed wrongly.
#pragma once

#include "engine/diarization/SpeakerTurns.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::diarization {

// A reference turn: speakers are any integers and turns of different speakers may overlap.
struct ErrorRate {
    double scored = 0.0;     // reference speech time scored, speaker-weighted (overlap counts twice)
    double missed = 0.0;     // reference speech with no hypothesis speaker for it
    double falseAlarm = 0.0; // hypothesis speech beyond the reference speakers at the time
    double confusion = 0.0;  // speech given to the wrong speaker under the best one-to-one mapping
    double rate() const { return scored > 0.0 ? (missed + falseAlarm + confusion) / scored : 0.0; }
};

// Scores a hypothesis against a reference. Time within `collar` seconds of any reference turn's
// start or end is not scored. Reference and hypothesis speakers are paired one-to-one so that the
// time they share is largest; unpaired hypothesis speakers are wrong wherever they speak.
ErrorRate diarizationErrorRate(std::span<const SpeakerTurn> reference,
                               std::span<const SpeakerTurn> hypothesis, double collar = 0.25);

// RTTM lines "SPEAKER file 1 start duration <NA> <NA> name <NA> <NA>"; speakers are numbered by
// first appearance of their names. nullopt when a SPEAKER line cannot be read.
std::optional<std::vector<SpeakerTurn>> readRttm(const std::string& text);

} // namespace quorvel::diarization

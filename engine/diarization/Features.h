// Frame features for telling speakers apart: mel-frequency cepstral coefficients every 10 ms.
//
// Why cepstra with mean and variance normalisation: the cepstrum of a 25 ms frame describes the
// spectral envelope (vocal tract length and shape, voice quality), which is what differs between
// speakers, while dropping c0 leaves loudness out, so a speaker moving away from the microphone
// stays one speaker. The mean over the whole recording is the microphone's and the room's
// colouring, common to everyone, so it is subtracted; dividing by the deviation gives every
// coefficient the same weight in the distances used later. Both are taken over the speech frames
// of the whole recording, never per segment: a per-segment mean would remove the very envelope
// that tells speakers apart.
#pragma once

#include "engine/diarization/SpeakerTurns.h"

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::diarization {

constexpr double kFrameSeconds = 0.01;
constexpr int kCepstra = 19; // c1 … c19 of 40 mel bands

// Rows of `dims` floats, one per 10 ms frame; frame f is centred on f · 10 ms.
struct FeatureMatrix {
    int dims = 0;
    std::vector<float> data;

    std::size_t frames() const { return dims > 0 ? data.size() / static_cast<std::size_t>(dims) : 0; }
    const float* row(std::size_t frame) const { return data.data() + frame * static_cast<std::size_t>(dims); }
    float* row(std::size_t frame) { return data.data() + frame * static_cast<std::size_t>(dims); }
};

// Cepstra c1…c19 of 16 kHz audio (25 ms Hann windows, 10 ms hop, 40 mel bands 100–7600 Hz), the
// spectra computed on `threads` threads (0: every core).
FeatureMatrix cepstra(std::span<const float> samples, int threads = 0);

// Subtracts the mean and divides by the standard deviation of each coefficient, both measured over
// the frames inside `speech` (over all frames when it is empty).
void normaliseMeanAndVariance(FeatureMatrix& features, std::span<const TimeSpan> speech);

std::size_t frameAt(double seconds);

} // namespace quorvel::diarization

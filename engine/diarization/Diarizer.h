// Who spoke when in a recording:
//  1. speech regions from the voice detection; cepstra of every 10 ms frame (Features.h);
//  2. each region cut at its speaker-change points, long pieces into parts of at most 3 s;
//  3. one embedding per piece of at least 0.8 s, clustered (average linkage, count by silhouette
//     unless given);
//  4. one full-covariance Gaussian per cluster, and every frame of speech given to a speaker along
//     the best path through them (a change costs a penalty), twice, re-estimating the Gaussians;
//  5. with the count to find, the two speakers that one Gaussian fits nearly as well as two are
//     merged and step 4 repeated, until every pair is distinct.
// Nothing here handles overlapping speech (each moment has one speaker), voices as close as two
// people of the same sex and accent, or far-field recordings with strong noise and reverberation.
#pragma once

#include "engine/diarization/SpeakerEmbedder.h"
#include "engine/diarization/SpeakerTurns.h"

#include <atomic>
#include <span>

namespace quorvel::diarization {

struct DiarizationOptions {
    int speakers = 0;                          // 0: automatic; 1–8: exactly that many
    int threads = 0;                           // 0: every core
    double silenceThreshold = 0.3;             // relative energy above which a 0.1 s buffer is speech
    const SpeakerEmbedder* embedder = nullptr; // null: cepstral and pitch statistics
    const std::atomic<bool>* cancelled = nullptr;
};

class DiarizationCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "diarisation cancelled"; }
};

// Turns of 16 kHz mono audio. Throws DiarizationCancelled when `cancelled` turns true.
Diarization diarize(std::span<const float> samples, const DiarizationOptions& options = {});

} // namespace quorvel::diarization

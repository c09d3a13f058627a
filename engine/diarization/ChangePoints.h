// Speaker-change points inside a stretch of speech, by the Bayesian information criterion.
#pragma once

#include "engine/diarization/Features.h"

#include <cstddef>
#include <vector>

namespace quorvel::diarization {

struct ChangeDetection {
    std::size_t window = 100;  // frames on either side of a candidate point (1 s)
    std::size_t shortest = 50; // fewest frames on a side near the edges of the stretch
    std::size_t step = 5;      // candidate points every 50 ms
    double penalty = 1.0;      // λ: weight of the model-size penalty
};

// Frames in [begin, end) where the speaker changes: local maxima of ΔBIC (one Gaussian for both
// windows against one for each) that are positive, at least a window apart. The Gaussians have
// diagonal covariances: cepstra are nearly uncorrelated, and a second of frames is too few to
// estimate the 190 covariances of a full matrix, whose penalty would then hide every change.
std::vector<std::size_t> changePoints(const FeatureMatrix& features, std::size_t begin, std::size_t end,
                                      const ChangeDetection& settings = {});

} // namespace quorvel::diarization

// What turns a segment of speech into a vector that is close for one speaker and far for two.
// The clustering only sees these vectors and compares them by cosine distance, so a learned
// speaker-embedding model can take the place of the statistics below without touching the rest.
#pragma once

#include "engine/diarization/Features.h"

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::diarization {

class SpeakerEmbedder {
public:
    virtual ~SpeakerEmbedder() = default;
    virtual int dimension() const = 0;
    // `samples` is the whole recording (16 kHz) and `features` its normalised cepstra; the segment
    // is frames [begin, end). Called from several threads at once.
    virtual std::vector<float> embed(std::span<const float> samples, const FeatureMatrix& features,
                                     std::size_t begin, std::size_t end) const = 0;
};

// Mean and standard deviation of each cepstral coefficient over the segment, and of the pitch
// (log fundamental frequency) of its voiced frames. The clustering scales every dimension to the
// same spread, so the two pitch values are written kPitchWeight times each to count as much as
// that many cepstral statistics: the cepstra describe the vocal tract, the pitch the vocal folds.
class CepstralStatisticsEmbedder final : public SpeakerEmbedder {
public:
    static constexpr std::size_t kPitchWeight = 4;
    int dimension() const override { return 2 * kCepstra + 2 * kPitchWeight; }
    std::vector<float> embed(std::span<const float> samples, const FeatureMatrix& features, std::size_t begin,
                             std::size_t end) const override;
};

} // namespace quorvel::diarization

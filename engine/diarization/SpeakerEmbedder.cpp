/*
 * Builds a fixed-length speaker vector for a frame range. It holds the mean and standard deviation
 * of each cepstral coefficient, followed by the mean and spread of log2 pitch from an
 * autocorrelation tracker, each pitch value repeated kPitchWeight times. logPitches works directly
 * on the samples the frame range covers, mapped at 10 ms per frame. The embedder has no data
 * members, so concurrent calls share only their read-only inputs.
 */
#include "engine/diarization/SpeakerEmbedder.h"

#include <algorithm>
#include <cmath>

namespace quorvel::diarization {

namespace {

constexpr std::size_t kPitchWindow = 512; // 32 ms
constexpr std::size_t kPitchHop = 320;    // 20 ms
constexpr std::size_t kShortestLag = 40;  // 400 Hz
constexpr std::size_t kLongestLag = 320;  // 50 Hz
constexpr double kVoiced = 0.6;           // normalised autocorrelation of a voiced frame

// log2 of the fundamental frequency of each voiced 32 ms frame of the samples: the lag with the
// highest normalised autocorrelation, taking the shortest lag that comes close to it so that a
// period twice as long does not halve the pitch.
std::vector<double> logPitches(std::span<const float> samples) {
    std::vector<double> out;
    std::vector<double> r(kLongestLag + 1);
    // Each step needs a full window plus the longest lag, so a stretch shorter than 832 samples
    // yields no pitch at all.
    for (std::size_t at = 0; at + kPitchWindow + kLongestLag <= samples.size(); at += kPitchHop) {
        const float* x = samples.data() + at;
        double energy0 = 0.0;
        for (std::size_t n = 0; n < kPitchWindow; ++n)
            energy0 += static_cast<double>(x[n]) * x[n];
        // Silent windows are skipped, which keeps the normalisation below away from a near-zero
        // energy.
        if (energy0 <= 1e-9)
            continue;
        double energyLag = 0.0;
        // energyLag is the energy of x[lag, lag + window); it starts at the shortest lag and
        // slides one sample per lag below.
        for (std::size_t n = kShortestLag; n < kShortestLag + kPitchWindow; ++n)
            energyLag += static_cast<double>(x[n]) * x[n];
        double best = 0.0;
        for (std::size_t lag = kShortestLag; lag <= kLongestLag; ++lag) {
            float dot = 0.0f;
            for (std::size_t n = 0; n < kPitchWindow; ++n)
                dot += x[n] * x[n + lag];
            // Normalised correlation in [−1, 1]; best starts at 0, so a window with only negative
            // correlations never counts as voiced.
            r[lag] = dot / std::sqrt(energy0 * energyLag + 1e-12);
            best = std::max(best, r[lag]);
            // Moves the lagged energy to the next lag by adding the sample that enters and
            // removing the one that leaves.
            energyLag += static_cast<double>(x[lag + kPitchWindow]) * x[lag + kPitchWindow] -
                         static_cast<double>(x[lag]) * x[lag];
        }
        if (best < kVoiced)
            continue;
        // Takes the first local peak within 90 % of the best, scanning from short lags. The end
        // lags 40 and 320 are never chosen, and a voiced window with no such interior peak adds
        // nothing. For example, lag 128 gives log2(16000 / 128) ≈ 6.97.
        for (std::size_t lag = kShortestLag + 1; lag < kLongestLag; ++lag)
            if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
                out.push_back(std::log2(static_cast<double>(kSampleRate) / static_cast<double>(lag)));
                break;
            }
    }
    return out;
}

} // namespace

std::vector<float> CepstralStatisticsEmbedder::embed(std::span<const float> samples,
                                                     const FeatureMatrix& features, std::size_t begin,
                                                     std::size_t end) const {
    const auto dims = static_cast<std::size_t>(features.dims);
    // Layout: dims means, dims deviations, then kPitchWeight copies of the pitch mean and
    // kPitchWeight copies of its deviation; an empty range returns all zeros.
    std::vector<float> out(2 * dims + 2 * kPitchWeight, 0.0f);
    end = std::min(end, features.frames());
    if (end <= begin)
        return out;
    std::vector<double> sum(dims, 0.0), squares(dims, 0.0);
    for (std::size_t f = begin; f < end; ++f) {
        const float* x = features.row(f);
        for (std::size_t d = 0; d < dims; ++d) {
            sum[d] += x[d];
            squares[d] += static_cast<double>(x[d]) * x[d];
        }
    }
    const auto n = static_cast<double>(end - begin);
    for (std::size_t d = 0; d < dims; ++d) {
        const double mean = sum[d] / n;
        out[d] = static_cast<float>(mean);
        // Population deviation; the max catches small negative variances left by rounding.
        out[dims + d] = static_cast<float>(std::sqrt(std::max(squares[d] / n - mean * mean, 0.0)));
    }
    // Frames map to samples at kSampleRate / 100 per frame; at 16 kHz, frames [100, 300) cover
    // samples 16000 to 48000, clipped to the recording.
    const std::size_t from = std::min(samples.size(), begin * kSampleRate / 100);
    const std::size_t to = std::min(samples.size(), end * kSampleRate / 100);
    const std::vector<double> pitch = logPitches(samples.subspan(from, to - from));
    double pitchMean = 0.0, pitchDeviation = 0.0;
    if (!pitch.empty()) {
        for (double p : pitch)
            pitchMean += p;
        pitchMean /= static_cast<double>(pitch.size());
        for (double p : pitch)
            pitchDeviation += (p - pitchMean) * (p - pitchMean);
        pitchDeviation = std::sqrt(pitchDeviation / static_cast<double>(pitch.size()));
    } else {
        // With no voiced window, the pitch mean takes this middle value and the deviation stays 0.
        pitchMean = 7.0; // 128 Hz, in the middle of speaking voices
    }
    for (std::size_t i = 0; i < kPitchWeight; ++i) {
        out[2 * dims + i] = static_cast<float>(pitchMean);
        out[2 * dims + kPitchWeight + i] = static_cast<float>(pitchDeviation);
    }
    return out;
}

} // namespace quorvel::diarization

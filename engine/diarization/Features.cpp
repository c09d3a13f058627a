/*
 * Computes the per-frame cepstral features used to tell speakers apart. The speech model's log-mel
 * front end runs with a 40-band filterbank built here. One BLAS product with a DCT matrix then
 * turns each frame's log-mel energies into c1…c19. Both tables are built once on first use and
 * shared afterwards. normaliseMeanAndVariance standardises each coefficient with statistics from
 * the speech frames, and frameAt gives the seconds-to-frame mapping both functions use.
 */
#include "engine/diarization/Features.h"

#include "engine/whisper/Mel.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <numbers>

namespace quorvel::diarization {

namespace {

constexpr int kBands = 40;
// Number of bins of a real FFT of kFftSize points, from 0 Hz up to Nyquist.
constexpr int kSpectrumBins = whisper::kFftSize / 2 + 1;
constexpr double kLowestHz = 100.0;
constexpr double kHighestHz = 7600.0;

double hzToMel(double hz) {
    // Standard mel scale; melToHz below is its exact inverse.
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}
double melToHz(double mel) {
    return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

// Triangular filters [kBands][201] evenly spaced on the mel scale. A low band narrower than the
// 40 Hz bin spacing still gets the bin nearest its centre, so no band is empty.
const std::vector<float>& melFilters() {
    static const std::vector<float> filters = [] {
        std::vector<float> f(static_cast<std::size_t>(kBands) * kSpectrumBins, 0.0f);
        const double lo = hzToMel(kLowestHz), hi = hzToMel(kHighestHz);
        const double binHz = static_cast<double>(kSampleRate) / whisper::kFftSize;
        for (int b = 0; b < kBands; ++b) {
            // kBands + 2 points evenly spaced in mel from lo to hi: band b rises from point b to
            // its centre at b + 1 and falls to b + 2, so neighbouring triangles overlap by half.
            const double left = melToHz(lo + (hi - lo) * b / (kBands + 1));
            const double centre = melToHz(lo + (hi - lo) * (b + 1) / (kBands + 1));
            const double right = melToHz(lo + (hi - lo) * (b + 2) / (kBands + 1));
            float* row = f.data() + static_cast<std::size_t>(b) * kSpectrumBins;
            bool any = false;
            for (int k = 0; k < kSpectrumBins; ++k) {
                const double hz = k * binHz;
                // Bins outside the triangle get a negative weight and stay zero; weight 1 is
                // reached only by a bin lying exactly on the centre.
                const double w =
                    hz <= centre ? (hz - left) / (centre - left) : (right - hz) / (right - centre);
                if (w > 0.0) {
                    row[k] = static_cast<float>(w);
                    any = true;
                }
            }
            if (!any)
                row[std::clamp(static_cast<int>(std::lround(centre / binHz)), 0, kSpectrumBins - 1)] = 1.0f;
        }
        return f;
    }();
    return filters;
}

// DCT-II rows for c1…c19: [kBands][kCepstra].
const std::vector<float>& dctMatrix() {
    static const std::vector<float> dct = [] {
        std::vector<float> d(static_cast<std::size_t>(kBands) * kCepstra);
        // Orthonormal DCT-II scaling; using c + 1 leaves out c0, the frame's overall log level.
        const double scale = std::sqrt(2.0 / kBands);
        for (int m = 0; m < kBands; ++m)
            for (int c = 0; c < kCepstra; ++c)
                d[static_cast<std::size_t>(m) * kCepstra + c] =
                    static_cast<float>(scale * std::cos(std::numbers::pi * (c + 1) * (m + 0.5) / kBands));
        return d;
    }();
    return dct;
}

} // namespace

std::size_t frameAt(double seconds) {
    // Rounds to the nearest 10 ms frame, so 0.234 s gives frame 23 and 0.236 s gives 24; zero and
    // negative times give frame 0.
    return seconds <= 0.0 ? 0 : static_cast<std::size_t>(std::lround(seconds / kFrameSeconds));
}

FeatureMatrix cepstra(std::span<const float> samples, int threads) {
    FeatureMatrix features;
    features.dims = kCepstra;
    // For input shorter than one hop, the result is an empty matrix with dims still set, so
    // frames() reports 0.
    if (samples.size() < static_cast<std::size_t>(whisper::kHopLength))
        return features;
    // The log-mel of the speech model's front end, with filters of our own.
    const whisper::LogMel mel = whisper::computeLogMel(samples, melFilters(), kBands, threads);
    // nFrames is the stride between bands in the log-mel, while only its first nContentFrames
    // columns become feature rows.
    const auto frames = static_cast<std::size_t>(mel.nContentFrames);
    features.data.resize(frames * kCepstra);
    // (frames × bands) · (bands × cepstra); the log-mel is stored band by band.
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(frames), kCepstra, kBands, 1.0f,
                mel.data.data(), mel.nFrames, dctMatrix().data(), kCepstra, 0.0f, features.data.data(),
                kCepstra);
    return features;
}

void normaliseMeanAndVariance(FeatureMatrix& features, std::span<const TimeSpan> speech) {
    const std::size_t frames = features.frames();
    const auto dims = static_cast<std::size_t>(features.dims);
    if (frames == 0)
        return;
    std::vector<double> sum(dims, 0.0), squares(dims, 0.0);
    double count = 0.0;
    // Accumulates in double over the frame range [begin, end).
    auto add = [&](std::size_t begin, std::size_t end) {
        for (std::size_t f = begin; f < end; ++f) {
            const float* x = features.row(f);
            for (std::size_t d = 0; d < dims; ++d) {
                sum[d] += x[d];
                squares[d] += static_cast<double>(x[d]) * x[d];
            }
        }
        count += static_cast<double>(end - begin);
    };
    for (const TimeSpan& s : speech)
        add(std::min(frameAt(s.start), frames), std::min(frameAt(s.end), frames));
    // With fewer than two speech frames, the sums are reset and taken over every frame instead; an
    // empty speech list also ends up here.
    if (count < 2.0) {
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(squares.begin(), squares.end(), 0.0);
        count = 0.0;
        add(0, frames);
    }
    std::vector<float> mean(dims), scale(dims);
    for (std::size_t d = 0; d < dims; ++d) {
        const double m = sum[d] / count;
        // The floor keeps the scale finite: a constant coefficient gets variance 1e-8 and a scale
        // of 1e4, applied to a centred value that is zero.
        const double variance = std::max(squares[d] / count - m * m, 1e-8);
        mean[d] = static_cast<float>(m);
        scale[d] = static_cast<float>(1.0 / std::sqrt(variance));
    }
    // Every frame is rewritten, non-speech ones included, using the statistics of speech alone.
    for (std::size_t f = 0; f < frames; ++f) {
        float* x = features.row(f);
        for (std::size_t d = 0; d < dims; ++d)
            x[d] = (x[d] - mean[d]) * scale[d];
    }
}

} // namespace quorvel::diarization

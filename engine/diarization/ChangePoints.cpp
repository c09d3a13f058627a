/*
 * Finds speaker-change frames in [begin, end) by scoring each candidate boundary with ΔBIC over a
 * window on either side, using diagonal Gaussians. Frames are grouped into blocks of `step`
 * frames, and prefix sums of values and squares are built once, so every window's cost is a
 * difference of two prefix entries. Positive scores are then picked from the highest down,
 * skipping any within a window of one already chosen, and returned as ascending frame indices.
 */
#include "engine/diarization/ChangePoints.h"

#include <algorithm>
#include <cmath>

namespace quorvel::diarization {

namespace {

// Sums of the frames and of their squares up to a block boundary.
struct Sums {
    double count = 0.0;
    std::vector<double> sum;
    std::vector<double> squares;
};

// N · Σ log σ²_d of the frames between two prefix sums.
double weightedLogVariance(const Sums& from, const Sums& to) {
    // n is always positive here, because the caller passes prefix entries with from < t < to.
    const double n = to.count - from.count;
    double total = 0.0;
    for (std::size_t d = 0; d < to.sum.size(); ++d) {
        const double mean = (to.sum[d] - from.sum[d]) / n;
        const double variance = (to.squares[d] - from.squares[d]) / n - mean * mean;
        // Variance is clamped at zero because rounding can make it slightly negative. The 1e-3
        // floor keeps the log finite when a coefficient is constant over the frames.
        total += std::log(std::max(variance, 0.0) + 1e-3);
    }
    return n * total;
}

} // namespace

std::vector<std::size_t> changePoints(const FeatureMatrix& features, std::size_t begin, std::size_t end,
                                      const ChangeDetection& settings) {
    end = std::min(end, features.frames());
    const std::size_t step = std::max<std::size_t>(settings.step, 1);
    // Both sides need `shortest` frames. With the default of 50, a range of fewer than 100 frames
    // gives no points.
    if (end <= begin || end - begin < 2 * settings.shortest)
        return {};
    const auto dims = static_cast<std::size_t>(features.dims);
    // Sums up to each block boundary, so any run of whole blocks costs one subtraction.
    const std::size_t blocks = (end - begin) / step;
    std::vector<Sums> prefix(blocks + 1,
                             Sums{0.0, std::vector<double>(dims, 0.0), std::vector<double>(dims, 0.0)});
    for (std::size_t b = 0; b < blocks; ++b) {
        // Each entry starts as a copy of the previous one, so the sums stay cumulative.
        prefix[b + 1] = prefix[b];
        for (std::size_t f = begin + b * step; f < begin + (b + 1) * step; ++f) {
            const float* x = features.row(f);
            for (std::size_t d = 0; d < dims; ++d) {
                prefix[b + 1].sum[d] += x[d];
                prefix[b + 1].squares[d] += static_cast<double>(x[d]) * x[d];
            }
        }
        prefix[b + 1].count += static_cast<double>(step);
    }
    // Window and shortest are counted in blocks from here on. The defaults give 100/5 = 20 and
    // 50/5 = 10.
    const std::size_t window = std::max<std::size_t>(settings.window / step, 1);
    const std::size_t shortest = std::max<std::size_t>(settings.shortest / step, 1);
    const double parameters = 2.0 * static_cast<double>(dims); // a mean and a variance per coefficient

    // Marked −1 so that boundaries never scored are never taken as positive peaks.
    std::vector<double> score(blocks + 1, -1.0);
    // With 40 blocks and shortest 10, the candidates are t = 10…30.
    for (std::size_t t = shortest; t + shortest <= blocks; ++t) {
        // The window is clipped at the edges of the range, so sides near an edge can be unequal.
        const std::size_t from = t >= window ? t - window : 0;
        const std::size_t to = std::min(blocks, t + window);
        const double n = prefix[to].count - prefix[from].count;
        // The pooled model's cost minus the two per-side costs, halved, less λ·½·p·log n. With 20
        // coefficients (p = 40) and a full 200-frame window, the penalty is about 20 × 5.30 ≈ 106.
        score[t] = 0.5 * (weightedLogVariance(prefix[from], prefix[to]) -
                          weightedLogVariance(prefix[from], prefix[t]) -
                          weightedLogVariance(prefix[t], prefix[to])) -
                   settings.penalty * 0.5 * parameters * std::log(n);
    }
    // Positive peaks, the highest first, each keeping a window's width around it free.
    std::vector<std::size_t> order;
    for (std::size_t t = 0; t <= blocks; ++t)
        if (score[t] > 0.0)
            order.push_back(t);
    // std::sort is not stable, so equal scores come out in no fixed order.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
    std::vector<std::size_t> chosen;
    for (std::size_t t : order) {
        // A distance strictly below the window rules a candidate out. The absolute difference is
        // taken without signed arithmetic.
        const bool free = std::none_of(chosen.begin(), chosen.end(),
                                       [&](std::size_t c) { return (c > t ? c - t : t - c) < window; });
        if (free)
            chosen.push_back(t);
    }
    std::sort(chosen.begin(), chosen.end());
    // Converts a block index to a frame on a block boundary. For example, begin 1000, step 5 and
    // block 20 give frame 1100.
    for (std::size_t& c : chosen)
        c = begin + c * step;
    return chosen;
}

} // namespace quorvel::diarization

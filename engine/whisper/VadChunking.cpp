#include "engine/whisper/VadChunking.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace quorvel::whisper {

namespace {

constexpr double kQuietBelowPeak = 1e-4; // 40 dB in energy
constexpr std::size_t kQuietestSpanFrames = 10;

// Where a cut goes: a frame index and how good it is (longer pauses first, then nearer the even place).
struct Candidate {
    std::size_t frame = 0;
    std::size_t pauseFrames = 0;
    std::size_t distance = std::numeric_limits<std::size_t>::max();
    bool betterThan(const Candidate& other) const {
        return pauseFrames != other.pauseFrames ? pauseFrames > other.pauseFrames : distance < other.distance;
    }
};

std::size_t distanceBetween(std::size_t a, std::size_t b) {
    return a > b ? a - b : b - a;
}

// Mean square of each frame of `frameLength` samples from `begin`, `count` frames.
std::vector<double> frameEnergies(std::span<const float> samples, std::size_t begin, std::size_t count,
                                  std::size_t frameLength) {
    std::vector<double> energies(count);
    for (std::size_t f = 0; f < count; ++f) {
        double sum = 0.0;
        const float* frame = samples.data() + begin + f * frameLength;
        for (std::size_t i = 0; i < frameLength; ++i)
            sum += static_cast<double>(frame[i]) * frame[i];
        energies[f] = sum / static_cast<double>(frameLength);
    }
    return energies;
}

// Frame index (within the energies) of the cut: the middle of the longest quiet run reaching into
// [innerFrom, innerTo), kept inside that span; when nothing is quiet, the middle of the quietest span of
// frames there. `ideal` breaks ties.
std::size_t bestCutFrame(const std::vector<double>& energies, std::size_t innerFrom, std::size_t innerTo,
                         std::size_t ideal) {
    const double peak = *std::max_element(energies.begin(), energies.end());
    const double quiet = peak * kQuietBelowPeak;
    Candidate best;
    for (std::size_t f = 0; f < energies.size();) {
        if (energies[f] > quiet) {
            ++f;
            continue;
        }
        const std::size_t runBegin = f;
        while (f < energies.size() && energies[f] <= quiet)
            ++f;
        if (f <= innerFrom || runBegin >= innerTo)
            continue;
        const std::size_t middle = std::clamp(runBegin + (f - runBegin) / 2, innerFrom, innerTo - 1);
        const Candidate run{middle, f - runBegin, distanceBetween(middle, ideal)};
        if (run.betterThan(best))
            best = run;
    }
    if (best.pauseFrames > 0)
        return best.frame;

    const std::size_t span = std::min(kQuietestSpanFrames, innerTo - innerFrom);
    double quietest = std::numeric_limits<double>::max();
    for (std::size_t f = innerFrom; f + span <= innerTo; ++f) {
        double sum = 0.0;
        for (std::size_t i = f; i < f + span; ++i)
            sum += energies[i];
        const Candidate here{f + span / 2, 0, distanceBetween(f + span / 2, ideal)};
        if (sum < quietest || (sum == quietest && here.betterThan(best))) {
            quietest = sum;
            best = here;
        }
    }
    return best.frame;
}

} // namespace

int pieceCountFor(double seconds, int workers) {
    if (!(seconds > 0.0))
        return 1;
    const auto mostPieces = static_cast<std::int64_t>(std::floor(seconds / kShortestPieceSeconds));
    const auto fewestPieces = static_cast<std::int64_t>(std::ceil(seconds / kLongestPieceSeconds));
    const std::int64_t wanted = std::max<std::int64_t>(std::max(workers, 1), fewestPieces);
    return static_cast<int>(std::clamp<std::int64_t>(std::min(wanted, mostPieces), 1, 1 << 20));
}

std::vector<AudioChunk> splitAtPauses(std::span<const float> samples, int pieces, int sampleRate) {
    if (samples.empty())
        return {};
    const std::size_t frameLength = static_cast<std::size_t>(std::max(1, sampleRate / 100));
    const std::size_t totalFrames = samples.size() / frameLength;
    const std::size_t count = static_cast<std::size_t>(std::max(1, pieces));
    // Each piece needs room for a search span on either side of its cut.
    if (count == 1 || totalFrames < 4 * count)
        return {{0, samples.size()}};

    const double evenFrames = static_cast<double>(totalFrames) / static_cast<double>(count);
    const auto reach = static_cast<std::size_t>(evenFrames / 4.0);
    std::vector<AudioChunk> chunks;
    std::size_t begin = 0;
    for (std::size_t k = 1; k < count; ++k) {
        const auto ideal = static_cast<std::size_t>(std::llround(evenFrames * static_cast<double>(k)));
        // Pauses are looked at a little beyond the span where the cut may go, so that a pause reaching
        // over its edge is measured at its full length.
        const std::size_t from = ideal >= 2 * reach ? ideal - 2 * reach : 0;
        const std::size_t to = std::min(totalFrames, ideal + 2 * reach + 1);
        const std::vector<double> energies =
            frameEnergies(samples, from * frameLength, to - from, frameLength);
        const std::size_t cut =
            from + bestCutFrame(energies, ideal - reach - from, ideal + reach + 1 - from, ideal - from);
        chunks.push_back({begin, cut * frameLength});
        begin = cut * frameLength;
    }
    chunks.push_back({begin, samples.size()});
    return chunks;
}

} // namespace quorvel::whisper

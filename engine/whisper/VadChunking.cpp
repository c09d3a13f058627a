#include "engine/whisper/VadChunking.h"

#include <algorithm>
#include <limits>

namespace quorvel::whisper {

std::vector<AudioChunk> splitAtSilences(std::span<const float> samples, int sampleRate, float maxSeconds) {
    std::vector<AudioChunk> chunks;
    const std::size_t maxLength = static_cast<std::size_t>(maxSeconds * static_cast<float>(sampleRate));
    const std::size_t frame = static_cast<std::size_t>(sampleRate / 10);
    if (samples.empty() || maxLength < 2 * frame)
        return samples.empty() ? chunks : std::vector<AudioChunk>{{0, samples.size()}};
    std::size_t start = 0;
    while (samples.size() - start > maxLength) {
        std::size_t bestCut = start + maxLength;
        double bestEnergy = std::numeric_limits<double>::max();
        for (std::size_t f = start + maxLength / 2; f + frame <= start + maxLength; f += frame) {
            double energy = 0.0;
            for (std::size_t i = f; i < f + frame; ++i)
                energy += static_cast<double>(samples[i]) * samples[i];
            if (energy < bestEnergy) {
                bestEnergy = energy;
                bestCut = f + frame / 2;
            }
        }
        chunks.push_back({start, bestCut});
        start = bestCut;
    }
    chunks.push_back({start, samples.size()});
    return chunks;
}

} // namespace quorvel::whisper

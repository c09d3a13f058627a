#include "transcription/SilenceRule.h"

#include "engine/audio/RelativeEnergyMeter.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

// The loop looks at the buffer every 0.1 s, so a loop that keeps up sees at most this much more
// than the delay.
constexpr double kPollSeconds = 0.1;
// Never judge silence on less than a second once audio has piled up: shorter gaps are breaths.
constexpr double kMinimumWindowSeconds = 1.0;

std::size_t buffersOf(double seconds) {
    return std::size_t(std::ceil(seconds / engine::kEnergyBufferSeconds - 1e-9));
}

} // namespace

double silenceJudgingWindow(double delaySeconds) {
    return std::max(kMinimumWindowSeconds, delaySeconds + kPollSeconds);
}

NewAudioJudgement judgeNewAudio(std::span<const float> relativeEnergy, double newAudioSeconds,
                                double delaySeconds, double silenceThreshold,
                                std::size_t maxSentenceBuffers) {
    using Kind = NewAudioJudgement::Kind;
    const double window = silenceJudgingWindow(delaySeconds);
    const std::size_t span = buffersOf(window);
    // A quiet window may end in the first syllable of the next sentence: the cut goes before it.
    const auto endOfPause = [&](std::size_t end) {
        std::size_t cut = end;
        while (cut > 0 && cut + span > end && relativeEnergy[cut - 1] > silenceThreshold)
            --cut;
        return cut;
    };
    if (newAudioSeconds <= window) {
        if (engine::detectVoice(relativeEnergy, newAudioSeconds, silenceThreshold))
            return {Kind::voice};
        return {Kind::silence, endOfPause(relativeEnergy.size())};
    }
    if (!engine::detectVoice(relativeEnergy, window, silenceThreshold))
        return {Kind::silence, endOfPause(relativeEnergy.size())};
    const std::size_t fresh = std::min(buffersOf(newAudioSeconds), relativeEnergy.size());
    // Latest pause first (everything said before it belongs to the closing sentence); it may have
    // begun before the new audio, but it ends in it.
    const std::size_t oldestEnd = std::max(span, relativeEnergy.size() - fresh + 1);
    for (std::size_t end = std::min(relativeEnergy.size() - 1, maxSentenceBuffers); end >= oldestEnd; --end) {
        if (!engine::detectVoice(relativeEnergy.first(end), window, silenceThreshold))
            return {Kind::silenceBefore, endOfPause(end)};
    }
    return {Kind::voice};
}

std::size_t quietestCut(std::span<const float> relativeEnergy, std::size_t end, std::size_t within) {
    end = std::min(end, relativeEnergy.size());
    if (end == 0)
        return end;
    const std::size_t first = end > within ? end - within : 0;
    std::size_t quietest = end - 1;
    for (std::size_t i = end - 1; i-- > first;) {
        if (relativeEnergy[i] < relativeEnergy[quietest])
            quietest = i;
    }
    return quietest + 1;
}

} // namespace quorvel

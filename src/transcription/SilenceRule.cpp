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
                                double delaySeconds, double silenceThreshold) {
    using Kind = NewAudioJudgement::Kind;
    const double window = silenceJudgingWindow(delaySeconds);
    if (newAudioSeconds <= window)
        return {engine::detectVoice(relativeEnergy, newAudioSeconds, silenceThreshold) ? Kind::voice
                                                                                       : Kind::silence};
    if (!engine::detectVoice(relativeEnergy, window, silenceThreshold))
        return {Kind::silence};
    const std::size_t span = buffersOf(window);
    const std::size_t fresh = std::min(buffersOf(newAudioSeconds), relativeEnergy.size());
    if (fresh < span)
        return {Kind::voice};
    // Latest pause first: everything said before it belongs to the closing sentence.
    const std::size_t oldestEnd = relativeEnergy.size() - fresh + span;
    for (std::size_t end = relativeEnergy.size() - 1; end >= oldestEnd; --end) {
        if (!engine::detectVoice(relativeEnergy.first(end), window, silenceThreshold)) {
            // A quiet window may end in the first syllable of the next sentence: cut before it.
            std::size_t cut = end;
            while (cut > end - span && relativeEnergy[cut - 1] > silenceThreshold)
                --cut;
            return {Kind::silenceBefore, cut};
        }
    }
    return {Kind::voice};
}

} // namespace quorvel

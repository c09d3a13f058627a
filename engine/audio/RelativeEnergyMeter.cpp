#include "engine/audio/RelativeEnergyMeter.h"

#include <algorithm>
#include <cmath>

namespace quorvel::engine {

// Computes the RMS level and the relative-energy score, and averages recent energies for the voice
// test.
float levelDb(std::span<const float> samples) {
    if (samples.empty()) {
        return kMinLevelDb;
    }
    double sum = 0.0;
    for (float s : samples) {
        // A non-finite sample adds nothing but still counts in the divisor.
        if (std::isfinite(s)) {
            sum += static_cast<double>(s) * s;
        }
    }
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    if (rms <= 0.0) {
        return kMinLevelDb;
    }
    const double db = 20.0 * std::log10(rms);
    return static_cast<float>(std::clamp(db, static_cast<double>(kMinLevelDb), 0.0));
}

float RelativeEnergyMeter::push(std::span<const float> buffer) {
    const float level = levelDb(buffer);
    m_levels.push_back(level);
    while (m_levels.size() > kNoiseFloorWindow) {
        m_levels.pop_front();
    }
    // The noise floor is the quietest level in the window, capped at kNoiseFloorCeilingDb.
    const float floor = std::min(*std::min_element(m_levels.begin(), m_levels.end()), kNoiseFloorCeilingDb);
    return std::clamp((level - floor) / (0.0f - floor), 0.0f, 1.0f);
}

bool detectVoice(std::span<const float> relativeEnergy, double newAudioSeconds, double silenceThreshold) {
    if (relativeEnergy.empty() || !(newAudioSeconds > 0.0) || std::isnan(silenceThreshold)) {
        return false;
    }
    // The tiny offset keeps rounding error from adding a buffer: 0.3 / 0.1 may give
    // 3.0000000000000004, which ceil would turn into 4. For 0.25 s, ceil(2.5) = 3.
    const double wanted = std::ceil(newAudioSeconds / kEnergyBufferSeconds - 1e-9);
    const std::size_t n = std::clamp<std::size_t>(wanted >= static_cast<double>(relativeEnergy.size())
                                                      ? relativeEnergy.size()
                                                      : static_cast<std::size_t>(wanted),
                                                  1, relativeEnergy.size());
    double sum = 0.0;
    for (std::size_t i = relativeEnergy.size() - n; i < relativeEnergy.size(); ++i) {
        // A non-finite energy counts as 0 but still counts in n.
        sum += std::isfinite(relativeEnergy[i]) ? relativeEnergy[i] : 0.0f;
    }
    return sum / static_cast<double>(n) > silenceThreshold;
}

} // namespace quorvel::engine

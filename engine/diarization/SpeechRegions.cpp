/*
 * Turns mono samples into speech regions in seconds. Relative energy is measured buffer by buffer.
 * Each buffer above the threshold either extends the last region, when the gap since that region
 * ends is under 0.3 s, or opens a new region. Regions shorter than 0.2 s are removed only after
 * all buffers are merged.
 */
#include "engine/diarization/SpeechRegions.h"

#include "engine/audio/RelativeEnergyMeter.h"

#include <algorithm>

namespace quorvel::diarization {

namespace {
constexpr double kBridgedPause = 0.3;
constexpr double kShortestSpeech = 0.2;
} // namespace

std::vector<TimeSpan> speechRegions(std::span<const float> samples, double threshold) {
    std::vector<TimeSpan> regions;
    // One meter serves the whole call and is pushed every buffer, quiet ones too, so its relative
    // measure follows the entire signal.
    engine::RelativeEnergyMeter meter;
    const std::size_t buffer = engine::kEnergyBufferSamples;
    for (std::size_t begin = 0; begin < samples.size(); begin += buffer) {
        // The last buffer may be shorter than the others; its region ends at the last sample.
        const std::size_t length = std::min(buffer, samples.size() - begin);
        const float energy = meter.push(samples.subspan(begin, length));
        if (energy <= threshold)
            continue;
        // At 16000 samples per second, a buffer at sample 3200 with 1600 samples spans 0.2 s to
        // 0.3 s.
        const double start = static_cast<double>(begin) / kSampleRate;
        const double end = static_cast<double>(begin + length) / kSampleRate;
        if (!regions.empty() && start - regions.back().end < kBridgedPause)
            regions.back().end = end;
        else
            regions.push_back({start, end});
    }
    // The small tolerance keeps a region that is 0.2 s long up to floating-point rounding.
    std::erase_if(regions, [](const TimeSpan& r) { return r.duration() < kShortestSpeech - 1e-9; });
    return regions;
}

} // namespace quorvel::diarization

// Relative energy of captured audio and the voice test built on it.
//
// Relative energy rule. Captured audio is cut into buffers of 0.1 s (1600 samples at 16 kHz).
// For each buffer:
//   level  = 20·log10(RMS) in dBFS, limited to [-80, 0] (digital silence is -80);
//   floor  = the lowest level of the last 100 buffers (10 s, this one included), but never above
//            -30 dBFS, so a recording that starts with speech does not take the speech for the floor;
//   energy = (level − floor) / (0 − floor), limited to [0, 1].
// A buffer at the noise floor scores 0, a full-scale buffer 1; normal speech over a quiet room
// scores 0.4–0.8.
//
// Voice rule. With s seconds of new audio, the newest n = ceil(s / 0.1) energies (at least one, at
// most all there are) are averaged; voice is present when that mean exceeds the silence threshold.
// No history or no new audio means no voice.
#pragma once

#include <cstddef>
#include <deque>
#include <span>

namespace quorvel::engine {

constexpr int kEnergyBufferSamples = 1600; // 0.1 s at 16 kHz
constexpr double kEnergyBufferSeconds = 0.1;
constexpr float kMinLevelDb = -80.0f;
constexpr float kNoiseFloorCeilingDb = -30.0f;
constexpr std::size_t kNoiseFloorWindow = 100;

// RMS level of the samples in dBFS, limited to [kMinLevelDb, 0].
float levelDb(std::span<const float> samples);

// Turns consecutive buffers into relative energies (stateful: it tracks the noise floor).
class RelativeEnergyMeter {
public:
    float push(std::span<const float> buffer);
    void reset() { m_levels.clear(); }

private:
    std::deque<float> m_levels;
};

// Pure voice test on a relative-energy history (oldest first).
bool detectVoice(std::span<const float> relativeEnergy, double newAudioSeconds, double silenceThreshold);

} // namespace quorvel::engine

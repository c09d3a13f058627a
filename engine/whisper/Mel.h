// Log-mel spectrogram of a whole clip, normalised over the whole clip.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::whisper {

class Model;

constexpr int kSampleRate = 16000;
constexpr int kFftSize = 400;
constexpr int kHopLength = 160;
constexpr int kChunkSamples = 30 * kSampleRate;           // one 30 s window
constexpr int kWindowFrames = kChunkSamples / kHopLength; // 3000 mel frames per window

struct LogMel {
    int nMels = 0;
    // All frames of the clip followed by 30 s of zeros: (samples + 480000) / 160.
    int nFrames = 0;
    // Frames that hold audio (samples / 160): decoding windows start below this.
    int nContentFrames = 0;
    // The value of silence after normalisation ((max − 8 + 4) / 4): what frames past nFrames hold.
    float floor = 0.0f;
    // [nMels][nFrames], row-major by bin.
    std::vector<float> data;

    const float* bin(int mel) const { return data.data() + static_cast<size_t>(mel) * nFrames; }
};

// 16 kHz mono samples → log-mel with the given filterbank [nMels][201]: reflection padding of 200
// samples at the start, zeros after the clip, periodic Hann window, 400-point DFT, power, filters,
// log10(max(·, 1e-10)), clamp to (clip maximum − 8), (v + 4) / 4. threads 0 = all cores.
LogMel computeLogMel(std::span<const float> samples, std::span<const float> filters, int nMels,
                     int threads = 0);
LogMel computeLogMel(std::span<const float> samples, const Model& model, int threads = 0);

// Frames [start, start + count) as [nMels][count]; frames past the end hold mel.floor.
std::vector<float> melWindow(const LogMel& mel, int start, int count = kWindowFrames);

} // namespace quorvel::whisper

// Sample-rate and channel conversion to packed 32-bit float (libswresample), used by file decoding
// and live capture alike so both produce the same samples from the same input.
#pragma once

#include "engine/EngineTypes.h"

#include <cstdint>
#include <memory>
#include <vector>

struct SwrContext;

namespace quorvel::engine {

class Resampler {
public:
    // avSampleFormat is an AVSampleFormat value (packed or planar). Fails for rates or channel
    // counts libswresample cannot handle.
    static Expected<std::unique_ptr<Resampler>> create(int inRate, int inChannels, int avSampleFormat,
                                                       int outRate = kEngineSampleRate, int outChannels = 1);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    int inRate() const { return m_inRate; }
    int inChannels() const { return m_inChannels; }
    int inFormat() const { return m_inFormat; }

    // Converts `frames` input frames (one pointer per plane; one pointer for packed formats) and
    // appends the output to `out`. False when libswresample reports an error.
    bool convert(const uint8_t* const* planes, int frames, std::vector<float>& out);
    // Appends what the filter still holds (call once at the end of a stream).
    bool flush(std::vector<float>& out);

private:
    Resampler() = default;
    SwrContext* m_swr = nullptr;
    int m_inRate = 0;
    int m_inChannels = 0;
    int m_inFormat = 0;
    int m_outRate = 0;
    int m_outChannels = 1;
};

} // namespace quorvel::engine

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

    int inRate() const { return inRate_; }
    int inChannels() const { return inChannels_; }
    int inFormat() const { return inFormat_; }

    // Converts `frames` input frames (one pointer per plane; one pointer for packed formats) and
    // appends the output to `out`. False when libswresample reports an error.
    bool convert(const uint8_t* const* planes, int frames, std::vector<float>& out);
    // Appends what the filter still holds (call once at the end of a stream).
    bool flush(std::vector<float>& out);

private:
    Resampler() = default;
    SwrContext* swr_ = nullptr;
    int inRate_ = 0;
    int inChannels_ = 0;
    int inFormat_ = 0;
    int outRate_ = 0;
    int outChannels_ = 1;
};

} // namespace quorvel::engine

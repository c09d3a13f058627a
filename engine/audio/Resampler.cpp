/*
 * Wraps a swresample context that converts packed input at any rate and channel count into packed
 * float at the target rate and channel count. create validates the arguments, builds default
 * layouts, sets an averaging matrix for mono output and initialises the context. convert appends
 * its output to the caller's vector, and flush drains the samples the filter still holds.
 */
#include "engine/audio/Resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace quorvel::engine {

Expected<std::unique_ptr<Resampler>> Resampler::create(int inRate, int inChannels, int avSampleFormat,
                                                       int outRate, int outChannels) {
    // Rejects input before any allocation; a sample format with no byte size counts as invalid.
    if (inRate <= 0 || inChannels <= 0 || inChannels > 64 || outRate <= 0 || outChannels <= 0 ||
        av_get_bytes_per_sample(static_cast<AVSampleFormat>(avSampleFormat)) <= 0) {
        return makeError(
            EngineErrorKind::invalidArgument,
            QStringLiteral("Unsupported audio format (%1 Hz, %2 channels)").arg(inRate).arg(inChannels));
    }
    std::unique_ptr<Resampler> r(new Resampler);
    r->m_inRate = inRate;
    r->m_inChannels = inChannels;
    r->m_inFormat = avSampleFormat;
    r->m_outRate = outRate;
    r->m_outChannels = outChannels;

    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    av_channel_layout_default(&inLayout, inChannels);
    av_channel_layout_default(&outLayout, outChannels);
    int rc = swr_alloc_set_opts2(&r->m_swr, &outLayout, AV_SAMPLE_FMT_FLT, outRate, &inLayout,
                                 static_cast<AVSampleFormat>(avSampleFormat), inRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (rc >= 0 && r->m_swr && outChannels == 1 && inChannels > 1) {
        // swresample's default down-mix adds channels at -3 dB without normalising for float output,
        // so identical stereo channels would come out 1.41x louder (and clip); average them instead.
        const std::vector<double> average(static_cast<size_t>(inChannels), 1.0 / inChannels);
        rc = swr_set_matrix(r->m_swr, average.data(), inChannels);
    }
    // A failed matrix setup also falls through to this error.
    if (rc < 0 || !r->m_swr || swr_init(r->m_swr) < 0) {
        return makeError(
            EngineErrorKind::invalidArgument,
            QStringLiteral("Cannot convert audio of %1 Hz with %2 channels").arg(inRate).arg(inChannels));
    }
    return r;
}

Resampler::~Resampler() {
    swr_free(&m_swr);
}

bool Resampler::convert(const uint8_t* const* planes, int frames, std::vector<float>& out) {
    if (frames < 0) {
        return false;
    }
    // This is swresample's upper bound for the output from this input plus any buffered samples; 0
    // means there is nothing to write yet.
    const int capacity = swr_get_out_samples(m_swr, frames);
    if (capacity < 0) {
        return false;
    }
    if (capacity == 0) {
        return true;
    }
    const size_t old = out.size();
    // The output grows to that bound and then shrinks to what was actually produced; on error it
    // returns to its old size.
    out.resize(old + static_cast<size_t>(capacity) * m_outChannels);
    auto* dst = reinterpret_cast<uint8_t*>(out.data() + old);
    const int produced = swr_convert(m_swr, &dst, capacity, const_cast<const uint8_t**>(planes), frames);
    if (produced < 0) {
        out.resize(old);
        return false;
    }
    out.resize(old + static_cast<size_t>(produced) * m_outChannels);
    return true;
}

bool Resampler::flush(std::vector<float>& out) {
    // Zero frames with null planes makes swresample output its delayed samples.
    return convert(nullptr, 0, out);
}

} // namespace quorvel::engine

// Audio encoder: one 30 s window of log-mel → encoder states and the decoder's cross-attention
// keys/values (computed once per window, shared by every decoder state that uses the window).
#pragma once

#include "engine/whisper/CrossAttention.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/Model.h"
#include "engine/whisper/ThreadPool.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel::whisper {

// Immutable after encode(); safe to share between threads.
struct EncoderOutput {
    int nCtx = 0;   // n_audio_ctx (1500)
    int nState = 0; // n_audio_state
    // Encoder output after the final norm, [nCtx][nState].
    std::vector<float> states;
    // Per decoder layer, the cross-attention keys and values in the form every token reads.
    std::vector<CrossLayerCache> cross;
};

class Encoder {
public:
    // threads 0 = defaultThreadCount().
    explicit Encoder(std::shared_ptr<const Model> model, int threads = 0);
    ~Encoder();

    // mel: [nMels][2 × nAudioCtx] (3000 frames), row-major by bin, e.g. melWindow(mel, seek).
    std::shared_ptr<const EncoderOutput> encode(const float* mel);
    // Frames [startFrame, startFrame + 3000) of a whole-clip log-mel.
    std::shared_ptr<const EncoderOutput> encode(const LogMel& mel, int startFrame);

    const Model& model() const { return *m_model; }
    int threads() const { return m_pool.size(); }

private:
    struct Scratch;
    struct Pass;
    // The steps of encode(); each runs on every thread of the pool (ith of nth).
    void prepare(const Pass& pass);
    void convolve(const Pass& pass, int ith, int nth);
    void runLayer(const Pass& pass, const EncoderLayerWeights& layer, int ith, int nth);
    void selfAttention(const Pass& pass, int ith, int nth);
    void normRows(const Pass& pass, const Norm& norm, float* out, int ith, int nth);
    void finish(const Pass& pass, int ith, int nth);

    std::shared_ptr<const Model> m_model;
    ThreadPool m_pool;
    std::unique_ptr<Scratch> m_scratch;
};

} // namespace quorvel::whisper

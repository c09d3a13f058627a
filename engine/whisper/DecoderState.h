// Text decoder state: self-attention key/value cache over one encoder window.
//
// Many states may share one model and one EncoderOutput (concurrent workers, temperature fallback,
// best-of candidates); a single state is used by one thread at a time.
#pragma once

#include "engine/whisper/Encoder.h"
#include "engine/whisper/Model.h"
#include "engine/whisper/ThreadPool.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvel::whisper {

struct AlignmentHead {
    int layer = 0;
    int head = 0;
    bool operator==(const AlignmentHead&) const = default;
};

class DecoderState {
public:
    // threads 0 = defaultThreadCount().
    explicit DecoderState(std::shared_ptr<const Model> model, int threads = 0);
    ~DecoderState();

    // Window to attend to; clears the cache (nPast() = 0).
    void setEncoderOutput(std::shared_ptr<const EncoderOutput> encoded);
    const std::shared_ptr<const EncoderOutput>& encoderOutput() const { return m_encoded; }

    // Feeds tokens at positions nPast() .. nPast() + n − 1 (one call for the whole prompt, then one
    // token per step) and returns the raw logits [nVocab] of the last one. The span stays valid until
    // the next call. Throws WhisperError when there is no encoder output, a token id is out of range or
    // the text context (nTextCtx) would overflow.
    std::span<const float> decode(std::span<const int32_t> tokens);
    // Same, and also keeps the logits of the tokens at the given indices of this call (e.g. the
    // start-of-transcript position, for the no-speech probability); read them with logitsFor().
    std::span<const float> decode(std::span<const int32_t> tokens, std::span<const int> alsoLogitsFor);
    std::span<const float> logits() const;
    // One token on each of several states in one pass over the weights, with this state's threads and
    // buffers: tokens[i] at position lanes[i]->nPast() of lanes[i] (distinct states of the same model),
    // every row attending to this state's encoder output. Returns the logits [lanes][nVocab]; valid
    // until the next call.
    std::span<const float> decodeLanes(std::span<DecoderState* const> lanes, std::span<const int32_t> tokens);
    // Logits of alsoLogitsFor[i] of the last decode() call.
    std::span<const float> logitsFor(int i) const;

    int nPast() const { return m_nPast; }
    int capacity() const; // n_text_ctx
    // Forgets everything after the first n positions (temperature fallback, new window).
    void rollback(int n);
    void reset() { rollback(0); }
    // Takes over another state's encoder output and cache (fork a candidate).
    void copyFrom(const DecoderState& other);

    // Cross-attention weights to capture on each decode() (for word timings). Default: none.
    void setAlignmentHeads(std::vector<AlignmentHead> heads);
    const std::vector<AlignmentHead>& alignmentHeads() const { return m_heads; }
    // After decode(): softmax weights [tokens of the last call][alignmentHeads().size()][nAudioCtx].
    std::span<const float> crossAttention() const;
    int crossAttentionTokens() const { return m_capturedTokens; }

    // The last half of the decoder layers, every head: for models without a published list.
    static std::vector<AlignmentHead> defaultAlignmentHeads(const Model& model);

    const Model& model() const { return *m_model; }
    int threads() const { return m_pool.size(); }

private:
    struct Scratch;
    struct Step;
    // The steps of decode(); all but plan() run on every thread of the pool (ith of nth).
    Step plan(std::span<const int32_t> tokens, std::span<const int> alsoLogitsFor, bool forLanes = false);
    // Few rows (the token-by-token steps): see decodeFew().
    void decodeFew(const Step& step, int ith, int nth);
    const float* normFew(const Step& step, const float* x, const Norm& norm, int ith);
    void selfAttentionFew(const Step& step, int layer, const float* normed, float* partial, int ith, int nth);
    void crossAttentionFew(const Step& step, int layer, const float* normed, float* partial, int ith,
                           int nth);
    void mlpFew(const Step& step, int layer, const float* normed, float* partial, int ith, int nth);
    void logitsFew(const Step& step, const float* x, int ith);
    // Many rows (a long prompt): batched products between barriers.
    void embed(const Step& step, int ith, int nth);
    const float* normRows(const Step& step, const Norm& norm, int ith, int nth);
    void runLayer(const Step& step, int layer, int ith, int nth);
    void selfAttention(const Step& step, int layer, const float* normed, int ith, int nth);
    void crossAttention(const Step& step, int layer, const float* normed, int ith, int nth);
    void computeLogits(const Step& step, int ith, int nth);
    float* scoresOf(const Step& step, int ith);
    void capture(const Step& step, int layer, int64_t row, int64_t head, const float* weights);
    void logitChunks(const Step& step, const float* rows);

    std::shared_ptr<const Model> m_model;
    std::shared_ptr<const EncoderOutput> m_encoded;
    ThreadPool m_pool;
    std::unique_ptr<Scratch> m_scratch;
    int m_nPast = 0;
    std::vector<AlignmentHead> m_heads;
    int m_capturedTokens = 0;
};

} // namespace quorvel::whisper

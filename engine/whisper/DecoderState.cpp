#include "engine/whisper/DecoderState.h"

#include "engine/whisper/Gemm.h"
#include "engine/whisper/Kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace quorvel::whisper {

using gemm::Mode;
using gemm::split;

struct DecoderState::Scratch {
    gemm::Workspace ws;
    std::vector<float> x, h, q, k, v, attn, mlp;
    std::vector<float> hLocal;    // per thread [rows][state], for few-row steps
    std::vector<float> scores;    // per thread, max(n_text_ctx, n_audio_ctx)
    std::vector<float> logitRows; // normalised rows whose logits are wanted
    std::vector<float> logits;    // [extras + 1][n_vocab], the last row is the last token's
    std::vector<std::vector<uint16_t>> keys, values; // per layer [head][n_text_ctx][head width]
    std::vector<float> captured;                     // [tokens][heads][n_audio_ctx]
    int extras = 0;
    std::atomic<int64_t> nextLogitRow{0};
};

DecoderState::DecoderState(std::shared_ptr<const Model> model, int threads)
    : m_model(std::move(model))
    , m_pool(threads)
    , m_scratch(std::make_unique<Scratch>()) {
    if (!m_model)
        throw WhisperError("decoder: no model");
    gemm::useSingleThreadedBlas();
    const HParams& hp = m_model->hparams();
    const size_t cache = static_cast<size_t>(hp.nTextCtx) * hp.nTextState;
    m_scratch->keys.assign(static_cast<size_t>(hp.nTextLayer), std::vector<uint16_t>(cache));
    m_scratch->values.assign(static_cast<size_t>(hp.nTextLayer), std::vector<uint16_t>(cache));
    m_scratch->logits.resize(static_cast<size_t>(hp.nVocab));
}

DecoderState::~DecoderState() = default;

int DecoderState::capacity() const {
    return m_model->hparams().nTextCtx;
}

void DecoderState::setEncoderOutput(std::shared_ptr<const EncoderOutput> encoded) {
    const HParams& hp = m_model->hparams();
    if (encoded &&
        (encoded->nCtx != hp.nAudioCtx || encoded->crossKeys.size() != static_cast<size_t>(hp.nTextLayer) ||
         encoded->crossValues.size() != static_cast<size_t>(hp.nTextLayer)))
        throw WhisperError("decoder: encoder output does not belong to this model");
    m_encoded = std::move(encoded);
    m_nPast = 0;
    m_capturedTokens = 0;
}

void DecoderState::rollback(int n) {
    if (n < 0 || n > m_nPast)
        throw WhisperError("decoder: cannot roll back to position " + std::to_string(n) + " (cache holds " +
                           std::to_string(m_nPast) + ")");
    m_nPast = n;
}

void DecoderState::copyFrom(const DecoderState& other) {
    if (&other == this)
        return;
    if (other.m_model != m_model)
        throw WhisperError("decoder: cannot copy a state of another model");
    m_encoded = other.m_encoded;
    m_nPast = other.m_nPast;
    const HParams& hp = m_model->hparams();
    const size_t block = static_cast<size_t>(hp.nTextCtx) * (hp.nTextState / hp.nTextHead);
    const size_t n = static_cast<size_t>(m_nPast) * (hp.nTextState / hp.nTextHead);
    for (size_t l = 0; l < m_scratch->keys.size(); ++l)
        for (size_t h = 0; h < static_cast<size_t>(hp.nTextHead); ++h) {
            std::copy_n(other.m_scratch->keys[l].begin() + h * block, n,
                        m_scratch->keys[l].begin() + h * block);
            std::copy_n(other.m_scratch->values[l].begin() + h * block, n,
                        m_scratch->values[l].begin() + h * block);
        }
    m_capturedTokens = 0;
}

void DecoderState::setAlignmentHeads(std::vector<AlignmentHead> heads) {
    const HParams& hp = m_model->hparams();
    for (const AlignmentHead& a : heads)
        if (a.layer < 0 || a.layer >= hp.nTextLayer || a.head < 0 || a.head >= hp.nTextHead)
            throw WhisperError("decoder: alignment head (" + std::to_string(a.layer) + ", " +
                               std::to_string(a.head) + ") does not exist in this model");
    m_heads = std::move(heads);
    m_capturedTokens = 0;
}

std::vector<AlignmentHead> DecoderState::defaultAlignmentHeads(const Model& model) {
    std::vector<AlignmentHead> heads;
    const HParams& hp = model.hparams();
    for (int l = hp.nTextLayer / 2; l < hp.nTextLayer; ++l)
        for (int h = 0; h < hp.nTextHead; ++h)
            heads.push_back({l, h});
    return heads;
}

std::span<const float> DecoderState::crossAttention() const {
    return {m_scratch->captured.data(),
            static_cast<size_t>(m_capturedTokens) * m_heads.size() * m_model->hparams().nAudioCtx};
}

std::span<const float> DecoderState::logits() const {
    const size_t nv = static_cast<size_t>(m_model->hparams().nVocab);
    return {m_scratch->logits.data() + static_cast<size_t>(m_scratch->extras) * nv, nv};
}

std::span<const float> DecoderState::logitsFor(int i) const {
    if (i < 0 || i >= m_scratch->extras)
        throw WhisperError("decoder: no logits kept for index " + std::to_string(i));
    const size_t nv = static_cast<size_t>(m_model->hparams().nVocab);
    return {m_scratch->logits.data() + static_cast<size_t>(i) * nv, nv};
}

std::span<const float> DecoderState::decode(std::span<const int32_t> tokens) {
    return decode(tokens, {});
}

// Sizes of one decode() call and what it reads.
struct DecoderState::Step {
    std::span<const int32_t> tokens;
    std::span<const int> alsoLogitsFor;
    int64_t M = 0;       // rows (tokens) of this call
    int64_t past = 0;    // positions already in the cache
    int64_t rowsOut = 0; // logit rows wanted
    int64_t D = 0, nHead = 0, dh = 0, ctxA = 0, nv = 0, ctxT = 0;
    bool byHead = false; // few rows: each thread computes its heads' rows itself
    float scale = 0.0f;
    std::vector<int> captureSlot; // per (layer, head): the captured slot, or −1
};

std::span<const float> DecoderState::decode(std::span<const int32_t> tokens,
                                            std::span<const int> alsoLogitsFor) {
    const Step step = plan(tokens, alsoLogitsFor);
    m_scratch->nextLogitRow.store(0, std::memory_order_relaxed); // published to the workers by run()
    m_pool.run([&](int ith, int nth) {
        embed(step, ith, nth);
        for (int l = 0; l < m_model->hparams().nTextLayer; ++l)
            runLayer(step, l, ith, nth);
        computeLogits(step, ith, nth);
    });
    m_nPast += static_cast<int>(step.M);
    m_capturedTokens = static_cast<int>(step.M);
    return logits();
}

DecoderState::Step DecoderState::plan(std::span<const int32_t> tokens, std::span<const int> alsoLogitsFor) {
    const HParams& hp = m_model->hparams();
    if (!m_encoded)
        throw WhisperError("decoder: no encoder output set");
    if (tokens.empty())
        throw WhisperError("decoder: no tokens to decode");
    const int64_t M = static_cast<int64_t>(tokens.size());
    if (m_nPast + M > hp.nTextCtx)
        throw WhisperError("decoder: " + std::to_string(m_nPast + M) +
                           " positions exceed the text context of " + std::to_string(hp.nTextCtx));
    for (int32_t t : tokens)
        if (t < 0 || t >= hp.nVocab)
            throw WhisperError("decoder: token id " + std::to_string(t) + " is out of range");
    for (int i : alsoLogitsFor)
        if (i < 0 || i >= M)
            throw WhisperError("decoder: logits wanted for index " + std::to_string(i) + " of " +
                               std::to_string(M) + " tokens");

    Step step;
    step.tokens = tokens;
    step.alsoLogitsFor = alsoLogitsFor;
    step.M = M;
    step.past = m_nPast;
    step.D = hp.nTextState;
    step.nHead = hp.nTextHead;
    step.dh = step.D / step.nHead;
    step.ctxA = hp.nAudioCtx;
    step.nv = hp.nVocab;
    step.ctxT = hp.nTextCtx;
    step.byHead = M < gemm::kBatchRows;
    step.scale = 1.0f / std::sqrt(static_cast<float>(step.dh));
    step.rowsOut = static_cast<int64_t>(alsoLogitsFor.size()) + 1;

    Scratch& s = *m_scratch;
    const int nt = m_pool.size();
    const int64_t D = step.D;
    for (auto* b : {&s.x, &s.h, &s.q, &s.k, &s.v, &s.attn})
        b->resize(static_cast<size_t>(M * D));
    s.mlp.resize(static_cast<size_t>(M * 4 * D));
    if (M < gemm::kBatchRows)
        s.hLocal.resize(static_cast<size_t>(nt * M * D));
    s.scores.resize(static_cast<size_t>(nt) * std::max<int64_t>(hp.nTextCtx, step.ctxA));
    if (M >= gemm::kBatchRows)
        s.ws.prepare(nt, 4 * D);
    s.ws.tmp.resize(static_cast<size_t>(gemm::kBatchRows * 4 * D));
    s.extras = static_cast<int>(alsoLogitsFor.size());
    s.logits.resize(static_cast<size_t>(step.rowsOut * step.nv));
    s.logitRows.resize(static_cast<size_t>(step.rowsOut * D));
    const int nCapture = static_cast<int>(m_heads.size());
    s.captured.resize(static_cast<size_t>(M) * nCapture * step.ctxA);
    step.captureSlot.assign(static_cast<size_t>(hp.nTextLayer * step.nHead), -1);
    for (int c = 0; c < nCapture; ++c)
        step.captureSlot[static_cast<size_t>(m_heads[c].layer * step.nHead + m_heads[c].head)] = c;
    return step;
}

// Token embedding plus position of each row.
void DecoderState::embed(const Step& step, int ith, int nth) {
    const DecoderWeights& W = m_model->decoder();
    Scratch& s = *m_scratch;
    const auto [i0, i1] = split(step.M, ith, nth);
    for (int64_t i = i0; i < i1; ++i) {
        float* xr = s.x.data() + i * step.D;
        kernels::toFloat(W.tokenEmbedding.type, W.tokenEmbedding.row(step.tokens[i]), xr, step.D);
        const float* pos = W.positions + (step.past + i) * step.D;
        for (int64_t c = 0; c < step.D; ++c)
            xr[c] += pos[c];
    }
    m_pool.barrier();
}

// Pre-norm of the rows. For a few rows every thread normalises them all into its own buffer, which spares a
// barrier (the next products read only their own thread's copy).
const float* DecoderState::normRows(const Step& step, const Norm& norm, int ith, int nth) {
    Scratch& s = *m_scratch;
    const int64_t M = step.M, D = step.D;
    if (M < gemm::kBatchRows) {
        float* mine = s.hLocal.data() + static_cast<size_t>(ith) * M * D;
        for (int64_t i = 0; i < M; ++i)
            kernels::layerNorm(s.x.data() + i * D, mine + i * D, static_cast<int>(D), norm.gain, norm.bias);
        return mine;
    }
    const auto [i0, i1] = split(M, ith, nth);
    for (int64_t i = i0; i < i1; ++i)
        kernels::layerNorm(s.x.data() + i * D, s.h.data() + i * D, static_cast<int>(D), norm.gain, norm.bias);
    m_pool.barrier();
    return s.h.data();
}

void DecoderState::runLayer(const Step& step, int l, int ith, int nth) {
    const DecoderLayerWeights& L = m_model->decoder().layers[l];
    Scratch& s = *m_scratch;
    const int64_t M = step.M;
    selfAttention(step, l, normRows(step, L.attnLn, ith, nth), ith, nth);
    m_pool.barrier();
    gemm::linear(m_pool, ith, nth, s.ws, L.attn.out, s.attn.data(), M, s.x.data(), Mode::add);

    crossAttention(step, l, normRows(step, L.crossLn, ith, nth), ith, nth);
    m_pool.barrier();
    gemm::linear(m_pool, ith, nth, s.ws, L.cross.out, s.attn.data(), M, s.x.data(), Mode::add);

    const float* h = normRows(step, L.mlpLn, ith, nth);
    gemm::linear(m_pool, ith, nth, s.ws, L.fc1, h, M, s.mlp.data(), Mode::setGelu);
    gemm::linear(m_pool, ith, nth, s.ws, L.fc2, s.mlp.data(), M, s.x.data(), Mode::add);
}

// Causal self-attention, by head: the thread owning a head appends its keys and values to the cache
// (layout [head][position][head width]) and then lets token i see positions 0 .. past + i. With few rows
// that thread also computes the head's query, key and value rows, so attention starts without waiting for
// the other threads.
void DecoderState::selfAttention(const Step& step, int l, const float* h, int ith, int nth) {
    const DecoderLayerWeights& L = m_model->decoder().layers[l];
    Scratch& s = *m_scratch;
    const int64_t M = step.M, D = step.D, dh = step.dh, ctxT = step.ctxT, past = step.past;
    if (!step.byHead) {
        gemm::linear(m_pool, ith, nth, s.ws, L.attn.query, h, M, s.q.data(), Mode::set, false);
        gemm::linear(m_pool, ith, nth, s.ws, L.attn.key, h, M, s.k.data(), Mode::set, false);
        gemm::linear(m_pool, ith, nth, s.ws, L.attn.value, h, M, s.v.data(), Mode::set);
    }
    float* sc = scoresOf(step, ith);
    uint16_t* cacheK = s.keys[l].data();
    uint16_t* cacheV = s.values[l].data();
    for (int64_t hd = ith; hd < step.nHead; hd += nth) {
        if (step.byHead)
            for (const auto& [lin, out] :
                 {std::pair{&L.attn.query, s.q.data()}, std::pair{&L.attn.key, s.k.data()},
                  std::pair{&L.attn.value, s.v.data()}})
                gemm::linearRows(*lin, h, M, out, hd * dh, (hd + 1) * dh);
        uint16_t* kh = cacheK + hd * ctxT * dh;
        uint16_t* vh = cacheV + hd * ctxT * dh;
        for (int64_t i = 0; i < M; ++i) {
            kernels::toHalf(s.k.data() + i * D + hd * dh, kh + (past + i) * dh, dh);
            kernels::toHalf(s.v.data() + i * D + hd * dh, vh + (past + i) * dh, dh);
        }
        for (int64_t i = 0; i < M; ++i)
            kernels::attendHalf(s.q.data() + i * D + hd * dh, kh, vh, dh, static_cast<int>(past + i + 1),
                                static_cast<int>(dh), step.scale, sc, s.attn.data() + i * D + hd * dh);
    }
}

// Attention over the window's encoder output, by head for few rows (the query rows were not shared), by
// (row, head) otherwise; the weights of the alignment heads are kept.
void DecoderState::crossAttention(const Step& step, int l, const float* h, int ith, int nth) {
    const DecoderLayerWeights& L = m_model->decoder().layers[l];
    Scratch& s = *m_scratch;
    const int64_t M = step.M, D = step.D, dh = step.dh, ctxA = step.ctxA, nHead = step.nHead;
    const bool byHead = step.byHead;
    if (!byHead)
        gemm::linear(m_pool, ith, nth, s.ws, L.cross.query, h, M, s.q.data(), Mode::set);
    float* sc = scoresOf(step, ith);
    const uint16_t* crossK = m_encoded->crossKeys[l].data();
    const uint16_t* crossV = m_encoded->crossValues[l].data();
    const int nCapture = static_cast<int>(m_heads.size());
    const int64_t tasks = byHead ? nHead : M * nHead;
    for (int64_t task = ith; task < tasks; task += nth) {
        if (byHead)
            gemm::linearRows(L.cross.query, h, M, s.q.data(), task * dh, (task + 1) * dh);
        for (int64_t i = byHead ? 0 : task / nHead; i < (byHead ? M : task / nHead + 1); ++i) {
            const int64_t hd = byHead ? task : task % nHead;
            kernels::attendHalf(s.q.data() + i * D + hd * dh, crossK + hd * ctxA * dh,
                                crossV + hd * ctxA * dh, dh, static_cast<int>(ctxA), static_cast<int>(dh),
                                step.scale, sc, s.attn.data() + i * D + hd * dh);
            const int slot = step.captureSlot[static_cast<size_t>(l * nHead + hd)];
            if (slot >= 0)
                std::copy_n(sc, ctxA, s.captured.data() + (i * nCapture + slot) * ctxA);
        }
    }
}

float* DecoderState::scoresOf(const Step& step, int ith) {
    return m_scratch->scores.data() + static_cast<size_t>(ith) * std::max<int64_t>(step.ctxT, step.ctxA);
}

// Final norm of the rows whose logits are wanted, then logits against the token embedding.
void DecoderState::computeLogits(const Step& step, int ith, int) {
    const DecoderWeights& W = m_model->decoder();
    Scratch& s = *m_scratch;
    const int64_t D = step.D, nv = step.nv, rowsOut = step.rowsOut;
    if (ith == 0) {
        for (int64_t r = 0; r < rowsOut; ++r) {
            const int64_t i = r < rowsOut - 1 ? step.alsoLogitsFor[static_cast<size_t>(r)] : step.M - 1;
            kernels::layerNorm(s.x.data() + i * D, s.logitRows.data() + r * D, static_cast<int>(D), W.ln.gain,
                               W.ln.bias);
        }
    }
    m_pool.barrier();
    // The largest product of the step, in chunks: a thread slowed by a busy machine takes fewer.
    constexpr int64_t kChunk = 512;
    for (int64_t v0; (v0 = s.nextLogitRow.fetch_add(kChunk, std::memory_order_relaxed)) < nv;)
        kernels::gemv(W.tokenEmbedding, s.logitRows.data(), D, static_cast<int>(rowsOut), s.logits.data(), nv,
                      v0, std::min(nv, v0 + kChunk));
}

} // namespace quorvel::whisper

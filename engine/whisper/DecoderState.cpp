/*
 * Runs Whisper's text decoder for one sequence. It keeps per-layer self-attention keys and values
 * as half floats, the position count m_nPast, and a shared pointer to the current window's encoder
 * output. decode() calls plan() to validate and size scratch buffers, then runs every pool thread
 * through one of two paths. Steps with few rows use decodeFew: each thread keeps its own copy of
 * the rows, and the threads' shares are summed after barriers. Larger steps take the batched path
 * of embed, runLayer per layer, then computeLogits. decodeLanes steps several states by one token
 * each through decodeFew, writing each row into its own lane's cache. setEncoderOutput must come
 * before decoding, and rollback or copyFrom move or replace the cache.
 */
#include "engine/whisper/DecoderState.h"

#include "engine/whisper/Gemm.h"
#include "engine/whisper/Kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>

namespace quorvel::whisper {

using gemm::Mode;
using gemm::split;

// Shared by all pool threads during a step. Per-thread regions are indexed by thread number, and
// shared buffers are written in disjoint columns or rows.
struct DecoderState::Scratch {
    gemm::Workspace ws;
    std::vector<float> x, h, q, k, v, attn, mlp;
    std::vector<float> xLocal;    // few-row steps: per thread, its own copy of the rows [rows][state]
    std::vector<float> hLocal;    // few-row steps: per thread, the normalised rows
    std::vector<float> partials;  // few-row steps: [2][thread][rows][state], sums over a thread's columns
    std::vector<float> scores;    // per thread, max(n_text_ctx, n_audio_ctx)
    std::vector<float> logitRows; // normalised rows whose logits are wanted (few rows: per thread)
    std::vector<float> logits;    // [extras + 1][n_vocab], the last row is the last token's
    std::vector<std::vector<uint16_t>> keys, values; // per layer [head][n_text_ctx][head width]
    std::vector<float> captured;                     // [tokens][heads][n_audio_ctx]
    // Number of extra logit rows from the last step; logits() skips past them to the last token's
    // row.
    int extras = 0;
    // Hands out vocabulary chunks in logitChunks; it is reset to 0 before every run.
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
    // One half-float buffer per layer, laid out [head][nTextCtx][head width], so every position of
    // the text context has room.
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
    // A null argument passes this check and clears the output, and the next decode then throws in
    // plan. Resetting m_nPast means old cache entries are overwritten rather than attended.
    if (encoded &&
        (encoded->nCtx != hp.nAudioCtx || encoded->cross.size() != static_cast<size_t>(hp.nTextLayer)))
        throw WhisperError("decoder: encoder output does not belong to this model");
    m_encoded = std::move(encoded);
    m_nPast = 0;
    m_capturedTokens = 0;
}

void DecoderState::rollback(int n) {
    // n equal to m_nPast is a no-op. Entries past n stay in memory but are overwritten, since
    // decode writes at past + i.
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
    // block is one head's region of a layer's cache. Only the first m_nPast positions of each head
    // are copied; with head width 64 and m_nPast 10, that is 640 values per head.
    const size_t block = static_cast<size_t>(hp.nTextCtx) * (hp.nTextState / hp.nTextHead);
    const size_t n = static_cast<size_t>(m_nPast) * (hp.nTextState / hp.nTextHead);
    for (size_t l = 0; l < m_scratch->keys.size(); ++l)
        for (size_t h = 0; h < static_cast<size_t>(hp.nTextHead); ++h) {
            std::copy_n(other.m_scratch->keys[l].begin() + h * block, n,
                        m_scratch->keys[l].begin() + h * block);
            std::copy_n(other.m_scratch->values[l].begin() + h * block, n,
                        m_scratch->values[l].begin() + h * block);
        }
    // Captured weights are not copied, so this state's crossAttention() is empty until its next
    // decode.
    m_capturedTokens = 0;
}

void DecoderState::setAlignmentHeads(std::vector<AlignmentHead> heads) {
    const HParams& hp = m_model->hparams();
    for (const AlignmentHead& a : heads)
        if (a.layer < 0 || a.layer >= hp.nTextLayer || a.head < 0 || a.head >= hp.nTextHead)
            throw WhisperError("decoder: alignment head (" + std::to_string(a.layer) + ", " +
                               std::to_string(a.head) + ") does not exist in this model");
    m_heads = std::move(heads);
    // The captured rows are laid out by slot, which depends on this list, so older captures are
    // dropped.
    m_capturedTokens = 0;
}

std::vector<AlignmentHead> DecoderState::defaultAlignmentHeads(const Model& model) {
    std::vector<AlignmentHead> heads;
    const HParams& hp = model.hparams();
    // Every head of the upper half of the layers: with 5 layers of 6 heads, layers 2 to 4 give 18
    // heads.
    for (int l = hp.nTextLayer / 2; l < hp.nTextLayer; ++l)
        for (int h = 0; h < hp.nTextHead; ++h)
            heads.push_back({l, h});
    return heads;
}

std::span<const float> DecoderState::crossAttention() const {
    // Layout [token][alignment head][nAudioCtx] for the last decode() of this state.
    return {m_scratch->captured.data(),
            static_cast<size_t>(m_capturedTokens) * m_heads.size() * m_model->hparams().nAudioCtx};
}

std::span<const float> DecoderState::logits() const {
    const size_t nv = static_cast<size_t>(m_model->hparams().nVocab);
    // The last token's row is stored after the extras rows.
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
    bool few = false; // few rows: decodeFew()
    float scale = 0.0f;
    std::vector<int> captureSlot; // per (layer, head): the captured slot, or −1
    // Rows of distinct states (decodeLanes): row i continues lanes[i]'s cache, and every row has logits.
    std::span<DecoderState* const> lanes;

    // With lanes, each row sits at its own lane's next position; otherwise, rows follow this
    // state's past.
    int64_t position(int64_t i) const {
        return lanes.empty() ? past + i : lanes[static_cast<size_t>(i)]->m_nPast;
    }
    int64_t logitRow(int64_t r) const {
        if (!lanes.empty())
            return r;
        // Extras first, then the last token. With alsoLogitsFor {0, 2} and M = 5, rows 0, 2 and 4
        // are normalised.
        return r < rowsOut - 1 ? alsoLogitsFor[static_cast<size_t>(r)] : M - 1;
    }
};

std::span<const float> DecoderState::decode(std::span<const int32_t> tokens,
                                            std::span<const int> alsoLogitsFor) {
    const Step step = plan(tokens, alsoLogitsFor);
    m_scratch->nextLogitRow.store(0, std::memory_order_relaxed); // published to the workers by run()
    // Every pool thread runs this lambda, and the path chosen in plan applies to all of them.
    m_pool.run([&](int ith, int nth) {
        if (step.few) {
            decodeFew(step, ith, nth);
            return;
        }
        embed(step, ith, nth);
        for (int l = 0; l < m_model->hparams().nTextLayer; ++l)
            runLayer(step, l, ith, nth);
        computeLogits(step, ith, nth);
    });
    // The cache count advances only once every thread has finished the step.
    m_nPast += static_cast<int>(step.M);
    m_capturedTokens = static_cast<int>(step.M);
    return logits();
}

std::span<const float> DecoderState::decodeLanes(std::span<DecoderState* const> lanes,
                                                 std::span<const int32_t> tokens) {
    const HParams& hp = m_model->hparams();
    if (lanes.size() != tokens.size())
        throw WhisperError("decoder: one token per lane is needed");
    // Lanes must fit the few-row path, which needs fewer than kBatchRows rows.
    if (static_cast<int64_t>(lanes.size()) >= gemm::kBatchRows)
        throw WhisperError("decoder: too many lanes for one step");
    for (size_t i = 0; i < lanes.size(); ++i) {
        if (lanes[i]->m_model != m_model)
            throw WhisperError("decoder: a lane belongs to another model");
        // plan() skips the context check for lanes, so each lane's own next position is checked
        // here.
        if (lanes[i]->m_nPast + 1 > hp.nTextCtx)
            throw WhisperError("decoder: " + std::to_string(lanes[i]->m_nPast + 1) +
                               " positions exceed the text context of " + std::to_string(hp.nTextCtx));
        // Two rows for one lane would write the same cache position, so duplicates are rejected.
        for (size_t j = 0; j < i; ++j)
            if (lanes[j] == lanes[i])
                throw WhisperError("decoder: a lane is listed twice");
    }
    // plan validates against this state's encoder output, and crossAttentionFew reads m_encoded of
    // this state for every lane's row.
    Step step = plan(tokens, {}, true);
    step.lanes = lanes;
    // Every row gets logits, laid out [lane][nVocab]. extras stays 0, so logits() afterwards
    // returns the first lane's row.
    step.rowsOut = step.M;
    m_scratch->extras = 0;
    m_scratch->logits.resize(static_cast<size_t>(step.rowsOut * step.nv));
    // Sized per thread because logitsFew has each thread normalise the rows into its own region.
    m_scratch->logitRows.resize(static_cast<size_t>(m_pool.size() * step.rowsOut * step.D));
    // With no capture slots, lane steps keep no alignment weights.
    std::fill(step.captureSlot.begin(), step.captureSlot.end(), -1);
    m_scratch->nextLogitRow.store(0, std::memory_order_relaxed);
    m_pool.run([&](int ith, int nth) { decodeFew(step, ith, nth); });
    for (DecoderState* lane : lanes) {
        ++lane->m_nPast;
        lane->m_capturedTokens = 0;
    }
    if (std::find(lanes.begin(), lanes.end(), this) == lanes.end())
        m_capturedTokens = 0;
    return {m_scratch->logits.data(), static_cast<size_t>(step.rowsOut * step.nv)};
}

DecoderState::Step DecoderState::plan(std::span<const int32_t> tokens, std::span<const int> alsoLogitsFor,
                                      bool forLanes) {
    const HParams& hp = m_model->hparams();
    if (!m_encoded)
        throw WhisperError("decoder: no encoder output set");
    if (tokens.empty())
        throw WhisperError("decoder: no tokens to decode");
    const int64_t M = static_cast<int64_t>(tokens.size());
    // Lane steps check each lane's context in decodeLanes instead.
    if (!forLanes && m_nPast + M > hp.nTextCtx)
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
    // Below kBatchRows rows, a step takes decodeFew and never touches the batched workspace.
    step.few = M < gemm::kBatchRows;
    // With head width 64, the scale is 0.125.
    step.scale = 1.0f / std::sqrt(static_cast<float>(step.dh));
    step.rowsOut = static_cast<int64_t>(alsoLogitsFor.size()) + 1;

    Scratch& s = *m_scratch;
    const int nt = m_pool.size();
    const int64_t D = step.D;
    // resize keeps existing capacity, so repeated steps of similar size reuse the memory.
    for (auto* b : {&s.x, &s.h, &s.q, &s.k, &s.v, &s.attn})
        b->resize(static_cast<size_t>(M * D));
    s.mlp.resize(static_cast<size_t>(M * 4 * D));
    if (step.few) {
        s.xLocal.resize(static_cast<size_t>(nt * M * D));
        s.hLocal.resize(static_cast<size_t>(nt * M * D));
        s.partials.resize(static_cast<size_t>(2 * nt * M * D));
    }
    s.scores.resize(static_cast<size_t>(nt) * std::max<int64_t>(hp.nTextCtx, step.ctxA));
    // Only the batched path uses the pool workspace, but tmp is sized on both paths.
    if (M >= gemm::kBatchRows)
        s.ws.prepare(nt, 4 * D);
    s.ws.tmp.resize(static_cast<size_t>(gemm::kBatchRows * 4 * D));
    s.extras = static_cast<int>(alsoLogitsFor.size());
    s.logits.resize(static_cast<size_t>(step.rowsOut * step.nv));
    s.logitRows.resize(static_cast<size_t>((step.few ? nt : 1) * step.rowsOut * D));
    const int nCapture = static_cast<int>(m_heads.size());
    s.captured.resize(static_cast<size_t>(M) * nCapture * step.ctxA);
    // Indexed by layer · nHead + head, giving the head's slot in captured, or −1 for heads that
    // are not kept.
    step.captureSlot.assign(static_cast<size_t>(hp.nTextLayer * step.nHead), -1);
    for (int c = 0; c < nCapture; ++c)
        step.captureSlot[static_cast<size_t>(m_heads[c].layer * step.nHead + m_heads[c].head)] = c;
    return step;
}

namespace {

// [begin, end) of the ith share of n items dealt out in whole units of `unit` items.
std::pair<int64_t, int64_t> unitSplit(int64_t n, int64_t unit, int ith, int nth) {
    // Units are dealt out, then converted to items and clamped to n. With n = 20 and unit 8 there
    // are 3 units, and units [2, 3) become items [16, 20).
    const auto [u0, u1] = split((n + unit - 1) / unit, ith, nth);
    return {std::min(n, u0 * unit), std::min(n, u1 * unit)};
}

// A thread's heads: their columns must start on a weight block boundary (32 elements).
std::pair<int64_t, int64_t> headSplit(int64_t nHead, int64_t dh, int ith, int nth) {
    // The smallest number of heads whose width is a multiple of 32. dh 64 gives 1 head, dh 24
    // gives 4 heads (96 columns), and dh 20 gives 8 heads (160 columns).
    return unitSplit(nHead, 32 / std::gcd<int64_t>(dh, 32), ith, nth);
}

} // namespace

// Few rows: every thread keeps its own copy of the rows and owns a share of each sublayer: heads for the
// attention (their query, key and value rows and their columns of the output product) and hidden units
// for the MLP (rows of fc1, columns of fc2). Each thread's share of the closing product is a sum over its
// columns; after one barrier per sublayer every thread adds all shares to its copy in the same order, so
// the copies stay identical. Three barriers a layer, and no thread idles while another converts or
// normalises. The shares alternate between two buffers: one is read while the next is written.
void DecoderState::decodeFew(const Step& step, int ith, int nth) {
    const DecoderWeights& W = m_model->decoder();
    Scratch& s = *m_scratch;
    const int64_t M = step.M, D = step.D, rows = M * D;
    // Every thread embeds all rows into its own copy, so no barrier is needed before the first
    // layer.
    float* x = s.xLocal.data() + static_cast<size_t>(ith) * rows;
    for (int64_t i = 0; i < M; ++i) {
        float* xr = x + i * D;
        kernels::toFloat(W.tokenEmbedding.type, W.tokenEmbedding.row(step.tokens[i]), xr, D);
        const float* pos = W.positions + step.position(i) * D;
        for (int64_t c = 0; c < D; ++c)
            xr[c] += pos[c];
    }
    int parity = 0;
    // This thread's slot in the buffer of the current parity.
    const auto mine = [&] { return s.partials.data() + static_cast<size_t>((parity * nth + ith) * rows); };
    const auto addShares = [&](const float* bias) {
        // Waits until every thread has written its share. The next sublayer writes the other
        // buffer, so a thread still reading this one is not overwritten.
        m_pool.barrier();
        const float* shares = s.partials.data() + static_cast<size_t>(parity * nth) * rows;
        // Every thread sums the shares in thread order 0 to nth − 1, so the floating-point
        // results, and with them the copies, are identical.
        for (int t = 0; t < nth; ++t)
            for (int64_t j = 0; j < rows; ++j)
                x[j] += shares[t * rows + j];
        // The bias is added once, after the shares, so it is not counted per thread.
        if (bias)
            for (int64_t i = 0; i < M; ++i)
                for (int64_t c = 0; c < D; ++c)
                    x[i * D + c] += bias[c];
        // Flipping parity is what sends the next sublayer's writes to the other buffer.
        parity ^= 1;
    };
    for (int l = 0; l < m_model->hparams().nTextLayer; ++l) {
        const DecoderLayerWeights& L = W.layers[l];
        selfAttentionFew(step, l, normFew(step, x, L.attnLn, ith), mine(), ith, nth);
        addShares(L.attn.out.bias);
        crossAttentionFew(step, l, normFew(step, x, L.crossLn, ith), mine(), ith, nth);
        addShares(L.cross.out.bias);
        mlpFew(step, l, normFew(step, x, L.mlpLn, ith), mine(), ith, nth);
        addShares(L.fc2.bias);
    }
    // No barrier is needed here: logitsFew reads only this thread's copy, and logitChunks only the
    // logit rows.
    logitsFew(step, x, ith);
}

const float* DecoderState::normFew(const Step& step, const float* x, const Norm& norm, int ith) {
    const int64_t M = step.M, D = step.D;
    float* h = m_scratch->hLocal.data() + static_cast<size_t>(ith) * M * D;
    for (int64_t i = 0; i < M; ++i)
        kernels::layerNorm(x + i * D, h + i * D, static_cast<int>(D), norm.gain, norm.bias);
    return h;
}

// The thread's heads: their query, key and value rows, the keys and values appended to the cache (layout
// [head][position][head width]), token i attending to positions 0 .. past + i, and the output product
// over the heads' columns.
void DecoderState::selfAttentionFew(const Step& step, int l, const float* h, float* partial, int ith,
                                    int nth) {
    const DecoderLayerWeights& L = m_model->decoder().layers[l];
    Scratch& s = *m_scratch;
    const int64_t M = step.M, D = step.D, dh = step.dh, ctxT = step.ctxT;
    const auto [h0, h1] = headSplit(step.nHead, dh, ith, nth);
    const int64_t c0 = h0 * dh, c1 = h1 * dh;
    // A thread with no heads still writes a zero share, since addShares adds all nth slots.
    if (c1 == c0) {
        std::fill_n(partial, M * D, 0.0f);
        return;
    }
    // Writes only columns c0 to c1 of the shared q, k and v buffers, which are disjoint between
    // threads.
    gemm::linearRows(L.attn.query, h, M, s.q.data(), c0, c1);
    gemm::linearRows(L.attn.key, h, M, s.k.data(), c0, c1);
    gemm::linearRows(L.attn.value, h, M, s.v.data(), c0, c1);
    float* sc = scoresOf(step, ith);
    // Each row's own cache: this state's, or with lanes the row's lane's.
    const auto cacheOf = [&](std::vector<std::vector<uint16_t>> Scratch::*which, int64_t i, int64_t hd) {
        // With lanes, row i's keys and values go into its lane's own cache at that lane's
        // position.
        Scratch& owner = step.lanes.empty() ? s : *step.lanes[static_cast<size_t>(i)]->m_scratch;
        return (owner.*which)[static_cast<size_t>(l)].data() + hd * ctxT * dh;
    };
    for (int64_t hd = h0; hd < h1; ++hd) {
        for (int64_t i = 0; i < M; ++i) {
            const int64_t pos = step.position(i);
            // All rows are stored before any row attends, so row i also sees this step's earlier
            // rows and itself.
            kernels::toHalf(s.k.data() + i * D + hd * dh, cacheOf(&Scratch::keys, i, hd) + pos * dh, dh);
            kernels::toHalf(s.v.data() + i * D + hd * dh, cacheOf(&Scratch::values, i, hd) + pos * dh, dh);
        }
        for (int64_t i = 0; i < M; ++i)
            kernels::attendHalf(s.q.data() + i * D + hd * dh, cacheOf(&Scratch::keys, i, hd),
                                cacheOf(&Scratch::values, i, hd), dh, static_cast<int>(step.position(i) + 1),
                                static_cast<int>(dh), step.scale, sc, s.attn.data() + i * D + hd * dh);
    }
    // The thread's columns of the output weight times its heads' attention give a full-width
    // partial for every row.
    kernels::gemv(kernels::columns(L.attn.out.weight, c0, c1), s.attn.data() + c0, D, static_cast<int>(M),
                  partial, D, 0, D);
}

// The thread's heads over the window's encoder output, keeping the weights of the alignment heads.
void DecoderState::crossAttentionFew(const Step& step, int l, const float* h, float* partial, int ith,
                                     int nth) {
    const DecoderLayerWeights& L = m_model->decoder().layers[l];
    Scratch& s = *m_scratch;
    const int64_t M = step.M, D = step.D, dh = step.dh;
    const auto [h0, h1] = headSplit(step.nHead, dh, ith, nth);
    const int64_t c0 = h0 * dh, c1 = h1 * dh;
    if (c1 == c0) {
        std::fill_n(partial, M * D, 0.0f);
        return;
    }
    gemm::linearRows(L.cross.query, h, M, s.q.data(), c0, c1);
    float* sc = scoresOf(step, ith);
    for (int64_t hd = h0; hd < h1; ++hd)
        for (int64_t i = 0; i < M; ++i) {
            cross::attend(m_encoded->cross[l], static_cast<int>(hd), s.q.data() + i * D + hd * dh, step.scale,
                          sc, s.attn.data() + i * D + hd * dh);
            // scores still holds this row and head's softmax weights, which capture copies for
            // alignment heads.
            capture(step, l, i, hd, sc);
        }
    kernels::gemv(kernels::columns(L.cross.out.weight, c0, c1), s.attn.data() + c0, D, static_cast<int>(M),
                  partial, D, 0, D);
}

// The thread's hidden units: their rows of fc1 (with GELU), then fc2 over their columns.
void DecoderState::mlpFew(const Step& step, int l, const float* h, float* partial, int ith, int nth) {
    const DecoderLayerWeights& L = m_model->decoder().layers[l];
    Scratch& s = *m_scratch;
    const int64_t M = step.M, D = step.D, hidden = L.fc1.weight.rows;
    // Hidden units are dealt in blocks of 32, so each thread's columns of fc2 start on a weight
    // block boundary.
    const auto [k0, k1] = unitSplit(hidden, 32, ith, nth);
    if (k1 == k0) {
        std::fill_n(partial, M * D, 0.0f);
        return;
    }
    gemm::linearRows(L.fc1, h, M, s.mlp.data(), k0, k1);
    for (int64_t i = 0; i < M; ++i)
        kernels::gelu(s.mlp.data() + i * hidden + k0, k1 - k0);
    kernels::gemv(kernels::columns(L.fc2.weight, k0, k1), s.mlp.data() + k0, hidden, static_cast<int>(M),
                  partial, D, 0, D);
}

// Every thread normalises the wanted rows itself (identical copies), so the logits need no barrier.
void DecoderState::logitsFew(const Step& step, const float* x, int ith) {
    const DecoderWeights& W = m_model->decoder();
    const int64_t D = step.D, rowsOut = step.rowsOut;
    float* rows = m_scratch->logitRows.data() + static_cast<size_t>(ith) * rowsOut * D;
    for (int64_t r = 0; r < rowsOut; ++r)
        kernels::layerNorm(x + step.logitRow(r) * D, rows + r * D, static_cast<int>(D), W.ln.gain, W.ln.bias);
    // Each thread passes its own normalised rows, which are identical across threads, so whichever
    // thread takes a chunk computes the same logits.
    logitChunks(step, rows);
}

void DecoderState::capture(const Step& step, int l, int64_t row, int64_t head, const float* weights) {
    // Writes row i's weights for this head to captured at (row · number of alignment heads + slot)
    // · nAudioCtx.
    const int slot = step.captureSlot[static_cast<size_t>(l * step.nHead + head)];
    if (slot >= 0)
        std::copy_n(weights, step.ctxA,
                    m_scratch->captured.data() +
                        (row * static_cast<int64_t>(m_heads.size()) + slot) * step.ctxA);
}

// The largest product of the step, in chunks: a thread slowed by a busy machine takes fewer.
void DecoderState::logitChunks(const Step& step, const float* rows) {
    const DecoderWeights& W = m_model->decoder();
    Scratch& s = *m_scratch;
    constexpr int64_t kChunk = 512;
    const int64_t nv = step.nv;
    // fetch_add hands out disjoint 512-row ranges until nv is passed. With nv 51865 that is 102
    // chunks, the last covering [51712, 51865).
    for (int64_t v0; (v0 = s.nextLogitRow.fetch_add(kChunk, std::memory_order_relaxed)) < nv;)
        kernels::gemv(W.tokenEmbedding, rows, step.D, static_cast<int>(step.rowsOut), s.logits.data(), nv, v0,
                      std::min(nv, v0 + kChunk));
}

// Token embedding plus position of each row.
void DecoderState::embed(const Step& step, int ith, int nth) {
    const DecoderWeights& W = m_model->decoder();
    Scratch& s = *m_scratch;
    // Rows are split between threads, and the barrier lets the first layer read every row.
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

const float* DecoderState::normRows(const Step& step, const Norm& norm, int ith, int nth) {
    Scratch& s = *m_scratch;
    const int64_t M = step.M, D = step.D;
    const auto [i0, i1] = split(M, ith, nth);
    for (int64_t i = i0; i < i1; ++i)
        kernels::layerNorm(s.x.data() + i * D, s.h.data() + i * D, static_cast<int>(D), norm.gain, norm.bias);
    // Every row of h must be normalised before the products read it.
    m_pool.barrier();
    return s.h.data();
}

void DecoderState::runLayer(const Step& step, int l, int ith, int nth) {
    const DecoderLayerWeights& L = m_model->decoder().layers[l];
    Scratch& s = *m_scratch;
    const int64_t M = step.M;
    // The barrier is needed because the output projection reads attention rows written by other
    // threads.
    selfAttention(step, l, normRows(step, L.attnLn, ith, nth), ith, nth);
    m_pool.barrier();
    // Mode::add adds the projection into x, which keeps the residual connection.
    gemm::linear(m_pool, ith, nth, s.ws, L.attn.out, s.attn.data(), M, s.x.data(), Mode::add);

    crossAttention(step, l, normRows(step, L.crossLn, ith, nth), ith, nth);
    m_pool.barrier();
    gemm::linear(m_pool, ith, nth, s.ws, L.cross.out, s.attn.data(), M, s.x.data(), Mode::add);

    const float* h = normRows(step, L.mlpLn, ith, nth);
    // Mode::setGelu overwrites mlp with fc1's output passed through GELU.
    gemm::linear(m_pool, ith, nth, s.ws, L.fc1, h, M, s.mlp.data(), Mode::setGelu);
    gemm::linear(m_pool, ith, nth, s.ws, L.fc2, s.mlp.data(), M, s.x.data(), Mode::add);
}

// Causal self-attention, by head: the thread owning a head appends its keys and values to the cache
// and then lets token i see positions 0 .. past + i.
void DecoderState::selfAttention(const Step& step, int l, const float* h, int ith, int nth) {
    const DecoderLayerWeights& L = m_model->decoder().layers[l];
    Scratch& s = *m_scratch;
    const int64_t M = step.M, D = step.D, dh = step.dh, ctxT = step.ctxT, past = step.past;
    gemm::linear(m_pool, ith, nth, s.ws, L.attn.query, h, M, s.q.data(), Mode::set, false);
    gemm::linear(m_pool, ith, nth, s.ws, L.attn.key, h, M, s.k.data(), Mode::set, false);
    gemm::linear(m_pool, ith, nth, s.ws, L.attn.value, h, M, s.v.data(), Mode::set);
    float* sc = scoresOf(step, ith);
    uint16_t* cacheK = s.keys[l].data();
    uint16_t* cacheV = s.values[l].data();
    // Heads are dealt round-robin: thread ith takes heads ith, ith + nth and so on, so each head's
    // cache region has one writer.
    for (int64_t hd = ith; hd < step.nHead; hd += nth) {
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

// Attention over the window's encoder output by (row, head); the weights of the alignment heads are kept.
void DecoderState::crossAttention(const Step& step, int l, const float* h, int ith, int nth) {
    const DecoderLayerWeights& L = m_model->decoder().layers[l];
    Scratch& s = *m_scratch;
    const int64_t M = step.M, D = step.D, dh = step.dh, nHead = step.nHead;
    gemm::linear(m_pool, ith, nth, s.ws, L.cross.query, h, M, s.q.data(), Mode::set);
    float* sc = scoresOf(step, ith);
    // (row, head) pairs are dealt round-robin; task 7 with 6 heads is row 1, head 1.
    for (int64_t task = ith; task < M * nHead; task += nth) {
        const int64_t i = task / nHead, hd = task % nHead;
        cross::attend(m_encoded->cross[l], static_cast<int>(hd), s.q.data() + i * D + hd * dh, step.scale, sc,
                      s.attn.data() + i * D + hd * dh);
        capture(step, l, i, hd, sc);
    }
}

float* DecoderState::scoresOf(const Step& step, int ith) {
    // Each thread's region is sized for the longer context, so one buffer serves both self and
    // cross attention.
    return m_scratch->scores.data() + static_cast<size_t>(ith) * std::max<int64_t>(step.ctxT, step.ctxA);
}

// Final norm of the rows whose logits are wanted, then logits against the token embedding.
void DecoderState::computeLogits(const Step& step, int ith, int) {
    const DecoderWeights& W = m_model->decoder();
    Scratch& s = *m_scratch;
    const int64_t D = step.D, rowsOut = step.rowsOut;
    // Only thread 0 normalises, and the barrier makes its rows visible before every thread takes
    // chunks.
    if (ith == 0) {
        for (int64_t r = 0; r < rowsOut; ++r) {
            const int64_t i = r < rowsOut - 1 ? step.alsoLogitsFor[static_cast<size_t>(r)] : step.M - 1;
            kernels::layerNorm(s.x.data() + i * D, s.logitRows.data() + r * D, static_cast<int>(D), W.ln.gain,
                               W.ln.bias);
        }
    }
    m_pool.barrier();
    logitChunks(step, s.logitRows.data());
}

} // namespace quorvel::whisper

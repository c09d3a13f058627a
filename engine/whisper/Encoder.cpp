/*
 * Runs the audio encoder over one window of log-mel frames and returns its states and the
 * cross-attention keys and values for every decoder layer. encode(mel, startFrame) cuts a window
 * of 2·nAudioCtx frames and passes it to encode(ptr). That call fills a Pass with the sizes, sizes
 * the buffers in prepare() on the calling thread, and then runs convolve(), runLayer() for each
 * layer and finish() on every pool thread. Barriers separate the phases whose input rows other
 * threads wrote. The Scratch buffers belong to the encoder and are rewritten on each call, while
 * each call returns a fresh EncoderOutput.
 */
#include "engine/whisper/Encoder.h"

#include "engine/whisper/Gemm.h"
#include "engine/whisper/Kernels.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstring>

namespace quorvel::whisper {

using gemm::Mode;
using gemm::split;

namespace {
// Query rows per attention task. sgemm packs a head's keys and values again for every task, so tasks are
// as tall as possible while each thread still gets several to even out the split.
int64_t attentionRows(int64_t ctx, int64_t heads, int threads) {
    // Rounds down to a multiple of 16, then clamps. For example, ctx 1500 with 6 heads on 4
    // threads gives 9000 / 32 = 281, rounded to 272 and clamped to 256. On 16 threads it gives 70,
    // rounded to 64.
    const int64_t rows = ctx * heads / (8 * static_cast<int64_t>(threads)) / 16 * 16;
    return std::clamp<int64_t>(rows, 64, 256);
}
} // namespace

// q, k, v, attn and h are sized for the larger of the audio and text widths, because finish()
// reuses q and k for the cross-attention keys and values at the text width.
struct Encoder::Scratch {
    gemm::Workspace ws;
    std::vector<float> col;   // im2col of either convolution
    std::vector<float> conv1; // [2·ctx][state]
    std::vector<float> x, h;  // [ctx][state]
    std::vector<float> q, k, v, attn;
    std::vector<float> mlp;    // [ctx][4·state]
    std::vector<float> scores; // per thread [attnRows][ctx]
};

Encoder::Encoder(std::shared_ptr<const Model> model, int threads)
    : m_model(std::move(model))
    , m_pool(threads)
    , m_scratch(std::make_unique<Scratch>()) {
    if (!m_model)
        throw WhisperError("encoder: no model");
    // The pool supplies the parallelism, and each thread calls sgemm on its own task, so BLAS
    // itself is kept to one thread.
    gemm::useSingleThreadedBlas();
}

Encoder::~Encoder() = default;

std::shared_ptr<const EncoderOutput> Encoder::encode(const LogMel& mel, int startFrame) {
    // The bin count is checked before slicing so that a mismatch throws instead of misreading
    // rows.
    if (mel.nMels != m_model->hparams().nMels)
        throw WhisperError("encoder: log-mel has " + std::to_string(mel.nMels) + " bins, the model expects " +
                           std::to_string(m_model->hparams().nMels));
    // 2·nAudioCtx frames are needed because conv2's stride of 2 halves them to nAudioCtx
    // positions.
    const std::vector<float> window = melWindow(mel, startFrame, 2 * m_model->hparams().nAudioCtx);
    return encode(window.data());
}

// Sizes of one encode() call, and where it reads and writes.
struct Encoder::Pass {
    const float* mel = nullptr;
    EncoderOutput* out = nullptr;
    int64_t ctx = 0, D = 0, nMels = 0, frames = 0, nHead = 0, dh = 0, textD = 0;
    int64_t attnRows = 0; // query rows per attention task
};

// mel must hold nMels rows of 2·nAudioCtx frames, channel-major (mel[c·frames + t]), which is how
// convolve() reads it.
std::shared_ptr<const EncoderOutput> Encoder::encode(const float* mel) {
    if (!mel)
        throw WhisperError("encoder: no log-mel input");
    const HParams& hp = m_model->hparams();
    auto out = std::make_shared<EncoderOutput>();
    Pass pass;
    pass.mel = mel;
    pass.out = out.get();
    pass.ctx = hp.nAudioCtx;
    pass.D = hp.nAudioState;
    pass.nMels = hp.nMels;
    pass.frames = 2 * pass.ctx;
    pass.nHead = hp.nAudioHead;
    // Integer division, so the head width truncates when nAudioState is not a multiple of
    // nAudioHead.
    pass.dh = pass.D / pass.nHead;
    pass.textD = hp.nTextState;
    pass.attnRows = attentionRows(pass.ctx, pass.nHead, m_pool.size());
    prepare(pass);
    // Every pool thread runs the whole pipeline on its share (ith of nth); pass is only read
    // inside.
    m_pool.run([&](int ith, int nth) {
        convolve(pass, ith, nth);
        for (const EncoderLayerWeights& layer : m_model->encoder().layers)
            runLayer(pass, layer, ith, nth);
        finish(pass, ith, nth);
    });
    return out;
}

void Encoder::prepare(const Pass& p) {
    const HParams& hp = m_model->hparams();
    Scratch& s = *m_scratch;
    const int nt = m_pool.size();
    // Sized for the widest input row of any product here: conv1 (nMels·3), conv2 (D·3) or fc2
    // (4·D).
    s.ws.prepare(nt, std::max({p.nMels * 3, p.D * 3, 4 * p.D}));
    // col holds whichever convolution's im2col is current: frames × nMels·3 for conv1, ctx × D·3
    // for conv2.
    s.col.resize(static_cast<size_t>(std::max(p.frames * p.nMels * 3, p.ctx * p.D * 3)));
    s.conv1.resize(static_cast<size_t>(p.frames * p.D));
    for (auto* b : {&s.x, &s.h, &s.q, &s.k, &s.v, &s.attn})
        b->resize(static_cast<size_t>(std::max(p.ctx * p.D, p.ctx * p.textD)));
    s.mlp.resize(static_cast<size_t>(p.ctx * 4 * p.D));
    // One attnRows × ctx slab per thread, picked by ith in selfAttention().
    s.scores.resize(static_cast<size_t>(nt * p.attnRows * p.ctx));

    EncoderOutput& out = *p.out;
    out.nCtx = static_cast<int>(p.ctx);
    out.nState = static_cast<int>(p.D);
    out.states.resize(static_cast<size_t>(p.ctx * p.D));
    // One cross cache per decoder layer, filled by finish().
    out.cross.resize(static_cast<size_t>(hp.nTextLayer));
    for (CrossLayerCache& c : out.cross)
        cross::prepare(c, hp.nTextHead, static_cast<int>(p.ctx), static_cast<int>(p.textD / hp.nTextHead));
}

// Both convolutions with their GELU, then the positional embedding: s.x holds the first layer's input.
void Encoder::convolve(const Pass& p, int ith, int nth) {
    const EncoderWeights& W = m_model->encoder();
    Scratch& s = *m_scratch;
    const int64_t frames = p.frames, nMels = p.nMels, D = p.D, ctx = p.ctx;
    // conv1 (kernel 3, padding 1) as a product: col[t][c·3 + k] = mel[c][t + k − 1].
    {
        // Out-of-range sources become zeros, which implements the padding: at t = 0, k = 0 reads
        // frame −1, so that entry is 0.
        const auto [t0, t1] = split(frames, ith, nth);
        for (int64_t t = t0; t < t1; ++t) {
            float* row = s.col.data() + t * nMels * 3;
            for (int64_t c = 0; c < nMels; ++c)
                for (int k = 0; k < 3; ++k) {
                    const int64_t src = t + k - 1;
                    row[c * 3 + k] = (src >= 0 && src < frames) ? p.mel[c * frames + src] : 0.0f;
                }
        }
    }
    // The product can read col rows that another thread filled.
    m_pool.barrier();
    gemm::linear(m_pool, ith, nth, s.ws, Linear{W.conv1, W.conv1Bias}, s.col.data(), frames, s.conv1.data(),
                 Mode::set);
    {
        const auto [t0, t1] = split(frames, ith, nth);
        kernels::gelu(s.conv1.data() + t0 * D, (t1 - t0) * D);
    }
    m_pool.barrier();
    // conv2 (kernel 3, stride 2, padding 1): col[t][c·3 + k] = conv1[2t + k − 1][c].
    {
        const auto [t0, t1] = split(ctx, ith, nth);
        for (int64_t t = t0; t < t1; ++t) {
            float* row = s.col.data() + t * D * 3;
            for (int k = 0; k < 3; ++k) {
                // At t = 5 the sources are conv1 rows 9, 10 and 11. At t = 0 the first source is
                // −1 and is zero-filled, the same as when in is null.
                const int64_t src = 2 * t + k - 1;
                const float* in = (src >= 0 && src < frames) ? s.conv1.data() + src * D : nullptr;
                for (int64_t c = 0; c < D; ++c)
                    row[c * 3 + k] = in ? in[c] : 0.0f;
            }
        }
    }
    m_pool.barrier();
    gemm::linear(m_pool, ith, nth, s.ws, Linear{W.conv2, W.conv2Bias}, s.col.data(), ctx, s.x.data(),
                 Mode::set);
    {
        const auto [t0, t1] = split(ctx, ith, nth);
        kernels::gelu(s.x.data() + t0 * D, (t1 - t0) * D);
        // The positional embedding is added after GELU; W.positions is laid out [ctx][D] like s.x.
        for (int64_t i = t0 * D; i < t1 * D; ++i)
            s.x[i] += W.positions[i];
    }
    m_pool.barrier();
}

// Layer norm of this thread's rows of s.x into `out`.
void Encoder::normRows(const Pass& p, const Norm& norm, float* out, int ith, int nth) {
    Scratch& s = *m_scratch;
    const auto [t0, t1] = split(p.ctx, ith, nth);
    for (int64_t t = t0; t < t1; ++t)
        kernels::layerNorm(s.x.data() + t * p.D, out + t * p.D, static_cast<int>(p.D), norm.gain, norm.bias);
}

void Encoder::runLayer(const Pass& p, const EncoderLayerWeights& L, int ith, int nth) {
    Scratch& s = *m_scratch;
    const int64_t ctx = p.ctx;
    // Pre-norm residual block: s.x is the residual stream, and both the attention output
    // projection and fc2 are added into it with Mode::add.
    normRows(p, L.attnLn, s.h.data(), ith, nth);
    // The projections read every row of h, including those normalized by other threads.
    m_pool.barrier();
    gemm::linear(m_pool, ith, nth, s.ws, L.attn.query, s.h.data(), ctx, s.q.data(), Mode::set);
    gemm::linear(m_pool, ith, nth, s.ws, L.attn.key, s.h.data(), ctx, s.k.data(), Mode::set);
    gemm::linear(m_pool, ith, nth, s.ws, L.attn.value, s.h.data(), ctx, s.v.data(), Mode::set);
    selfAttention(p, ith, nth);
    // The output projection reads attn rows written by other threads' attention tasks.
    m_pool.barrier();
    gemm::linear(m_pool, ith, nth, s.ws, L.attn.out, s.attn.data(), ctx, s.x.data(), Mode::add);
    normRows(p, L.mlpLn, s.h.data(), ith, nth);
    m_pool.barrier();
    // fc1 applies GELU as part of the product (Mode::setGelu).
    gemm::linear(m_pool, ith, nth, s.ws, L.fc1, s.h.data(), ctx, s.mlp.data(), Mode::setGelu);
    gemm::linear(m_pool, ith, nth, s.ws, L.fc2, s.mlp.data(), ctx, s.x.data(), Mode::add);
}

// Attention over the whole window: tasks of (head, block of query rows), dealt out round-robin.
void Encoder::selfAttention(const Pass& p, int ith, int nth) {
    Scratch& s = *m_scratch;
    const int64_t ctx = p.ctx, D = p.D, dh = p.dh;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const int64_t tall = p.attnRows;
    // This thread's own score slab, so threads never share score rows.
    float* sc = s.scores.data() + static_cast<size_t>(ith * tall * ctx);
    const int64_t blocks = (ctx + tall - 1) / tall;
    // Task t covers head t / blocks and row block t % blocks. With ctx 1500 and tall 256 there are
    // 6 blocks, and the last one has 220 rows.
    for (int64_t task = ith; task < p.nHead * blocks; task += nth) {
        const int64_t hd = task / blocks, r0 = (task % blocks) * tall;
        const int64_t rows = std::min<int64_t>(tall, ctx - r0);
        // Q, K and V are [ctx][D] with head hd in columns hd·dh … hd·dh + dh − 1, hence the
        // offsets and the leading dimension D; the scale 1/√dh is folded into the product.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(ctx),
                    static_cast<int>(dh), scale, s.q.data() + r0 * D + hd * dh, static_cast<int>(D),
                    s.k.data() + hd * dh, static_cast<int>(D), 0.0f, sc, static_cast<int>(ctx));
        for (int64_t r = 0; r < rows; ++r)
            kernels::softmax(sc + r * ctx, static_cast<int>(ctx));
        // Each task writes a disjoint block of rows and head columns of attn, so tasks need no
        // synchronization among themselves.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(dh),
                    static_cast<int>(ctx), 1.0f, sc, static_cast<int>(ctx), s.v.data() + hd * dh,
                    static_cast<int>(D), 0.0f, s.attn.data() + r0 * D + hd * dh, static_cast<int>(D));
    }
}

// The final norm, then the cross-attention keys and values of every decoder layer, packed for the decoder.
void Encoder::finish(const Pass& p, int ith, int nth) {
    const HParams& hp = m_model->hparams();
    Scratch& s = *m_scratch;
    EncoderOutput& out = *p.out;
    const int64_t ctx = p.ctx, textD = p.textD;
    // The final norm writes straight into the returned states, which are the input to every
    // cross-attention projection below.
    normRows(p, m_model->encoder().lnPost, out.states.data(), ith, nth);
    // The key and value products read every row of the states.
    m_pool.barrier();
    for (int l = 0; l < hp.nTextLayer; ++l) {
        const AttentionWeights& cross = m_model->decoder().layers[l].cross;
        // q and k are reused to hold this layer's cross keys and values; pack() then lays them out
        // per head, with the heads split across threads.
        gemm::linear(m_pool, ith, nth, s.ws, cross.key, out.states.data(), ctx, s.q.data(), Mode::set);
        gemm::linear(m_pool, ith, nth, s.ws, cross.value, out.states.data(), ctx, s.k.data(), Mode::set);
        const auto [h0, h1] = split(hp.nTextHead, ith, nth);
        whisper::cross::pack(out.cross[l], s.q.data(), s.k.data(), textD, static_cast<int>(h0),
                             static_cast<int>(h1));
        // Needed before the next layer overwrites q and k while other threads may still be packing
        // from them.
        m_pool.barrier();
    }
}

} // namespace quorvel::whisper

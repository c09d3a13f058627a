/*
 * Stores one decoder layer's cross-attention keys and values as 16-bit integer codes with one
 * float scale per head and position, and attends a query against them. prepare sizes and zeroes
 * the cache, pack quantises a range of heads into the interleaved layouts, and attend computes
 * scaled scores, an in-place softmax and the weighted sum of values. The query and the softmax
 * weights are themselves coded into 16-bit pairs. Each integer multiply-add then combines two
 * dimensions or two positions at once. The generic and AVX2 variants read the same layouts and
 * round the same way, and attend picks one from the active CPU level.
 */
#include "engine/whisper/CrossAttention.h"

#include "engine/whisper/Cpu.h"
#include "engine/whisper/Kernels.h"
#include "engine/whisper/Model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>

namespace quorvel::whisper::cross {

namespace {

// Bounds the stack arrays kc, vc and qp, and prepare rejects wider heads so those arrays cannot
// overflow.
constexpr int kMaxWidth = 256;

// Codes of n values against their largest magnitude; returns the scale (0 for an all-zero row).
float scaleOf(const float* x, int64_t n, int64_t stride = 1) {
    // Starts at zero, so an all-zero row returns 0, and callers then use an inverse of 0 instead
    // of dividing by it.
    float amax = 0.0f;
    for (int64_t i = 0; i < n; ++i)
        amax = std::max(amax, std::fabs(x[i * stride]));
    return amax;
}

int16_t code(float v, float inv) {
    // nearbyint rounds under the default mode to nearest even, which matches the vector
    // conversion. With amax 2.0 the inverse is 4095.5, and v = 1.0 codes to 4096. The clamp keeps
    // a product that rounds just past kCodeMax inside the range.
    const float r = std::nearbyint(v * inv);
    return static_cast<int16_t>(std::clamp(r, -static_cast<float>(kCodeMax), static_cast<float>(kCodeMax)));
}

// The query's codes as pairs (dimension 2i low, 2i + 1 high), the form the multiply-adds take.
float queryPairs(const float* q, int dh, int32_t* pairs) {
    const float amax = scaleOf(q, dh);
    const float inv = amax > 0.0f ? kCodeMax / amax : 0.0f;
    // The codes are cast through uint16_t so that a negative low code does not sign-extend into
    // the high half: codes -1 and 2 pack to 0x0002FFFF.
    for (int i = 0; i < dh / 2; ++i)
        pairs[i] =
            static_cast<int32_t>(static_cast<uint16_t>(code(q[2 * i], inv))) |
            static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(code(q[2 * i + 1], inv))) << 16);
    // Returns the step size, so that code times step approximates the value.
    return amax / kCodeMax;
}

inline int32_t madd(int32_t pair, int16_t a, int16_t b) {
    // Computes the same thing as one 32-bit lane of _mm256_madd_epi16: the signed low half times a
    // plus the signed high half times b.
    return int32_t(int16_t(pair & 0xffff)) * a + int32_t(int16_t(uint32_t(pair) >> 16)) * b;
}

// Softmax weights of a block of 32 positions times their value scales, as codes in pairs; returns the
// block's scale.
float weightPairs(const float* scores, const float* valueScales, int64_t t0, int ctx, int32_t* pairs) {
    float w[32];
    // Positions at or past ctx get weight 0, so the last, partial block takes nothing from the
    // padding.
    for (int i = 0; i < 32; ++i)
        w[i] = t0 + i < ctx ? scores[t0 + i] * valueScales[t0 + i] : 0.0f;
    const float amax = scaleOf(w, 32);
    const float inv = amax > 0.0f ? kCodeMax / amax : 0.0f;
    // Pair i holds positions 2i and 2i + 1, matching the two-position slots of the value layout.
    for (int i = 0; i < 16; ++i)
        pairs[i] =
            static_cast<int32_t>(static_cast<uint16_t>(code(w[2 * i], inv))) |
            static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(code(w[2 * i + 1], inv))) << 16);
    return amax / kCodeMax;
}

} // namespace

void prepare(CrossLayerCache& c, int heads, int ctx, int dh) {
    // The check runs before any field is written, so a rejected width leaves the cache as it was.
    // A multiple of 8 fits the eight-dimension value groups and the eight-wide AVX2 loops.
    if (dh <= 0 || dh % 8 != 0 || dh > kMaxWidth)
        throw WhisperError("decoder: attention head width " + std::to_string(dh) +
                           " is not supported (a multiple of 8 up to 256)");
    c.heads = heads;
    c.ctx = ctx;
    c.dh = dh;
    // Rounds up to whole blocks of 32: ctx 1500 gives ctxPad 1504.
    c.ctxPad = (static_cast<int64_t>(ctx) + 31) / 32 * 32;
    const size_t n = static_cast<size_t>(heads * c.ctxPad * dh);
    // assign zeroes everything, so padded positions have zero codes and zero scales. That makes
    // their scores and contributions zero without any special cases.
    c.keys.assign(n, 0);
    c.values.assign(n, 0);
    c.keyScales.assign(static_cast<size_t>(heads * c.ctxPad), 0.0f);
    c.valueScales.assign(static_cast<size_t>(heads * c.ctxPad), 0.0f);
}

// The target attribute lets the functions marked with it use AVX2, FMA and F16C intrinsics. They
// run only when activeCpuLevel is above generic.
#define QV_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace {

// A row's codes into out[0..n) (n a multiple of 8); returns its largest magnitude. Rounds to nearest even,
// like code().
QV_AVX2 float rowCodesAvx2(const float* x, int n, int16_t* out) {
    // Clearing the sign bit gives the absolute value.
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 mx = _mm256_setzero_ps();
    for (int j = 0; j < n; j += 8)
        mx = _mm256_max_ps(mx, _mm256_and_ps(_mm256_loadu_ps(x + j), absMask));
    // Horizontal maximum, from 8 lanes to 4, then 2, then 1.
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    const __m256 inv = _mm256_set1_ps(amax > 0.0f ? kCodeMax / amax : 0.0f);
    for (int j = 0; j < n; j += 8) {
        // The 128-bit pack keeps the eight codes in order, and it saturates at the int16 limits.
        const __m256i q = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + j), inv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                         _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
    }
    return amax;
}

float rowCodes(const float* x, int n, int16_t* out) {
    // Any level above generic, avx512 included, takes the AVX2 path.
    if (activeCpuLevel() != CpuLevel::generic)
        return rowCodesAvx2(x, n, out);
    const float amax = scaleOf(x, n);
    const float inv = amax > 0.0f ? kCodeMax / amax : 0.0f;
    for (int j = 0; j < n; ++j)
        out[j] = code(x[j], inv);
    return amax;
}

} // namespace

void pack(CrossLayerCache& c, const float* keys, const float* values, int64_t ld, int h0, int h1) {
    const int dh = c.dh, pairs = dh / 2, groups = dh / 8;
    int16_t kc[kMaxWidth], vc[kMaxWidth];
    for (int h = h0; h < h1; ++h) {
        int16_t* K = c.keys.data() + h * c.ctxPad * dh;
        int16_t* V = c.values.data() + h * c.ctxPad * dh;
        float* sK = c.keyScales.data() + h * c.ctxPad;
        float* sV = c.valueScales.data() + h * c.ctxPad;
        for (int64_t t = 0; t < c.ctx; ++t) {
            // Stored as a step size (amax / kCodeMax), the same form queryPairs and weightPairs
            // return.
            sK[t] = rowCodes(keys + t * ld + h * dh, dh, kc) / kCodeMax;
            sV[t] = rowCodes(values + t * ld + h * dh, dh, vc) / kCodeMax;
            // Each block of 8 positions holds dh/2 slots of 16 codes (8 positions × 2 dimensions).
            // With dh 64, position 10 starts at K + 512 + 4, and its dimensions 6 and 7 land at K
            // + 516 + 3·16.
            int16_t* kt = K + (t / 8 * pairs) * 16 + (t % 8) * 2;
            // Block t/32, then position pair (t % 32)/2, then slot t % 2. With dh 64, t = 33
            // starts at V + 2049, and dimension 10 then lands at V + 2049 + 256 + 4.
            int16_t* vt = V + ((t / 32) * groups * 16 + (t % 32) / 2) * 16 + t % 2;
            for (int j = 0; j < dh; j += 2) {
                kt[j / 2 * 16] = kc[j];
                kt[j / 2 * 16 + 1] = kc[j + 1];
            }
            for (int j = 0; j < dh; ++j)
                vt[(j / 8) * 256 + (j % 8) * 2] = vc[j];
        }
    }
}

void attendGeneric(const CrossLayerCache& c, int head, const float* q, float scale, float* scores,
                   float* out) {
    const int dh = c.dh, pairs = dh / 2, groups = dh / 8, ctx = c.ctx;
    int32_t qp[kMaxWidth / 2];
    // Folds the query's step and the attention scale into one factor, so each score needs only
    // sK[t] and f.
    const float f = queryPairs(q, dh, qp) * scale;
    const int16_t* K = c.keys.data() + head * c.ctxPad * dh;
    const float* sK = c.keyScales.data() + head * c.ctxPad;
    for (int64_t t = 0; t < ctx; ++t) {
        const int16_t* kt = K + (t / 8 * pairs) * 16 + (t % 8) * 2;
        float sum = 0.0f;
        // Sums 16 pairs (32 products) at a time in int32. 32 × 8191² = 2,146,959,392 stays below
        // 2^31.
        for (int p0 = 0; p0 < pairs; p0 += 16) {
            int32_t acc = 0; // at most 32 products
            for (int p = p0; p < std::min(p0 + 16, pairs); ++p)
                acc += madd(qp[p], kt[p * 16], kt[p * 16 + 1]);
            sum += static_cast<float>(acc);
        }
        scores[t] = sum * sK[t] * f;
    }
    // In place, so scores now hold the weights used below and read afterwards by the caller's
    // capture.
    kernels::softmax(scores, ctx);
    const int16_t* V = c.values.data() + head * c.ctxPad * dh;
    const float* sV = c.valueScales.data() + head * c.ctxPad;
    // Zeroed because the blocks add into out.
    std::fill_n(out, dh, 0.0f);
    for (int64_t t0 = 0; t0 < ctx; t0 += 32) {
        int32_t wp[16];
        const float sb = weightPairs(scores, sV, t0, ctx, wp);
        // A block whose weights times value scales are all zero adds nothing, so it is skipped.
        if (sb == 0.0f)
            continue;
        const int16_t* vb = V + (t0 / 32) * groups * 256;
        for (int g = 0; g < groups; ++g)
            for (int d = 0; d < 8; ++d) {
                int32_t acc = 0;
                for (int tp = 0; tp < 16; ++tp)
                    acc += madd(wp[tp], vb[(g * 16 + tp) * 16 + d * 2], vb[(g * 16 + tp) * 16 + d * 2 + 1]);
                out[g * 8 + d] += static_cast<float>(acc) * sb;
            }
    }
}

QV_AVX2 inline float weightPairsAvx2(const float* scores, const float* valueScales, int64_t t0, int ctx,
                                     int32_t* pairs) {
    // A partial final block uses the scalar path, which zeroes positions past ctx; the vector
    // loads below always read 32.
    if (t0 + 32 > ctx)
        return weightPairs(scores, valueScales, t0, ctx, pairs);
    __m256 w[4];
    __m256 mx = _mm256_setzero_ps();
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (int j = 0; j < 4; ++j) {
        w[j] = _mm256_mul_ps(_mm256_loadu_ps(scores + t0 + 8 * j), _mm256_loadu_ps(valueScales + t0 + 8 * j));
        mx = _mm256_max_ps(mx, _mm256_and_ps(w[j], absMask));
    }
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    const __m256 inv = _mm256_set1_ps(amax > 0.0f ? kCodeMax / amax : 0.0f);
    // packs interleaves the 128-bit halves; the permute puts the positions back in order
    const __m256i lo = _mm256_packs_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(w[0], inv)),
                                          _mm256_cvtps_epi32(_mm256_mul_ps(w[1], inv)));
    const __m256i hi = _mm256_packs_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(w[2], inv)),
                                          _mm256_cvtps_epi32(_mm256_mul_ps(w[3], inv)));
    // 0xd8 orders the 64-bit lanes 0, 2, 1, 3, turning packs' [a0-3, b0-3, a4-7, b4-7] into a0-7,
    // b0-7.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs), _mm256_permute4x64_epi64(lo, 0xd8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + 8), _mm256_permute4x64_epi64(hi, 0xd8));
    return amax / kCodeMax;
}

QV_AVX2 void attendAvx2(const CrossLayerCache& c, int head, const float* q, float scale, float* scores,
                        float* out) {
    const int dh = c.dh, pairs = dh / 2, groups = dh / 8, ctx = c.ctx;
    int32_t qp[kMaxWidth / 2];
    const __m256 f = _mm256_set1_ps(queryPairs(q, dh, qp) * scale);
    const int16_t* K = c.keys.data() + head * c.ctxPad * dh;
    const float* sK = c.keyScales.data() + head * c.ctxPad;
    // Eight positions at a time: each multiply-add takes two dimensions of all eight.
    for (int64_t t0 = 0; t0 < ctx; t0 += 8) {
        // One 16-code load holds one dimension pair for all eight positions. madd with the
        // broadcast query pair gives eight partial dot products, one per position.
        const int16_t* kg = K + (t0 / 8 * pairs) * 16;
        __m256 sum = _mm256_setzero_ps();
        for (int p0 = 0; p0 < pairs; p0 += 16) {
            // a and b take alternate pairs, so each holds at most 16 products per lane in a chunk,
            // and their sum stays within the 32-product bound.
            __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
            const int pe = std::min(p0 + 16, pairs);
            int p = p0;
            for (; p + 2 <= pe; p += 2) {
                a = _mm256_add_epi32(
                    a, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kg + p * 16)),
                                         _mm256_set1_epi32(qp[p])));
                b = _mm256_add_epi32(
                    b,
                    _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kg + (p + 1) * 16)),
                                      _mm256_set1_epi32(qp[p + 1])));
            }
            if (p < pe)
                a = _mm256_add_epi32(
                    a, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kg + p * 16)),
                                         _mm256_set1_epi32(qp[p])));
            sum = _mm256_add_ps(sum, _mm256_cvtepi32_ps(_mm256_add_epi32(a, b)));
        }
        // Lanes past ctx read padded scales, which are zero, and those lanes are discarded below
        // anyway.
        const __m256 s = _mm256_mul_ps(_mm256_mul_ps(sum, _mm256_loadu_ps(sK + t0)), f);
        if (t0 + 8 <= ctx) {
            _mm256_storeu_ps(scores + t0, s);
        } else {
            // Only the first ctx - t0 scores of the last block are written, so nothing lands past
            // ctx.
            float tail[8];
            _mm256_storeu_ps(tail, s);
            std::copy_n(tail, ctx - t0, scores + t0);
        }
    }
    kernels::softmax(scores, ctx);
    // Per block of 32 positions: eight output dimensions per multiply-add, two positions each.
    const int16_t* V = c.values.data() + head * c.ctxPad * dh;
    const float* sV = c.valueScales.data() + head * c.ctxPad;
    // Holds up to eight groups (64 output dimensions) in registers; with dh 256, the positions are
    // walked four times.
    for (int g0 = 0; g0 < groups; g0 += 8) {
        const int ng = std::min(8, groups - g0);
        __m256 acc[8];
        for (int g = 0; g < 8; ++g)
            acc[g] = _mm256_setzero_ps();
        for (int64_t t0 = 0; t0 < ctx; t0 += 32) {
            alignas(32) int32_t wp[16];
            const float sb = weightPairsAvx2(scores, sV, t0, ctx, wp);
            if (sb == 0.0f)
                continue;
            const __m256 vsb = _mm256_set1_ps(sb);
            const int16_t* vb = V + (t0 / 32) * groups * 256;
            for (int g = 0; g < ng; ++g) {
                const int16_t* vg = vb + (g0 + g) * 256;
                __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
                // Each load of vg + tp·16 holds 8 dimensions × 2 positions, so madd with weight
                // pair tp sums those two positions for all 8 dimensions.
                for (int tp = 0; tp < 16; tp += 2) {
                    a = _mm256_add_epi32(
                        a,
                        _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(vg + tp * 16)),
                                          _mm256_set1_epi32(wp[tp])));
                    b = _mm256_add_epi32(
                        b, _mm256_madd_epi16(
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vg + (tp + 1) * 16)),
                               _mm256_set1_epi32(wp[tp + 1])));
                }
                // Converts the 32-product integer sum and scales it by the block's step.
                acc[g] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(a, b)), vsb, acc[g]);
            }
        }
        // Stores overwrite out, so this variant needs no prior zeroing.
        for (int g = 0; g < ng; ++g)
            _mm256_storeu_ps(out + (g0 + g) * 8, acc[g]);
    }
}

void attend(const CrossLayerCache& c, int head, const float* q, float scale, float* scores, float* out) {
    if (activeCpuLevel() == CpuLevel::generic)
        attendGeneric(c, head, q, scale, scores, out);
    else
        attendAvx2(c, head, q, scale, scores, out);
}

} // namespace quorvel::whisper::cross

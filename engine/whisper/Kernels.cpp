/*
 * Holds generic, AVX2 and AVX-512 versions of the numeric kernels: half-precision conversion, dot
 * products, matrix-vector products, layer norm, softmax, log-sum-exp, GELU and one-query
 * attention. Each version level fills one row of a function table. Every public function looks up
 * the row for activeCpuLevel() on each call and forwards to that row's kernel, so callers never
 * choose an instruction set. Quantised types come from QuantKernels through the same table. The
 * vector kernels handle leftover elements with scalar or narrower code, and match the generic ones
 * up to rounding and their approximate exp and erf.
 */
#include "engine/whisper/Kernels.h"

#include "engine/whisper/Cpu.h"
#include "engine/whisper/QuantKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <vector>

namespace quorvel::whisper::kernels {

// ---------------------------------------------------------------------------------------- halves

float halfToFloat(uint16_t h) {
    // IEEE half layout: 1 sign bit, 5 exponent bits, 10 mantissa bits. The mantissa moves up 13
    // bits to fill float's 23.
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0x1f) {
        // An exponent of all ones is infinity when the mantissa is 0, otherwise NaN with its
        // payload kept.
        bits = sign | 0x7f800000u | (mant << 13);
    } else if (exp != 0) {
        // Rebias from 15 to 127 by adding 112. For example 0x3c00 has exponent 15, becomes 127,
        // and gives 0x3f800000, which is 1.0.
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise.
        exp = 113;
        // Shift until the implicit bit 0x400 appears, lowering the exponent each step. For mant =
        // 1 this takes 10 shifts and ends at exponent 103, so the value is 2^-24, the smallest
        // half.
        while ((mant & 0x400u) == 0) {
            mant <<= 1;
            --exp;
        }
        // Masking with 0x3ff drops the now-implicit leading bit.
        bits = sign | (exp << 23) | ((mant & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t floatToHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    const uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u) // inf or nan
        return sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0u);
    // The threshold is 65520, halfway between the largest half 65504 and 65536. At the tie,
    // ties-to-even rounds up, so 65520 and above become infinity.
    if (absx >= 0x477ff000u) // rounds to above the largest half
        return sign | 0x7c00u;
    if (absx < 0x38800000u) { // below the smallest normal half: subnormal or zero
        // Values below 2^-25 return signed zero. Exactly 2^-25 is a tie that rounds to the even
        // value 0 in the branch below.
        if (absx < 0x33000000u)
            return sign;
        const uint32_t e = absx >> 23;
        const uint32_t m = (absx & 0x7fffffu) | 0x800000u;
        // The float equals m·2^(e−150) and a half subnormal counts units of 2^-24, so the result
        // is r = m >> (126 − e).
        const uint32_t shift = 126 - e; // 14..24
        uint32_t r = m >> shift;
        const uint32_t rem = m & ((1u << shift) - 1);
        const uint32_t half = 1u << (shift - 1);
        // Round half to even using the bits shifted out.
        if (rem > half || (rem == half && (r & 1)))
            ++r;
        return sign | static_cast<uint16_t>(r);
    }
    // Subtracting 112 << 23 moves the exponent field into half bias. The 13 low mantissa bits are
    // then rounded off.
    uint32_t r = absx - 0x38000000u; // rebias exponent 127 → 15
    const uint32_t rem = r & 0x1fffu;
    r >>= 13;
    // A round-up that carries out of the mantissa correctly raises the exponent by one.
    if (rem > 0x1000u || (rem == 0x1000u && (r & 1)))
        ++r;
    return sign | static_cast<uint16_t>(r);
}

namespace {

// ------------------------------------------------------------------------------ plain C++ kernels

void halfRowGeneric(const uint16_t* h, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        y[i] = halfToFloat(h[i]);
}

void toHalfGeneric(const float* x, uint16_t* h, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        h[i] = floatToHalf(x[i]);
}

float dotF32Generic(const float* a, const float* b, int64_t n) {
    // Eight running sums are combined pairwise, then the n % 8 leftover elements are added one by
    // one.
    float acc[8] = {};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j)
            acc[j] += a[i + j] * b[i + j];
    float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

float dotHalfGeneric(const float* x, const uint16_t* h, int n) {
    float acc[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j)
            acc[j] += x[i + j] * halfToFloat(h[i + j]);
    float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; i < n; ++i)
        s += x[i] * halfToFloat(h[i]);
    return s;
}

void axpyHalfGeneric(float a, const uint16_t* h, float* y, int n) {
    for (int i = 0; i < n; ++i)
        y[i] += a * halfToFloat(h[i]);
}

// Output for input row i and weight row r goes to y[i·ldy + r]. Each dot product covers cols
// elements of weight rows that start ldw elements apart.
void gemvF16Generic(const uint16_t* w, int64_t ldw, int64_t cols, const float* x, int64_t ldx, int nx,
                    float* y, int64_t ldy, int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r)
        for (int i = 0; i < nx; ++i)
            y[i * ldy + r] = dotHalfGeneric(x + i * ldx, w + r * ldw, static_cast<int>(cols));
}

void gemvF32Generic(const float* w, int64_t ldw, int64_t cols, const float* x, int64_t ldx, int nx, float* y,
                    int64_t ldy, int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r)
        for (int i = 0; i < nx; ++i)
            y[i * ldy + r] = dotF32Generic(x + i * ldx, w + r * ldw, cols);
}

void layerNormGeneric(const float* x, float* y, int n, const float* g, const float* b) {
    // Mean and variance accumulate in double. The variance divides by n, with epsilon 1e-5 under
    // the square root, and n must be positive.
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += x[i];
    const float mean = static_cast<float>(sum / n);
    double var = 0;
    for (int i = 0; i < n; ++i) {
        const double d = x[i] - mean;
        var += d * d;
    }
    const float scale = static_cast<float>(1.0 / std::sqrt(var / n + 1e-5));
    for (int i = 0; i < n; ++i)
        y[i] = (x[i] - mean) * scale * g[i] + b[i];
}

void softmaxGeneric(float* x, int n) {
    // Subtracting the maximum makes the largest exponential exactly 1, so exp cannot overflow. The
    // sum is kept in double.
    float mx = -INFINITY;
    for (int i = 0; i < n; ++i)
        mx = std::max(mx, x[i]);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - mx);
        sum += x[i];
    }
    const float inv = static_cast<float>(1.0 / sum);
    for (int i = 0; i < n; ++i)
        x[i] *= inv;
}

double logSumExpGeneric(const float* x, int64_t n) {
    float mx = -INFINITY;
    for (int64_t i = 0; i < n; ++i)
        mx = std::max(mx, x[i]);
    // This covers n = 0 and inputs that are all −∞. Without it, x − mx would be −∞ − (−∞), which
    // is NaN.
    if (mx == -INFINITY)
        return -INFINITY;
    double sum = 0;
    for (int64_t i = 0; i < n; ++i)
        sum += std::exp(static_cast<double>(x[i]) - mx);
    // For example, {0, 0} gives mx = 0 and sum = 2, so the result is ln 2.
    return std::log(sum) + mx;
}

void attendHalfGeneric(const float* q, const uint16_t* k, const uint16_t* v, int64_t stride, int n, int dh,
                       float scale, float* scores, float* out) {
    // Key and value rows start stride halves apart, independent of dh. scores must hold n floats
    // and ends up holding the softmax weights.
    for (int t = 0; t < n; ++t)
        scores[t] = dotHalfGeneric(q, k + t * stride, dh) * scale;
    softmaxGeneric(scores, n);
    // out is zeroed because axpyHalf only accumulates into it.
    std::fill(out, out + dh, 0.0f);
    for (int t = 0; t < n; ++t)
        axpyHalfGeneric(scores[t], v + t * stride, out, dh);
}

void geluGeneric(float* x, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

// ------------------------------------------------------------------------------------ AVX2 kernels

#define QV_AVX2 __attribute__((target("avx2,fma,f16c")))
// Target attributes let these functions use instructions beyond the build's baseline. They are
// reached through the table row for their CPU level, and AVX-512 kernels call AVX2 ones, which
// such CPUs also run.
#define QV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))

QV_AVX2 inline float hsum256(__m256 v) {
    // Adds the upper 128 bits onto the lower, then the upper pair onto the lower pair, then lane 1
    // onto lane 0.
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

QV_AVX2 inline __m256 loadHalf8(const uint16_t* h) {
    // Unaligned 16-byte load of 8 halves, widened to floats by F16C.
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
}

QV_AVX2 void halfRowAvx2(const uint16_t* h, float* y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, loadHalf8(h + i));
    for (; i < n; ++i)
        y[i] = _cvtsh_ss(h[i]);
}

QV_AVX2 void toHalfAvx2(const float* x, uint16_t* h, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; ++i)
        h[i] = floatToHalf(x[i]);
}

QV_AVX2 float dotHalfAvx2(const float* x, const uint16_t* h, int n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    int i = 0;
    // Two independent accumulators so consecutive FMAs do not wait on each other. A remaining
    // block of 8 and the scalar leftovers follow.
    for (; i + 16 <= n; i += 16) {
        a0 = _mm256_fmadd_ps(loadHalf8(h + i), _mm256_loadu_ps(x + i), a0);
        a1 = _mm256_fmadd_ps(loadHalf8(h + i + 8), _mm256_loadu_ps(x + i + 8), a1);
    }
    for (; i + 8 <= n; i += 8)
        a0 = _mm256_fmadd_ps(loadHalf8(h + i), _mm256_loadu_ps(x + i), a0);
    float s = hsum256(_mm256_add_ps(a0, a1));
    for (; i < n; ++i)
        s += x[i] * _cvtsh_ss(h[i]);
    return s;
}

QV_AVX2 void axpyHalfAvx2(float a, const uint16_t* h, float* y, int n) {
    const __m256 va = _mm256_set1_ps(a);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, loadHalf8(h + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i)
        y[i] += a * _cvtsh_ss(h[i]);
}

QV_AVX2 float dotF32Avx2(const float* a, const float* b, int64_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), a1);
    }
    for (; i + 8 <= n; i += 8)
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
    float s = hsum256(_mm256_add_ps(a0, a1));
    for (; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

QV_AVX2 void softmaxAvx2(float* x, int n);

QV_AVX2 inline __m128 hsum4x256(__m256 a, __m256 b, __m256 c, __m256 d) {
    // Two levels of hadd leave partial sums in each 128-bit half. Adding the halves returns the
    // full sums of a, b, c, d in lanes 0 to 3.
    const __m256 ab = _mm256_hadd_ps(a, b), cd = _mm256_hadd_ps(c, d);
    const __m256 abcd = _mm256_hadd_ps(ab, cd);
    return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

// One input vector: four weight rows at a time, so the horizontal sums and x loads are shared.
QV_AVX2 void gemvF16OneAvx2(const uint16_t* w, int64_t ldw, int64_t cols, const float* x, float* y,
                            int64_t r0, int64_t r1) {
    int64_t r = r0;
    for (; r + 4 <= r1; r += 4) {
        const uint16_t* w0 = w + r * ldw;
        const uint16_t* w1 = w0 + ldw;
        const uint16_t* w2 = w1 + ldw;
        const uint16_t* w3 = w2 + ldw;
        __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), c2 = _mm256_setzero_ps(),
               c3 = _mm256_setzero_ps();
        // There is no leftover loop, so cols must be a multiple of 8. Both callers check this
        // before reaching here.
        for (int64_t k = 0; k < cols; k += 8) {
            if (k % 32 == 0) { // the hardware prefetcher keeps up with one stream, not four
                // Each row is prefetched 8 rows ahead, once per 32 halves, which is 64 bytes per
                // row per step.
                _mm_prefetch(reinterpret_cast<const char*>(w0 + 8 * ldw + k), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(w1 + 8 * ldw + k), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(w2 + 8 * ldw + k), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(w3 + 8 * ldw + k), _MM_HINT_T0);
            }
            const __m256 xv = _mm256_loadu_ps(x + k);
            c0 = _mm256_fmadd_ps(loadHalf8(w0 + k), xv, c0);
            c1 = _mm256_fmadd_ps(loadHalf8(w1 + k), xv, c1);
            c2 = _mm256_fmadd_ps(loadHalf8(w2 + k), xv, c2);
            c3 = _mm256_fmadd_ps(loadHalf8(w3 + k), xv, c3);
        }
        // y is a single output row here, so the four results are stored as y[r..r+3].
        _mm_storeu_ps(y + r, hsum4x256(c0, c1, c2, c3));
    }
    // The 1 to 3 remaining rows are done as separate dot products.
    for (; r < r1; ++r)
        y[r] = dotHalfAvx2(x, w + r * ldw, static_cast<int>(cols));
}

// Up to four input vectors share each weight load: the few-token steps are bound by weight reads.
QV_AVX2 void gemvF16Avx2(const uint16_t* w, int64_t ldw, int64_t cols, const float* x, int64_t ldx, int nx,
                         float* y, int64_t ldy, int64_t r0, int64_t r1) {
    // If cols is not a multiple of 8, each product goes through dotHalfAvx2, which handles the
    // leftover elements.
    if (cols % 8 != 0) {
        for (int64_t r = r0; r < r1; ++r)
            for (int i = 0; i < nx; ++i)
                y[i * ldy + r] = dotHalfAvx2(x + i * ldx, w + r * ldw, static_cast<int>(cols));
        return;
    }
    int i0 = 0;
    for (; i0 + 4 <= nx; i0 += 4) {
        const float* xs = x + i0 * ldx;
        float* ys = y + i0 * ldy;
        for (int64_t r = r0; r < r1; ++r) {
            const uint16_t* wr = w + r * ldw;
            __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), c2 = _mm256_setzero_ps(),
                   c3 = _mm256_setzero_ps();
            for (int64_t k = 0; k < cols; k += 8) {
                // Each converted weight vector is used for four input rows, so a weight row is
                // read once per four inputs.
                const __m256 wv = loadHalf8(wr + k);
                c0 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xs + k), c0);
                c1 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xs + ldx + k), c1);
                c2 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xs + 2 * ldx + k), c2);
                c3 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xs + 3 * ldx + k), c3);
            }
            // Lane j of sums belongs to input row i0 + j, and the shuffles move each lane to
            // position 0.
            const __m128 sums = hsum4x256(c0, c1, c2, c3);
            ys[r] = _mm_cvtss_f32(sums);
            ys[ldy + r] = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, 1));
            ys[2 * ldy + r] = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, 2));
            ys[3 * ldy + r] = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, 3));
        }
    }
    // The 1 to 3 leftover input rows use the four-weight-row kernel.
    for (; i0 < nx; ++i0)
        gemvF16OneAvx2(w, ldw, cols, x + i0 * ldx, y + i0 * ldy, r0, r1);
}

// Attention of one query over n keys/values stored as halves with row stride `stride`, head width 64:
// q and the output stay in registers. scores[0..n) holds the softmax weights afterwards.
QV_AVX2 void attendHalf64Avx2(const float* q, const uint16_t* k, const uint16_t* v, int64_t stride, int n,
                              float scale, float* scores, float* out) {
    __m256 qv[8];
    // Scaling q once gives (q·scale)·k for every key. The 64 floats fit in eight registers.
    for (int j = 0; j < 8; ++j)
        qv[j] = _mm256_mul_ps(_mm256_loadu_ps(q + 8 * j), _mm256_set1_ps(scale));
    int t = 0;
    // Four keys per step share one hsum4x256.
    for (; t + 4 <= n; t += 4) {
        const uint16_t* k0 = k + t * stride;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps();
        for (int j = 0; j < 8; ++j) {
            a0 = _mm256_fmadd_ps(loadHalf8(k0 + 8 * j), qv[j], a0);
            a1 = _mm256_fmadd_ps(loadHalf8(k0 + stride + 8 * j), qv[j], a1);
            a2 = _mm256_fmadd_ps(loadHalf8(k0 + 2 * stride + 8 * j), qv[j], a2);
            a3 = _mm256_fmadd_ps(loadHalf8(k0 + 3 * stride + 8 * j), qv[j], a3);
        }
        _mm_storeu_ps(scores + t, hsum4x256(a0, a1, a2, a3));
    }
    for (; t < n; ++t) {
        __m256 a = _mm256_setzero_ps();
        for (int j = 0; j < 8; ++j)
            a = _mm256_fmadd_ps(loadHalf8(k + t * stride + 8 * j), qv[j], a);
        scores[t] = hsum256(a);
    }
    softmaxAvx2(scores, n);
    __m256 o[8];
    for (int j = 0; j < 8; ++j)
        o[j] = _mm256_setzero_ps();
    // Weighted values accumulate in registers and are stored at the end, so out does not need
    // zeroing first.
    for (t = 0; t < n; ++t) {
        const __m256 p = _mm256_set1_ps(scores[t]);
        const uint16_t* vt = v + t * stride;
        for (int j = 0; j < 8; ++j)
            o[j] = _mm256_fmadd_ps(p, loadHalf8(vt + 8 * j), o[j]);
    }
    for (int j = 0; j < 8; ++j)
        _mm256_storeu_ps(out + 8 * j, o[j]);
}

QV_AVX2 void attendHalfAvx2(const float* q, const uint16_t* k, const uint16_t* v, int64_t stride, int n,
                            int dh, float scale, float* scores, float* out) {
    // Other head widths use dot and axpy per key, after out is zeroed.
    if (dh == 64) {
        attendHalf64Avx2(q, k, v, stride, n, scale, scores, out);
        return;
    }
    for (int t = 0; t < n; ++t)
        scores[t] = dotHalfAvx2(q, k + t * stride, dh) * scale;
    softmaxAvx2(scores, n);
    std::fill(out, out + dh, 0.0f);
    for (int t = 0; t < n; ++t)
        axpyHalfAvx2(scores[t], v + t * stride, out, dh);
}

QV_AVX2 void gemvF32Avx2(const float* w, int64_t ldw, int64_t cols, const float* x, int64_t ldx, int nx,
                         float* y, int64_t ldy, int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r)
        for (int i = 0; i < nx; ++i)
            y[i * ldy + r] = dotF32Avx2(x + i * ldx, w + r * ldw, cols);
}

QV_AVX2 void layerNormAvx2(const float* x, float* y, int n, const float* g, const float* b) {
    // Lane sums are taken in float, then combined and finished in double. Variance is a second
    // pass over x − mean.
    __m256 s = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8)
        s = _mm256_add_ps(s, _mm256_loadu_ps(x + i));
    double sum = hsum256(s);
    for (; i < n; ++i)
        sum += x[i];
    const float mean = static_cast<float>(sum / n);
    const __m256 vm = _mm256_set1_ps(mean);
    __m256 v = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), vm);
        v = _mm256_fmadd_ps(d, d, v);
    }
    double var = hsum256(v);
    for (; i < n; ++i)
        var += static_cast<double>(x[i] - mean) * (x[i] - mean);
    const float scale = static_cast<float>(1.0 / std::sqrt(var / n + 1e-5));
    const __m256 vs = _mm256_set1_ps(scale);
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), vm), vs);
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(d, _mm256_loadu_ps(g + i), _mm256_loadu_ps(b + i)));
    }
    for (; i < n; ++i)
        y[i] = (x[i] - mean) * scale * g[i] + b[i];
}

// exp for x <= 88; inputs below −87 give 0. Relative error about 2 ulp.
QV_AVX2 inline __m256 exp256(__m256 x) {
    // The clamps bound n to about −126..127, so n + 127 always fits the float exponent field.
    // Lanes below −87.3 are zeroed by the underflow mask at the end.
    const __m256 lo = _mm256_set1_ps(-87.3f);
    x = _mm256_min_ps(x, _mm256_set1_ps(88.3f));
    const __m256 underflow = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
    x = _mm256_max_ps(x, lo);
    // n = round(x·log2 e). ln 2 is subtracted in two parts so that r = x − n·ln 2 stays accurate;
    // r is then within half of ln 2.
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // 2^n is built by placing n + 127 into the exponent bits. For x = 1: n = 1, r ≈ 0.307, p ≈
    // 1.359, and p·2 ≈ 2.718.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_andnot_ps(underflow, _mm256_mul_ps(p, _mm256_castsi256_ps(e)));
}

QV_AVX2 float maxAvx2(const float* x, int64_t n) {
    // Starting at −∞ makes n = 0 return −∞.
    __m256 vmax = _mm256_set1_ps(-INFINITY);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(x + i));
    float tmp[8];
    _mm256_storeu_ps(tmp, vmax);
    float mx = *std::max_element(tmp, tmp + 8);
    for (; i < n; ++i)
        mx = std::max(mx, x[i]);
    return mx;
}

QV_AVX2 void softmaxAvx2(float* x, int n) {
    // Blocks of 8 use the vector exp and the leftover elements use std::exp. The total is
    // accumulated in double before being inverted.
    const float mx = maxAvx2(x, n);
    const __m256 vm = _mm256_set1_ps(mx);
    __m256 s = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), vm));
        _mm256_storeu_ps(x + i, e);
        s = _mm256_add_ps(s, e);
    }
    double sum = hsum256(s);
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - mx);
        sum += x[i];
    }
    const float inv = static_cast<float>(1.0 / sum);
    const __m256 vi = _mm256_set1_ps(inv);
    for (i = 0; i + 8 <= n; i += 8)
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), vi));
    for (; i < n; ++i)
        x[i] *= inv;
}

// Sums of 64 vectors of exponentials in float (each term at most 1), then in double.
QV_AVX2 double logSumExpAvx2(const float* x, int64_t n) {
    const float mx = maxAvx2(x, n);
    if (mx == -INFINITY)
        return -INFINITY;
    const __m256 vm = _mm256_set1_ps(mx);
    double sum = 0;
    int64_t i = 0;
    // Each float block holds at most 64 vectors, so a lane's block sum is at most 64 before it is
    // moved into double.
    while (i + 8 <= n) {
        __m256 s = _mm256_setzero_ps();
        for (int k = 0; k < 64 && i + 8 <= n; ++k, i += 8)
            s = _mm256_add_ps(s, exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), vm)));
        sum += hsum256(s);
    }
    for (; i < n; ++i)
        sum += std::exp(static_cast<double>(x[i]) - mx);
    // For example, 1000 zeros give mx = 0 and sum = 1000, so the result is ln 1000.
    return std::log(sum) + mx;
}

// erf by Abramowitz & Stegun 7.1.26 (absolute error below 1.5e-7).
QV_AVX2 void geluAvx2(float* x, int64_t n) {
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 z = _mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f));
        // Clearing the sign bit gives |z|. This formula gives erf(|z|) ≈ 1 − p(t)·e^(−z²) with t =
        // 1/(1 + 0.3275911·|z|), and erf is odd.
        const __m256 az = _mm256_andnot_ps(signMask, z);
        const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f),
                                       _mm256_fmadd_ps(az, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
        __m256 p = _mm256_set1_ps(1.061405429f);
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
        p = _mm256_mul_ps(p, t);
        const __m256 e = exp256(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(az, az)));
        __m256 erfAbs = _mm256_fnmadd_ps(p, e, _mm256_set1_ps(1.0f));
        // ORing in the sign bit of z restores the sign, since erfAbs is non-negative.
        const __m256 erfv = _mm256_or_ps(erfAbs, _mm256_and_ps(signMask, z));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v),
                                              _mm256_add_ps(_mm256_set1_ps(1.0f), erfv)));
    }
    // The n % 8 leftover elements use the exact erf.
    geluGeneric(x + i, n - i);
}

// --------------------------------------------------------------------------------- AVX-512 kernels

// GCC 12's AVX-512 headers build some results from deliberately undefined registers, which its
// uninitialised-value analysis reports as false positives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

QV_AVX512 inline __m512 loadHalf16(const uint16_t* h) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)));
}

QV_AVX512 void halfRowAvx512(const uint16_t* h, float* y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(y + i, loadHalf16(h + i));
    // The AVX2 routine converts what remains after the 16-wide blocks, including its own 8-wide
    // block and scalar leftovers.
    halfRowAvx2(h + i, y + i, n - i);
}

QV_AVX512 float dotHalfAvx512(const float* x, const uint16_t* h, int n) {
    __m512 a0 = _mm512_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16)
        a0 = _mm512_fmadd_ps(loadHalf16(h + i), _mm512_loadu_ps(x + i), a0);
    // The 0 to 15 leftover elements go through the AVX2 dot product.
    return _mm512_reduce_add_ps(a0) + dotHalfAvx2(x + i, h + i, n - i);
}

QV_AVX512 void gemvF16Avx512(const uint16_t* w, int64_t ldw, int64_t cols, const float* x, int64_t ldx,
                             int nx, float* y, int64_t ldy, int64_t r0, int64_t r1) {
    // Columns that are not a multiple of 16 use the AVX2 version. Otherwise the leftover input
    // rows below can rely on cols % 8 == 0.
    if (cols % 16 != 0) {
        gemvF16Avx2(w, ldw, cols, x, ldx, nx, y, ldy, r0, r1);
        return;
    }
    int i0 = 0;
    for (; i0 + 4 <= nx; i0 += 4) {
        const float* xs = x + i0 * ldx;
        float* ys = y + i0 * ldy;
        for (int64_t r = r0; r < r1; ++r) {
            const uint16_t* wr = w + r * ldw;
            __m512 c0 = _mm512_setzero_ps(), c1 = _mm512_setzero_ps(), c2 = _mm512_setzero_ps(),
                   c3 = _mm512_setzero_ps();
            for (int64_t k = 0; k < cols; k += 16) {
                const __m512 wv = loadHalf16(wr + k);
                c0 = _mm512_fmadd_ps(wv, _mm512_loadu_ps(xs + k), c0);
                c1 = _mm512_fmadd_ps(wv, _mm512_loadu_ps(xs + ldx + k), c1);
                c2 = _mm512_fmadd_ps(wv, _mm512_loadu_ps(xs + 2 * ldx + k), c2);
                c3 = _mm512_fmadd_ps(wv, _mm512_loadu_ps(xs + 3 * ldx + k), c3);
            }
            ys[r] = _mm512_reduce_add_ps(c0);
            ys[ldy + r] = _mm512_reduce_add_ps(c1);
            ys[2 * ldy + r] = _mm512_reduce_add_ps(c2);
            ys[3 * ldy + r] = _mm512_reduce_add_ps(c3);
        }
    }
    for (; i0 < nx; ++i0)
        gemvF16OneAvx2(w, ldw, cols, x + i0 * ldx, y + i0 * ldy, r0, r1);
}

#pragma GCC diagnostic pop

// ------------------------------------------------------------------------------------- dispatch

struct Table {
    void (*halfRow)(const uint16_t*, float*, int64_t);
    void (*toHalf)(const float*, uint16_t*, int64_t);
    float (*dotHalf)(const float*, const uint16_t*, int);
    void (*axpyHalf)(float, const uint16_t*, float*, int);
    void (*gemvF16)(const uint16_t*, int64_t, int64_t, const float*, int64_t, int, float*, int64_t, int64_t,
                    int64_t);
    void (*gemvF32)(const float*, int64_t, int64_t, const float*, int64_t, int, float*, int64_t, int64_t,
                    int64_t);
    void (*layerNorm)(const float*, float*, int, const float*, const float*);
    void (*softmax)(float*, int);
    double (*logSumExp)(const float*, int64_t);
    void (*gelu)(float*, int64_t);
    void (*attendHalf)(const float*, const uint16_t*, const uint16_t*, int64_t, int, int, float, float*,
                       float*);
    void (*expandQuant)(TensorType, const uint8_t*, float*, int64_t);
    quant::GemvFn gemvQuant;
};

// AVX-512 only where it helps (wide half conversion and the weight-bound products); the rest of the
// AVX-512 table reuses the AVX2 kernels, which every AVX-512 CPU runs.
const Table kTables[3] = {
    {halfRowGeneric, toHalfGeneric, dotHalfGeneric, axpyHalfGeneric, gemvF16Generic, gemvF32Generic,
     layerNormGeneric, softmaxGeneric, logSumExpGeneric, geluGeneric, attendHalfGeneric, quant::expandGeneric,
     quant::gemvGeneric},
    {halfRowAvx2, toHalfAvx2, dotHalfAvx2, axpyHalfAvx2, gemvF16Avx2, gemvF32Avx2, layerNormAvx2, softmaxAvx2,
     logSumExpAvx2, geluAvx2, attendHalfAvx2, quant::expandAvx2, quant::gemvAvx2},
    {halfRowAvx512, toHalfAvx2, dotHalfAvx512, axpyHalfAvx2, gemvF16Avx512, gemvF32Avx2, layerNormAvx2,
     softmaxAvx2, logSumExpAvx2, geluAvx2, attendHalfAvx2, quant::expandAvx2, quant::gemvAvx2},
};

inline const Table& table() {
    // The level's integer value picks the row: generic, AVX2, AVX-512 in that order. It is looked
    // up again on every call.
    return kTables[static_cast<int>(activeCpuLevel())];
}

} // namespace

void toFloat(TensorType type, const uint8_t* src, float* dst, int64_t n) {
    switch (type) {
    case TensorType::f32:
        // f32 needs no conversion, so the bytes are copied as they are.
        std::memcpy(dst, src, static_cast<size_t>(n) * 4);
        return;
    case TensorType::f16:
        table().halfRow(reinterpret_cast<const uint16_t*>(src), dst, n);
        return;
    default:
        break;
    }
    // Other types are passed to the quantised expander only when their block holds 32 elements.
    if (typeBlockElements(type) == 32)
        table().expandQuant(type, src, dst, n);
}

void toHalf(const float* src, uint16_t* dst, int64_t n) {
    table().toHalf(src, dst, n);
}

void gemv(const Matrix& w, const float* x, int64_t ldx, int nx, float* y, int64_t ldy, int64_t r0,
          int64_t r1) {
    // Dividing rowBytes by the element size gives the row stride in elements. Rows longer than
    // cols, such as views made by columns(), are therefore read correctly.
    switch (w.type) {
    case TensorType::f16:
        table().gemvF16(reinterpret_cast<const uint16_t*>(w.data), w.rowBytes / 2, w.cols, x, ldx, nx, y, ldy,
                        r0, r1);
        return;
    case TensorType::f32:
        table().gemvF32(reinterpret_cast<const float*>(w.data), w.rowBytes / 4, w.cols, x, ldx, nx, y, ldy,
                        r0, r1);
        return;
    default:
        break;
    }
    // Quantised types keep their stride in bytes.
    table().gemvQuant(w.type, w.data, w.rowBytes, w.cols, x, ldx, nx, y, ldy, r0, r1);
}

Matrix columns(const Matrix& w, int64_t c0, int64_t c1) {
    // The view keeps w's rowBytes and moves only its start, so it reads columns [c0, c1) of every
    // row without copying.
    Matrix view = w;
    view.data = w.data + typeBytes(w.type, c0);
    view.cols = c1 - c0;
    return view;
}

float dotHalf(const float* x, const uint16_t* h, int n) {
    return table().dotHalf(x, h, n);
}

void axpyHalf(float a, const uint16_t* h, float* y, int n) {
    table().axpyHalf(a, h, y, n);
}

void layerNorm(const float* x, float* y, int n, const float* gain, const float* bias) {
    table().layerNorm(x, y, n, gain, bias);
}

void softmax(float* x, int n) {
    table().softmax(x, n);
}

double logSumExp(const float* x, int64_t n) {
    return table().logSumExp(x, n);
}

void gelu(float* x, int64_t n) {
    table().gelu(x, n);
}

// dh = 64 takes the register-resident path in the AVX2 and AVX-512 rows.
void attendHalf(const float* q, const uint16_t* k, const uint16_t* v, int64_t stride, int n, int dh,
                float scale, float* scores, float* out) {
    table().attendHalf(q, k, v, stride, n, dh, scale, scores, out);
}

} // namespace quorvel::whisper::kernels

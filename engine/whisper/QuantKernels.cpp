#include "engine/whisper/QuantKernels.h"

#include "engine/whisper/Kernels.h"

#include <immintrin.h>
#include <vector>

namespace quorvel::whisper::kernels::quant {

namespace {

// Block layouts: f16 scale d, for the "_1" types an f16 minimum m, for the 5-bit types a 32-bit mask of
// fifth bits (bit j belongs to element j), then the codes. 4- and 5-bit codes pack elements j and j + 16
// into the low and high nibble of byte j.
inline uint16_t readU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void expandBlock(TensorType type, const uint8_t* b, float* y) {
    const float d = halfToFloat(readU16(b));
    switch (type) {
    case TensorType::q8_0: {
        const auto* qs = reinterpret_cast<const int8_t*>(b + 2);
        for (int j = 0; j < 32; ++j)
            y[j] = static_cast<float>(qs[j]) * d;
        return;
    }
    case TensorType::q4_0:
        for (int j = 0; j < 16; ++j) {
            y[j] = static_cast<float>((b[2 + j] & 0x0f) - 8) * d;
            y[j + 16] = static_cast<float>((b[2 + j] >> 4) - 8) * d;
        }
        return;
    case TensorType::q4_1: {
        const float m = halfToFloat(readU16(b + 2));
        for (int j = 0; j < 16; ++j) {
            y[j] = static_cast<float>(b[4 + j] & 0x0f) * d + m;
            y[j + 16] = static_cast<float>(b[4 + j] >> 4) * d + m;
        }
        return;
    }
    case TensorType::q5_0:
    case TensorType::q5_1: {
        const bool hasMin = type == TensorType::q5_1;
        const float m = hasMin ? halfToFloat(readU16(b + 2)) : 0.0f;
        const int offset = hasMin ? 0 : 16;
        const uint32_t qh = readU32(b + (hasMin ? 4 : 2));
        const uint8_t* qs = b + (hasMin ? 8 : 6);
        for (int j = 0; j < 16; ++j) {
            const int lo = (qs[j] & 0x0f) | static_cast<int>(((qh >> j) & 1u) << 4);
            const int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
            y[j] = static_cast<float>(lo - offset) * d + m;
            y[j + 16] = static_cast<float>(hi - offset) * d + m;
        }
        return;
    }
    default:
        return;
    }
}

// ------------------------------------------------------------------------------------ AVX2 kernels

#define QV_AVX2 __attribute__((target("avx2,fma,f16c")))

constexpr int64_t blockBytes(TensorType t) {
    return t == TensorType::q8_0   ? 34
           : t == TensorType::q4_0 ? 18
           : t == TensorType::q4_1 ? 20
           : t == TensorType::q5_0 ? 22
                                   : 24;
}

// Bytes whose bit (j % 8) of byte (j / 8) of qh is set become 0xff; `spread` picks the qh byte per lane.
QV_AVX2 inline __m128i bitMask(__m128i qh, __m128i spread) {
    const __m128i bit = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    return _mm_cmpeq_epi8(_mm_and_si128(_mm_shuffle_epi8(qh, spread), bit), bit);
}

// The 32 codes of a block as signed bytes (offset of the "_0" types applied), elements 0-15 in lo and
// 16-31 in hi: 128-bit halves need no lane crossing.
template <TensorType T> QV_AVX2 inline void blockCodes(const uint8_t* b, __m128i& lo, __m128i& hi) {
    if constexpr (T == TensorType::q8_0) {
        lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2));
        hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 18));
        return;
    }
    constexpr int qsAt = T == TensorType::q4_0   ? 2
                         : T == TensorType::q4_1 ? 4
                         : T == TensorType::q5_0 ? 6
                                                 : 8;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + qsAt));
    const __m128i nib = _mm_set1_epi8(0x0f);
    lo = _mm_and_si128(v, nib);
    hi = _mm_and_si128(_mm_srli_epi16(v, 4), nib);
    if constexpr (T == TensorType::q4_0) {
        lo = _mm_sub_epi8(lo, _mm_set1_epi8(8));
        hi = _mm_sub_epi8(hi, _mm_set1_epi8(8));
    } else if constexpr (T == TensorType::q5_0 || T == TensorType::q5_1) {
        const __m128i qh = _mm_cvtsi32_si128(static_cast<int>(readU32(b + (T == TensorType::q5_0 ? 2 : 4))));
        const __m128i setLo = bitMask(qh, _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
        const __m128i setHi = bitMask(qh, _mm_setr_epi8(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
        const __m128i sixteen = _mm_set1_epi8(16);
        if constexpr (T == TensorType::q5_0) {
            // code − 16 = low nibble − 16 where the fifth bit is clear
            lo = _mm_sub_epi8(lo, _mm_andnot_si128(setLo, sixteen));
            hi = _mm_sub_epi8(hi, _mm_andnot_si128(setHi, sixteen));
        } else {
            lo = _mm_or_si128(lo, _mm_and_si128(setLo, sixteen));
            hi = _mm_or_si128(hi, _mm_and_si128(setHi, sixteen));
        }
    }
}

// Sixteen signed byte codes → two vectors of 8 floats.
QV_AVX2 inline void codesToFloat(__m128i q, __m256& a, __m256& b) {
    a = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q));
    b = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(q, 8)));
}

// One block expanded to 32 floats in registers: w = code · d (+ m).
template <TensorType T> QV_AVX2 inline void expandBlockAvx2(const uint8_t* b, __m256 w[4]) {
    __m128i lo, hi;
    blockCodes<T>(b, lo, hi);
    codesToFloat(lo, w[0], w[1]);
    codesToFloat(hi, w[2], w[3]);
    const __m256 d = _mm256_set1_ps(_cvtsh_ss(readU16(b)));
    if constexpr (T == TensorType::q4_1 || T == TensorType::q5_1) {
        const __m256 m = _mm256_set1_ps(_cvtsh_ss(readU16(b + 2)));
        for (int j = 0; j < 4; ++j)
            w[j] = _mm256_fmadd_ps(w[j], d, m);
    } else {
        for (int j = 0; j < 4; ++j)
            w[j] = _mm256_mul_ps(w[j], d);
    }
}

template <TensorType T> QV_AVX2 void expandRowAvx2(const uint8_t* src, float* dst, int64_t n) {
    constexpr int64_t bytes = blockBytes(T);
    for (int64_t i = 0; i < n; i += 32, src += bytes) {
        __m256 w[4];
        expandBlockAvx2<T>(src, w);
        for (int j = 0; j < 4; ++j)
            _mm256_storeu_ps(dst + i + 8 * j, w[j]);
    }
}

QV_AVX2 inline float hsum256(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// The 32 codes of a block as 16-bit integers (offset of the "_0" types applied): elements 0-15 in c0,
// 16-31 in c1, in order. The 5-bit types go through bytes first, where their fifth bits cost half the
// work of 16-bit lanes.
template <TensorType T> QV_AVX2 inline void blockCodes16(const uint8_t* b, __m256i& c0, __m256i& c1) {
    if constexpr (T == TensorType::q8_0) {
        c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2)));
        c1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 18)));
    } else if constexpr (T == TensorType::q5_0 || T == TensorType::q5_1) {
        __m128i lo, hi;
        blockCodes<T>(b, lo, hi);
        c0 = _mm256_cvtepi8_epi16(lo);
        c1 = _mm256_cvtepi8_epi16(hi);
    } else {
        constexpr int qsAt = T == TensorType::q4_0 ? 2 : 4;
        const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + qsAt)));
        c0 = _mm256_and_si256(v, _mm256_set1_epi16(0x0f));
        c1 = _mm256_srli_epi16(v, 4);
        if constexpr (T == TensorType::q4_0) {
            c0 = _mm256_sub_epi16(c0, _mm256_set1_epi16(8));
            c1 = _mm256_sub_epi16(c1, _mm256_set1_epi16(8));
        }
    }
}

// Input rows rounded to 16-bit integers per block of 32: x ≈ q · scale with scale = max|x| / 32767, an
// error of at most max|x| / 65534 per element (far below the f16 rounding of the weights themselves).
// Products of codes and these integers then sum exactly in 32 bits, 16 per instruction.
struct Int16Rows {
    std::vector<int16_t> q;    // [nx][cols]
    std::vector<float> scale;  // [nx][blocks]
    std::vector<float> sums;   // [nx][blocks][8]: partial sums of x, for the minimum of the "_1" types
    std::vector<float> totals; // [nx][blocks]: the same summed
};

QV_AVX2 void roundRowsToInt16(const float* x, int64_t ldx, int nx, int64_t cols, bool withSums,
                              Int16Rows& out) {
    const int64_t blocks = cols / 32;
    out.q.resize(static_cast<size_t>(nx * cols));
    out.scale.resize(static_cast<size_t>(nx * blocks));
    if (withSums) {
        out.sums.resize(static_cast<size_t>(nx * blocks * 8));
        out.totals.resize(static_cast<size_t>(nx * blocks));
    }
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (int i = 0; i < nx; ++i)
        for (int64_t k = 0; k < blocks; ++k) {
            const float* xb = x + i * ldx + 32 * k;
            const __m256 v0 = _mm256_loadu_ps(xb), v1 = _mm256_loadu_ps(xb + 8),
                         v2 = _mm256_loadu_ps(xb + 16), v3 = _mm256_loadu_ps(xb + 24);
            const __m256 mx =
                _mm256_max_ps(_mm256_max_ps(_mm256_and_ps(v0, absMask), _mm256_and_ps(v1, absMask)),
                              _mm256_max_ps(_mm256_and_ps(v2, absMask), _mm256_and_ps(v3, absMask)));
            __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
            m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
            m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
            const float amax = _mm_cvtss_f32(m4);
            const float inv = amax > 0.0f ? 32767.0f / amax : 0.0f;
            out.scale[static_cast<size_t>(i * blocks + k)] = amax / 32767.0f;
            const __m256 iv = _mm256_set1_ps(inv);
            // packs interleaves the 128-bit halves; the permute puts the elements back in order
            const __m256i lo = _mm256_packs_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(v0, iv)),
                                                  _mm256_cvtps_epi32(_mm256_mul_ps(v1, iv)));
            const __m256i hi = _mm256_packs_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(v2, iv)),
                                                  _mm256_cvtps_epi32(_mm256_mul_ps(v3, iv)));
            int16_t* q = out.q.data() + i * cols + 32 * k;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), _mm256_permute4x64_epi64(lo, 0xd8));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 16), _mm256_permute4x64_epi64(hi, 0xd8));
            if (withSums) {
                const __m256 sum8 = _mm256_add_ps(_mm256_add_ps(v0, v1), _mm256_add_ps(v2, v3));
                _mm256_storeu_ps(out.sums.data() + (i * blocks + k) * 8, sum8);
                out.totals[static_cast<size_t>(i * blocks + k)] = hsum256(sum8);
            }
        }
}

// One block of one weight row against NX input rows: each row's block sum is an exact integer, scaled
// once by d · scale; the minimum of the "_1" types adds m · Σx.
template <TensorType T, int NX>
QV_AVX2 inline void blockStep(const uint8_t* b, int64_t k, int64_t cols, const Int16Rows& x, __m256 acc[NX]) {
    const int64_t blocks = cols / 32;
    __m256i c0, c1;
    blockCodes16<T>(b, c0, c1);
    const float d = _cvtsh_ss(readU16(b));
    for (int i = 0; i < NX; ++i) {
        const int16_t* q = x.q.data() + i * cols + 32 * k;
        const __m256i p = _mm256_add_epi32(
            _mm256_madd_epi16(c0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q))),
            _mm256_madd_epi16(c1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 16))));
        acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(d * x.scale[i * blocks + k]), acc[i]);
    }
    if constexpr (T == TensorType::q4_1 || T == TensorType::q5_1) {
        const __m256 m = _mm256_set1_ps(_cvtsh_ss(readU16(b + 2)));
        for (int i = 0; i < NX; ++i)
            acc[i] = _mm256_fmadd_ps(m, _mm256_loadu_ps(x.sums.data() + (i * blocks + k) * 8), acc[i]);
    }
}

// NX input rows share every block's codes. Even and odd blocks add into separate sums, so a single input
// row is not held up by the latency of one chain of additions.
template <TensorType T, int NX>
QV_AVX2 void gemvRowsAvx2(const uint8_t* w, int64_t rowBytes, int64_t cols, const Int16Rows& x, float* y,
                          int64_t ldy, int64_t r0, int64_t r1) {
    constexpr int64_t bytes = blockBytes(T);
    const int64_t blocks = cols / 32;
    for (int64_t r = r0; r < r1; ++r) {
        const uint8_t* b = w + r * rowBytes;
        __m256 even[NX], odd[NX];
        for (int i = 0; i < NX; ++i)
            even[i] = odd[i] = _mm256_setzero_ps();
        int64_t k = 0;
        for (; k + 2 <= blocks; k += 2, b += 2 * bytes) {
            blockStep<T, NX>(b, k, cols, x, even);
            blockStep<T, NX>(b + bytes, k + 1, cols, x, odd);
        }
        if (k < blocks)
            blockStep<T, NX>(b, k, cols, x, even);
        for (int i = 0; i < NX; ++i)
            y[i * ldy + r] = hsum256(_mm256_add_ps(even[i], odd[i]));
    }
}

// A single input row, four blocks at a time: each block's integer sums are folded to four lanes, the four
// blocks transposed into one vector of block sums and scaled there. 128-bit steps for the reduction: on
// CPUs that split 256-bit operations, horizontal adds of full vectors cost several times more.
template <TensorType T>
QV_AVX2 void gemvOneAvx2(const uint8_t* w, int64_t rowBytes, int64_t cols, const Int16Rows& x, float* y,
                         int64_t r0, int64_t r1) {
    constexpr bool hasMin = T == TensorType::q4_1 || T == TensorType::q5_1;
    constexpr int64_t bytes = blockBytes(T);
    const int64_t blocks = cols / 32;
    const int64_t grouped = blocks / 4 * 4;
    for (int64_t r = r0; r < r1; ++r) {
        const uint8_t* b = w + r * rowBytes;
        __m128 acc = _mm_setzero_ps(), accMin = _mm_setzero_ps();
        for (int64_t k = 0; k < grouped; k += 4, b += 4 * bytes) {
            __m128i p[4];
            for (int j = 0; j < 4; ++j) {
                __m256i c0, c1;
                blockCodes16<T>(b + j * bytes, c0, c1);
                const int16_t* q = x.q.data() + 32 * (k + j);
                const __m256i s = _mm256_add_epi32(
                    _mm256_madd_epi16(c0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q))),
                    _mm256_madd_epi16(c1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 16))));
                p[j] = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
            }
            const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(p[0], p[1]), _mm_unpackhi_epi32(p[0], p[1]));
            const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(p[2], p[3]), _mm_unpackhi_epi32(p[2], p[3]));
            const __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
            const __m128 d4 = _mm_cvtph_ps(
                _mm_setr_epi16(static_cast<int16_t>(readU16(b)), static_cast<int16_t>(readU16(b + bytes)),
                               static_cast<int16_t>(readU16(b + 2 * bytes)),
                               static_cast<int16_t>(readU16(b + 3 * bytes)), 0, 0, 0, 0));
            acc = _mm_fmadd_ps(_mm_cvtepi32_ps(sums), _mm_mul_ps(d4, _mm_loadu_ps(x.scale.data() + k)), acc);
            if constexpr (hasMin) {
                const __m128 m4 = _mm_cvtph_ps(_mm_setr_epi16(
                    static_cast<int16_t>(readU16(b + 2)), static_cast<int16_t>(readU16(b + bytes + 2)),
                    static_cast<int16_t>(readU16(b + 2 * bytes + 2)),
                    static_cast<int16_t>(readU16(b + 3 * bytes + 2)), 0, 0, 0, 0));
                accMin = _mm_fmadd_ps(m4, _mm_loadu_ps(x.totals.data() + k), accMin);
            }
        }
        __m256 rest = _mm256_setzero_ps();
        for (int64_t k = grouped; k < blocks; ++k, b += bytes)
            blockStep<T, 1>(b, k, cols, x, &rest);
        y[r] = hsum256(_mm256_set_m128(_mm_setzero_ps(), _mm_add_ps(acc, accMin))) + hsum256(rest);
    }
}

// Groups of up to four input rows; each group is rounded to integers once, then read for every weight row.
template <TensorType T>
QV_AVX2 void gemvTypedAvx2(const uint8_t* w, int64_t rowBytes, int64_t cols, const float* x, int64_t ldx,
                           int nx, float* y, int64_t ldy, int64_t r0, int64_t r1) {
    constexpr bool hasMin = T == TensorType::q4_1 || T == TensorType::q5_1;
    thread_local Int16Rows rows;
    for (int i = 0; i < nx; i += 4) {
        const int n = nx - i < 4 ? nx - i : 4;
        roundRowsToInt16(x + i * ldx, ldx, n, cols, hasMin, rows);
        float* yi = y + i * ldy;
        switch (n) {
        case 4:
            gemvRowsAvx2<T, 4>(w, rowBytes, cols, rows, yi, ldy, r0, r1);
            break;
        case 3:
            gemvRowsAvx2<T, 3>(w, rowBytes, cols, rows, yi, ldy, r0, r1);
            break;
        case 2:
            gemvRowsAvx2<T, 2>(w, rowBytes, cols, rows, yi, ldy, r0, r1);
            break;
        default:
            gemvOneAvx2<T>(w, rowBytes, cols, rows, yi, r0, r1);
            break;
        }
    }
}

} // namespace

void expandGeneric(TensorType type, const uint8_t* src, float* dst, int64_t n) {
    const int64_t bytes = typeBlockBytes(type);
    for (int64_t i = 0; i < n; i += 32, src += bytes)
        expandBlock(type, src, dst + i);
}

void gemvGeneric(TensorType type, const uint8_t* w, int64_t rowBytes, int64_t cols, const float* x,
                 int64_t ldx, int nx, float* y, int64_t ldy, int64_t r0, int64_t r1) {
    const int64_t bytes = typeBlockBytes(type);
    constexpr int kMaxRows = 4;
    for (int i0 = 0; i0 < nx; i0 += kMaxRows) {
        const int n = nx - i0 < kMaxRows ? nx - i0 : kMaxRows;
        for (int64_t r = r0; r < r1; ++r) {
            float acc[kMaxRows][8] = {};
            const uint8_t* b = w + r * rowBytes;
            for (int64_t k = 0; k < cols; k += 32, b += bytes) {
                float v[32];
                expandBlock(type, b, v);
                for (int i = 0; i < n; ++i) {
                    const float* xi = x + (i0 + i) * ldx + k;
                    for (int j = 0; j < 32; ++j)
                        acc[i][j % 8] += v[j] * xi[j];
                }
            }
            for (int i = 0; i < n; ++i) {
                const float* s = acc[i];
                y[(i0 + i) * ldy + r] = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
            }
        }
    }
}

QV_AVX2 void expandAvx2(TensorType type, const uint8_t* src, float* dst, int64_t n) {
    switch (type) {
    case TensorType::q8_0:
        return expandRowAvx2<TensorType::q8_0>(src, dst, n);
    case TensorType::q4_0:
        return expandRowAvx2<TensorType::q4_0>(src, dst, n);
    case TensorType::q4_1:
        return expandRowAvx2<TensorType::q4_1>(src, dst, n);
    case TensorType::q5_0:
        return expandRowAvx2<TensorType::q5_0>(src, dst, n);
    case TensorType::q5_1:
        return expandRowAvx2<TensorType::q5_1>(src, dst, n);
    default:
        return expandGeneric(type, src, dst, n);
    }
}

QV_AVX2 void gemvAvx2(TensorType type, const uint8_t* w, int64_t rowBytes, int64_t cols, const float* x,
                      int64_t ldx, int nx, float* y, int64_t ldy, int64_t r0, int64_t r1) {
    switch (type) {
    case TensorType::q8_0:
        return gemvTypedAvx2<TensorType::q8_0>(w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    case TensorType::q4_0:
        return gemvTypedAvx2<TensorType::q4_0>(w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    case TensorType::q4_1:
        return gemvTypedAvx2<TensorType::q4_1>(w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    case TensorType::q5_0:
        return gemvTypedAvx2<TensorType::q5_0>(w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    case TensorType::q5_1:
        return gemvTypedAvx2<TensorType::q5_1>(w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    default:
        return gemvGeneric(type, w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    }
}

} // namespace quorvel::whisper::kernels::quant

#include "engine/whisper/QuantKernels.h"

#include "engine/whisper/Kernels.h"

#include <immintrin.h>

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
    case TensorType::Q8_0: {
        const auto* qs = reinterpret_cast<const int8_t*>(b + 2);
        for (int j = 0; j < 32; ++j)
            y[j] = static_cast<float>(qs[j]) * d;
        return;
    }
    case TensorType::Q4_0:
        for (int j = 0; j < 16; ++j) {
            y[j] = static_cast<float>((b[2 + j] & 0x0f) - 8) * d;
            y[j + 16] = static_cast<float>((b[2 + j] >> 4) - 8) * d;
        }
        return;
    case TensorType::Q4_1: {
        const float m = halfToFloat(readU16(b + 2));
        for (int j = 0; j < 16; ++j) {
            y[j] = static_cast<float>(b[4 + j] & 0x0f) * d + m;
            y[j + 16] = static_cast<float>(b[4 + j] >> 4) * d + m;
        }
        return;
    }
    case TensorType::Q5_0:
    case TensorType::Q5_1: {
        const bool hasMin = type == TensorType::Q5_1;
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

// The 32 codes of a block as bytes (element order), without offset.
QV_AVX2 inline __m256i nibbleCodes(const uint8_t* qs) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
    const __m128i mask = _mm_set1_epi8(0x0f);
    return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(v, 4), mask), _mm_and_si128(v, mask));
}

// Byte j = 0x10 where bit j of qh is set.
QV_AVX2 inline __m256i fifthBits(uint32_t qh) {
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, //
                                            2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(qh)), spread);
    return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit), _mm256_set1_epi8(0x10));
}

// Signed byte codes → four vectors of 8 floats, element order.
QV_AVX2 inline void codesToFloat(__m256i q, __m256 out[4]) {
    const __m128i lo = _mm256_castsi256_si128(q), hi = _mm256_extracti128_si256(q, 1);
    out[0] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo));
    out[1] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8)));
    out[2] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi));
    out[3] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8)));
}

// One block expanded to 32 floats in registers: w = code · d (+ m).
template <TensorType T> QV_AVX2 inline void expandBlockAvx2(const uint8_t* b, __m256 w[4]) {
    const __m256 d = _mm256_set1_ps(_cvtsh_ss(readU16(b)));
    __m256i q;
    if constexpr (T == TensorType::Q8_0)
        q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2));
    else if constexpr (T == TensorType::Q4_0)
        q = _mm256_sub_epi8(nibbleCodes(b + 2), _mm256_set1_epi8(8));
    else if constexpr (T == TensorType::Q4_1)
        q = nibbleCodes(b + 4);
    else if constexpr (T == TensorType::Q5_0)
        q = _mm256_sub_epi8(_mm256_or_si256(nibbleCodes(b + 6), fifthBits(readU32(b + 2))),
                            _mm256_set1_epi8(16));
    else
        q = _mm256_or_si256(nibbleCodes(b + 8), fifthBits(readU32(b + 4)));
    codesToFloat(q, w);
    if constexpr (T == TensorType::Q4_1 || T == TensorType::Q5_1) {
        const __m256 m = _mm256_set1_ps(_cvtsh_ss(readU16(b + 2)));
        for (int j = 0; j < 4; ++j)
            w[j] = _mm256_fmadd_ps(w[j], d, m);
    } else {
        for (int j = 0; j < 4; ++j)
            w[j] = _mm256_mul_ps(w[j], d);
    }
}

template <TensorType T> QV_AVX2 void expandRowAvx2(const uint8_t* src, float* dst, int64_t n) {
    constexpr int64_t bytes = T == TensorType::Q8_0   ? 34
                              : T == TensorType::Q4_0 ? 18
                              : T == TensorType::Q4_1 ? 20
                              : T == TensorType::Q5_0 ? 22
                                                      : 24;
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

// NX input rows share every expanded block; two accumulators per input row keep the FMA chains short.
template <TensorType T, int NX>
QV_AVX2 void gemvRowsAvx2(const uint8_t* w, int64_t rowBytes, int64_t cols, const float* x, int64_t ldx,
                          float* y, int64_t ldy, int64_t r0, int64_t r1) {
    constexpr int64_t bytes = T == TensorType::Q8_0   ? 34
                              : T == TensorType::Q4_0 ? 18
                              : T == TensorType::Q4_1 ? 20
                              : T == TensorType::Q5_0 ? 22
                                                      : 24;
    const int64_t blocks = cols / 32;
    for (int64_t r = r0; r < r1; ++r) {
        const uint8_t* b = w + r * rowBytes;
        __m256 a[NX], c[NX];
        for (int i = 0; i < NX; ++i)
            a[i] = c[i] = _mm256_setzero_ps();
        for (int64_t k = 0; k < blocks; ++k, b += bytes) {
            __m256 v[4];
            expandBlockAvx2<T>(b, v);
            for (int i = 0; i < NX; ++i) {
                const float* xi = x + i * ldx + 32 * k;
                a[i] = _mm256_fmadd_ps(v[0], _mm256_loadu_ps(xi), a[i]);
                c[i] = _mm256_fmadd_ps(v[1], _mm256_loadu_ps(xi + 8), c[i]);
                a[i] = _mm256_fmadd_ps(v[2], _mm256_loadu_ps(xi + 16), a[i]);
                c[i] = _mm256_fmadd_ps(v[3], _mm256_loadu_ps(xi + 24), c[i]);
            }
        }
        for (int i = 0; i < NX; ++i)
            y[i * ldy + r] = hsum256(_mm256_add_ps(a[i], c[i]));
    }
}

template <TensorType T>
QV_AVX2 void gemvTypedAvx2(const uint8_t* w, int64_t rowBytes, int64_t cols, const float* x, int64_t ldx,
                           int nx, float* y, int64_t ldy, int64_t r0, int64_t r1) {
    int i = 0;
    for (; i + 4 <= nx; i += 4)
        gemvRowsAvx2<T, 4>(w, rowBytes, cols, x + i * ldx, ldx, y + i * ldy, ldy, r0, r1);
    switch (nx - i) {
    case 3:
        gemvRowsAvx2<T, 3>(w, rowBytes, cols, x + i * ldx, ldx, y + i * ldy, ldy, r0, r1);
        break;
    case 2:
        gemvRowsAvx2<T, 2>(w, rowBytes, cols, x + i * ldx, ldx, y + i * ldy, ldy, r0, r1);
        break;
    case 1:
        gemvRowsAvx2<T, 1>(w, rowBytes, cols, x + i * ldx, ldx, y + i * ldy, ldy, r0, r1);
        break;
    default:
        break;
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
    case TensorType::Q8_0:
        return expandRowAvx2<TensorType::Q8_0>(src, dst, n);
    case TensorType::Q4_0:
        return expandRowAvx2<TensorType::Q4_0>(src, dst, n);
    case TensorType::Q4_1:
        return expandRowAvx2<TensorType::Q4_1>(src, dst, n);
    case TensorType::Q5_0:
        return expandRowAvx2<TensorType::Q5_0>(src, dst, n);
    case TensorType::Q5_1:
        return expandRowAvx2<TensorType::Q5_1>(src, dst, n);
    default:
        return expandGeneric(type, src, dst, n);
    }
}

QV_AVX2 void gemvAvx2(TensorType type, const uint8_t* w, int64_t rowBytes, int64_t cols, const float* x,
                      int64_t ldx, int nx, float* y, int64_t ldy, int64_t r0, int64_t r1) {
    switch (type) {
    case TensorType::Q8_0:
        return gemvTypedAvx2<TensorType::Q8_0>(w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    case TensorType::Q4_0:
        return gemvTypedAvx2<TensorType::Q4_0>(w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    case TensorType::Q4_1:
        return gemvTypedAvx2<TensorType::Q4_1>(w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    case TensorType::Q5_0:
        return gemvTypedAvx2<TensorType::Q5_0>(w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    case TensorType::Q5_1:
        return gemvTypedAvx2<TensorType::Q5_1>(w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    default:
        return gemvGeneric(type, w, rowBytes, cols, x, ldx, nx, y, ldy, r0, r1);
    }
}

} // namespace quorvel::whisper::kernels::quant

// Numerical kernels with runtime dispatch (plain C++, AVX2+FMA+F16C, AVX-512). Internal to the
// engine; tests use them to compare variants.
#pragma once

#include "engine/whisper/Model.h"

#include <cstdint>

namespace quorvel::whisper::kernels {

float halfToFloat(uint16_t h);
uint16_t floatToHalf(float f); // round to nearest even

// n elements of `type` starting at a block boundary → f32. n must be a multiple of the block size.
void toFloat(TensorType type, const uint8_t* src, float* dst, int64_t n);
void toHalf(const float* src, uint16_t* dst, int64_t n);

// y[i * ldy + r] = dot(w.row(r), x + i * ldx) for r in [r0, r1), i in [0, nx). Weights of any type; rows
// may lie further apart than their length (see columns()).
void gemv(const Matrix& w, const float* x, int64_t ldx, int nx, float* y, int64_t ldy, int64_t r0,
          int64_t r1);
// Columns [c0, c1) of every row of w, without copying; c0 and c1 must fall on block boundaries.
Matrix columns(const Matrix& w, int64_t c0, int64_t c1);

float dotHalf(const float* x, const uint16_t* h, int n);
void axpyHalf(float a, const uint16_t* h, float* y, int n); // y += a * h

// y = (x − mean) / sqrt(var + 1e-5) · gain + bias over n values.
void layerNorm(const float* x, float* y, int n, const float* gain, const float* bias);
// x[i] = exp(x[i] − max) / Σ, in place.
void softmax(float* x, int n);
// log Σ exp(x[i]) over n values; −∞ when every value is −∞ (or n is 0).
double logSumExp(const float* x, int64_t n);
// One query (head width dh) over n keys and values stored as halves with row stride `stride`:
// scores[0..n) = softmax(q·k · scale) afterwards, out[0..dh) = Σ scores · v.
void attendHalf(const float* q, const uint16_t* k, const uint16_t* v, int64_t stride, int n, int dh,
                float scale, float* scores, float* out);
// Exact (erf) GELU, in place.
void gelu(float* x, int64_t n);

} // namespace quorvel::whisper::kernels

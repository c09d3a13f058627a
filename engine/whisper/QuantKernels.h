// Products and expansion of quantised weight blocks (q8_0, q5_0, q5_1, q4_0, q4_1: 32 elements per
// block). The products read the blocks as stored and expand them in registers; nothing of the matrix is
// copied. Internal to the kernels: Kernels.cpp picks the variant for the running CPU.
#pragma once

#include "engine/whisper/Model.h"

#include <cstdint>

namespace quorvel::whisper::kernels::quant {

// n elements (whole blocks) of a quantised type → f32.
void expandGeneric(TensorType type, const uint8_t* src, float* dst, int64_t n);
void expandAvx2(TensorType type, const uint8_t* src, float* dst, int64_t n);

// y[i * ldy + r] = dot(row r of w, x + i * ldx) for r in [r0, r1), i in [0, nx); rows of `cols`
// elements (a multiple of 32) lie `rowBytes` apart. The plain variant multiplies f32 activations; the AVX2
// one rounds each 32-element block of x to 16-bit integers against its largest magnitude (error at most
// max/65534 per element) and sums a block exactly in 32-bit integers.
using GemvFn = void (*)(TensorType type, const uint8_t* w, int64_t rowBytes, int64_t cols, const float* x,
                        int64_t ldx, int nx, float* y, int64_t ldy, int64_t r0, int64_t r1);
void gemvGeneric(TensorType type, const uint8_t* w, int64_t rowBytes, int64_t cols, const float* x,
                 int64_t ldx, int nx, float* y, int64_t ldy, int64_t r0, int64_t r1);
void gemvAvx2(TensorType type, const uint8_t* w, int64_t rowBytes, int64_t cols, const float* x, int64_t ldx,
              int nx, float* y, int64_t ldy, int64_t r0, int64_t r1);

} // namespace quorvel::whisper::kernels::quant

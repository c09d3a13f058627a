// Cross-attention keys and values of one decoder layer, made once per window and read by every token.
//
// They are stored as 14-bit integers with one scale per position and head (at most half a step of error,
// max|row| / 16382, finer than IEEE halves near the row's largest values), in layouts that let 16-bit
// multiply-adds score eight positions at once and sum eight output dimensions at once: on CPUs whose
// half-float conversion is slow this reads the same bytes with a fraction of the instructions. The query
// and the softmax weights are rounded the same way per 32 positions; every integer sum spans at most 32
// products, which 14-bit codes keep below 2^31.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::whisper {

struct CrossLayerCache {
    int heads = 0, ctx = 0, dh = 0;
    int64_t ctxPad = 0;           // ctx rounded up to 32; padded positions hold zeros
    std::vector<int16_t> keys;    // [head][ctxPad / 8][dh / 2][8 positions][2 dimensions]
    std::vector<float> keyScales; // [head][ctxPad]
    std::vector<int16_t> values;  // [head][ctxPad / 32][dh / 8][16 position pairs][8 dimensions][2 positions]
    std::vector<float> valueScales; // [head][ctxPad]
};

namespace cross {

constexpr int kCodeMax = 8191;

// Sizes the cache; throws WhisperError when the head width is not a multiple of 8 up to 256.
void prepare(CrossLayerCache& c, int heads, int ctx, int dh);
// Stores heads [h0, h1) of keys and values given as rows [ctx][heads · dh] with row stride ld.
void pack(CrossLayerCache& c, const float* keys, const float* values, int64_t ld, int h0, int h1);
// One query of width dh against head `head`: scores[0..ctx) = softmax(q·k · scale), out[0..dh) = Σ scores ·
// v.
void attend(const CrossLayerCache& c, int head, const float* q, float scale, float* scores, float* out);

// The variants behind attend(), for the tests.
void attendGeneric(const CrossLayerCache& c, int head, const float* q, float scale, float* scores,
                   float* out);
void attendAvx2(const CrossLayerCache& c, int head, const float* q, float scale, float* scores, float* out);

} // namespace cross
} // namespace quorvel::whisper

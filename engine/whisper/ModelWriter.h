// Writes Whisper model files with seeded random weights in the real file format, so tests and
// benchmarks never need a download.
#pragma once

#include "engine/whisper/Model.h"

#include <cstdint>
#include <string>

namespace quorvel::whisper {

struct TestModelConfig {
    HParams dims;                            // ftype is derived from matrixType
    TensorType matrixType = TensorType::f16; // linear layers and token embedding (conv kernels stay f16,
                                             // or f32 when matrixType is F32)
    // Ordinary tokens written to the file: 256 single bytes in GPT-2 byte order, then unique words.
    // 0 = the usual count (50256 English-only, 50257 multilingual, i.e. n_vocab >= 51865).
    int vocabularyCount = 0;

    static TestModelConfig tinyEn(); // 51864 vocab, 384 wide, 4 + 4 layers
    static TestModelConfig base();   // 51865 vocab, 512 wide, 6 + 6 layers
    // Small and fast (64 wide, 2 + 2 layers, 1500 audio positions) for unit tests.
    static TestModelConfig small(bool multilingual = false);
};

// Rewrites an f16 model file with its matrices quantised to `type` (q8_0, q5_0, q5_1, q4_0, q4_1) the
// way published quantised files are made; vectors and convolution kernels keep their type. Throws
// WhisperError if the input does not load or the output cannot be written.
void quantiseModelFile(const std::string& in, const std::string& out, TensorType type);

// Throws WhisperError if the configuration is inconsistent or the file cannot be written.
void writeRandomModel(const std::string& path, const TestModelConfig& config, uint64_t seed);

} // namespace quorvel::whisper

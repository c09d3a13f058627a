// Whisper model file: loading, validation and typed views of the weights.
//
// The file is memory-mapped and the weights stay in their stored type (f32, f16, q8_0, q5_0, q5_1,
// q4_0, q4_1); the kernels convert rows as they multiply. Only small f32 vectors that are not
// 4-byte aligned in the file are copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::whisper {

// Every failure of this library (bad model file, bad argument) is reported with this exception; the
// message names the problem (for a model file: the file, the item and what was wrong with it).
class WhisperError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Numeric values are the ones stored in the file.
enum class TensorType : int32_t { f32 = 0, f16 = 1, q4_0 = 2, q4_1 = 3, q5_0 = 6, q5_1 = 7, q8_0 = 8 };

const char* tensorTypeName(TensorType type);
bool isSupportedTensorType(int32_t value);
// Elements per block (1 for f32/f16, 32 for the quantised types) and bytes per block.
int64_t typeBlockElements(TensorType type);
int64_t typeBlockBytes(TensorType type);
// Bytes of n elements; n must be a multiple of typeBlockElements(type).
int64_t typeBytes(TensorType type, int64_t n);

struct HParams {
    int32_t nVocab = 0;
    int32_t nAudioCtx = 0;
    int32_t nAudioState = 0;
    int32_t nAudioHead = 0;
    int32_t nAudioLayer = 0;
    int32_t nTextCtx = 0;
    int32_t nTextState = 0;
    int32_t nTextHead = 0;
    int32_t nTextLayer = 0;
    int32_t nMels = 0;
    int32_t ftype = 0; // as stored (quantised files add 1000 × quantisation version)
};

// A tensor as found in the file. ne[] is innermost-first: a matrix of R rows × C columns has
// ne = {C, R}; rows are contiguous.
struct Tensor {
    std::string name;
    TensorType type = TensorType::f32;
    int nDims = 0;
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    const uint8_t* data = nullptr; // points into the mapped file
    int64_t bytes = 0;
    int64_t offset = 0; // of the data in the file

    int64_t elements() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
};

// A weight matrix [rows][cols] in its stored type (row r = output feature r).
struct Matrix {
    TensorType type = TensorType::f32;
    const uint8_t* data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t rowBytes = 0;
    const uint8_t* row(int64_t r) const { return data + r * rowBytes; }
};

// y = x · Wᵀ + b; bias is null for the attention keys.
struct Linear {
    Matrix weight;
    const float* bias = nullptr;
};

struct Norm {
    const float* gain = nullptr;
    const float* bias = nullptr;
};

struct AttentionWeights {
    Linear query, key, value, out;
};

struct EncoderLayerWeights {
    Norm attnLn;
    AttentionWeights attn;
    Norm mlpLn;
    Linear fc1, fc2; // mlp.0, mlp.2
};

struct DecoderLayerWeights {
    Norm attnLn;
    AttentionWeights attn;
    Norm crossLn;
    AttentionWeights cross;
    Norm mlpLn;
    Linear fc1, fc2;
};

struct EncoderWeights {
    Matrix conv1; // [nAudioState][nMels*3], element (c, k) at c*3 + k
    const float* conv1Bias = nullptr;
    Matrix conv2; // [nAudioState][nAudioState*3]
    const float* conv2Bias = nullptr;
    const float* positions = nullptr; // [nAudioCtx][nAudioState]
    std::vector<EncoderLayerWeights> layers;
    Norm lnPost;
};

struct DecoderWeights {
    Matrix tokenEmbedding;            // [nVocab][nTextState]; also the output projection
    const float* positions = nullptr; // [nTextCtx][nTextState]
    std::vector<DecoderLayerWeights> layers;
    Norm ln;
};

class Model {
public:
    // Loads and validates a model file. Throws WhisperError naming the problem.
    static std::shared_ptr<const Model> load(const std::string& path);
    // Same, without exceptions: returns null and sets *error.
    static std::shared_ptr<const Model> tryLoad(const std::string& path, std::string* error) noexcept;

    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const std::string& path() const { return m_path; }
    int64_t fileSize() const { return m_fileSize; }
    const HParams& hparams() const { return m_hp; }

    // Multilingual models have n_vocab >= 51865 (the special tokens shift by one).
    bool isMultilingual() const { return m_hp.nVocab >= 51865; }
    // Number of language tokens following start-of-transcript.
    int languageCount() const { return m_hp.nVocab - 51765 - (isMultilingual() ? 1 : 0); }

    // Bytes of the ordinary tokens stored in the file, indexed by token id. Special tokens are not
    // in the file; their ids follow these (vocabulary().size() is end-of-text).
    const std::vector<std::string>& vocabulary() const { return m_vocab; }

    // Mel filterbank [nMels][melFilterWidth()] (201 = n_fft / 2 + 1 bins).
    const std::vector<float>& melFilters() const { return m_filters; }
    int melFilterWidth() const { return m_filterWidth; }

    // Most common matrix type (what "the model's type" means to a user).
    TensorType weightType() const { return m_weightType; }

    const std::vector<Tensor>& tensors() const { return m_tensors; }
    const Tensor* tensor(const std::string& name) const;

    const EncoderWeights& encoder() const { return m_enc; }
    const DecoderWeights& decoder() const { return m_dec; }

private:
    Model() = default;
    friend class ModelLoader;

    std::string m_path;
    int64_t m_fileSize = 0;
    void* m_map = nullptr;
    HParams m_hp;
    std::vector<std::string> m_vocab;
    std::vector<float> m_filters;
    int m_filterWidth = 0;
    TensorType m_weightType = TensorType::f16;
    std::vector<Tensor> m_tensors;
    std::vector<std::vector<float>> m_ownedVectors; // f32 copies of unaligned or non-f32 vectors
    EncoderWeights m_enc;
    DecoderWeights m_dec;
};

} // namespace quorvel::whisper

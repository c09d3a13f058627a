// The loader against a valid generated model and a table of damaged copies of it.
#include "TestSupport.h"

#include "engine/whisper/Model.h"

#include <functional>

using namespace quorvel::whisper;
using namespace quorvel::whisper::testing;

namespace {

std::string smallModel() {
    return generatedModel("small-f16", TestModelConfig::small(false), 3);
}

// Both variants are checked. The multilingual vocabulary holds exactly one token more than the
// English-only one.
TEST(ModelLoader, LoadsGeneratedModelsWithTheirDimensionsAndVocabulary) {
    for (bool multilingual : {false, true}) {
        SCOPED_TRACE(multilingual ? "multilingual" : "English-only");
        const auto cfg = TestModelConfig::small(multilingual);
        const auto model = Model::load(generatedModel(multilingual ? "small-ml" : "small-f16", cfg, 3));
        const HParams& h = model->hparams();
        EXPECT_EQ(h.nVocab, cfg.dims.nVocab);
        EXPECT_EQ(h.nTextState, 64);
        EXPECT_EQ(h.nTextLayer, 2);
        EXPECT_EQ(model->isMultilingual(), multilingual);
        EXPECT_EQ(model->languageCount(), 99);
        EXPECT_EQ(model->vocabulary().size(), multilingual ? 50257u : 50256u);
        EXPECT_EQ(model->vocabulary()[220], " "); // byte-level order: printable bytes first
        EXPECT_EQ(model->vocabulary()[0], "!");
        EXPECT_EQ(model->weightType(), TensorType::f16);
        EXPECT_EQ(model->melFilters().size(), 80u * 201u);
        EXPECT_EQ(model->decoder().layers.size(), 2u);
        // The groups add up to 89 tensors.
        EXPECT_EQ(model->tensors().size(), 1u + 4 + 2 * 15 + 2 + 2 + 2 * 24 + 2);
    }
}

TEST(ModelLoader, LanguageCountFollowsVocabularySize) {
    auto cfg = TestModelConfig::small(true);
    // One extra vocabulary entry raises the language count from 99 to 100.
    cfg.dims.nVocab = 51866; // one more language token (large-v3 layout)
    const auto model = Model::load(generatedModel("small-ml-51866", cfg, 3));
    EXPECT_TRUE(model->isMultilingual());
    EXPECT_EQ(model->languageCount(), 100);
}

// A named mutation of the byte copy, given the parsed good model so it can find offsets, plus a
// substring the resulting error must contain.
struct Damage {
    const char* name;
    std::function<void(std::vector<char>&, const Model&)> apply;
    const char* expected; // part of the error message
};

void putI32(std::vector<char>& b, int64_t at, int32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// Offset of a tensor's header (n_dims) in the file.
int64_t headerOf(const Model& m, const std::string& name) {
    // A tensor header is n_dims, name length and type (12 bytes), then one int32 per dimension,
    // then the name, then the data. A 2-dim tensor with a 10-character name therefore has its
    // header at offset − 10 − 8 − 12 = offset − 30.
    const Tensor* t = m.tensor(name);
    return t->offset - static_cast<int64_t>(name.size()) - 4 * t->nDims - 12;
}

// 4 bytes of magic, 11 int32 header fields (44 bytes), 8 more bytes, then 80 × 201 floats (64320
// bytes), for 64376 bytes. The first token's length follows 4 bytes later.
constexpr int64_t kVocabCountAt = 4 + 11 * 4 + 8 + 80 * 201 * 4;

TEST(ModelLoader, RejectsDamagedFilesWithAMessageNamingTheProblem) {
    const std::string good = smallModel();
    const auto model = Model::load(good);
    const std::vector<char> original = readBytes(good);
    const int64_t size = static_cast<int64_t>(original.size());
    // Builds a mutation that cuts the file to its first at bytes.
    auto truncate = [](int64_t at) {
        return [at](std::vector<char>& b, const Model&) { b.resize(size_t(at)); };
    };

    const std::vector<Damage> cases = {
        {"empty file", truncate(0), "too short"},
        {"cut in the header", truncate(20), "too short"},
        {"cut in the filterbank", truncate(4000), "truncated: mel filterbank"},
        {"cut in the vocabulary", truncate(kVocabCountAt + 1000), "truncated: vocabulary token"},
        {"cut in a tensor header",
         [&](auto& b, const Model& m) { b.resize(size_t(headerOf(m, "encoder.conv2.weight") + 6)); },
         "truncated"},
        {"cut in tensor data",
         [&](auto& b, const Model& m) {
             b.resize(size_t(m.tensor("decoder.token_embedding.weight")->offset + 999));
         },
         "truncated: tensor 'decoder.token_embedding.weight' data"},
        {"last byte missing", truncate(size - 1), "truncated"},
        {"last tensor missing",
         [&](auto& b, const Model& m) { b.resize(size_t(headerOf(m, "decoder.ln.bias"))); },
         "tensor 'decoder.ln.bias' is missing"},
        {"trailing garbage",
         [](auto& b, const Model&) {
             b.insert(b.end(), {'x', 'y', 'z'});
         },
         "truncated"},
        {"bad magic", [](auto& b, const Model&) { b[0] = 'X'; }, "bad magic"},
        {"vocabulary larger than n_vocab", [](auto& b, const Model&) { putI32(b, kVocabCountAt, 60000); },
         "vocabulary holds 60000 tokens"},
        {"absurd vocabulary count", [](auto& b, const Model&) { putI32(b, kVocabCountAt, 1 << 30); },
         "vocabulary holds"},
        {"absurd token length", [](auto& b, const Model&) { putI32(b, kVocabCountAt + 4, -1); },
         "absurd length"},
        {"n_vocab disagrees with the token embedding", [](auto& b, const Model&) { putI32(b, 4, 51865); },
         "'decoder.token_embedding.weight' has shape"},
        {"absurd layer count", [](auto& b, const Model&) { putI32(b, 4 + 4 * 4, 100000); }, "n_audio_layer"},
        {"heads do not divide the width", [](auto& b, const Model&) { putI32(b, 4 + 3 * 4, 3); },
         "not divisible by n_audio_head"},
        {"mel bins disagree with the filterbank", [](auto& b, const Model&) { putI32(b, 4 + 9 * 4, 128); },
         "mel filterbank has 80 filters but n_mels is 128"},
        {"unknown ftype", [](auto& b, const Model&) { putI32(b, 4 + 10 * 4, 5); }, "unsupported ftype"},
        {"wrong tensor shape (same size)",
         [&](auto& b, const Model& m) {
             const int64_t h = headerOf(m, "encoder.blocks.0.mlp.0.weight");
             // Swapping the two dimensions keeps the element count, so only the shape check can
             // reject the file.
             putI32(b, h + 12, 256); // [64, 256] → [256, 64]
             putI32(b, h + 16, 64);
         },
         "'encoder.blocks.0.mlp.0.weight' has shape [256, 64], expected [64, 256]"},
        {"renamed tensor",
         [&](auto& b, const Model& m) {
             const int64_t h = headerOf(m, "encoder.ln_post.weight");
             // The name starts 12 + 4·nDims bytes into the header. Byte 8 of the name is the 'l'
             // of "ln_post".
             b[size_t(h + 12 + 4 * m.tensor("encoder.ln_post.weight")->nDims + 8)] = 'X'; // "encoder.Xn_post"
         },
         "tensor 'encoder.ln_post.weight' is missing"},
        {"unsupported tensor type",
         [&](auto& b, const Model& m) { putI32(b, headerOf(m, "encoder.conv1.bias") + 8, 5); },
         "'encoder.conv1.bias' has unsupported type 5"},
        {"quantised type on rows of 3",
         [&](auto& b, const Model& m) { putI32(b, headerOf(m, "encoder.conv1.weight") + 8, 8); },
         "row length 3 is not a multiple of the q8_0 block size"},
        {"absurd n_dims", [&](auto& b, const Model& m) { putI32(b, headerOf(m, "encoder.conv1.weight"), 9); },
         "n_dims 9"},
        {"absurd name length",
         [&](auto& b, const Model& m) { putI32(b, headerOf(m, "encoder.conv1.weight") + 4, 1 << 24); },
         "name length"},
        {"negative dimension",
         [&](auto& b, const Model& m) { putI32(b, headerOf(m, "encoder.conv1.weight") + 12, -3); },
         "dimension 0 = -3"},
    };
    // Each case starts from a fresh copy and overwrites the same scratch file. tryLoad must return
    // null with a message holding both the expected text and the file path, and load must throw
    // WhisperError.
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> bytes = original;
        c.apply(bytes, *model);
        const fs::path path = scratchDir() / "damaged.bin";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(bytes.size()));
        }
        std::string error;
        EXPECT_EQ(Model::tryLoad(path.string(), &error), nullptr);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_NE(error.find(path.string()), std::string::npos) << "message names the file: " << error;
        EXPECT_THROW(Model::load(path.string()), WhisperError);
    }
}

// Whole, self-consistent files (positional embeddings sized to the header) with header values that
// transcription cannot work with: refused at load with a message naming the value, not a crash later.
TEST(ModelLoader, HeaderValuesTheEngineCannotRunAreRefused) {
    struct Row {
        int32_t nAudioCtx;
        bool loads;
    };
    // Only 1500 loads. The values around it test both sides of that value, and the rest go up to
    // 65536.
    const Row rows[] = {{1, false},    {15, false},    {1500, true},  {1501, false},
                        {4000, false}, {16000, false}, {65536, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nAudioCtx);
        TestModelConfig cfg = TestModelConfig::small(false);
        cfg.dims.nAudioCtx = row.nAudioCtx;
        // Each value gets its own generated file name, so the files do not overwrite one another.
        const std::string path = generatedModel("audio-ctx-" + std::to_string(row.nAudioCtx), cfg, 3);
        std::string error;
        const auto model = Model::tryLoad(path, &error);
        EXPECT_EQ(model != nullptr, row.loads) << error;
        if (!row.loads) {
            EXPECT_NE(error.find("n_audio_ctx = " + std::to_string(row.nAudioCtx) + " is not supported"),
                      std::string::npos)
                << error;
        }
    }
}

TEST(ModelLoader, MissingFileIsAnErrorNotACrash) {
    std::string error;
    // Opening a path that does not exist must go through the same error channel as a damaged file.
    EXPECT_EQ(Model::tryLoad((scratchDir() / "no-such-model.bin").string(), &error), nullptr);
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

} // namespace

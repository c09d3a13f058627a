// The whole pipeline on small generated models: real log-mel, encoder, decoder and cross-attention.

#include "WordChecks.h"

#include "engine/whisper/ModelWriter.h"
#include "engine/whisper/Transcriber.h"
#include "engine/whisper/WhisperBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include <unistd.h>

using namespace quorvel::whisper;

namespace {

// The process id keeps separate test processes from sharing a file, and the tag keeps the models
// of one process apart. The path depends only on these two, so a tag reused with another config
// would overwrite the first file.
std::filesystem::path scratchModelPath(const std::string& tag) {
    return std::filesystem::temp_directory_path() /
           ("quorvel-decode-test-" + std::to_string(::getpid()) + "-" + tag + ".bin");
}

// Writes a random model for the config to a scratch file, loads it as a backend and deletes the
// file at once. Every test that calls this gets a fresh file, so tests do not depend on each
// other's leftovers.
std::shared_ptr<WhisperBackend> generatedBackend(const TestModelConfig& config, const std::string& tag) {
    const auto path = scratchModelPath(tag);
    writeRandomModel(path.string(), config, 5);
    auto backend = WhisperBackend::load(path.string());
    std::filesystem::remove(path); // the mapping stays valid
    return backend;
}

// Picks the small English-only or multilingual config and gives each its own tag, so both models
// can exist side by side.
std::shared_ptr<WhisperBackend> generatedBackend(bool multilingual) {
    return generatedBackend(TestModelConfig::small(multilingual), multilingual ? "ml" : "en");
}

// A fixed seed makes every call of the same length return identical samples. At 16000 samples per
// second, 6.0 s gives 96000 samples of Gaussian noise with deviation 0.1.
std::vector<float> noise(float seconds) {
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 0.1f);
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (auto& s : samples)
        s = n(rng);
    return samples;
}

} // namespace

// A random model emits arbitrary tokens, so the test checks only structure: each word lies in
// order inside its segment, there is at least one word, and allWords neither drops nor repeats
// words across segments.
TEST(GeneratedModel, WordTimingsAreOrderedAndInsideTheirSegments) {
    Transcriber transcriber(generatedBackend(false));
    transcriber.setThreads(2);
    DecodingOptions options;
    options.wordTimestamps = true;
    options.temperatureFallbackCount = 0;
    // Caps each window's decoding at 40 tokens, so the random model cannot run on indefinitely.
    options.sampleLength = 40;
    const auto result = transcriber.transcribe(noise(6.0f), options).front();
    std::size_t words = 0;
    for (const auto& segment : result.segments)
        words += quorvel::whisper::testing::expectWordsOrderedInside(segment);
    EXPECT_GT(words, 0u);
    EXPECT_EQ(result.allWords().size(), words);
}

// Which language a random model hears is arbitrary, so the test moves the answer: the language
// tokens' rows of the tied embedding are the output weights of those tokens only (the input here is
// the start token), so swapping the winner's row with German's must make German the winner.
TEST(GeneratedModel, MultilingualModelDetectsTheLanguageWhoseScoreIsHighest) {
    const auto original = scratchModelPath("ml-original");
    writeRandomModel(original.string(), TestModelConfig::small(true), 5);
    DecodingOptions options;
    options.sampleLength = 8;
    options.temperatureFallbackCount = 0;
    std::string first;
    std::vector<char> bytes;
    {
        Transcriber transcriber(WhisperBackend::load(original.string()));
        transcriber.setThreads(2);
        first = transcriber.transcribe(noise(2.0f), options).front().language;
        // The detected code must map to a real language token. Otherwise rowAt below would be
        // given a negative token index.
        ASSERT_GE(transcriber.tokenizer().languageToken(first), 0) << first;

        // German is the target unless German already won, in which case French is. Either way the
        // swap moves the win to a different language.
        const std::string target = first == "de" ? "fr" : "de";
        // The model is loaded a second time only to read the embedding's layout: where its tensor
        // starts in the file and how many bytes each row takes.
        const auto model = Model::load(original.string());
        const Matrix& embedding = model->decoder().tokenEmbedding;
        std::ifstream in(original, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const int64_t base = model->tensor("decoder.token_embedding.weight")->offset;
        // Address of a token's row inside the byte copy. For example, if rowBytes were 128, token
        // 10's row would start at base + 1280.
        const auto rowAt = [&](int token) { return bytes.data() + base + token * embedding.rowBytes; };
        // The two rows are exchanged in place in the copy, and every other byte stays identical.
        // That leaves the target language with the score the first language had.
        std::swap_ranges(rowAt(transcriber.tokenizer().languageToken(first)),
                         rowAt(transcriber.tokenizer().languageToken(first)) + embedding.rowBytes,
                         rowAt(transcriber.tokenizer().languageToken(target)));
    }
    std::filesystem::remove(original);
    const auto swapped = scratchModelPath("ml-swapped");
    {
        // The stream is closed at the end of this block, so the whole file is on disk before it is
        // loaded below.
        std::ofstream out(swapped, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    Transcriber transcriber(WhisperBackend::load(swapped.string()));
    std::filesystem::remove(swapped);
    transcriber.setThreads(2);
    // The same noise and options are used as in the first run, so the swapped rows are the only
    // difference between the two runs.
    EXPECT_EQ(transcriber.transcribe(noise(2.0f), options).front().language, first == "de" ? "fr" : "de");
}

// With a text context of 1, decoding cannot start in either mode. Both modes must throw a
// WhisperError, and the two messages must be identical.
TEST(GeneratedModel, ATextContextWithoutRoomFailsTheSameWayWithOrWithoutTimestamps) {
    TestModelConfig config = TestModelConfig::small(false);
    config.dims.nTextCtx = 1;
    Transcriber transcriber(generatedBackend(config, "text-ctx-1"));
    transcriber.setThreads(2);
    std::vector<std::string> errors;
    for (bool withoutTimestamps : {true, false}) {
        SCOPED_TRACE(withoutTimestamps ? "without timestamps" : "with timestamps");
        DecodingOptions options;
        options.withoutTimestamps = withoutTimestamps;
        options.temperatureFallbackCount = 0;
        try {
            transcriber.transcribe(noise(2.0f), options);
            // ADD_FAILURE records the failure and lets the loop go on. In that case errors ends up
            // short, and the ASSERT below stops the test.
            ADD_FAILURE() << "a model that cannot hold a single token transcribed";
        } catch (const WhisperError& e) {
            errors.emplace_back(e.what());
        }
    }
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "decoder: 2 positions exceed the text context of 1");
    EXPECT_EQ(errors[1], errors[0]);
}

// Every weight NaN (as a damaged or hostile file may hold): an error, not a transcript of whatever
// token happens to sort first.
TEST(GeneratedModel, WeightsThatAreNotNumbersEndInAnError) {
    // Every weight in the file is overwritten with NaN. The loader still accepts the file, so the
    // failure has to come from the transcription itself.
    const auto good = scratchModelPath("nan-source");
    writeRandomModel(good.string(), TestModelConfig::small(false), 5);
    std::vector<char> bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    {
        const auto model = Model::load(good.string());
        for (const Tensor& tensor : model->tensors()) {
            // The overwrite below steps through elements 2 or 4 bytes at a time. That only fits
            // plain f16 or f32 tensors, not block-quantised ones.
            ASSERT_TRUE(tensor.type == TensorType::f16 || tensor.type == TensorType::f32) << tensor.name;
            // tensor.offset is a position in the file, so patching the byte copy at that offset
            // hits the same bytes the loader maps.
            char* data = bytes.data() + tensor.offset;
            for (int64_t i = 0; i < tensor.elements(); ++i) {
                if (tensor.type == TensorType::f16) {
                    // Exponent bits all ones (31) with mantissa 0x200 nonzero: a quiet NaN in
                    // binary16.
                    const uint16_t nan = 0x7e00;
                    std::memcpy(data + 2 * i, &nan, 2);
                } else {
                    const float nan = std::numeric_limits<float>::quiet_NaN();
                    std::memcpy(data + 4 * i, &nan, 4);
                }
            }
        }
    }
    std::filesystem::remove(good);
    const auto damaged = scratchModelPath("nan");
    {
        std::ofstream out(damaged, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Loading is expected to succeed, because no exception is caught here. The NaN must only show
    // up once transcription runs.
    auto backend = WhisperBackend::load(damaged.string());
    std::filesystem::remove(damaged);
    Transcriber transcriber(backend);
    transcriber.setThreads(2);
    for (bool withoutTimestamps : {true, false}) {
        SCOPED_TRACE(withoutTimestamps ? "without timestamps" : "with timestamps");
        DecodingOptions options;
        options.withoutTimestamps = withoutTimestamps;
        try {
            const auto results = transcriber.transcribe(noise(2.0f), options);
            ADD_FAILURE() << "transcribed: \"" << results.front().text << "\"";
        } catch (const WhisperError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "the model computed invalid values (NaN): its weights are damaged");
        }
    }
}

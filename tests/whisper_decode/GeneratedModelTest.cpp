// The whole pipeline on small generated models: real log-mel, encoder, decoder and cross-attention.

#include "WordChecks.h"

#include "engine/whisper/ModelWriter.h"
#include "engine/whisper/Transcriber.h"
#include "engine/whisper/WhisperBackend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <unistd.h>

using namespace quorvel::whisper;

namespace {

std::shared_ptr<WhisperBackend> generatedBackend(bool multilingual) {
    const auto path =
        std::filesystem::temp_directory_path() /
        ("quorvel-decode-test-" + std::to_string(::getpid()) + (multilingual ? "-ml" : "-en") + ".bin");
    writeRandomModel(path.string(), TestModelConfig::small(multilingual), 5);
    auto backend = WhisperBackend::load(path.string());
    std::filesystem::remove(path); // the mapping stays valid
    return backend;
}

std::vector<float> noise(float seconds) {
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 0.1f);
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (auto& s : samples)
        s = n(rng);
    return samples;
}

} // namespace

TEST(GeneratedModel, WordTimingsAreOrderedAndInsideTheirSegments) {
    Transcriber transcriber(generatedBackend(false));
    transcriber.setThreads(2);
    DecodingOptions options;
    options.wordTimestamps = true;
    options.temperatureFallbackCount = 0;
    options.sampleLength = 40;
    const auto result = transcriber.transcribe(noise(6.0f), options).front();
    std::size_t words = 0;
    for (const auto& segment : result.segments)
        words += quorvel::whisper::testing::expectWordsOrderedInside(segment);
    EXPECT_GT(words, 0u);
    EXPECT_EQ(result.allWords().size(), words);
}

TEST(GeneratedModel, MultilingualModelDetectsALanguageItKnows) {
    Transcriber transcriber(generatedBackend(true));
    transcriber.setThreads(2);
    DecodingOptions options;
    options.sampleLength = 8;
    options.temperatureFallbackCount = 0;
    const auto result = transcriber.transcribe(noise(2.0f), options).front();
    EXPECT_GE(transcriber.tokenizer().languageToken(result.language), 0) << result.language;
}

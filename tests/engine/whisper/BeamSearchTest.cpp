// Beam search and best-of sampling on scripted logits, where the better sequence is not the greedy one.

#include "FakeModel.h"

#include "engine/whisper/Transcriber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

using namespace quorvel::whisper;
using namespace quorvel::whisper::testing;

namespace {

// Log-probabilities of the next token after each sampled prefix; other prefixes end the text.
using Tree = std::map<std::vector<int>, std::map<int, double>>;

Script following(Tree tree) {
    return [tree](const ScriptState& state, std::vector<float>& logits) {
        std::fill(logits.begin(), logits.end(), -60.0f);
        const std::size_t k = sampledCount(state, englishTokenizer());
        const std::vector<int> sampled(state.sequence.end() - static_cast<std::ptrdiff_t>(k),
                                       state.sequence.end());
        const auto it = tree.find(sampled);
        if (it == tree.end()) {
            logits[englishTokenizer().eot()] = 0.0f;
            return;
        }
        for (const auto& [token, logProb] : it->second)
            logits[token] = static_cast<float>(logProb);
    };
}

std::vector<int> textTokens(const TranscriptionResult& result) {
    std::vector<int> tokens;
    for (const auto& segment : result.segments)
        tokens.insert(tokens.end(), segment.tokens.begin(), segment.tokens.end());
    return tokens;
}

DecodingOptions plainOptions() {
    DecodingOptions options;
    options.withoutTimestamps = true;
    options.firstTokenLogProbThreshold.reset();
    options.logProbThreshold.reset();
    options.compressionRatioThreshold.reset();
    options.temperatureFallbackCount = 0;
    return options;
}

const std::vector<float> kAudio(5 * 16000);

} // namespace

// "one" is likelier first (0.55 against 0.45), but four equally likely words follow it; "two" is surely
// followed by "three". Greedy takes "one", a beam finds "two three".
TEST(BeamSearch, FindsTheLikelierSequenceThatGreedyMisses) {
    const double l = std::log(0.25);
    const Tree tree = {
        {{}, {{kOne, std::log(0.55)}, {kTwo, std::log(0.45)}}},
        {{kOne}, {{kThree, l}, {kFour, l}, {kFive, l}, {kSix, l}}},
        {{kTwo}, {{kThree, 0.0}}},
    };
    struct Row {
        int beamSize;
        std::vector<int> expected;
    };
    for (const Row& row :
         {Row{1, {kOne, kThree}}, Row{2, {kTwo, kThree}}, Row{5, {kTwo, kThree}}, Row{8, {kTwo, kThree}}}) {
        SCOPED_TRACE(row.beamSize);
        auto backend = std::make_shared<FakeBackend>(following(tree));
        Transcriber transcriber(backend);
        DecodingOptions options = plainOptions();
        options.beamSize = row.beamSize;
        const auto result = transcriber.transcribe(kAudio, options).front();
        EXPECT_EQ(textTokens(result), row.expected);
        // The log-probabilities reported are those of the tokens chosen.
        ASSERT_EQ(result.segments.size(), 1u);
        EXPECT_NEAR(result.segments[0].tokenLogProbs[0], row.beamSize == 1 ? std::log(0.55) : std::log(0.45),
                    1e-4);
        // One cache per beam at most, shared until the beams part.
        EXPECT_LE(backend->mostLanes.load(), row.beamSize);
    }
}

// "one" then the end is likelier in total (0.6) than "two three four five" (0.4 then certain words), but
// per token the long sequence is better: the length normalisation decides. A length penalty of 0 turns it
// off; one of 1 divides by (5 + 4) / 6 only, too little for the long sequence.
TEST(BeamSearch, ScoresAreNormalisedByLength) {
    const Tree tree = {
        {{}, {{kOne, std::log(0.6)}, {kTwo, std::log(0.4)}}},
        {{kOne}, {{englishTokenizer().eot(), 0.0}}},
        {{kTwo}, {{kThree, 0.0}}},
        {{kTwo, kThree}, {{kFour, 0.0}}},
        {{kTwo, kThree, kFour}, {{kFive, 0.0}}},
    };
    struct Row {
        std::optional<float> lengthPenalty;
        std::vector<int> expected;
    };
    for (const Row& row :
         {Row{std::nullopt, {kTwo, kThree, kFour, kFive}}, Row{0.0f, {kOne}}, Row{1.0f, {kOne}}}) {
        SCOPED_TRACE(row.lengthPenalty ? *row.lengthPenalty : -1.0f);
        Transcriber transcriber(std::make_shared<FakeBackend>(following(tree)));
        DecodingOptions options = plainOptions();
        options.beamSize = 3;
        options.lengthPenalty = row.lengthPenalty;
        EXPECT_EQ(textTokens(transcriber.transcribe(kAudio, options).front()), row.expected);
    }
}

// A beam that ends leaves the search, which narrows; with patience 2 the first two endings leave their
// places open, so the beams go on and find the long sequence that scores best per token.
TEST(BeamSearch, PatienceKeepsSearchingAfterTheFirstBeamsEnd) {
    const int eot = englishTokenizer().eot();
    const Tree tree = {
        {{}, {{kOne, std::log(0.5)}, {kTwo, std::log(0.3)}, {kThree, std::log(0.2)}}},
        {{kOne}, {{eot, std::log(0.8)}, {kFour, std::log(0.2)}}},
        {{kTwo}, {{eot, std::log(0.8)}, {kFour, std::log(0.2)}}},
        {{kOne, kFour}, {{kFive, 0.0}}},
        {{kOne, kFour, kFive}, {{kSix, 0.0}}},
        {{kOne, kFour, kFive, kSix}, {{kBang, 0.0}}},
    };
    struct Row {
        float patience;
        std::vector<int> expected;
    };
    for (const Row& row : {Row{1.0f, {kOne}}, Row{2.0f, {kOne, kFour, kFive, kSix, kBang}}}) {
        SCOPED_TRACE(row.patience);
        auto backend = std::make_shared<FakeBackend>(following(tree));
        Transcriber transcriber(backend);
        DecodingOptions options = plainOptions();
        options.beamSize = 2;
        options.patience = row.patience;
        EXPECT_EQ(textTokens(transcriber.transcribe(kAudio, options).front()), row.expected);
        EXPECT_LE(backend->mostLanes.load(), 2);
    }
}

// Above temperature 0 the window samples best-of candidates and keeps the best scored one.
TEST(BeamSearch, BestOfKeepsTheBestSampledCandidate) {
    const double l = std::log(0.25);
    const Tree tree = {
        {{}, {{kOne, std::log(0.5)}, {kTwo, std::log(0.5)}}},
        {{kOne}, {{kThree, l}, {kFour, l}, {kFive, l}, {kSix, l}}},
        {{kTwo}, {{kThree, 0.0}}},
    };
    Transcriber transcriber(std::make_shared<FakeBackend>(following(tree)));
    DecodingOptions options = plainOptions();
    options.temperature = 1.0f;
    options.bestOf = 8;
    options.topK = 8;
    // Eight draws all starting with "one" would take a seed in 256.
    EXPECT_EQ(textTokens(transcriber.transcribe(kAudio, options).front()), (std::vector<int>{kTwo, kThree}));
}

TEST(BeamSearch, SizesOutsideTheirRangeAreRefused) {
    Transcriber transcriber(std::make_shared<FakeBackend>(following({})));
    struct Row {
        int beamSize;
        int bestOf;
        float patience;
    };
    for (const Row& row :
         {Row{0, 1, 1.0f}, Row{9, 1, 1.0f}, Row{1, 0, 1.0f}, Row{1, 9, 1.0f}, Row{5, 5, 0.5f}}) {
        DecodingOptions options = plainOptions();
        options.beamSize = row.beamSize;
        options.bestOf = row.bestOf;
        options.patience = row.patience;
        EXPECT_THROW(transcriber.transcribe(kAudio, options), std::invalid_argument);
    }
}

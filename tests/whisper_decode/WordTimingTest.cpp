/*
 * Tests word-level timing. A fake backend returns scripted logits, chosen from how many tokens
 * have been sampled so far, so the transcriber runs end to end on a known token sequence and the
 * word boundaries, texts and times can be predicted. Word splitting, clamping of word times into a
 * segment, the time-warping path and the choice of alignment heads are also checked directly on
 * small hand-built inputs. The tokenizer shared by all of these is built once from the fake
 * vocabulary.
 */
#include "FakeModel.h"
#include "WordChecks.h"

#include "engine/whisper/Transcriber.h"
#include "engine/whisper/WordAlignment.h"

#include <gtest/gtest.h>

using namespace quorvel::whisper;
using namespace quorvel::whisper::testing;

namespace {
// A function-local static is built on first use. Both the backend lambda and wordTexts call it, so
// the lambda does not need to capture it.
const Tokenizer& tokenizer() {
    static const Tokenizer tok(fakeVocabulary(), kEnglishVocab);
    return tok;
}

// Decodes each token group to text, so results can be compared as strings rather than ids.
std::vector<std::string> wordTexts(const std::vector<std::vector<int>>& words) {
    std::vector<std::string> out;
    for (const auto& w : words)
        out.push_back(tokenizer().decode(w));
    return out;
}
} // namespace

TEST(WordTiming, WordsFollowTheAttentionAndStayInsideTheirSegments) {
    const Tokenizer& tok = tokenizer();
    // Two segments: 0.2–1.2 s holds " one", " two" and "!", and 1.2–1.5 s holds " three" and "
    // four". The repeated 1.2 s timestamp closes the first segment and opens the second.
    const std::vector<int> plan = {tok.timestampToken(0.2f),
                                   kOne,
                                   kTwo,
                                   kBang,
                                   tok.timestampToken(1.2f),
                                   tok.timestampToken(1.2f),
                                   kThree,
                                   kFour,
                                   tok.timestampToken(1.5f)};
    // In window 0, the k-th sampled token gets logit 30 from the plan. After the plan runs out,
    // and in every later window, end-of-text gets it instead, which ends decoding.
    auto backend =
        std::make_shared<FakeBackend>([plan](const ScriptState& state, std::vector<float>& logits) {
            const std::size_t k = sampledCount(state, tokenizer());
            logits[state.window == 0 && k < plan.size() ? plan[k] : tokenizer().eot()] = 30.0f;
        });
    Transcriber transcriber(backend);
    DecodingOptions options;
    options.wordTimestamps = true;
    // Five seconds of silence, 80000 samples. The fake backend does not look at the audio.
    const auto result = transcriber.transcribe(std::vector<float>(5 * 16000), options).front();
    ASSERT_EQ(result.segments.size(), 2u);
    const auto words = result.allWords();
    // kBang has no leading space, so it joins " two" and makes four words from five text tokens.
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0].word, " one");
    EXPECT_EQ(words[1].word, " two!");
    EXPECT_EQ(words[1].tokens, (std::vector<int>{kTwo, kBang}));
    EXPECT_EQ(words[3].word, " four");
    for (const auto& segment : result.segments) {
        expectWordsOrderedInside(segment);
        for (const auto& w : *segment.words)
            EXPECT_NEAR(w.probability, 1.0f, 1e-4f);
    }
    // The attention moves 0.2 s per token from 0.4 s (after the two prompt tokens): " two!" covers the
    // second and third text tokens.
    EXPECT_NEAR(words[1].start, 0.6f, 0.021f);
    // " one" covers 0.4–0.6 s. " two!" then starts at 0.6 s and spans two tokens at 0.2 s each,
    // which gives 0.6 + 0.4 = 1.0 s.
    EXPECT_NEAR(words[1].end, 1.0f, 0.021f);
    // Adjacent words share their boundary, leaving no gap and no overlap.
    EXPECT_FLOAT_EQ(words[0].end, words[1].start);
}

TEST(WordTiming, SplitsWordsAtSpacesOrPerCharacter) {
    auto vocab = fakeVocabulary();
    vocab[500] = "\xE6\x97";         // first bytes of U+65E5
    vocab[501] = "\xA5\xE6\x9C\xAC"; // its last byte, then U+672C
    const Tokenizer tok(vocab, kEnglishVocab);
    // Token 308 carries no leading space (after 307 it decodes to " helloworld"), so it stays in
    // the open word with kOne and kBang. kTwo starts a new word.
    EXPECT_EQ(splitWords(tok, std::vector<int>{kOne, kBang, 308, kTwo}, "en"),
              (std::vector<std::vector<int>>{{kOne, kBang, 308}, {kTwo}}));
    // A first token without a leading space still opens a word of its own.
    EXPECT_EQ(splitWords(tok, std::vector<int>{kBang, kOne}, "en"),
              (std::vector<std::vector<int>>{{kBang}, {kOne}}));
    // Without spaces: a word per whole character group; bytes split over tokens stay together.
    EXPECT_EQ(splitWords(tok, std::vector<int>{500, 501, 'a'}, "ja"),
              (std::vector<std::vector<int>>{{500, 501}, {'a'}}));
    EXPECT_EQ(wordTexts(splitWords(tok, std::vector<int>{307, 308, kOne}, "en")),
              (std::vector<std::string>{" helloworld", " one"}));
}

// The segment runs from 1.0 to 3.0 s. After clamping, starts and ends must never decrease, each
// word must have start ≤ end, and every word must lie inside the segment.
TEST(WordTiming, ConstrainWordsKeepsThemOrderedInsideTheSegment) {
    std::vector<WordTiming> words = {
        {" a", {1}, 0.5f, 1.5f, 1.0f}, // starts before the segment
        {" b", {2}, 1.4f, 1.2f, 1.0f}, // ends before it starts
        {" c", {3}, 1.1f, 9.0f, 1.0f}, // starts before the previous word, ends after the segment
    };
    constrainWords(words, 1.0f, 3.0f);
    float previousStart = 1.0f;
    float previousEnd = 1.0f;
    for (const auto& w : words) {
        EXPECT_GE(w.start, previousStart) << w.word;
        EXPECT_GE(w.end, previousEnd) << w.word;
        EXPECT_LE(w.start, w.end) << w.word;
        EXPECT_GE(w.start, 1.0f);
        EXPECT_LE(w.end, 3.0f);
        previousStart = w.start;
        previousEnd = w.end;
    }
    // The first start is pulled up to the segment start, and the last end is pulled down to the
    // segment end.
    EXPECT_FLOAT_EQ(words[0].start, 1.0f);
    EXPECT_FLOAT_EQ(words[2].end, 3.0f);
}

TEST(WordTiming, DynamicTimeWarpingFollowsTheCheapPath) {
    // 3 rows x 6 columns; cheap cells: row 0 cols 0-1, row 1 cols 2-3, row 2 cols 4-5.
    std::vector<float> cost(18, 1.0f);
    // Index (c / 2) * 6 + c: c = 0 and 1 hit cells 0 and 1 (row 0), c = 2 and 3 hit cells 8 and 9
    // (row 1), and c = 4 and 5 hit cells 16 and 17 (row 2).
    for (int c = 0; c < 6; ++c)
        cost[(c / 2) * 6 + c] = 0.0f;
    // The path is returned as (row, column) pairs, one pair per column here, following the
    // zero-cost cells.
    const auto path = dynamicTimeWarping(cost, 3, 6);
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}};
    EXPECT_EQ(path, expected);
}

TEST(WordTiming, AlignmentHeadsForKnownAndUnknownShapes) {
    ModelDescription tinyEn;
    tinyEn.nVocab = 51864;
    tinyEn.nTextLayer = 4;
    tinyEn.nTextState = 384;
    tinyEn.nTextHead = 6;
    // A known shape is looked up and yields 8 (layer, head) pairs.
    EXPECT_EQ(alignmentHeads(tinyEn).size(), 8u);
    ModelDescription odd = tinyEn;
    odd.nTextState = 64;
    odd.nTextLayer = 3;
    odd.nTextHead = 2;
    // With 3 layers, the last half is layers 1 and 2. Each has heads 0 and 1, which gives four
    // pairs.
    const auto heads = alignmentHeads(odd); // last half of the layers, every head
    EXPECT_EQ(heads, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {2, 0}, {2, 1}}));
}

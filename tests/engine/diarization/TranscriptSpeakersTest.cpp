/*
 * Checks splitBySpeaker, which cuts whisper transcription segments at speaker changes along word
 * boundaries. Each piece keeps its words' text, tokens and token log-probabilities, and the
 * returned speakers list runs parallel to the segments. The first test splits one four-word
 * segment in two. The second shows that a segment stays whole when a single turn covers it or when
 * it has no word timings.
 */
#include "engine/diarization/TranscriptSpeakers.h"

#include <gtest/gtest.h>

using namespace quorvel::diarization;
using quorvel::whisper::TranscriptionSegment;
using quorvel::whisper::WordTiming;

namespace {

// "Yes. Thanks, see you" from 2.0 s: timestamp tokens (50364, 50514) around the text tokens, one
// word of two tokens.
TranscriptionSegment fourWords() {
    TranscriptionSegment s;
    s.id = 4;
    s.start = 2.0f;
    s.end = 5.0f;
    s.text = " Yes. Thanks, see you";
    // Text tokens 10–14 sit between two timestamp tokens, and " Thanks," owns two of them (11,
    // 12).
    s.tokens = {50364, 10, 11, 12, 13, 14, 50514};
    // One log-probability per token, the timestamp tokens included, so the text tokens' values sit
    // at indices 1–5.
    s.tokenLogProbs = {-0.1f, -0.2f, -0.3f, -0.4f, -0.5f, -0.6f, -0.7f};
    s.avgLogProb = -0.4f;
    s.words = std::vector<WordTiming>{{" Yes.", {10}, 2.0f, 2.4f, 0.9f},
                                      {" Thanks,", {11, 12}, 3.0f, 3.5f, 0.8f},
                                      {" see", {13}, 3.6f, 3.9f, 0.7f},
                                      {" you", {14}, 4.0f, 4.6f, 0.6f}};
    return s;
}

TEST(TranscriptSpeakersTest, ASegmentIsSplitIntoWholeWordsWithTheirTokens) {
    // The answer starts at 2.8 s; the boundary between "Yes." and "Thanks," (2.7 s) is nearest.
    const std::vector<SpeakerTurn> turns{{1.9, 2.6, 1}, {2.8, 4.7, 0}};
    const SpeakerSegments out = splitBySpeaker({fourWords()}, turns);
    ASSERT_EQ(out.segments.size(), 2u);
    EXPECT_EQ(out.speakers, (std::vector<int>{1, 0}));
    const TranscriptionSegment& first = out.segments[0];
    const TranscriptionSegment& second = out.segments[1];
    EXPECT_EQ(first.id, 0);
    // Ids are renumbered from 0 in output order, even though the input segment's id was 4.
    EXPECT_EQ(second.id, 1);
    EXPECT_EQ(first.text, " Yes.");
    EXPECT_EQ(second.text, " Thanks, see you");
    // Only the word's text token is carried over; the timestamp tokens around the segment are not.
    EXPECT_EQ(first.tokens, (std::vector<int>{10}));
    EXPECT_EQ(second.tokens, (std::vector<int>{11, 12, 13, 14}));
    // The log-probabilities of tokens 11–14 are taken from indices 2–5 of the original.
    EXPECT_EQ(second.tokenLogProbs, (std::vector<float>{-0.3f, -0.4f, -0.5f, -0.6f}));
    EXPECT_FLOAT_EQ(first.start, 2.0f);
    EXPECT_FLOAT_EQ(first.end, 2.4f);
    EXPECT_FLOAT_EQ(second.start, 3.0f);
    // The first piece ends at its last word (2.4) and the second starts at its first word (3.0).
    // The outer edges keep the segment's own start and end.
    EXPECT_FLOAT_EQ(second.end, 5.0f);
    ASSERT_TRUE(second.words);
    EXPECT_EQ(second.words->size(), 3u);
    // The original average is kept, not recomputed; the mean of the second piece's four values
    // would be −0.45.
    EXPECT_FLOAT_EQ(second.avgLogProb, -0.4f);
}

TEST(TranscriptSpeakersTest, ASegmentOfOneSpeakerOrWithoutWordsStaysWhole) {
    TranscriptionSegment noWords = fourWords();
    noWords.words.reset();
    const std::vector<SpeakerTurn> turns{{1.9, 2.6, 1}, {2.8, 4.7, 0}};
    for (const TranscriptionSegment& s : {noWords, fourWords()}) {
        const std::vector<SpeakerTurn> used =
            s.words ? std::vector<SpeakerTurn>{{1.0, 6.0, 2}} : turns; // one speaker / a change but no words
        const SpeakerSegments out = splitBySpeaker({s}, used);
        ASSERT_EQ(out.segments.size(), 1u);
        TranscriptionSegment expected = s;
        expected.id = 0;
        EXPECT_EQ(out.segments[0], expected);
        // Without words, speaker 0 holds 1.9 s of the segment (2.8–4.7) against 0.6 s for speaker
        // 1 (2.0–2.6), so the whole segment goes to 0.
        EXPECT_EQ(out.speakers[0], s.words ? 2 : 0);
    }
}

} // namespace

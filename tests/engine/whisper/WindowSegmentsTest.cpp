/*
 * Checks how splitWindowIntoSegments turns one decoded window's tokens into timed segments. It
 * also checks the number of frames by which the next window moves on, and how many tokens that
 * window keeps as previous text. Each case fills a WindowDecodeResult with its tokens, zero
 * log-probabilities, one repeated timestamp guess and the end-of-text flag. It then compares every
 * span's tokens and times with the expected ones.
 */
#include "FakeModel.h"

#include "engine/whisper/WindowSegments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace quorvel::whisper;
using namespace quorvel::whisper::testing;

namespace {

// The expected spans read as: opening timestamp token, token index range from..to, closing
// timestamp token, start and end in seconds. A -1 marks a span without an opening or closing
// timestamp.
struct SplitCase {
    std::string name;
    std::vector<int> tokens;
    bool reachedEnd = false;
    WindowPlacement window;
    float firstGuess = 0.0f; // most probable timestamp before the first token
    std::vector<SegmentSpan> segments;
    // Frames are 10 ms, so 200 frames move on 2 s and 3000 frames move on a whole 30 s window.
    int advanceFrames = 0;
    // Tokens the next window continues as previous text; all of them unless given.
    std::size_t contextTokens = SIZE_MAX;
};

class SplitWindow : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitWindow, GivesTheSegmentsAndWhereTheNextWindowStarts) {
    const SplitCase& c = GetParam();
    WindowDecodeResult decoded;
    decoded.tokens = c.tokens;
    decoded.logProbs.assign(c.tokens.size(), 0.0f);
    // Every token gets the same guess, but only the guess before the first token shapes a result,
    // as in the case that starts at 0.4 s.
    decoded.timestampGuesses.assign(c.tokens.size(), ts(c.firstGuess));
    decoded.reachedEnd = c.reachedEnd;

    const WindowSegments split = splitWindowIntoSegments(englishTokenizer(), decoded, c.window);

    ASSERT_EQ(split.segments.size(), c.segments.size());
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
        const SegmentSpan& got = split.segments[i];
        const SegmentSpan& want = c.segments[i];
        EXPECT_EQ(got.openToken, want.openToken) << "segment " << i;
        EXPECT_EQ(got.from, want.from) << "segment " << i;
        EXPECT_EQ(got.to, want.to) << "segment " << i;
        EXPECT_EQ(got.closeToken, want.closeToken) << "segment " << i;
        EXPECT_NEAR(got.start, want.start, 1e-4) << "segment " << i;
        EXPECT_NEAR(got.end, want.end, 1e-4) << "segment " << i;
    }
    EXPECT_EQ(split.advanceFrames, c.advanceFrames);
    // SIZE_MAX in a case stands for every decoded token.
    EXPECT_EQ(split.contextTokens, c.contextTokens == SIZE_MAX ? c.tokens.size() : c.contextTokens);
}

// 30 s windows of a long recording unless a case says otherwise; the clip time is 1 s.
const WindowPlacement kFullWindow{0.0f, 3000, 60.0f, 1.0f};
// 800 frames cover the 8 s, so this window reaches the end of the audio.
const WindowPlacement kLastWindow{0.0f, 800, 8.0f, 1.0f}; // an 8 s recording: the window ends the audio

// Worked example from SegmentsFollowOnFromEachOther: the pair ts(1.0) ts(1.2) closes the first
// segment at 1.0 s. The second segment then starts at 1.0 s, not 1.2 s, and the window moves on
// 200 frames to its last timestamp, at 2.0 s. Text after the last timestamp becomes a segment
// running to 8 s only when the window ends the audio and decoding reached end of text. Otherwise
// it is decoded again from 2.0 s, and 3 tokens are kept as context. With audio of 8.5 s and a 1 s
// clip time, the window still counts as ending the audio.
INSTANTIATE_TEST_SUITE_P(
    WindowSegments, SplitWindow,
    ::testing::Values(
        SplitCase{"WithoutTimestampsTheTextCoversTheWindow",
                  {kOne, kTwo},
                  true,
                  kFullWindow,
                  0.0f,
                  {{-1, 0, 2, -1, 0.0f, 30.0f}},
                  3000},
        SplitCase{"NoTokensNoSegment", {}, true, kFullWindow, 0.0f, {}, 3000},
        SplitCase{"SegmentsFollowOnFromEachOther",
                  {ts(0.0f), kOne, kTwo, ts(1.0f), ts(1.2f), kThree, ts(2.0f)},
                  false,
                  kFullWindow,
                  0.0f,
                  {{ts(0.0f), 1, 3, ts(1.0f), 0.0f, 1.0f}, {ts(1.2f), 5, 6, ts(2.0f), 1.0f, 2.0f}},
                  200},
        SplitCase{"TextBeforeTheFirstTimestampStartsAtTheModelsGuess",
                  {kOne, ts(1.0f)},
                  false,
                  kFullWindow,
                  0.4f,
                  {{-1, 0, 1, ts(1.0f), 0.4f, 1.0f}},
                  100},
        SplitCase{"TrailingTextIsKeptWhenTheWindowEndsTheAudio",
                  {ts(0.0f), kOne, ts(2.0f), kTwo},
                  true,
                  kLastWindow,
                  0.0f,
                  {{ts(0.0f), 1, 2, ts(2.0f), 0.0f, 2.0f}, {ts(2.0f), 3, 4, -1, 2.0f, 8.0f}},
                  800},
        SplitCase{"TrailingTextIsDecodedAgainWhenMoreAudioFollows",
                  {ts(0.0f), kOne, ts(2.0f), kTwo},
                  true,
                  kFullWindow,
                  0.0f,
                  {{ts(0.0f), 1, 2, ts(2.0f), 0.0f, 2.0f}},
                  200,
                  3},
        SplitCase{"TrailingTextCutOffBeforeEndOfTextIsDecodedAgain",
                  {ts(0.0f), kOne, ts(2.0f), kTwo},
                  false,
                  kLastWindow,
                  0.0f,
                  {{ts(0.0f), 1, 2, ts(2.0f), 0.0f, 2.0f}},
                  200,
                  3},
        // The opening timestamp of the text decoded again is where the next window starts; the next
        // window continues after it, not after the closed segment.
        SplitCase{"TheNextWindowContinuesAfterTheTimestampItStartsAt",
                  {ts(0.0f), kOne, ts(1.0f), ts(2.0f), kTwo, kThree},
                  false,
                  kFullWindow,
                  0.0f,
                  {{ts(0.0f), 1, 2, ts(1.0f), 0.0f, 1.0f}},
                  200,
                  4},
        SplitCase{
            "OnlyATimestampAtZeroMovesOnByTheWholeWindow", {ts(0.0f)}, false, kFullWindow, 0.0f, {}, 3000},
        SplitCase{"TimesAreOffsetByTheWindowStart",
                  {ts(0.0f), kOne, ts(1.0f)},
                  false,
                  WindowPlacement{30.0f, 3000, 60.0f, 1.0f},
                  0.0f,
                  {{ts(0.0f), 1, 2, ts(1.0f), 30.0f, 31.0f}},
                  100},
        // Seeking back to the opening timestamp would move on by under a second per window.
        SplitCase{"TrailingTextWithNoClosedSegmentRunsToTheWindowEnd",
                  {ts(0.76f), kOne, kTwo},
                  false,
                  kFullWindow,
                  0.0f,
                  {{ts(0.76f), 1, 3, -1, 0.76f, 30.0f}},
                  3000},
        SplitCase{"ASingleClosingTimestampAtTheEndOfTextMovesOnByTheWholeWindow",
                  {ts(0.0f), kOne, ts(1.0f), ts(1.2f), kTwo, ts(2.0f)},
                  true,
                  kFullWindow,
                  0.0f,
                  {{ts(0.0f), 1, 2, ts(1.0f), 0.0f, 1.0f}, {ts(1.2f), 4, 5, ts(2.0f), 1.0f, 2.0f}},
                  3000},
        SplitCase{"EndingOnATimestampPairStartsAtItsSecondTimestamp",
                  {ts(0.0f), kOne, ts(1.0f), ts(1.2f)},
                  true,
                  kFullWindow,
                  0.0f,
                  {{ts(0.0f), 1, 2, ts(1.0f), 0.0f, 1.0f}},
                  120,
                  4},
        SplitCase{"EndOfTextAfterOnlyATimestampMovesOnByTheWholeWindow",
                  {ts(0.5f)},
                  true,
                  kFullWindow,
                  0.0f,
                  {},
                  3000},
        SplitCase{"AudioShorterThanTheClipTimeAfterTheWindowCountsAsEnded",
                  {ts(0.0f), kOne, ts(2.0f), kTwo},
                  true,
                  WindowPlacement{0.0f, 800, 8.5f, 1.0f},
                  0.0f,
                  {{ts(0.0f), 1, 2, ts(2.0f), 0.0f, 2.0f}, {ts(2.0f), 3, 4, -1, 2.0f, 8.0f}},
                  800}),
    [](const auto& info) { return info.param.name; });

} // namespace

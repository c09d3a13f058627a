/*
 * Tests the word-list helpers that compare two passes of the same audio, word normalisation, the
 * merging of per-piece results, and the segment writers for timed lines, SubRip, WebVTT and plain
 * text. Small helpers build words and segments with known times, so every expected timing and
 * string can be traced by hand.
 */
#include "engine/whisper/WordList.h"
#include "engine/whisper/SegmentFormat.h"

#include <gtest/gtest.h>

using namespace quorvel::whisper;

namespace {
// Builds back-to-back words of 0.5 s each from start, each with a one-token list holding its own
// index. For example, words({" a", " b"}, 1.0f) gives 1.0–1.5 and 1.5–2.0.
std::vector<WordTiming> words(const std::vector<std::string>& texts, float start = 0.0f) {
    std::vector<WordTiming> out;
    for (const auto& t : texts) {
        out.push_back({t, {static_cast<int>(out.size())}, start, start + 0.5f, 0.9f});
        start += 0.5f;
    }
    return out;
}
// Words default to none, as in a segment decoded without word timings.
TranscriptionSegment segment(float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> ws = std::nullopt) {
    TranscriptionSegment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.words = std::move(ws);
    return s;
}
std::string joined(const std::vector<WordTiming>& ws) {
    std::string s;
    for (const auto& w : ws)
        s += w.word;
    return s;
}
} // namespace

TEST(WordList, EagerModeAgreement) {
    const auto previous = words({" one", " two", " three", " four"});
    const auto next = words({" one", " two", " three", " five"}, 0.1f);
    const auto prefix = longestCommonPrefix(previous, next);
    ASSERT_EQ(prefix.size(), 3u);
    EXPECT_EQ(joined(prefix), " one two three");
    // next starts at 0.1 s, so its second word starts at 0.6 s rather than 0.5 s. The prefix
    // therefore carries next's timings.
    EXPECT_FLOAT_EQ(prefix[1].start, 0.6f); // the newer pass's timings
    // The suffix is next's words after the common prefix. With an empty previous list, that is
    // every word of next.
    EXPECT_EQ(joined(longestDifferentSuffix(previous, next)), " five");
    EXPECT_EQ(joined(longestDifferentSuffix({}, next)), " one two three five");
    EXPECT_TRUE(longestCommonPrefix({}, next).empty());
}

TEST(WordList, WordsCompareWithoutSpacesPunctuationOrCase) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Case, a leading space, surrounding quotes and punctuation are ignored. A different letter or
    // an apostrophe still makes two words differ. The escaped non-ASCII word matches itself
    // followed by "!".
    const Case cases[] = {
        {" Three,", "three", true}, {" one", " one.", true},
        {"\"Hi!\"", " hi", true},   {" three", " tree", false},
        {" don't", " dont", false}, {" \xC3\xA9t\xC3\xA9", " \xC3\xA9t\xC3\xA9!", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(comparableWord(c.a) == comparableWord(c.b), c.same) << c.a << " / " << c.b;
        // A one-word prefix must exist exactly when the two words normalise to the same form.
        EXPECT_EQ(longestCommonPrefix(words({c.a}), words({c.b})).size(), c.same ? 1u : 0u) << c.a;
    }
}

TEST(WordList, MergeRenumbersSegmentsSumsTimingsAndKeepsConfirmedWords) {
    TranscriptionResult first;
    first.text = " one two";
    first.language = "en";
    first.segments = {segment(0.0f, 1.0f, " one", words({" one"})),
                      segment(1.0f, 2.0f, " two", words({" two"}, 1.0f))};
    first.segments[1].id = 1;
    first.timings.encoderMs = 10;
    first.timings.decodedTokens = 4;
    first.timings.totalDecodingFallbacks = 1;
    TranscriptionResult second;
    second.text = " three";
    second.segments = {segment(2.0f, 3.0f, " three", words({" three"}, 2.0f))};
    second.timings.encoderMs = 5;
    second.timings.decodedTokens = 2;

    // The nullopt entry is passed over. Ids are renumbered 0..2, the language comes from the
    // result that has one, and timings are summed: encoder 10 + 5, tokens 4 + 2, fallbacks 1 + 0.
    const auto merged = mergeTranscriptionResults({first, std::nullopt, second}, {});
    EXPECT_EQ(merged.text, " one two three");
    EXPECT_EQ(merged.language, "en");
    ASSERT_EQ(merged.segments.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(merged.segments[i].id, i);
    EXPECT_EQ(merged.segments[2].text, " three");
    EXPECT_EQ(merged.timings.encoderMs, 15);
    EXPECT_EQ(merged.timings.decodedTokens, 6);
    EXPECT_EQ(merged.timings.totalDecodingFallbacks, 1);
    EXPECT_EQ(joined(merged.allWords()), " one two three");

    // Confirmed words lead; the results' words before their end are not repeated.
    const auto confirmed = words({" zero", " one"}, 0.0f); // ends at 1.0 s
    EXPECT_EQ(joined(mergeTranscriptionResults({first, second}, confirmed).allWords()),
              " zero one two three");
    // Merging nothing gives a result with no segments.
    EXPECT_TRUE(mergeTranscriptionResults({}, {}).segments.empty());
}

TEST(SegmentFormat, OneLinePerSegment) {
    // 3725.0049 s rounds to .005 ms, and 3725.9996 s rounds up and carries into 01:02:06.000. The
    // negative start prints as zero, and the leading space and trailing newline are trimmed.
    const std::vector<TranscriptionSegment> segments = {
        segment(1.5f, 62.25f, " Hello there."),
        segment(3725.0049f, 3725.9996f, " Bye.\n"),
        segment(-0.1f, 0.0f, ""),
    };
    EXPECT_EQ(formatSegments(segments, true),
              (std::vector<std::string>{"[00:00:01.500 --> 00:01:02.250] Hello there.",
                                        "[01:02:05.005 --> 01:02:06.000] Bye.",
                                        "[00:00:00.000 --> 00:00:00.000] "}));
    // Without timestamps each line is only the trimmed text, and an empty segment stays an empty
    // line.
    EXPECT_EQ(formatSegments(segments, false), (std::vector<std::string>{"Hello there.", "Bye.", ""}));
}

TEST(SegmentFormat, SubtitlesNumberTheirCuesAndWrapBetweenWords) {
    // The whitespace-only segment is left out, so SubRip numbers the next cue 2, not 3. WebVTT has
    // a header and no numbers, and uses "." before milliseconds where SubRip uses ",".
    const std::vector<TranscriptionSegment> segments = {
        segment(1.5f, 62.25f, " Hello there, general listener."),
        segment(62.25f, 63.0f, "  "), // nothing said: no cue
        segment(3725.0049f, 3725.9996f, " Größenwahnsinnig über alles.\n"),
    };
    struct Row {
        const char* what;
        std::string written;
        std::string expected;
    };
    // Wrapping breaks only between words, and a word longer than the width stays whole on its own
    // line, as with width 5. An empty segment list writes nothing at all.
    const Row rows[] = {
        {"SubRip", formatSrt(segments),
         "1\n00:00:01,500 --> 00:01:02,250\nHello there, general listener.\n\n"
         "2\n01:02:05,005 --> 01:02:06,000\nGrößenwahnsinnig über alles.\n\n"},
        {"WebVTT", formatVtt(segments),
         "WEBVTT\n\n00:00:01.500 --> 00:01:02.250\nHello there, general listener.\n\n"
         "01:02:05.005 --> 01:02:06.000\nGrößenwahnsinnig über alles.\n\n"},
        // Characters, not bytes: "Größenwahnsinnig über" is 21 characters in 24 bytes.
        {"SubRip wrapped", formatSrt(segments, 21),
         "1\n00:00:01,500 --> 00:01:02,250\nHello there, general\nlistener.\n\n"
         "2\n01:02:05,005 --> 01:02:06,000\nGrößenwahnsinnig über\nalles.\n\n"},
        {"text", formatText(segments), "Hello there, general listener.\nGrößenwahnsinnig über alles.\n"},
        {"text wrapped", formatText(segments, 5),
         "Hello\nthere,\ngeneral\nlistener.\nGrößenwahnsinnig\nüber\nalles.\n"},
        {"nothing", formatSrt({}), ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.written, row.expected) << row.what;
}

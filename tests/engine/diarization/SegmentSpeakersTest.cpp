#include "engine/diarization/SegmentSpeakers.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quorvel::diarization;

namespace {

// Five words of 0.4 s with 0.1 s between them, from 10 s: boundaries at 10.45, 10.95, 11.45, 11.95.
TimedSegment fiveWords() {
    TimedSegment s{10.0, 12.4, {}};
    for (int i = 0; i < 5; ++i)
        s.words.push_back({10.0 + 0.5 * i, 10.4 + 0.5 * i});
    return s;
}

TEST(SegmentSpeakersTest, ASegmentSpanningAChangeIsSplitAtTheNearestWordBoundary) {
    struct Case {
        const char* name;
        std::vector<SpeakerTurn> turns;
        std::vector<LabelledPiece> expected;
    };
    const Case cases[] = {
        // The change at 11.3 is nearest the boundary at 11.45 (after the third word), not 10.95.
        {"change inside a word",
         {{9.0, 11.3, 0}, {11.3, 14.0, 1}},
         {{0, 0, 3, 10.0, 11.4, 0}, {0, 3, 5, 11.5, 12.4, 1}}},
        // A pause between the turns: the change is its middle (11.0), nearest 10.95.
        {"change in a pause",
         {{9.0, 10.9, 1}, {11.1, 14.0, 0}},
         {{0, 0, 2, 10.0, 10.9, 1}, {0, 2, 5, 11.0, 12.4, 0}}},
        {"one speaker throughout", {{9.0, 14.0, 2}}, {{0, 0, 5, 10.0, 12.4, 2}}},
        // Two changes: back and forth.
        {"a short interjection",
         {{9.0, 10.5, 0}, {10.5, 11.9, 1}, {11.9, 14.0, 0}},
         {{0, 0, 1, 10.0, 10.4, 0}, {0, 1, 4, 10.5, 11.9, 1}, {0, 4, 5, 12.0, 12.4, 0}}},
        // A change inside the last word: the word stays with the speaker of most of it, so no split.
        {"change inside the last word", {{9.0, 12.3, 0}, {12.3, 14.0, 1}}, {{0, 0, 5, 10.0, 12.4, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TimedSegment> segments{fiveWords()};
        const std::vector<LabelledPiece> pieces = labelSegments(c.turns, segments);
        ASSERT_EQ(pieces.size(), c.expected.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].segment, c.expected[i].segment);
            EXPECT_EQ(pieces[i].wordBegin, c.expected[i].wordBegin);
            EXPECT_EQ(pieces[i].wordEnd, c.expected[i].wordEnd);
            EXPECT_NEAR(pieces[i].start, c.expected[i].start, 1e-9);
            EXPECT_NEAR(pieces[i].end, c.expected[i].end, 1e-9);
            EXPECT_EQ(pieces[i].speaker, c.expected[i].speaker);
        }
    }
}

TEST(SegmentSpeakersTest, SegmentsWithoutWordsTakeTheSpeakerOfMostOfTheirTime) {
    const std::vector<SpeakerTurn> turns{{0.0, 4.0, 0}, {4.0, 10.0, 1}, {20.0, 25.0, 0}};
    const std::vector<TimedSegment> segments{
        {1.0, 5.0, {}}, {3.0, 9.0, {}}, {11.0, 13.0, {}}, {17.0, 18.0, {}}};
    const std::vector<LabelledPiece> pieces = labelSegments(turns, segments);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].speaker, 0); // 3 s of 0 against 1 s of 1
    EXPECT_EQ(pieces[1].speaker, 1);
    EXPECT_EQ(pieces[2].speaker, 1); // in a pause: the nearest turn
    EXPECT_EQ(pieces[3].speaker, 0);
    EXPECT_EQ(labelSegments({}, segments)[0].speaker, -1);
}

} // namespace

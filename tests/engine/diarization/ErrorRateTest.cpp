/*
 * Checks diarizationErrorRate against hand-made reference and hypothesis turn lists, each turn
 * written as {start, end, speaker} in seconds. It also checks that speakers are paired by the best
 * overall mapping, and that readRttm turns RTTM lines into turns. Each case compares the scored
 * time, the missed, false-alarm and confusion times, and rate(), which is their sum over the
 * scored time.
 */
#include "engine/diarization/ErrorRate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvel::diarization;

namespace {

// One scenario: the input turn lists, the collar, and the expected times in seconds that the
// function must report.
struct Case {
    const char* name;
    std::vector<SpeakerTurn> reference;
    std::vector<SpeakerTurn> hypothesis;
    // Half-width of the window cut out around each reference boundary. At 0.25 around 0, 10 and
    // 20, the windows remove 0.25 + 0.5 + 0.25 = 1 s, so 19 of 20 s are scored.
    double collar;
    double missed, falseAlarm, confusion, scored;
};

// Worked out by hand: speakers of the hypothesis carry other numbers than the reference's on purpose.
const Case kCases[] = {
    {"perfect", {{0, 10, 0}}, {{0, 10, 7}}, 0.0, 0, 0, 0, 10},
    {"half missed", {{0, 10, 0}}, {{0, 5, 3}}, 0.0, 5, 0, 0, 10},
    {"speech where there is none", {{0, 10, 0}}, {{0, 10, 1}, {12, 14, 1}}, 0.0, 0, 2, 0, 10},
    {"late change", {{0, 10, 0}, {10, 20, 1}}, {{0, 15, 4}, {15, 20, 5}}, 0.0, 0, 0, 5, 20},
    {"names swapped", {{0, 10, 0}, {10, 20, 1}}, {{0, 10, 1}, {10, 20, 0}}, 0.0, 0, 0, 0, 20},
    {"overlap in the reference", {{0, 10, 0}, {5, 15, 1}}, {{0, 8, 0}, {8, 15, 1}}, 0.0, 5, 0, 0, 20},
    {"one speaker split in two", {{0, 10, 0}}, {{0, 6, 0}, {6, 10, 1}}, 0.0, 0, 0, 4, 10},
    {"two speakers as one", {{0, 10, 0}, {10, 20, 1}}, {{0, 20, 0}}, 0.0, 0, 0, 10, 20},
    {"nothing found", {{0, 4, 0}, {6, 10, 1}}, {}, 0.0, 8, 0, 0, 8},
    {"change a bit late, no collar",
     {{0, 10, 0}, {10, 20, 1}},
     {{0, 10.2, 0}, {10.2, 20, 1}},
     0.0,
     0,
     0,
     0.2,
     20},
    // The collar removes [−0.25, 0.25], [9.75, 10.25] and [19.75, 20.25] from the scoring.
    {"change a bit late, collar",
     {{0, 10, 0}, {10, 20, 1}},
     {{0, 10.2, 0}, {10.2, 20, 1}},
     0.25,
     0,
     0,
     0,
     19},
    {"collar keeps errors outside it", {{0, 10, 0}}, {{0, 9, 0}, {11, 12, 0}}, 0.25, 0.75, 1, 0, 9.5},
};

TEST(ErrorRateTest, HandMadeCases) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const ErrorRate e = diarizationErrorRate(c.reference, c.hypothesis, c.collar);
        // In the case with errors outside the collar, the collars leave 10 − 0.5 = 9.5 s scored.
        // The gap 9–9.75 is missed (0.75), and 11–12 lies outside any reference turn (false alarm
        // 1).
        EXPECT_NEAR(e.scored, c.scored, 1e-9);
        EXPECT_NEAR(e.missed, c.missed, 1e-9);
        EXPECT_NEAR(e.falseAlarm, c.falseAlarm, 1e-9);
        EXPECT_NEAR(e.confusion, c.confusion, 1e-9);
        // For "late change" this is (0 + 0 + 5) / 20 = 0.25.
        EXPECT_NEAR(e.rate(), (c.missed + c.falseAlarm + c.confusion) / c.scored, 1e-9);
    }
}

TEST(ErrorRateTest, PairingIsTheBestOverAllMappingsNotTheGreedyOne) {
    // Pairing the largest overlap first (0 with 0: 6 s) leaves 1 with nothing; the best pairing
    // takes 0→1 (5 s) and 1→0 (4 s) for 9 s.
    const std::vector<SpeakerTurn> reference{{0, 6, 0}, {6, 11, 0}, {11, 15, 1}};
    // Overlaps: reference 0 (0–11) shares 6 s with hypothesis 0 and 5 s with hypothesis 1.
    // Reference 1 (11–15) shares 4 s with hypothesis 0 and none with hypothesis 1.
    const std::vector<SpeakerTurn> hypothesis{{0, 6, 0}, {6, 11, 1}, {11, 15, 0}};
    const ErrorRate e = diarizationErrorRate(reference, hypothesis, 0.0);
    // Greedy pairing would match 6 s and give a confusion of 9. The best pairing matches 9 s,
    // giving 6.
    EXPECT_NEAR(e.confusion, 15.0 - 9.0, 1e-9);
}

TEST(ErrorRateTest, ReadsRttm) {
    const std::string text = "SPEAKER conv 1 0.500 2.250 <NA> <NA> anna <NA> <NA>\n"
                             "SPEAKER conv 1 3.000 1.000 <NA> <NA> ben <NA> <NA>\n"
                             "SPEAKER conv 1 4.500 0.500 <NA> <NA> anna <NA> <NA>\n";
    // The end of each turn is onset plus duration (0.5 + 2.25 = 2.75). Speaker names are numbered
    // in order of first appearance, so anna is 0 and ben is 1.
    const auto turns = readRttm(text);
    ASSERT_TRUE(turns);
    const std::vector<SpeakerTurn> expected{{0.5, 2.75, 0}, {3.0, 4.0, 1}, {4.5, 5.0, 0}};
    EXPECT_EQ(*turns, expected);
    // A non-numeric onset makes the whole read fail, as does a negative duration on the next line.
    EXPECT_FALSE(readRttm("SPEAKER conv 1 zero 2 <NA> <NA> anna <NA> <NA>\n"));
    EXPECT_FALSE(readRttm("SPEAKER conv 1 1.0 -2 <NA> <NA> anna <NA> <NA>\n"));
}

} // namespace

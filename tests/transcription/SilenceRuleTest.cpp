// The voice test of the live loop on hand-made energy histories (0.1 s per value).
#include "transcription/SilenceRule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvel;
using Kind = NewAudioJudgement::Kind;

namespace {

// 's' is a 0.1 s buffer of speech, '.' one of silence.
std::vector<float> energies(const std::string& pattern) {
    std::vector<float> out;
    for (char c : pattern)
        out.push_back(c == 's' ? 0.8f : 0.02f);
    return out;
}

TEST(SilenceRuleTest, JudgesTheNewAudio) {
    struct Row {
        const char* name;
        std::string history;
        double newSeconds;
        Kind kind;
        std::size_t sentenceBuffers;
    };
    const std::string speech(30, 's');
    const std::string pause(15, '.');
    const Row rows[] = {
        // Keeping up: all the new audio is judged, as the loop always did.
        {"fast, speech", speech + "sssssssssss", 1.1, Kind::voice, 0},
        {"fast, silent", speech + "...........", 1.1, Kind::silence, 0},
        {"fast, mostly silent", speech + "s..........", 1.1, Kind::silence, 0},
        {"fast, half speech", speech + "sssss......", 1.1, Kind::voice, 0},
        // Behind: a pause earlier in the new audio closes the sentence at the pause's end.
        {"slow, silent now", speech + "ssssssssssssssssssssss" + "...........", 3.3, Kind::silence, 0},
        {"slow, pause inside", speech + "sssss" + pause + "ssssssssssssssssssss", 4.0, Kind::silenceBefore,
         30 + 5 + 15},
        {"slow, two pauses: the later", speech + "ss" + pause + "sssss" + pause + "sss", 4.0,
         Kind::silenceBefore, 30 + 2 + 15 + 5 + 15},
        {"slow, a breath is no pause", speech + "sssssssss.....ssssssssssssssss", 3.0, Kind::voice, 0},
        {"slow, a pause that began before the new audio", speech.substr(0, 20) + "......" + "....sssssssssss",
         1.5, Kind::silenceBefore, 30},
        {"slow, a pause that ended before the new audio",
         speech.substr(0, 20) + "..........." + "ssss" + "ssssssssssssssss", 1.6, Kind::voice, 0},
    };
    for (const Row& row : rows) {
        const std::vector<float> history = energies(row.history);
        const NewAudioJudgement judged = judgeNewAudio(history, row.newSeconds, 1.0, 0.15);
        EXPECT_EQ(judged.kind, row.kind) << row.name;
        if (row.kind == Kind::silenceBefore) {
            EXPECT_EQ(judged.sentenceBuffers, row.sentenceBuffers) << row.name;
        }
    }
}

TEST(SilenceRuleTest, AClosingSentenceIsLookedForOnlyWithinItsLongest) {
    // The only pause lies beyond the longest sentence: none within it.
    const std::vector<float> history = energies(std::string(60, 's') + std::string(12, '.') + "ssssssss");
    EXPECT_EQ(judgeNewAudio(history, 4.0, 1.0, 0.15).kind, Kind::silenceBefore);
    EXPECT_EQ(judgeNewAudio(history, 4.0, 1.0, 0.15, 65).kind, Kind::voice);
    EXPECT_EQ(judgeNewAudio(history, 4.0, 1.0, 0.15, 72).sentenceBuffers, 72u);
}

TEST(SilenceRuleTest, SpeechWithoutAPauseIsCutAfterItsQuietestMoment) {
    std::vector<float> history(50, 0.8f);
    history[41] = 0.3f;
    history[44] = 0.2f;
    history[10] = 0.0f; // too early to count
    EXPECT_EQ(quietestCut(history, 48, 10), 45u);
    EXPECT_EQ(quietestCut(history, 43, 10), 42u);
    EXPECT_EQ(quietestCut(history, 80, 10), 45u) << "no further than the energies go";
    EXPECT_EQ(quietestCut({}, 30, 10), 0u);
}

TEST(SilenceRuleTest, TheWindowFollowsTheDelayButIsNeverUnderASecond) {
    EXPECT_DOUBLE_EQ(silenceJudgingWindow(0.3), 1.0);
    EXPECT_DOUBLE_EQ(silenceJudgingWindow(1.0), 1.1);
    EXPECT_DOUBLE_EQ(silenceJudgingWindow(2.5), 2.6);
    // With a short delay the fast path still judges all the new audio, as before.
    const std::vector<float> history = energies("ssssssssssssssssssss....");
    EXPECT_EQ(judgeNewAudio(history, 0.4, 0.3, 0.15).kind, Kind::silence);
}

} // namespace

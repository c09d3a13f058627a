// Which line the playback position is in, and what a click on the shown transcript plays.
#include "recordings/TranscriptPosition.h"

#include "recordings/RecordingPlayer.h"

#include "support/Printers.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// Three sentences with a pause after the first, an untimed translation under the second.
std::vector<TimedLine> meeting() {
    return {
        {QStringLiteral("Good morning everyone."),
         {0.5, 2.0},
         {{QStringLiteral("Good"), {0.5, 0.8}},
          {QStringLiteral("morning"), {0.8, 1.3}},
          {QStringLiteral("everyone."), {1.3, 2.0}}}},
        {QStringLiteral("The budget is ready."), {4.0, 6.5}, {}},
        {QStringLiteral("Das Budget ist fertig."), {}, {}},
        {QStringLiteral("Questions?"), {6.5, 7.2}, {}},
    };
}

TEST(TranscriptPositionTest, TheLineUnderThePosition) {
    const std::vector<TimedLine> lines = meeting();
    const struct {
        double seconds;
        int line;
    } cases[] = {
        {0.0, -1}, // before the first word
        {0.5, 0},  // at its start
        {1.9, 0},  // inside the first sentence
        {3.0, 0},  // the pause after it keeps it
        {4.0, 1},  // the second starts
        {6.49, 1}, // the untimed translation is never the line played
        {6.5, 3},  // a line that starts where the previous ends
        {60.0, 3}, // after the end
    };
    for (const auto& c : cases)
        EXPECT_EQ(lineAtPosition(lines, c.seconds), c.line) << c.seconds << " s";
}

TEST(TranscriptPositionTest, LinesAreFoundInTheShownTextInOrder) {
    // The same sentence twice: each line takes the next occurrence, not the first.
    const std::vector<TimedLine> lines{
        {QStringLiteral("Yes."), {0.0, 1.0}, {}},  {QStringLiteral("No."), {1.0, 2.0}, {}},
        {QStringLiteral("Yes."), {2.0, 3.0}, {}},  {QStringLiteral("Edited away."), {3.0, 4.0}, {}},
        {QStringLiteral("Last."), {4.0, 5.0}, {}},
    };
    const QString shown = QStringLiteral("Yes.\n\nNo.\n\nYes.\n\nLast.\n");
    const std::vector<TextSpan> spans = lineSpans(shown, lines);
    ASSERT_EQ(spans.size(), 5u);
    EXPECT_EQ(spans[0].position, 0);
    EXPECT_EQ(spans[1].position, 6);
    EXPECT_EQ(spans[2].position, 11);
    EXPECT_EQ(spans[2].length, 4);
    EXPECT_EQ(spans[3].position, -1);
    EXPECT_EQ(spans[4].position, 17);
}

TEST(TranscriptPositionTest, AClickPlaysTheWordOrTheLineUnderIt) {
    const std::vector<TimedLine> lines = meeting();
    const QString shown = QStringLiteral(
        "Good morning everyone.\n\nThe budget is ready.\nDas Budget ist fertig.\n\nQuestions?\n");
    const int second = int(shown.indexOf(QStringLiteral("budget is")));
    const int translation = int(shown.indexOf(QStringLiteral("Budget ist")));
    const struct {
        int offset;
        ClickTarget target;
        double start;
    } cases[] = {
        {0, {0, 0}, 0.5},                                                    // "Good"
        {int(shown.indexOf(QStringLiteral("morning"))) + 3, {0, 1}, 0.8},    // inside "morning"
        {int(shown.indexOf(QStringLiteral(" everyone"))), {0, 2}, 1.3},      // the space before a word
        {second, {1, -1}, 4.0},                                              // a line without word times
        {translation, {2, -1}, -1.0},                                        // untimed: nothing to play
        {int(shown.indexOf(QStringLiteral("\n\nThe"))) + 1, {-1, -1}, -1.0}, // the empty line between
        {int(shown.indexOf(QStringLiteral("Questions"))), {3, -1}, 6.5},
    };
    for (const auto& c : cases) {
        const ClickTarget target = clickTargetAt(shown, lines, c.offset);
        EXPECT_EQ(target, c.target) << "offset " << c.offset << ": line " << target.line << " word "
                                    << target.word;
        EXPECT_DOUBLE_EQ(startOf(lines, target), c.start) << "offset " << c.offset;
    }
}

TEST(TranscriptPositionTest, ATimestampedTranscriptionGivesTheLinesTheirTimes) {
    const Session note(QStringLiteral("Meeting"), QString(),
                       QStringLiteral("[00:00:01.000 --> 00:00:02.500] Tom &amp; Caf\u00e9 first.\n"
                                      "Erst das Caf\u00e9.\n\n"
                                      "[00:01:05.250 --> 00:01:07.000] Then this.\n"));
    const std::vector<TimedLine> lines = RecordingPlayer::timedLinesOf(note);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, QStringLiteral("Tom & Caf\u00e9 first."));
    EXPECT_DOUBLE_EQ(lines[0].time.start, 1.0);
    EXPECT_DOUBLE_EQ(lines[0].time.end, 2.5);
    EXPECT_EQ(lines[1].text, QStringLiteral("Then this."));
    EXPECT_DOUBLE_EQ(lines[1].time.start, 65.25);
    EXPECT_TRUE(
        RecordingPlayer::timedLinesOf(Session(QString(), QString(), QStringLiteral("No times."))).empty());
}

TEST(TranscriptPositionTest, TheNotesTimedTranscriptGivesLinesAndWords) {
    Session note(QStringLiteral("Meeting"), QString(),
                 QStringLiteral("[00:00:09.000 --> 00:00:10.000] Stale."));
    Transcript transcript;
    transcript.lines = {
        {0.5,
         1.5,
         QStringLiteral("Hello there."),
         QStringLiteral("Hallo."),
         0,
         {{0.5, 0.9, QStringLiteral(" Hello")}, {0.9, 1.5, QStringLiteral(" there.")}}},
        {2.0, 3.0, QStringLiteral("Bye."), QString(), 1, {}},
    };
    note.setTranscript(transcript);
    const std::vector<TimedLine> lines = RecordingPlayer::timedLinesOf(note);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, QStringLiteral("Hello there."));
    ASSERT_EQ(lines[0].words.size(), 2u);
    EXPECT_DOUBLE_EQ(lines[0].words[1].time.start, 0.9);
    EXPECT_DOUBLE_EQ(lines[1].time.start, 2.0);
    // As the note shows it, with the speakers' names and the translation: a click on "there"
    // plays that word.
    const QString shown = transcriptText(transcript);
    const int there = int(shown.indexOf(QStringLiteral("there")));
    ASSERT_GE(there, 0);
    EXPECT_EQ(clickTargetAt(shown, lines, there), (ClickTarget{0, 1}));
    EXPECT_EQ(clickTargetAt(shown, lines, int(shown.indexOf(QStringLiteral("Bye")))), (ClickTarget{1, -1}));
}

} // namespace

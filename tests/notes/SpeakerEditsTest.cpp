/*
 * Checks the speaker edits on a stored note: renaming a speaker, moving one line to another
 * speaker, and finding which transcript line and speaker label a block of the note's text belongs
 * to. Each test builds a note whose transcript and readable text come from the same six-line
 * meeting, so the text starts out matching the transcript exactly. The fixture can reopen the
 * store on the same data directory to prove that an edit was saved. Speakers are numbered from
 * zero in the transcript but from one in the text, so speaker 0 reads as "Speaker 1".
 */
#include "notes/SpeakerEdits.h"

#include "notes/NoteStore.h"
#include "notes/Session.h"
#include "notes/Transcript.h"

#include "base/SettingsStore.h"
#include "support/TemporaryDataDir.h"

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;

namespace {

// Three speakers taking turns; speaker 0 speaks three times.
Transcript meeting() {
    Transcript t;
    const QList<std::pair<QString, int>> lines{{"Shall we start?", 0}, {"Yes.", 1},  {"The budget first.", 0},
                                               {"Fine by me.", 2},     {"Good.", 0}, {"Next week then.", 1}};
    // Lines last 2.0 s and start every 2.5 s, so their starts are 0, 2.5, 5, 7.5, 10 and 12.5 s,
    // exactly the times the timestamped text in later tests shows.
    double at = 0.0;
    for (const auto& [text, speaker] : lines) {
        TranscriptLine line;
        line.start = at;
        line.end = at + 2.0;
        line.text = text;
        line.speaker = speaker;
        t.lines.append(line);
        at += 2.5;
    }
    return t;
}

// Owns a temporary data directory with a settings store and a note store over it; reopen rebuilds
// both, so a test can compare what was saved with what it holds.
class SpeakerEditsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        reopen();
    }
    // A fresh store on the same database file, as after a restart.
    void reopen() {
        // The old store goes first: it was built on *settings, so it must not outlive the settings
        // object that the next line replaces.
        store.reset();
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        // The callback passed here always returns an empty optional.
        store = std::make_unique<NoteStore>(*settings, [] { return std::optional<QString>(); });
        // Loads whatever an earlier store saved into the same settings file, which is how reopen
        // sees a previous edit.
        store->loadSessions();
    }
    // Creates and selects a new note, gives it the meeting transcript and the text rendered from
    // that same transcript with options, then saves, so transcript and text agree before any edit.
    SessionPtr newNote(const TranscriptTextOptions& options = {}) {
        store->createNewSession();
        SessionPtr note = store->selectedSession();
        note->setTranscript(meeting());
        note->setTranscriptionContent(transcriptText(meeting(), options));
        store->saveSessions();
        return note;
    }

    test::TemporaryDataDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<NoteStore> store;
};

TEST_F(SpeakerEditsTest, RenamingChangesEveryLineOfTheSpeakerAndSurvivesARestart) {
    SessionPtr note = newNote();
    ASSERT_TRUE(note->transcriptionContent().startsWith(QStringLiteral("Speaker 1: Shall we start?")));
    ASSERT_TRUE(renameSpeaker(*note, 0, QStringLiteral("Anna")));
    EXPECT_FALSE(renameSpeaker(*note, 0, QStringLiteral("Anna"))); // nothing to change
    // No line uses speaker 3 (the meeting has speakers 0 to 2), so there is nothing to rename.
    EXPECT_FALSE(renameSpeaker(*note, 3, QStringLiteral("Nobody")));
    store->saveSessions();

    // After saving and reopening, the name must come back from storage, both in the name table and
    // in the text.
    reopen();
    ASSERT_EQ(store->sessions().size(), 1);
    const SessionPtr back = store->sessions().first();
    EXPECT_EQ(back->transcript().speakerNames.value(0), QStringLiteral("Anna"));
    EXPECT_EQ(back->transcriptionContent(), QStringLiteral("Anna: Shall we start?\n"
                                                           "Speaker 2: Yes.\n"
                                                           "Anna: The budget first.\n"
                                                           "Speaker 3: Fine by me.\n"
                                                           "Anna: Good.\n"
                                                           "Speaker 2: Next week then."));
    // An empty name brings the numbered one back.
    ASSERT_TRUE(renameSpeaker(*back, 0, QString()));
    // Clearing the name removes the entry rather than storing an empty string, so the table, which
    // held only speaker 0, is empty again.
    EXPECT_TRUE(back->transcript().speakerNames.isEmpty());
    EXPECT_TRUE(back->transcriptionContent().startsWith(QStringLiteral("Speaker 1: Shall we start?")));
}

TEST_F(SpeakerEditsTest, AHandEditedTextKeepsItsEditsAndOnlyTheNamesChange) {
    TranscriptTextOptions timestamps;
    timestamps.timestamps = true;
    SessionPtr note = newNote(timestamps);
    // The appended line makes the text differ from what the transcript renders; the rename must
    // still replace only the speaker labels and keep this line.
    note->setTranscriptionContent(note->transcriptionContent() + QStringLiteral("\nMy own remark."));
    ASSERT_TRUE(renameSpeaker(*note, 1, QStringLiteral("Ben")));
    EXPECT_EQ(note->transcriptionContent(),
              QStringLiteral("[00:00:00.000 --> 00:00:02.000] Speaker 1: Shall we start?\n"
                             "[00:00:02.500 --> 00:00:04.500] Ben: Yes.\n"
                             "[00:00:05.000 --> 00:00:07.000] Speaker 1: The budget first.\n"
                             "[00:00:07.500 --> 00:00:09.500] Speaker 3: Fine by me.\n"
                             "[00:00:10.000 --> 00:00:12.000] Speaker 1: Good.\n"
                             "[00:00:12.500 --> 00:00:14.500] Ben: Next week then.\n"
                             "My own remark."));
}

TEST_F(SpeakerEditsTest, ALineGoesToAnotherSpeakerAndTheTextFollows) {
    SessionPtr note = newNote();
    ASSERT_TRUE(renameSpeaker(*note, 2, QStringLiteral("Chris")));
    ASSERT_TRUE(setLineSpeaker(*note, 1, 0)); // "Yes." was speaker 2's: now one run of speaker 1
    EXPECT_FALSE(setLineSpeaker(*note, 1, 0));
    EXPECT_FALSE(setLineSpeaker(*note, 9, 0));
    EXPECT_FALSE(setLineSpeaker(*note, 1, 5)); // neither a speaker nor the next new one
    ASSERT_TRUE(setLineSpeaker(*note, 5, 3));  // a new fourth speaker
    EXPECT_EQ(note->transcript().lines[1].speaker, 0);
    EXPECT_EQ(note->transcriptionContent(), QStringLiteral("Speaker 1: Shall we start?\n"
                                                           "Yes.\n"
                                                           "The budget first.\n"
                                                           "Chris: Fine by me.\n"
                                                           "Speaker 1: Good.\n"
                                                           "Speaker 4: Next week then."));
}

} // namespace

namespace {

TEST_F(SpeakerEditsTest, TextBlocksLeadBackToTheirLinesAndNames) {
    TranscriptTextOptions timestamps;
    timestamps.timestamps = true;
    SessionPtr note = newNote(timestamps);
    Transcript t = note->transcript();
    t.lines[1].translation = QStringLiteral("Sí."); // block 2 is its translation
    t.lines[2].speaker = 1;                         // lines 1 and 2: one run of speaker 1
    note->setTranscript(t);
    note->setTranscriptionContent(transcriptText(t, timestamps));
    // The timestamp prefix is 32 characters, and every label starts right after it.
    const int stamp = int(QStringLiteral("[00:00:00.000 --> 00:00:02.000] ").size());
    struct Row {
        int block;
        std::optional<int> line;
        std::optional<int> speaker;
    };
    const Row rows[] = {{0, 0, 0}, {1, 1, 1}, {2, {}, {}}, {3, 2, {}}, {4, 3, 2}, {6, 5, 1}, {7, {}, {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.block);
        EXPECT_EQ(transcriptLineAt(*note, row.block), row.line);
        const std::optional<SpeakerLabel> label = speakerLabelAt(*note, row.block);
        ASSERT_EQ(label.has_value(), row.speaker.has_value());
        if (label) {
            EXPECT_EQ(label->speaker, *row.speaker);
            EXPECT_EQ(label->nameStart, stamp);
            // Every label here has the form "Speaker N", so each is nine characters long.
            EXPECT_EQ(label->nameLength, int(QStringLiteral("Speaker 1").size()));
        }
    }
    // Once the person edits the text, blocks no longer say which line they are.
    note->setTranscriptionContent(QStringLiteral("Edited.\n") + note->transcriptionContent());
    // Block 1 is now the first meeting line, yet neither lookup answers once the text differs from
    // the rendered transcript.
    EXPECT_FALSE(transcriptLineAt(*note, 1));
    EXPECT_FALSE(speakerLabelAt(*note, 1));
}

} // namespace

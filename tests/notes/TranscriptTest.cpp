/*
 * Checks the transcript model on its own: its JSON form, clamping times to the audio length, the
 * readable text it renders, and how it is stored inside a note. The shared meeting fixture has a
 * translation, word timings, two speakers and a name for one of them, so a round trip has every
 * field to lose. The note tests encode and decode whole session lists with a codec. They show that
 * a transcript the reader cannot parse is kept byte for byte until a new one replaces it.
 */
#include "notes/Transcript.h"
#include "notes/Session.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

Transcript meeting() {
    Transcript t;
    // Speaker 0 has no name and speaker 1 is named, so the rendered text mixes a numbered and a
    // named label.
    t.audioSeconds = 12.5;
    t.lines = {
        TranscriptLine{0.4,
                       3.2,
                       QStringLiteral(" Good morning."),
                       QStringLiteral("Buenos días."),
                       0,
                       {{0.4, 1.0, QStringLiteral(" Good")}, {1.0, 3.2, QStringLiteral(" morning.")}}},
        TranscriptLine{3.5, 7.0, QStringLiteral("Shall we start?"), {}, 0, {}},
        TranscriptLine{7.2, 12.5, QStringLiteral("Yes, please."), {}, 1, {}},
    };
    t.speakerNames.insert(1, QStringLiteral("Anna"));
    return t;
}

// Makes a line with the given times and words and placeholder text, for the clamping cases.
TranscriptLine timed(double start, double end, QList<TranscriptWord> words = {}) {
    TranscriptLine line;
    line.start = start;
    line.end = end;
    line.text = QStringLiteral("x");
    line.words = std::move(words);
    return line;
}

} // namespace

TEST(Transcript, StoredFormRoundTripsAndRejectsWrongShapes) {
    const Transcript t = meeting();
    const std::optional<Transcript> back = Transcript::fromJson(t.toJson());
    ASSERT_TRUE(back.has_value());
    // Equality covers the whole transcript, so any field the JSON form drops fails here.
    EXPECT_EQ(*back, t);

    // Each entry has a wrong shape: a top-level array, lines that are not an array, a line without
    // text, a start given as a string, a negative and a fractional speaker, a word given as an
    // array, a speaker key that is not a number, and an audio length given as a string.
    const char* bad[] = {
        R"([])",
        R"({"lines": {}})",
        R"({"lines": [{"start": 0, "end": 1}]})",
        R"({"lines": [{"start": "0", "end": 1, "text": "x"}]})",
        R"({"lines": [{"start": 0, "end": 1, "text": "x", "speaker": -2}]})",
        R"({"lines": [{"start": 0, "end": 1, "text": "x", "speaker": 1.5}]})",
        R"({"lines": [{"start": 0, "end": 1, "text": "x", "words": [[0, 1]]}]})",
        R"({"lines": [], "speakers": {"one": "Anna"}})",
        R"({"lines": [], "audioSeconds": "long"})",
    };
    for (const char* json : bad) {
        SCOPED_TRACE(json);
        // Wrapping the text in an array lets any JSON value, a bare array included, be parsed and
        // handed over as a QJsonValue.
        const QJsonValue value = QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
        QString error;
        EXPECT_FALSE(Transcript::fromJson(value, &error).has_value());
        // A rejection must also say why.
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(Transcript, ClampingKeepsTimesInsideTheAudioAndCoversTheWords) {
    struct Case {
        const char* name;
        TranscriptLine line;
        double audio;
        double start, end;
    };
    // Traced: 4.96–19.1 with 3 s of audio ends at 3.0–3.0; an end before its start is raised to
    // 2.0; a zero-length line at 5.0 widens to its words, 4.8–5.6; a word ending at 2.5 stretches
    // the line, and then both are cut to the 2.2 s of audio; a negative audio length or negative
    // times leave the times as they were.
    const Case cases[] = {
        {"past the end", timed(4.96, 19.1), 3.0, 3.0, 3.0},
        {"ends before it starts", timed(2.0, 1.0), 10.0, 2.0, 2.0},
        {"zero length widened to its words",
         timed(5.0, 5.0, {{4.8, 5.1, QStringLiteral("a")}, {5.1, 5.6, QStringLiteral("b")}}), 10.0, 4.8, 5.6},
        {"words past the end", timed(1.0, 2.0, {{1.0, 2.5, QStringLiteral("a")}}), 2.2, 1.0, 2.2},
        {"unknown length leaves times", timed(4.0, 19.0), -1, 4.0, 19.0},
        {"unknown times stay unknown", timed(-1, -1), 3.0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transcript t;
        t.audioSeconds = c.audio;
        t.lines = {c.line};
        const Transcript clamped = t.clampedToAudio();
        EXPECT_DOUBLE_EQ(clamped.lines[0].start, c.start);
        EXPECT_DOUBLE_EQ(clamped.lines[0].end, c.end);
        // Every clamped word stays ordered and, when the audio length is known, inside it.
        for (const TranscriptWord& word : clamped.lines[0].words) {
            EXPECT_LE(word.start, word.end);
            if (c.audio >= 0) {
                EXPECT_LE(word.end, c.audio);
            }
        }
    }
}

TEST(Transcript, ReadableTextNamesSpeakersAtEachChangeAndMarksTranslations) {
    const Transcript t = meeting();
    // The label appears only when the speaker changes, the leading space of the first line is
    // trimmed, and the translation follows its line on a block of its own.
    EXPECT_EQ(transcriptText(t), QStringLiteral("Speaker 1: Good morning.\n"
                                                "Translation: Buenos días.\n"
                                                "Shall we start?\n"
                                                "Anna: Yes, please."));
    TranscriptTextOptions timed;
    timed.timestamps = true;
    timed.translations = false;
    timed.speakers = false;
    EXPECT_EQ(transcriptText(t, timed), QStringLiteral("[00:00:00.400 --> 00:00:03.200] Good morning.\n"
                                                       "[00:00:03.500 --> 00:00:07.000] Shall we start?\n"
                                                       "[00:00:07.200 --> 00:00:12.500] Yes, please."));
    // 3723.4567 s is 1 h, 2 min and 3.4567 s, shown to the millisecond as .457.
    EXPECT_EQ(transcriptTimestamp(3723.4567), QStringLiteral("01:02:03.457"));
}

TEST(Transcript, TravelsWithTheNoteAndAnUnreadableOneIsKeptAsItWas) {
    const NullRichTextCodec codec;
    auto note = SessionPtr::create(QStringLiteral("Standup"), QStringLiteral("body"),
                                   QStringLiteral("Good morning."));
    note->setTranscript(meeting());
    const QByteArray stored = encodeSessions({note}, codec);
    // The piece-wise encoding and the document writer agree, transcript included.
    EXPECT_EQ(stored, QJsonDocument(QJsonArray{sessionToJson(*note, codec)}).toJson(QJsonDocument::Compact));
    const auto back = decodeSessions(stored, codec);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->at(0)->transcript(), meeting());

    // A note without a transcript is stored exactly as before.
    auto plain = SessionPtr::create(QStringLiteral("Plain"));
    EXPECT_FALSE(encodeSessions({plain}, codec).contains("\"transcript\""));

    // A shape this build cannot read neither loses the note nor the stored value.
    QJsonObject object = sessionToJson(*note, codec);
    object.insert(QStringLiteral("transcript"),
                  QJsonObject{{QStringLiteral("lines"), QStringLiteral("future")}});
    const QByteArray odd = QJsonDocument(QJsonArray{object}).toJson(QJsonDocument::Compact);
    const auto read = decodeSessions(odd, codec);
    ASSERT_TRUE(read.has_value());
    // The unreadable value leaves the note's transcript empty, yet encoding the session again
    // gives back exactly the stored bytes.
    EXPECT_TRUE(read->at(0)->transcript().isEmpty());
    EXPECT_EQ(encodeSessions(*read, codec), odd);
    read->at(0)->setTranscript(meeting());
    EXPECT_EQ(read->at(0)->transcript(), meeting());
    // Setting a real transcript replaces the kept value, so the unreadable one is not written
    // again.
    EXPECT_FALSE(encodeSessions(*read, codec).contains("future"));
}

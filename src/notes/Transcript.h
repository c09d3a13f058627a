#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace quorvel {

// A note's transcript with its timing, kept beside the readable `transcriptionContent` text (which
// stays what notes written before this had, and what older readers show). Times are seconds from
// the start of the note's audio; a negative time is "not known".
struct TranscriptWord {
    double start = -1;
    double end = -1;
    QString text;

    bool operator==(const TranscriptWord&) const = default;
};

struct TranscriptLine {
    double start = -1;
    double end = -1;
    // What was said.
    QString text;
    // Its translation when live translation ran, else empty. Never speech.
    QString translation;
    // Index into the transcript's speakers (0-based); -1 when no speaker is known.
    int speaker = -1;
    // Word times when the engine gave them.
    QList<TranscriptWord> words;

    bool operator==(const TranscriptLine&) const = default;
};

struct Transcript {
    QList<TranscriptLine> lines;
    // Names the user gave; a speaker without one is shown as "Speaker N" (N = index + 1).
    QMap<int, QString> speakerNames;
    // Length of the audio the times refer to; negative when not known.
    double audioSeconds = -1;

    bool isEmpty() const { return lines.isEmpty(); }
    bool hasTimes() const;
    bool hasSpeakers() const;

    // The name shown for a speaker: the user's name, else the localised "Speaker %1".
    QString speakerName(int speaker) const;

    // Times made safe to show, store and export: every time within [0, audioSeconds] (when the
    // length is known), each line at least its words' span and never ending before it starts.
    Transcript clampedToAudio() const;

    // Stored form (the note's "transcript" key). Reading fails (nothing, cause in *error) on a
    // value of the wrong shape; unknown keys are ignored.
    QJsonObject toJson() const;
    static std::optional<Transcript> fromJson(const QJsonValue& value, QString* error = nullptr);

    bool operator==(const Transcript&) const = default;
};

// How a transcript reads as text.
struct TranscriptTextOptions {
    // "[00:01:02.500 --> 00:01:05.000] " before each timed line.
    bool timestamps = false;
    // "Name: " before the first line of each change of speaker.
    bool speakers = true;
    // Each translation on the line after its sentence, marked as a translation.
    bool translations = true;
};

// The readable text of a transcript (what `transcriptionContent` holds for it).
QString transcriptText(const Transcript& transcript, const TranscriptTextOptions& options = {});

// "hh:mm:ss.mmm" as the transcript's timestamps write it.
QString transcriptTimestamp(double seconds);

} // namespace quorvel

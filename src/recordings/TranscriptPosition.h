// Where a playback position falls in a timed transcript, and which line or word of the transcript
// sits under a point of the text the note shows. Pure functions, so the player and the view share
// one rule and tests need no widgets.
#pragma once

#include <QString>

#include <span>
#include <vector>

namespace quorvel {

// A time in the recording, in seconds. Untimed (a translation, a line typed in): start < 0.
struct TimedRange {
    double start = -1.0;
    double end = -1.0;
};

struct TimedWord {
    QString text;
    TimedRange time;
};

// One line of the transcript as the player sees it.
struct TimedLine {
    QString text;
    TimedRange time;
    std::vector<TimedWord> words; // empty without word times
};

// The index of the line being played at `seconds`: the last timed line that starts at or before
// it, so a pause after a sentence keeps that sentence; -1 before the first. Lines are in
// transcript order, which is time order.
int lineAtPosition(std::span<const TimedLine> lines, double seconds);

// Character span inside the shown text; position -1 when the text does not hold it (any more).
struct TextSpan {
    int position = -1;
    int length = 0;
    bool contains(int offset) const {
        return position >= 0 && offset >= position && offset < position + length;
    }
};

// Each line's text found in `shown`, in order, each after the previous one found; a line the text
// no longer holds (the transcription was edited) gets an empty span and the search goes on.
std::vector<TextSpan> lineSpans(const QString& shown, std::span<const TimedLine> lines);

// What a click at `offset` of the shown text plays: a line, and a word of it when words have times
// (word -1 otherwise); line -1 when the click is on no line.
struct ClickTarget {
    int line = -1;
    int word = -1;
    bool operator==(const ClickTarget&) const = default;
};
ClickTarget clickTargetAt(const QString& shown, std::span<const TimedLine> lines, int offset);

// Seconds a click target plays from; negative when it has no time.
double startOf(std::span<const TimedLine> lines, ClickTarget target);

} // namespace quorvel

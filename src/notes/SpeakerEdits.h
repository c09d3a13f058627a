// Changes to who said what in a note's transcript, kept in step with its readable text.
#pragma once

#include <QString>

#include <optional>

namespace quorvel {

class Session;

// Names `speaker` everywhere in the note (an empty name brings back "Speaker N"). The readable
// text is written again from the transcript when it still reads as the transcript did; when the
// person edited it by hand, only the old name before a line's colon is replaced, so no edit is
// lost. False when the note's transcript has no such speaker or the name is unchanged.
bool renameSpeaker(Session& note, int speaker, const QString& name);

// Gives line `line` of the transcript to `speaker` (a known speaker, or the next new index) and
// writes the readable text again under the same rule.
bool setLineSpeaker(Session& note, int line, int speaker);

// The transcript line shown in block `block` (0-based) of the note's readable text, when that text
// still reads as written from the transcript.
std::optional<int> transcriptLineAt(const Session& note, int block);

// The speaker label ("Name: ") at the start of a block of the readable text: whose it is and
// where the name lies in the block.
struct SpeakerLabel {
    int speaker = -1;
    int nameStart = 0;
    int nameLength = 0;
};
std::optional<SpeakerLabel> speakerLabelAt(const Session& note, int block);

// Speakers the transcript knows (the highest index in use + 1).
int speakerCount(const Session& note);

} // namespace quorvel

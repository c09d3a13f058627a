// Changes to who said what in a note's transcript, kept in step with its readable text.
#pragma once

#include <QString>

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

} // namespace quorvel

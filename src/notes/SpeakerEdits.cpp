/*
 * Edits who said what in a note's transcript and keeps its readable text in step. renderingOf
 * decides whether the text still equals what transcriptText writes from the transcript, with or
 * without timestamps. Only when it does can block numbers be mapped to lines, labels be located
 * and the text be rewritten whole. A hand-edited text gets a targeted label replacement on rename,
 * and is left alone on reassignment. Each edit works on a copy of the transcript and judges the
 * rendering against the note's current transcript, which is what the existing text was written
 * from.
 */
#include "notes/SpeakerEdits.h"

#include "notes/Session.h"
#include "notes/Transcript.h"

#include <QRegularExpression>
#include <QStringList>

namespace quorvel {

namespace {

// Which way the note's text was written from its transcript, if it still reads as written.
std::optional<TranscriptTextOptions> renderingOf(const Session& note) {
    // Timestamps off is tried first. Speakers and translations keep their defaults (both on), so
    // only these two renderings are recognised. The trimmed comparison ignores leading and
    // trailing whitespace, and an empty transcript matches an empty text.
    for (const bool timestamps : {false, true}) {
        TranscriptTextOptions options;
        options.timestamps = timestamps;
        if (transcriptText(note.transcript(), options).trimmed() == note.transcriptionContent().trimmed())
            return options;
    }
    return std::nullopt;
}

// Speakers without a line still count when they have a name, and lines with speaker -1 add
// nothing. No lines and no names give 0. Example: lines with speakers 0 and 2 and a name for 4
// give 5.
int speakerCount(const Transcript& transcript) {
    int count = 0;
    for (const TranscriptLine& line : transcript.lines)
        count = std::max(count, line.speaker + 1);
    for (auto it = transcript.speakerNames.cbegin(); it != transcript.speakerNames.cend(); ++it)
        count = std::max(count, it.key() + 1);
    return count;
}

} // namespace

int speakerCount(const Session& note) {
    return speakerCount(note.transcript());
}

std::optional<int> transcriptLineAt(const Session& note, int block) {
    const std::optional<TranscriptTextOptions> rendering = renderingOf(note);
    if (!rendering || block < 0)
        return std::nullopt;
    int at = 0;
    const QList<TranscriptLine>& lines = note.transcript().lines;
    for (int i = 0; i < lines.size(); ++i) {
        if (at == block)
            return i;
        at += rendering->translations && !lines[i].translation.trimmed().isEmpty() ? 2 : 1;
        if (at > block)
            return std::nullopt; // the translation's block
    }
    return std::nullopt;
}

std::optional<SpeakerLabel> speakerLabelAt(const Session& note, int block) {
    const std::optional<int> line = transcriptLineAt(note, block);
    if (!line)
        return std::nullopt;
    const Transcript& t = note.transcript();
    const TranscriptLine& shown = t.lines[*line];
    // Only the first line of a run of one speaker carries a label. This matches transcriptText,
    // which compares with the previous line's speaker even when that is -1.
    if (shown.speaker < 0 || (*line > 0 && t.lines[*line - 1].speaker == shown.speaker))
        return std::nullopt;
    // The name starts after the timestamp prefix when the rendering writes one for this line;
    // "[00:00:01.000 --> 00:00:02.500] " gives 32. renderingOf gives the same result that
    // transcriptLineAt just got, so it is not empty here.
    int start = 0;
    if (renderingOf(note)->timestamps && shown.start >= 0 && shown.end >= 0)
        start = QStringLiteral("[%1 --> %2] ")
                    .arg(transcriptTimestamp(shown.start), transcriptTimestamp(shown.end))
                    .size();
    return SpeakerLabel{shown.speaker, int(start), int(t.speakerName(shown.speaker).size())};
}

bool renameSpeaker(Session& note, int speaker, const QString& name) {
    Transcript transcript = note.transcript();
    // Only speakers that speakerCount knows can be renamed. A new index first needs a line through
    // setLineSpeaker.
    if (speaker < 0 || speaker >= speakerCount(transcript))
        return false;
    const QString oldName = transcript.speakerName(speaker);
    const QString newName = name.trimmed();
    if (newName.isEmpty())
        transcript.speakerNames.remove(speaker);
    else
        transcript.speakerNames.insert(speaker, newName);
    // Nothing to do when both the shown name and the stored names are unchanged. Writing the
    // default name explicitly still changes the names map, so it counts as a change.
    if (transcript.speakerName(speaker) == oldName && transcript == note.transcript())
        return false;
    // Judged against the note's current transcript, since the old text can only match that one.
    const std::optional<TranscriptTextOptions> rendering = renderingOf(note);
    QString text;
    if (rendering) {
        text = transcriptText(transcript, *rendering);
    } else {
        // "Old: " at the start of a line, after a timestamp if there is one.
        const QRegularExpression label(QStringLiteral("^(\\[[^\\]\\n]*\\] )?") +
                                           QRegularExpression::escape(oldName) + QStringLiteral(": "),
                                       QRegularExpression::MultilineOption);
        // The capture keeps any timestamp. Every line labelled with the old name is rewritten; the
        // rest of the hand-edited text stays as it is.
        text = note.transcriptionContent();
        text.replace(label, QStringLiteral("\\1") + transcript.speakerName(speaker) + QStringLiteral(": "));
    }
    note.setTranscript(transcript);
    note.setTranscriptionContent(text);
    return true;
}

bool setLineSpeaker(Session& note, int line, int speaker) {
    Transcript transcript = note.transcript();
    // speaker may equal speakerCount, which opens a new speaker index. Giving a line to its
    // current speaker is refused.
    if (line < 0 || line >= transcript.lines.size() || speaker < 0 || speaker > speakerCount(transcript) ||
        transcript.lines[line].speaker == speaker)
        return false;
    // Taken before the line changes. Afterwards the text would no longer match the transcript and
    // would count as hand-edited.
    const std::optional<TranscriptTextOptions> rendering = renderingOf(note);
    transcript.lines[line].speaker = speaker;
    note.setTranscript(transcript);
    // A hand-edited text has no line to find the sentence by: it stays as the person left it.
    if (rendering)
        note.setTranscriptionContent(transcriptText(transcript, *rendering));
    return true;
}

} // namespace quorvel

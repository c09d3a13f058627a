#include "notes/SpeakerEdits.h"

#include "notes/Session.h"
#include "notes/Transcript.h"

#include <QRegularExpression>
#include <QStringList>

namespace quorvel {

namespace {

// Which way the note's text was written from its transcript, if it still reads as written.
std::optional<TranscriptTextOptions> renderingOf(const Session& note) {
    for (const bool timestamps : {false, true}) {
        TranscriptTextOptions options;
        options.timestamps = timestamps;
        if (transcriptText(note.transcript(), options).trimmed() == note.transcriptionContent().trimmed())
            return options;
    }
    return std::nullopt;
}

int speakerCount(const Transcript& transcript) {
    int count = 0;
    for (const TranscriptLine& line : transcript.lines)
        count = std::max(count, line.speaker + 1);
    for (auto it = transcript.speakerNames.cbegin(); it != transcript.speakerNames.cend(); ++it)
        count = std::max(count, it.key() + 1);
    return count;
}

} // namespace

bool renameSpeaker(Session& note, int speaker, const QString& name) {
    Transcript transcript = note.transcript();
    if (speaker < 0 || speaker >= speakerCount(transcript))
        return false;
    const QString oldName = transcript.speakerName(speaker);
    const QString newName = name.trimmed();
    if (newName.isEmpty())
        transcript.speakerNames.remove(speaker);
    else
        transcript.speakerNames.insert(speaker, newName);
    if (transcript.speakerName(speaker) == oldName && transcript == note.transcript())
        return false;
    const std::optional<TranscriptTextOptions> rendering = renderingOf(note);
    QString text;
    if (rendering) {
        text = transcriptText(transcript, *rendering);
    } else {
        // "Old: " at the start of a line, after a timestamp if there is one.
        const QRegularExpression label(QStringLiteral("^(\\[[^\\]\\n]*\\] )?") +
                                           QRegularExpression::escape(oldName) + QStringLiteral(": "),
                                       QRegularExpression::MultilineOption);
        text = note.transcriptionContent();
        text.replace(label, QStringLiteral("\\1") + transcript.speakerName(speaker) + QStringLiteral(": "));
    }
    note.setTranscript(transcript);
    note.setTranscriptionContent(text);
    return true;
}

bool setLineSpeaker(Session& note, int line, int speaker) {
    Transcript transcript = note.transcript();
    if (line < 0 || line >= transcript.lines.size() || speaker < 0 || speaker > speakerCount(transcript) ||
        transcript.lines[line].speaker == speaker)
        return false;
    const std::optional<TranscriptTextOptions> rendering = renderingOf(note);
    transcript.lines[line].speaker = speaker;
    note.setTranscript(transcript);
    // A hand-edited text has no line to find the sentence by: it stays as the person left it.
    if (rendering)
        note.setTranscriptionContent(transcriptText(transcript, *rendering));
    return true;
}

} // namespace quorvel

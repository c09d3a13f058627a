/*
 * Labels transcription segments with speakers and turns segments into transcript lines.
 * labelSpeakers decodes the audio file on a QtConcurrent worker, diarizes it and splits the
 * segments by speaker turn, with one shared flag able to cancel both decoding and diarization.
 * transcriptOf pairs each segment with the speaker at its index.
 */
#include "transcription/SpeakerLabelling.h"

#include "base/DebugLog.h"

#include "engine/audio/AudioFileLoader.h"
#include "engine/diarization/Diarizer.h"

#include <QtConcurrent>

namespace quorvel {

QFuture<std::optional<diarization::SpeakerSegments>>
labelSpeakers(QString path, std::vector<engine::TranscriptionSegment> segments, int speakers,
              std::shared_ptr<std::atomic<bool>> cancelled) {
    // The shared pointer keeps the cancel flag alive for as long as the worker runs, whoever else
    // drops it.
    return QtConcurrent::run([path, segments = std::move(segments), speakers,
                              cancelled]() -> std::optional<diarization::SpeakerSegments> {
        auto audio = engine::decodeAudioFile(path, {}, cancelled.get());
        // A failed decode and a cancelled diarization both give nullopt.
        if (!audio)
            return std::nullopt;
        diarization::DiarizationOptions options;
        options.speakers = speakers;
        options.cancelled = cancelled.get();
        try {
            const diarization::Diarization found = diarization::diarize(audio.value().samples, options);
            return diarization::splitBySpeaker(segments, found.turns);
        } catch (const diarization::DiarizationCancelled&) {
            return std::nullopt;
        }
    });
}

Transcript transcriptOf(const std::vector<engine::TranscriptionSegment>& segments,
                        const std::vector<int>& speakers) {
    Transcript transcript;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const engine::TranscriptionSegment& s = segments[i];
        TranscriptLine line;
        line.start = s.start;
        line.end = s.end;
        line.text = QString::fromStdString(s.text).trimmed();
        // Segments beyond the speaker list get -1: three segments with two speakers leave the
        // third at -1.
        line.speaker = i < speakers.size() ? speakers[i] : -1;
        if (s.words)
            for (const engine::WordTiming& w : *s.words)
                line.words.append({w.start, w.end, QString::fromStdString(w.word)});
        // Lines empty after trimming are left out, but i still advances, so later segments keep
        // their own speakers.
        if (!line.text.isEmpty())
            transcript.lines.append(line);
    }
    return transcript;
}

} // namespace quorvel

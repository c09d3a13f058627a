/*
 * Connects the diarization engine to quorvel-transcribe's output: it parses the speaker count
 * option, decodes and diarizes an audio file, writes speaker turns as JSON through JsonWriter, and
 * puts speaker labels in front of formatted transcript lines.
 */
#include "Speakers.h"

#include "JsonWriter.h"

#include "engine/audio/AudioFileLoader.h"
#include "engine/diarization/Diarizer.h"
#include "engine/whisper/SegmentFormat.h"

#include <QString>

#include <stdexcept>

namespace quorvel::tools {

std::optional<int> parseSpeakerCount(const std::string& value) {
    if (value == "auto")
        return 0;
    // Only one digit from 1 to kMaxSpeakers passes, so "3" gives 3 while "10", "0" or " 3" give
    // nullopt.
    if (value.size() == 1 && value[0] >= '1' && value[0] <= '0' + diarization::kMaxSpeakers)
        return value[0] - '0';
    return std::nullopt;
}

diarization::Diarization diarizeFile(const std::string& path, int speakers, int threads) {
    auto audio = engine::decodeAudioFile(QString::fromStdString(path));
    // The decoder's error message is rethrown as std::runtime_error so callers handle it like any
    // other failure.
    if (!audio)
        throw std::runtime_error(audio.error().message.toStdString());
    diarization::DiarizationOptions options;
    options.speakers = speakers;
    options.threads = threads;
    return diarization::diarize(audio.value().samples, options);
}

std::string turnsJson(const diarization::Diarization& diarization) {
    JsonWriter json;
    json.beginObject();
    json.key("turns");
    json.beginArray();
    for (const diarization::SpeakerTurn& t : diarization.turns) {
        json.beginObject();
        json.key("start");
        json.number(t.start);
        json.key("end");
        json.number(t.end);
        json.key("speaker");
        json.integer(t.speaker);
        json.endObject();
    }
    json.endArray();
    json.endObject();
    return json.str();
}

std::vector<std::string> speakerLines(const std::vector<whisper::TranscriptionSegment>& segments,
                                      const std::vector<int>& speakers, bool timestamps) {
    std::vector<std::string> lines = whisper::formatSegments(segments, timestamps);
    // Runs over the shorter of the two vectors; lines without a matching entry stay unlabelled.
    for (std::size_t i = 0; i < lines.size() && i < speakers.size(); ++i) {
        // A negative entry marks a segment with no speaker and leaves its line as it is.
        if (speakers[i] < 0)
            continue;
        // With timestamps, "[00:00:01.000 --> 00:00:02.500] hi" for speaker 0 becomes
        // "[00:00:01.000 --> 00:00:02.500] Speaker 1: hi"; without them the label goes at the
        // start.
        const std::size_t at = timestamps ? lines[i].find("] ") + 2 : 0;
        lines[i].insert(at, "Speaker " + std::to_string(speakers[i] + 1) + ": ");
    }
    return lines;
}

} // namespace quorvel::tools

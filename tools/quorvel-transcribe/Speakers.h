// quorvel-transcribe's speaker options: who speaks when, on its own or on the transcript.
#pragma once

#include "engine/diarization/SpeakerTurns.h"
#include "engine/whisper/Results.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::tools {

// The value of --speakers: "auto" is 0, "1" … "8" that count; nullopt for anything else.
std::optional<int> parseSpeakerCount(const std::string& value);

// Turns of the audio file (0 speakers: found automatically). Throws std::runtime_error with a
// message for the user when the file cannot be read.
diarization::Diarization diarizeFile(const std::string& path, int speakers, int threads);

// {"turns":[{"start":s,"end":s,"speaker":i},...]}
std::string turnsJson(const diarization::Diarization& diarization);

// One line per segment with "Speaker N: " (counted from 1) before its text, after "[start --> end] "
// with timestamps; no prefix where no speaker was found.
std::vector<std::string> speakerLines(const std::vector<whisper::TranscriptionSegment>& segments,
                                      const std::vector<int>& speakers, bool timestamps);

} // namespace quorvel::tools

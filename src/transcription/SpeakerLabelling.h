// Speaker labels for a transcribed file: who speaks when, put on the transcript's lines.
#pragma once

#include "notes/Transcript.h"

#include "engine/SpeechEngine.h"
#include "engine/diarization/TranscriptSpeakers.h"

#include <QFuture>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace quorvel {

// On a worker thread: the file decoded again (16 kHz), diarised into `speakers` speakers (0: as
// many as found) and the segments labelled, split where the speaker changes inside one. Nothing
// when the file cannot be decoded or `cancelled` turns true.
QFuture<std::optional<diarization::SpeakerSegments>>
labelSpeakers(QString path, std::vector<engine::TranscriptionSegment> segments, int speakers,
              std::shared_ptr<std::atomic<bool>> cancelled);

// One transcript line per segment with its speaker and word times.
Transcript transcriptOf(const std::vector<engine::TranscriptionSegment>& segments,
                        const std::vector<int>& speakers);

} // namespace quorvel

// Audio files of any kind FFmpeg reads (WAV, MP3, M4A/AAC, OGG/Opus, FLAC, video with an audio
// track), decoded into packed float samples.
#pragma once

#include "engine/EngineTypes.h"

#include <QFuture>
#include <QString>

#include <atomic>
#include <functional>
#include <vector>

class QThreadPool;

namespace quorvel::engine {

struct DecodedAudio {
    std::vector<float> samples; // interleaved when channels > 1
    int sampleRate = 0;
    int channels = 0;
};

struct DecodeTarget {
    int sampleRate = 16000; // 0 = the file's own rate
    int channels = 1;       // 0 = the file's own channel count
    double maxSeconds = kDefaultMaxAudioFileSeconds;
};

// Decodes the best audio stream of the file. Runs on the calling thread; `cancel` is checked between
// packets. Errors: audioFileNotFound, noAudioStream, corruptAudio (also for sample rates below
// kMinAudioFileSampleRate), audioTooLong (more than target.maxSeconds, found before that much is
// converted), cancelled.
Expected<DecodedAudio> decodeAudioFile(const QString& path, DecodeTarget target = {},
                                       const std::atomic<bool>* cancel = nullptr);
// Same, asking `isCancelled` between packets.
Expected<DecodedAudio> decodeAudioFile(const QString& path, DecodeTarget target,
                                       const std::function<bool()>& isCancelled);

// 16 kHz mono float samples of the file, decoded on a worker thread of `pool` (the global pool when
// null). Cancelling the future stops the decoder at the next packet.
QFuture<Expected<std::vector<float>>> loadAudioFile(const QString& path, QThreadPool* pool = nullptr,
                                                    double maxSeconds = kDefaultMaxAudioFileSeconds);

} // namespace quorvel::engine

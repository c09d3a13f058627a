// Speaker labels for a recording under way: the recording's audio is kept from its first buffer,
// and each diarisation runs on a worker over all of it up to that moment.
#pragma once

#include "engine/diarization/SpeakerTurns.h"

#include <QFuture>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quorvel {

class LiveSpeakers {
public:
    // speakers: 0 finds the count, 1–8 takes it as given.
    explicit LiveSpeakers(int speakers);
    ~LiveSpeakers();
    LiveSpeakers(const LiveSpeakers&) = delete;
    LiveSpeakers& operator=(const LiveSpeakers&) = delete;

    // Called on the capture thread with every buffer (16 kHz mono); only copies.
    void append(std::span<const float> samples);
    std::size_t sampleCount() const;

    // On a worker: who speaks when in the first `samples` samples kept. Nothing once cancelled.
    QFuture<std::optional<diarization::Diarization>> diarize(std::size_t samples) const;
    // Stops a diarisation under way at its next check; later ones find nothing.
    void cancel();

    // Whether enough audio came since the last diarisation to run another while recording: a run
    // reads everything, so each waits for an eighth more audio than the last one read, which keeps
    // all runs together within a few times the work of the one at Stop.
    bool worthAnotherRun(std::size_t lastRunSamples) const;

private:
    struct Audio {
        mutable std::mutex mutex;
        // 16-bit, half the memory of floats: an hour is 115 MB.
        std::vector<std::int16_t> samples;
    };
    std::shared_ptr<Audio> m_audio;
    std::shared_ptr<std::atomic<bool>> m_cancelled;
    int m_speakers;
};

} // namespace quorvel

/*
 * Keeps a recording's audio as 16-bit samples behind a mutex shared with worker tasks, and
 * diarises a prefix of it on the thread pool. The capture thread calls append; the owner calls
 * diarize with a sample count. A shared cancel flag is read before each copy and also handed to
 * the diarizer, whose DiarizationCancelled exception comes back as nothing. Destruction only sets
 * that flag; workers hold their own references to the audio and the flag.
 */
#include "transcription/LiveSpeakers.h"

#include "engine/diarization/Diarizer.h"

#include <QtConcurrent>

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

// Less audio than this holds too little speech to tell voices apart.
constexpr std::size_t kMinimumRunSamples = std::size_t(4 * diarization::kSampleRate);

} // namespace

// The cancel flag starts false and never returns to false, so a cancelled object stays cancelled.
LiveSpeakers::LiveSpeakers(int speakers)
    : m_audio(std::make_shared<Audio>())
    , m_cancelled(std::make_shared<std::atomic<bool>>(false))
    , m_speakers(speakers) {}

// Does not wait: a running worker stops at its next check of the shared flag.
LiveSpeakers::~LiveSpeakers() {
    cancel();
}

void LiveSpeakers::append(std::span<const float> samples) {
    const std::lock_guard lock(m_audio->mutex);
    m_audio->samples.reserve(m_audio->samples.size() + samples.size());
    for (float s : samples)
        m_audio->samples.push_back(std::int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f)));
}

std::size_t LiveSpeakers::sampleCount() const {
    const std::lock_guard lock(m_audio->mutex);
    return m_audio->samples.size();
}

void LiveSpeakers::cancel() {
    m_cancelled->store(true);
}

bool LiveSpeakers::worthAnotherRun(std::size_t lastRunSamples) const {
    const std::size_t now = sampleCount();
    // Needs four seconds at the least, more than the last run read, and an eighth more than it.
    // Example: after a run over 80 000 samples, the next needs at least 90 000. With no run yet
    // (0), any count from the minimum up will do.
    return now >= kMinimumRunSamples && now > lastRunSamples && now - lastRunSamples >= lastRunSamples / 8;
}

QFuture<std::optional<diarization::Diarization>> LiveSpeakers::diarize(std::size_t samples) const {
    // The worker holds the audio and the flag itself: the recording may be gone before it ends.
    return QtConcurrent::run([audio = m_audio, cancelled = m_cancelled, speakers = m_speakers,
                              samples]() -> std::optional<diarization::Diarization> {
        // A run queued after cancel() returns before it copies anything.
        if (cancelled->load())
            return std::nullopt;
        std::vector<std::int16_t> kept;
        {
            // A plain copy under the lock: the capture thread waits for no conversion.
            const std::lock_guard lock(audio->mutex);
            // A count larger than what is kept is cut down to what is there.
            kept.assign(audio->samples.begin(),
                        audio->samples.begin() + std::ptrdiff_t(std::min(samples, audio->samples.size())));
        }
        std::vector<float> copy(kept.size());
        std::transform(kept.begin(), kept.end(), copy.begin(),
                       [](std::int16_t s) { return float(s) / 32767.0f; });
        // The 16-bit copy is freed before diarising, so only the float copy is held during the
        // long run.
        kept = {};
        diarization::DiarizationOptions options;
        options.speakers = speakers;
        options.cancelled = cancelled.get();
        // A cancellation mid-run arrives as DiarizationCancelled and becomes nothing; any other
        // exception is not caught here.
        try {
            return diarization::diarize(copy, options);
        } catch (const diarization::DiarizationCancelled&) {
            return std::nullopt;
        }
    });
}

} // namespace quorvel

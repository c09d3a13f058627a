#pragma once

#include "engine/whisper/DecodingOptions.h"
#include "engine/whisper/InferenceBackend.h"
#include "engine/whisper/Results.h"
#include "engine/whisper/Tokenizer.h"

#include <atomic>
#include <memory>
#include <span>
#include <vector>

namespace quorvel::whisper {

// Transcribes 16 kHz mono audio with one model. transcribe() may run on several threads at once.
class Transcriber {
public:
    explicit Transcriber(std::shared_ptr<InferenceBackend> backend);

    const Tokenizer& tokenizer() const { return m_tokenizer; }
    InferenceBackend& backend() const { return *m_backend; }
    bool supportsWordTimestamps() const { return true; }

    // Threads of the numerical kernels, shared out among the workers (default: the processors).
    void setThreads(int threads);
    int threads() const { return m_threads; }

    // One result per piece of audio: one for chunking "none", one per piece for "vad". Throws
    // TranscriptionCancelled when *cancel turns true (checked at every token) and std::invalid_argument for
    // options that cannot be honoured.
    std::vector<TranscriptionResult> transcribe(std::span<const float> samples,
                                                const DecodingOptions& options,
                                                const ProgressCallback& progress = {},
                                                const SegmentCallback& onSegments = {},
                                                const std::atomic<bool>* cancel = nullptr);

    static constexpr int kSampleRate = 16000;
    static constexpr int kHop = 160;
    static constexpr int kWindowFrames = 3000;

private:
    struct Clip {
        int beginFrame = 0;
        float endSeconds = 0.0f;
    };
    struct Shared;

    TranscriptionResult transcribeSpan(LogitsSource& source, std::span<const float> samples,
                                       const std::vector<Clip>& clips, float offsetSeconds,
                                       const DecodingOptions& options, std::string language, int windowIdBase,
                                       bool windowIdPerWindow, Shared& shared, int threads);

    std::shared_ptr<InferenceBackend> m_backend;
    Tokenizer m_tokenizer;
    int m_threads = 1;
};

} // namespace quorvel::whisper

#pragma once

#include "engine/whisper/DecodingOptions.h"
#include "engine/whisper/InferenceBackend.h"
#include "engine/whisper/Results.h"
#include "engine/whisper/Tokenizer.h"

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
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

    // The first window's log-mel and the logits of the first step after the prompt [start of transcript,
    // (language, task,) no-timestamps] (when withLogits). Throws like transcribe() for the language.
    FirstWindowProbe probeFirstWindow(std::span<const float> samples, const DecodingOptions& options,
                                      bool withLogits);

    // Throws std::invalid_argument for a language code the model cannot decode: one it does not know,
    // or any but "en" on an English-only model (which would otherwise silently decode English).
    // Empty or absent: detected. transcribe() checks this too.
    void checkLanguage(const std::optional<std::string>& language) const;

    static constexpr int kSampleRate = 16000;
    static constexpr int kHop = 160;
    static constexpr int kWindowFrames = 3000;

private:
    struct Clip {
        int beginFrame = 0;
        float endSeconds = 0.0f;
    };
    // Frames of a log-mel [nMels][frames] that a span reads: from beginFrame on, silence from endFrame on.
    struct MelView {
        const std::vector<float>* data = nullptr;
        int nMels = 0;
        std::size_t beginFrame = 0;
        std::size_t endFrame = std::numeric_limits<std::size_t>::max();
        float floor = 0.0f; // the value of silence
    };
    // A stretch of audio decoded window after window, each window continuing from the last.
    struct SpanRequest {
        std::span<const float> samples;
        std::vector<Clip> clips;
        float offsetSeconds = 0.0f; // where the samples lie in the whole audio
        std::string language;       // empty: detected from the first window
        int windowIdBase = 0;
        bool windowIdPerWindow = false;
        std::size_t progressSlot = 0; // its entry in the shared seconds done
        bool withPrefix = false;      // force the options' prefix tokens at the start
        int threads = 1;
        std::optional<MelView> mel; // none: the log-mel of the samples alone
    };
    struct Piece {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    struct Shared;

    void checkTokenIds(const DecodingOptions& options) const;
    static std::vector<std::pair<float, float>> clipRanges(const std::vector<float>& clipTimestamps,
                                                           float duration);
    static std::vector<Piece> cutIntoPieces(std::span<const float> samples,
                                            const std::vector<std::pair<float, float>>& ranges, int workers);
    static void copyMelWindow(const MelView& mel, int seek, std::vector<float>& window);
    std::string detectPieceLanguage(const MelView& firstPiece);
    std::vector<TranscriptionResult> transcribePieces(std::span<const float> samples,
                                                      const std::vector<Piece>& pieces,
                                                      const std::vector<MelView>& mels, int workerCount,
                                                      const std::string& language,
                                                      const DecodingOptions& options, Shared& shared);
    TranscriptionResult transcribeSpan(LogitsSource& source, const SpanRequest& span,
                                       const DecodingOptions& options, Shared& shared);

    std::shared_ptr<InferenceBackend> m_backend;
    Tokenizer m_tokenizer;
    int m_threads = 1;
};

} // namespace quorvel::whisper

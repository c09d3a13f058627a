#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::whisper {

// Most hypotheses a window keeps: beams, or candidates sampled above temperature 0.
constexpr int kMaxBeamSize = 8;

enum class DecodingTask { transcribe, translate };

enum class ChunkingStrategy {
    none, // 30 s windows, each starting where the previous one's last timestamp ended
    vad,  // split at silences into pieces of at most 30 s, decoded in parallel
};

struct DecodingOptions {
    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    // Language code; detected from the first window when empty (multilingual models only).
    std::optional<std::string> language;
    // Detect even when a language is given (the detected one is then used).
    bool detectLanguage = false;

    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224; // tokens per window
    int topK = 5;           // tokens one sampling step draws from above temperature 0
    std::uint64_t seed = 0;

    // Hypotheses searched at temperature 0: 1 decodes greedily (the live default), 2..8 keep that many
    // beams, each with its own key/value cache.
    int beamSize = 1;
    // The search ends once round(beamSize × patience) hypotheses have finished; above 1 a finished
    // beam's place goes to the next best candidate until then.
    float patience = 1.0f;
    // Candidates sampled at each temperature above 0; the best scored one is kept.
    int bestOf = 1;
    // Scores are the summed log-probability over the length when empty, else over ((5 + length) / 6)^p.
    std::optional<float> lengthPenalty;

    bool usePrefillPrompt = true; // start each window with start-of-transcript, language and task
    bool usePrefillCache = true;  // keep the decoder cache of the prompt between fallbacks
    bool skipSpecialTokens = true;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    // Latest time the first timestamp of a window may take.
    std::optional<float> maxInitialTimestamp = 1.0f;
    // Longest a window may be, in seconds (30 when not given).
    std::optional<float> maxWindowSeek;

    // Pairs of start/end seconds to decode; an odd trailing start runs to the end of the audio.
    std::vector<float> clipTimestamps;
    // A timestamp within this many seconds of the end of the audio ends the window, and less audio than
    // this left after a window is not decoded.
    float windowClipTime = 1.0f;

    // Text the first window continues (names, spelling, style), fed as previous text before promptTokens.
    std::string initialPrompt;
    std::vector<int> promptTokens; // previous-text context, fed after <|startofprev|>
    std::vector<int> prefixTokens; // forced at the start of the first window
    // Tokens never produced; when not given, none (the special tokens are always kept out of text).
    std::optional<std::vector<int>> suppressTokens;
    bool suppressBlank = false;
    // Feed the previous window's tokens as context of the next one (at temperatures below 0.5).
    bool conditionOnPreviousText = true;

    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;

    int concurrentWorkerCount = 0; // 0: the number of processors
    ChunkingStrategy chunkingStrategy = ChunkingStrategy::none;
};

} // namespace quorvel::whisper

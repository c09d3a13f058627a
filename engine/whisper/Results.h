#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::whisper {

class Tokenizer;

struct WordTiming {
    std::string word; // with its leading space as the model produced it
    std::vector<int> tokens;
    float start = 0.0f;
    float end = 0.0f;
    float probability = 0.0f;

    bool operator==(const WordTiming&) const = default;
};

struct TranscriptionSegment {
    int id = 0;
    int seek = 0; // window start, in 10 ms mel frames
    float start = 0.0f;
    float end = 0.0f;
    std::string text;
    std::vector<int> tokens; // opening timestamp, text tokens, closing timestamp (when timestamps are on)
    std::vector<float> tokenLogProbs;
    float temperature = 0.0f;
    float avgLogProb = 0.0f;
    float compressionRatio = 0.0f;
    float noSpeechProb = 0.0f;
    std::optional<std::vector<WordTiming>> words;

    bool operator==(const TranscriptionSegment&) const = default;
};

struct TranscriptionTimings {
    double melMs = 0.0;
    double encoderMs = 0.0;
    double decoderMs = 0.0;
    double totalMs = 0.0;
    int decodedTokens = 0;
    int totalDecodingFallbacks = 0;
    int windows = 0;
};

struct TranscriptionResult {
    std::string text;
    std::string language;
    std::vector<TranscriptionSegment> segments;
    TranscriptionTimings timings;
    // Set by a merge with confirmed words; otherwise the words are those of the segments.
    std::optional<std::vector<WordTiming>> words;

    std::vector<WordTiming> allWords() const;
};

// What the model sees and says first: the first window's log-mel [nMels][3000] and the raw logits
// [nVocab] of the first decoding step after the prompt.
struct FirstWindowProbe {
    std::vector<float> mel;
    std::vector<float> logits;
};

struct TranscriptionProgress {
    std::string text; // of the current window so far
    std::vector<int> tokens;
    std::optional<float> avgLogProb;
    int windowId = 0;
    TranscriptionTimings timings;
    // Share of the audio transcribed so far, 0..1, over all pieces decoded in parallel: finished
    // windows count whole, the window being decoded half.
    double fractionDone = 0.0;
};

// Called for each decoded token; returning false ends the current window early.
using ProgressCallback = std::function<bool(const TranscriptionProgress&)>;
// Called with the segments of each finished window.
using SegmentCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

class TranscriptionCancelled : public std::runtime_error {
public:
    TranscriptionCancelled()
        : std::runtime_error("transcription cancelled") {}
};

// UTF-8 bytes of the text divided by the size of their zlib-compressed form; 0 for empty text.
float compressionRatio(std::string_view text);
// Compression ratio of the text of the tokens (special tokens skipped).
float compressionRatio(const Tokenizer& tokenizer, std::span<const int> tokens);

} // namespace quorvel::whisper

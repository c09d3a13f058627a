#pragma once

#include "engine/whisper/DecodingOptions.h"
#include "engine/whisper/InferenceBackend.h"
#include "engine/whisper/LogitFilters.h"
#include "engine/whisper/Tokenizer.h"

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvel::whisper {

// What one decoding attempt of a window produced.
struct WindowDecodeResult {
    std::vector<int> tokens;     // after the prompt: forced prefix and sampled tokens, end-of-text excluded
    std::vector<float> logProbs; // one per token (0 for forced prefix tokens)
    // Per token, the timestamp the model found most probable at that step: where text that does not open
    // with a timestamp begins.
    std::vector<int> timestampGuesses;
    double sumLogProb = 0.0; // over the sampled tokens, end-of-text included
    int sampledCount = 0;    // tokens sampled, end-of-text included
    float endLogProb = 0.0f; // of the end-of-text token, when reached
    float avgLogProb = 0.0f;
    float firstTokenLogProb = 0.0f;
    float noSpeechProb = 0.0f;
    float temperature = 0.0f;
    float compressionRatio = 0.0f;
    bool reachedEnd = false;   // end-of-text sampled
    bool stoppedEarly = false; // the progress callback asked to stop
    int fallbacks = 0;         // attempts before this one
    // Tokens decoded beyond one per step reported to the hook: the other beams' (all attempts).
    int extraDecodedTokens = 0;
};

struct WindowRequest {
    float startSeconds = 0.0f;      // time of the window's first frame
    float contentEndSeconds = 0.0f; // end of the audio that this window may describe
    std::vector<int> context;       // previous-text tokens (empty: none)
    std::vector<int> prefix;        // forced first tokens
};

// Per-token hook: tokens so far, their average log-probability; returns false to stop the window.
using TokenHook = std::function<bool(const std::vector<int>& tokens, float avgLogProb)>;

// Decodes windows of one clip with the decoding rules and temperature fallback.
class WindowDecoder {
public:
    WindowDecoder(const Tokenizer& tokenizer, LogitsSource& source, const DecodingOptions& options,
                  std::string languageCode, int nTextCtx);

    // The prompt: [<|startofprev|> context] <|startoftranscript|> [language task] [<|notimestamps|>].
    std::vector<int> prompt(const std::vector<int>& context) const;

    // The encoder must have run on the window. Tries the start temperature, then higher ones while the
    // result fails the quality thresholds.
    WindowDecodeResult decode(const WindowRequest& request, const TokenHook& hook,
                              const std::atomic<bool>* cancel);

    WindowDecodeResult decodeAt(const WindowRequest& request, float temperature, const TokenHook& hook,
                                const std::atomic<bool>* cancel);

    // True when a result must be decoded again at a higher temperature.
    bool needsFallback(const WindowDecodeResult& result) const;
    // True when the window holds no speech.
    bool isSilence(const WindowDecodeResult& result) const;

    // The length-normalised score that ranks finished hypotheses (beams, best-of candidates).
    double score(const WindowDecodeResult& result) const;

private:
    // After the prompt and the forced prefix: the logits of the first free position.
    struct Start {
        std::vector<float> logits;
        int nPast = 0;
        float noSpeechProb = 0.0f;
        std::vector<int> prefix;
    };
    Start begin(const WindowRequest& request);
    WindowDecodeResult sample(const WindowRequest& request, const Start& start, float temperature,
                              const TokenHook& hook, const std::atomic<bool>* cancel);
    WindowDecodeResult beamSearch(const WindowRequest& request, const Start& start, const TokenHook& hook,
                                  const std::atomic<bool>* cancel);
    int budget(const Start& start) const;
    bool closesWindow(const WindowRequest& request, int token) const;
    void checkLogits(std::span<const float> logits) const;
    int chooseToken(std::span<const float> logits, float temperature);

    const Tokenizer& m_tokenizer;
    LogitsSource& m_source;
    const DecodingOptions& m_options;
    std::string m_language;
    int m_nTextCtx;
    LogitFilterSettings m_filters;
    std::mt19937_64 m_rng;
    // Prompt already in the decoder cache, with its logits (prefill cache across fallbacks).
    std::vector<int> m_cachedPrompt;
    std::vector<float> m_cachedLastLogits;
    float m_cachedNoSpeech = 0.0f;
};

// Language code of the most probable language token after <|startoftranscript|>; the encoder must have
// run on the window.
std::string detectLanguage(const Tokenizer& tokenizer, LogitsSource& source);

} // namespace quorvel::whisper

#include "engine/whisper/WindowDecoder.h"

#include "engine/whisper/Model.h"
#include "engine/whisper/Results.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorvel::whisper {

WindowDecoder::WindowDecoder(const Tokenizer& tokenizer, LogitsSource& source, const DecodingOptions& options,
                             std::string languageCode, int nTextCtx)
    : m_tokenizer(tokenizer)
    , m_source(source)
    , m_options(options)
    , m_language(std::move(languageCode))
    , m_nTextCtx(nTextCtx)
    , m_rng(options.seed) {
    if (options.suppressTokens)
        m_filters.suppressTokens = *options.suppressTokens;
    m_filters.suppressBlank = options.suppressBlank;
    m_filters.withTimestamps = !options.withoutTimestamps;
    if (options.maxInitialTimestamp)
        m_filters.maxInitialTimestampIndex =
            static_cast<int>(std::lround(*options.maxInitialTimestamp / Tokenizer::kTimestampStep));
}

std::vector<int> WindowDecoder::prompt(const std::vector<int>& context) const {
    std::vector<int> tokens;
    if (!context.empty()) {
        tokens.push_back(m_tokenizer.prev());
        const std::size_t keep = std::min<std::size_t>(context.size(), std::max(0, m_nTextCtx / 2 - 1));
        tokens.insert(tokens.end(), context.end() - static_cast<std::ptrdiff_t>(keep), context.end());
    }
    tokens.push_back(m_tokenizer.sot());
    if (m_tokenizer.isMultilingual() && m_options.usePrefillPrompt) {
        const int lang = m_tokenizer.languageToken(m_language);
        tokens.push_back(lang >= 0 ? lang : m_tokenizer.languageToken("en"));
        tokens.push_back(m_options.task == DecodingTask::translate ? m_tokenizer.translate()
                                                                   : m_tokenizer.transcribe());
    }
    if (m_options.withoutTimestamps)
        tokens.push_back(m_tokenizer.noTimestamps());
    return tokens;
}

int WindowDecoder::chooseToken(std::span<const float> logits, float temperature) {
    if (temperature <= 0.0f)
        return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    const int k = std::max(1, m_options.topK);
    std::vector<int> ids(logits.size());
    std::iota(ids.begin(), ids.end(), 0);
    const auto kth = ids.begin() + std::min<std::size_t>(k, ids.size());
    std::partial_sort(ids.begin(), kth, ids.end(), [&](int a, int b) { return logits[a] > logits[b]; });
    std::vector<double> weights;
    const float best = logits[ids[0]];
    for (auto it = ids.begin(); it != kth; ++it) {
        const float v = logits[*it];
        weights.push_back(std::isfinite(v) ? std::exp(static_cast<double>(v - best) / temperature) : 0.0);
    }
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    return ids[pick(m_rng)];
}

WindowDecodeResult WindowDecoder::decodeAt(const WindowRequest& request, float temperature,
                                           const TokenHook& hook, const std::atomic<bool>* cancel) {
    const int nVocab = m_tokenizer.vocabSize();
    WindowDecodeResult result;
    result.temperature = temperature;

    const std::vector<int> promptTokens = prompt(request.context);
    const int sotIndex = static_cast<int>(
        std::find(promptTokens.begin(), promptTokens.end(), m_tokenizer.sot()) - promptTokens.begin());
    std::vector<float> logits(nVocab);
    int nPast = 0;
    if (m_options.usePrefillCache && m_cachedPrompt == promptTokens) {
        logits = m_cachedLastLogits;
        result.noSpeechProb = m_cachedNoSpeech;
    } else {
        const int rows[2] = {sotIndex, static_cast<int>(promptTokens.size()) - 1};
        std::vector<float> out(2 * static_cast<std::size_t>(nVocab));
        m_source.decode(promptTokens, 0, rows, out);
        std::vector<float> probs(nVocab);
        logSoftmax(std::span<const float>(out.data(), nVocab), probs);
        result.noSpeechProb = std::exp(probs[m_tokenizer.noSpeech()]);
        logits.assign(out.begin() + nVocab, out.end());
        m_cachedPrompt = promptTokens;
        m_cachedLastLogits = logits;
        m_cachedNoSpeech = result.noSpeechProb;
    }
    nPast = static_cast<int>(promptTokens.size());

    if (!request.prefix.empty()) {
        const int last = static_cast<int>(request.prefix.size()) - 1;
        m_source.decode(request.prefix, nPast, std::span<const int>(&last, 1), logits);
        nPast += static_cast<int>(request.prefix.size());
        result.tokens = request.prefix;
        result.logProbs.assign(request.prefix.size(), 0.0f);
        result.timestampGuesses.assign(request.prefix.size(), m_tokenizer.timestampBegin());
    }

    const int budget = std::min(m_options.sampleLength, m_nTextCtx - nPast);
    if (budget <= 0)
        // The same words as the decoder's when the prompt alone does not fit: no room is no room.
        throw WhisperError("decoder: " + std::to_string(nPast + 1) +
                           " positions exceed the text context of " + std::to_string(m_nTextCtx));
    std::vector<float> filtered(nVocab);
    std::vector<float> logprobs(nVocab);
    int sampledCount = 0;
    for (int step = 0; step < budget; ++step) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            throw TranscriptionCancelled();
        // Damaged weights (NaN) would otherwise decode as a run of whatever token sorts first.
        if (std::any_of(logits.begin(), logits.end(), [](float v) { return std::isnan(v); }))
            throw WhisperError("the model computed invalid values (NaN): its weights are damaged");
        filtered = logits;
        applyLogitFilters(filtered, result.tokens, m_tokenizer, m_filters, &logprobs);
        const int token = chooseToken(filtered, temperature);
        const float lp = logprobs[token];
        if (sampledCount == 0)
            result.firstTokenLogProb = lp;
        ++sampledCount;
        result.sumLogProb += lp;
        if (token == m_tokenizer.eot()) {
            result.reachedEnd = true;
            break;
        }
        result.tokens.push_back(token);
        result.logProbs.push_back(lp);
        const auto timestamps = std::span<const float>(filtered).subspan(m_tokenizer.timestampBegin());
        result.timestampGuesses.push_back(
            m_tokenizer.timestampBegin() +
            static_cast<int>(std::max_element(timestamps.begin(), timestamps.end()) - timestamps.begin()));

        const float avg = static_cast<float>(result.sumLogProb / sampledCount);
        if (hook && !hook(result.tokens, avg)) {
            result.stoppedEarly = true;
            break;
        }
        // A timestamp at the end of the audio closes the window: nothing after it can be heard.
        if (m_tokenizer.isTimestamp(token) &&
            request.startSeconds + m_tokenizer.timestampSeconds(token) + m_options.windowClipTime >=
                request.contentEndSeconds)
            break;
        if (step + 1 == budget)
            break;
        const int row = 0;
        m_source.decode(std::span<const int>(&token, 1), nPast, std::span<const int>(&row, 1), logits);
        ++nPast;
    }
    // The end-of-text token counts in the average, as one more sampled token.
    result.avgLogProb = sampledCount > 0 ? static_cast<float>(result.sumLogProb / sampledCount) : 0.0f;
    result.compressionRatio = compressionRatio(m_tokenizer, result.tokens);
    return result;
}

bool WindowDecoder::needsFallback(const WindowDecodeResult& result) const {
    if (m_options.compressionRatioThreshold && result.compressionRatio > *m_options.compressionRatioThreshold)
        return true;
    if (isSilence(result))
        return false;
    if (m_options.logProbThreshold && result.avgLogProb < *m_options.logProbThreshold)
        return true;
    if (m_options.firstTokenLogProbThreshold &&
        result.firstTokenLogProb < *m_options.firstTokenLogProbThreshold)
        return true;
    return false;
}

bool WindowDecoder::isSilence(const WindowDecodeResult& result) const {
    if (!m_options.noSpeechThreshold || result.noSpeechProb <= *m_options.noSpeechThreshold)
        return false;
    return m_options.logProbThreshold && result.avgLogProb < *m_options.logProbThreshold;
}

WindowDecodeResult WindowDecoder::decode(const WindowRequest& request, const TokenHook& hook,
                                         const std::atomic<bool>* cancel) {
    // The prompt cache belongs to the encoder output of this window only.
    m_cachedPrompt.clear();
    WindowDecodeResult result;
    const int attempts = 1 + std::max(0, m_options.temperatureFallbackCount);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const float temperature = m_options.temperature + attempt * m_options.temperatureIncrementOnFallback;
        if (attempt > 0 && temperature > 1.0f + 1e-6f)
            break;
        result = decodeAt(request, temperature, hook, cancel);
        result.fallbacks = attempt;
        if (!needsFallback(result))
            break;
    }
    return result;
}

std::string detectLanguage(const Tokenizer& tokenizer, LogitsSource& source) {
    if (!tokenizer.isMultilingual())
        return "en";
    const int sot = tokenizer.sot();
    const int row = 0;
    std::vector<float> logits(tokenizer.vocabSize());
    source.decode(std::span<const int>(&sot, 1), 0, std::span<const int>(&row, 1), logits);
    int best = sot + 1;
    for (int token = sot + 1; token < tokenizer.translate(); ++token) {
        if (logits[token] > logits[best])
            best = token;
    }
    return tokenizer.languageOf(best);
}

} // namespace quorvel::whisper

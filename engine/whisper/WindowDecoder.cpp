/*
 * Decodes one audio window into text tokens, given an encoder that has already run on it. begin
 * builds the prompt and prefills it through the LogitsSource. Across temperature retries of the
 * same window, it reuses the prefill logits and no-speech probability it cached, and sample and
 * beamSearch continue from that Start. decodeAt uses beam search at temperature 0 when beamSize is
 * above 1, and otherwise runs one or bestOf sampled candidates ranked by score. decode repeats
 * decodeAt at rising temperatures until needsFallback is false.
 */
#include "engine/whisper/WindowDecoder.h"

#include "engine/whisper/Model.h"
#include "engine/whisper/Results.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorvel::whisper {

// The tokenizer, source and options are kept by reference, so they must outlive the decoder; the
// generator is seeded from options.seed, so sampled runs repeat for one seed.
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
    // Seconds become a timestamp index by dividing by the step and rounding to nearest, so a limit
    // worth 2.6 steps gives index 3.
    if (options.maxInitialTimestamp)
        m_filters.maxInitialTimestampIndex =
            static_cast<int>(std::lround(*options.maxInitialTimestamp / Tokenizer::kTimestampStep));
}

std::vector<int> WindowDecoder::prompt(const std::vector<int>& context) const {
    std::vector<int> tokens;
    if (!context.empty()) {
        tokens.push_back(m_tokenizer.prev());
        // Only the most recent context tokens are kept, at most half the text context minus one:
        // nTextCtx 448 keeps the last 223, and an nTextCtx below 4 keeps none but still emits the
        // previous-text marker.
        const std::size_t keep = std::min<std::size_t>(context.size(), std::max(0, m_nTextCtx / 2 - 1));
        tokens.insert(tokens.end(), context.end() - static_cast<std::ptrdiff_t>(keep), context.end());
    }
    tokens.push_back(m_tokenizer.sot());
    if (m_tokenizer.isMultilingual() && m_options.usePrefillPrompt) {
        const int lang = m_tokenizer.languageToken(m_language);
        // A language code the tokenizer does not know (negative token) falls back to the English
        // token, so a multilingual prompt always carries a language.
        tokens.push_back(lang >= 0 ? lang : m_tokenizer.languageToken("en"));
        tokens.push_back(m_options.task == DecodingTask::translate ? m_tokenizer.translate()
                                                                   : m_tokenizer.transcribe());
    }
    if (m_options.withoutTimestamps)
        tokens.push_back(m_tokenizer.noTimestamps());
    return tokens;
}

// At temperature 0 or below this is greedy, and the first maximum wins ties; otherwise it samples
// among the k highest logits.
int WindowDecoder::chooseToken(std::span<const float> logits, float temperature) {
    if (temperature <= 0.0f)
        return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    const int k = std::max(1, m_options.topK);
    std::vector<int> ids(logits.size());
    std::iota(ids.begin(), ids.end(), 0);
    // A k above the vocabulary size is clamped, so partial_sort never runs past the end.
    const auto kth = ids.begin() + std::min<std::size_t>(k, ids.size());
    std::partial_sort(ids.begin(), kth, ids.end(), [&](int a, int b) { return logits[a] > logits[b]; });
    std::vector<double> weights;
    const float best = logits[ids[0]];
    for (auto it = ids.begin(); it != kth; ++it) {
        const float v = logits[*it];
        // Weights are exp((logit − best)/T); subtracting the top logit keeps exp from overflowing,
        // and non-finite logits weigh 0. Example: logits 2 and 1 at T=1 give weights 1 and 0.368,
        // picked with probability 0.731 and 0.269.
        weights.push_back(std::isfinite(v) ? std::exp(static_cast<double>(v - best) / temperature) : 0.0);
    }
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    return ids[pick(m_rng)];
}

// Prefills the prompt and the forced prefix, and returns the logits of the first free position
// with the no-speech probability read at the start-of-transcript position.
WindowDecoder::Start WindowDecoder::begin(const WindowRequest& request) {
    const int nVocab = m_tokenizer.vocabSize();
    Start start;
    const std::vector<int> promptTokens = prompt(request.context);
    // The start-of-transcript is not at index 0 when a previous-text block precedes it; its output
    // row holds the no-speech token's distribution.
    const int sotIndex = static_cast<int>(
        std::find(promptTokens.begin(), promptTokens.end(), m_tokenizer.sot()) - promptTokens.begin());
    // A retry of the same window builds the same prompt, which is already in the decoder cache, so
    // the stored logits are reused instead of decoding it again.
    if (m_options.usePrefillCache && m_cachedPrompt == promptTokens) {
        start.logits = m_cachedLastLogits;
        start.noSpeechProb = m_cachedNoSpeech;
    } else {
        // Two rows are read back in one pass. Row 0 is at the start-of-transcript, and row 1 is at
        // the last prompt token, which predicts the first token after the prompt.
        const int rows[2] = {sotIndex, static_cast<int>(promptTokens.size()) - 1};
        std::vector<float> out(2 * static_cast<std::size_t>(nVocab));
        m_source.decode(promptTokens, 0, rows, out);
        std::vector<float> probs(nVocab);
        logSoftmax(std::span<const float>(out.data(), nVocab), probs);
        // The no-speech probability comes from a log-softmax of the raw row, so the logit filters
        // never affect it.
        start.noSpeechProb = std::exp(probs[m_tokenizer.noSpeech()]);
        start.logits.assign(out.begin() + nVocab, out.end());
        m_cachedPrompt = promptTokens;
        m_cachedLastLogits = start.logits;
        m_cachedNoSpeech = start.noSpeechProb;
    }
    start.nPast = static_cast<int>(promptTokens.size());
    if (!request.prefix.empty()) {
        const int last = static_cast<int>(request.prefix.size()) - 1;
        // The prefix is decoded after the prompt, and only its last position's logits replace
        // start.logits as the distribution for the first sampled token.
        m_source.decode(request.prefix, start.nPast, std::span<const int>(&last, 1), start.logits);
        start.nPast += static_cast<int>(request.prefix.size());
        start.prefix = request.prefix;
    }
    // Sampling even one token needs nPast + 1 positions, so a zero or negative budget throws
    // instead of producing an empty window.
    if (budget(start) <= 0)
        // The same words as the decoder's when the prompt alone does not fit: no room is no room.
        throw WhisperError("decoder: " + std::to_string(start.nPast + 1) +
                           " positions exceed the text context of " + std::to_string(m_nTextCtx));
    return start;
}

int WindowDecoder::budget(const Start& start) const {
    // Steps are bounded both by sampleLength and by the context left: nTextCtx 448 with nPast 230
    // and sampleLength 224 gives 218.
    return std::min(m_options.sampleLength, m_nTextCtx - start.nPast);
}

bool WindowDecoder::closesWindow(const WindowRequest& request, int token) const {
    // A timestamp at the end of the audio closes the window: nothing after it can be heard.
    return m_tokenizer.isTimestamp(token) &&
           request.startSeconds + m_tokenizer.timestampSeconds(token) + m_options.windowClipTime >=
               request.contentEndSeconds;
}

// Only NaN is rejected here; infinite logits pass and are weighted 0 or skipped later as
// non-finite.
void WindowDecoder::checkLogits(std::span<const float> logits) const {
    // Damaged weights (NaN) would otherwise decode as a run of whatever token sorts first.
    if (std::any_of(logits.begin(), logits.end(), [](float v) { return std::isnan(v); }))
        throw WhisperError("the model computed invalid values (NaN): its weights are damaged");
}

namespace {

// The hypothesis so far, with the forced prefix first.
WindowDecodeResult startedResult(const std::vector<int>& prefix, int timestampBegin, float temperature,
                                 float noSpeechProb) {
    // Forced prefix tokens carry log-probability 0 and the first timestamp token as their guess,
    // and they count in neither sumLogProb nor sampledCount.
    WindowDecodeResult result;
    result.temperature = temperature;
    result.noSpeechProb = noSpeechProb;
    result.tokens = prefix;
    result.logProbs.assign(prefix.size(), 0.0f);
    result.timestampGuesses.assign(prefix.size(), timestampBegin);
    return result;
}

// Takes the argmax over the filtered logits from timestampBegin to the end of the vocabulary,
// offset back to a token id; timestamp tokens are taken to fill that tail of the vocabulary.
int timestampGuess(const Tokenizer& tokenizer, std::span<const float> filtered) {
    const auto timestamps = filtered.subspan(tokenizer.timestampBegin());
    return tokenizer.timestampBegin() +
           static_cast<int>(std::max_element(timestamps.begin(), timestamps.end()) - timestamps.begin());
}

} // namespace

// Each call restarts at start.nPast, so a later best-of candidate decodes over the cache positions
// the previous candidate wrote.
WindowDecodeResult WindowDecoder::sample(const WindowRequest& request, const Start& start, float temperature,
                                         const TokenHook& hook, const std::atomic<bool>* cancel) {
    const int nVocab = m_tokenizer.vocabSize();
    WindowDecodeResult result =
        startedResult(start.prefix, m_tokenizer.timestampBegin(), temperature, start.noSpeechProb);
    std::vector<float> logits = start.logits;
    int nPast = start.nPast;
    const int steps = budget(start);
    std::vector<float> filtered(nVocab);
    std::vector<float> logprobs(nVocab);
    int sampledCount = 0;
    for (int step = 0; step < steps; ++step) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            throw TranscriptionCancelled();
        checkLogits(logits);
        filtered = logits;
        // Filters run on a copy, against the whole history including the prefix, and fill logprobs
        // with the values summed below.
        applyLogitFilters(filtered, result.tokens, m_tokenizer, m_filters, &logprobs);
        const int token = chooseToken(filtered, temperature);
        const float lp = logprobs[token];
        if (sampledCount == 0)
            result.firstTokenLogProb = lp;
        ++sampledCount;
        result.sumLogProb += lp;
        // End-of-text adds to the sum and the count but never to tokens, logProbs or
        // timestampGuesses.
        if (token == m_tokenizer.eot()) {
            result.reachedEnd = true;
            result.endLogProb = lp;
            break;
        }
        result.tokens.push_back(token);
        result.logProbs.push_back(lp);
        result.timestampGuesses.push_back(timestampGuess(m_tokenizer, filtered));

        const float avg = static_cast<float>(result.sumLogProb / sampledCount);
        // The hook sees an average without end-of-text, because the loop leaves before this point
        // when end-of-text is sampled.
        if (hook && !hook(result.tokens, avg)) {
            result.stoppedEarly = true;
            break;
        }
        // Leaving before the decode saves one model call whose logits nothing would read.
        if (closesWindow(request, token) || step + 1 == steps)
            break;
        const int row = 0;
        // Only row 0 is read, the logits after the token just fed in, and they overwrite the
        // current ones.
        m_source.decode(std::span<const int>(&token, 1), nPast, std::span<const int>(&row, 1), logits);
        ++nPast;
    }
    // The end-of-text token counts in the average, as one more sampled token.
    result.sampledCount = sampledCount;
    result.avgLogProb = sampledCount > 0 ? static_cast<float>(result.sumLogProb / sampledCount) : 0.0f;
    result.compressionRatio = compressionRatio(m_tokenizer, result.tokens);
    return result;
}

WindowDecodeResult WindowDecoder::beamSearch(const WindowRequest& request, const Start& start,
                                             const TokenHook& hook, const std::atomic<bool>* cancel) {
    const int nVocab = m_tokenizer.vocabSize();
    const int beamSize = m_options.beamSize;
    // wanted is how many finished hypotheses end the search: beamSize 5 with patience 1.5 gives
    // lround(7.5) = 8, so 3 endings come free.
    const int wanted = std::max(1, static_cast<int>(std::lround(beamSize * m_options.patience)));
    struct Hypothesis {
        WindowDecodeResult result;
        int sampled = 0;
        int lane = 0;
        int nPast = 0;
        std::vector<float> logits; // of the position after the last token; empty once finished
    };
    struct Candidate {
        int parent = 0;
        int token = 0;
        float logProb = 0.0f;
        double sum = 0.0;
        int timestampGuess = 0;
    };
    std::vector<Hypothesis> live(1);
    live[0].result = startedResult(start.prefix, m_tokenizer.timestampBegin(), 0.0f, start.noSpeechProb);
    live[0].nPast = start.nPast;
    live[0].logits = start.logits;
    std::vector<Hypothesis> finished;
    // Every beam starts from the prompt's cache in lane 0; the copies are made as the beams part.
    int lanesMade = 1;
    int width = beamSize;
    int freeEndings = wanted - beamSize;
    int extraDecoded = 0;
    bool stopped = false;

    std::vector<float> filtered(nVocab);
    std::vector<float> logprobs(nVocab);
    std::vector<int> ids(nVocab);
    std::vector<Candidate> candidates;
    std::vector<float> stepped;
    const int steps = budget(start);
    for (int step = 0; step < steps && !live.empty(); ++step) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            throw TranscriptionCancelled();
        candidates.clear();
        for (std::size_t j = 0; j < live.size(); ++j) {
            Hypothesis& h = live[j];
            checkLogits(h.logits);
            filtered = h.logits;
            applyLogitFilters(filtered, h.result.tokens, m_tokenizer, m_filters, &logprobs);
            std::iota(ids.begin(), ids.end(), 0);
            // Each live hypothesis offers at most beamSize tokens, ranked by filtered logit with
            // the lower id first on ties. The first non-finite one ends the list, so suppressed
            // tokens never become candidates.
            const int k = std::min(beamSize, nVocab);
            std::partial_sort(ids.begin(), ids.begin() + k, ids.end(), [&](int a, int b) {
                return filtered[a] > filtered[b] || (filtered[a] == filtered[b] && a < b);
            });
            const int guess = timestampGuess(m_tokenizer, filtered);
            for (int i = 0; i < k; ++i) {
                const int token = ids[i];
                if (!std::isfinite(filtered[token]))
                    break;
                // A candidate's sum is its parent's running sum plus its own log-probability, and
                // all candidates across beams are ranked on it.
                candidates.push_back({static_cast<int>(j), token, logprobs[token],
                                      h.result.sumLogProb + logprobs[token], guess});
            }
        }
        // Stable: among equal scores the earlier beam and the likelier token come first.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.sum > b.sum; });

        // Pick the best candidates, each sequence once. A pick that ends its hypothesis takes its place
        // with it (the beam narrows), except the first (patience − 1) × beamSize endings.
        auto ends = [&](const Candidate& c) {
            // On the last budgeted step every candidate ends, so all picks go to finished.
            return c.token == m_tokenizer.eot() || closesWindow(request, c.token) || step + 1 == steps;
        };
        int places = width;
        int endings = static_cast<int>(finished.size());
        std::vector<const Candidate*> picked;
        for (const Candidate& c : candidates) {
            // Selection stops when the places are filled or enough hypotheses have finished,
            // counting endings from earlier steps.
            if (places == 0 || endings >= wanted)
                break;
            // The same token from parents with identical token sequences would form the same
            // hypothesis, so only the higher-ranked one is kept.
            const bool duplicate = std::any_of(picked.begin(), picked.end(), [&](const Candidate* p) {
                return p->token == c.token && live[p->parent].result.tokens == live[c.parent].result.tokens;
            });
            if (duplicate)
                continue;
            picked.push_back(&c);
            if (ends(c)) {
                ++endings;
                // With freeEndings 3, the first three endings of the whole search leave the width
                // unchanged; each later ending takes a place, so the next step has one beam fewer.
                if (freeEndings > 0) {
                    --freeEndings;
                    continue;
                }
            }
            --places;
        }

        // Copy-on-reorder: the first continuing child of a hypothesis keeps its lane, the others take
        // lanes nobody continues (finished or dropped hypotheses') and get the parent's cache copied in.
        std::vector<bool> parentLane(static_cast<std::size_t>(lanesMade), false);
        // A lane is free only if no pick has its parent on it, so copying into it loses no cache
        // that another child still needs.
        for (const Candidate* c : picked)
            parentLane[live[c->parent].lane] = true;
        std::vector<int> freeLanes;
        // Lanes are pushed from the highest down, so back() hands out the lowest free lane first:
        // lanesMade 4 with lanes 1 and 3 free gives [3, 1], and lane 1 is used first.
        for (int lane = lanesMade - 1; lane >= 0; --lane)
            if (!parentLane[lane])
                freeLanes.push_back(lane);
        std::vector<bool> laneKept(live.size(), false);

        std::vector<Hypothesis> next;
        for (const Candidate* c : picked) {
            const Hypothesis& parent = live[c->parent];
            Hypothesis h;
            h.result = parent.result;
            h.sampled = parent.sampled + 1;
            h.nPast = parent.nPast;
            WindowDecodeResult& r = h.result;
            if (parent.sampled == 0)
                r.firstTokenLogProb = c->logProb;
            r.sumLogProb = c->sum;
            r.sampledCount = h.sampled;
            // An end-of-text child finishes without appending a token and is never decoded
            // further.
            if (c->token == m_tokenizer.eot()) {
                r.reachedEnd = true;
                r.endLogProb = c->logProb;
                finished.push_back(std::move(h));
                continue;
            }
            r.tokens.push_back(c->token);
            r.logProbs.push_back(c->logProb);
            r.timestampGuesses.push_back(c->timestampGuess);
            // A closing timestamp, or any token on the last step, is appended and then finished
            // without a decode.
            if (ends(*c)) {
                finished.push_back(std::move(h));
                continue;
            }
            // The first continuing child takes over its parent's lane without a copy. Its
            // siblings' copies are made now, before decodeLanes writes the new token into that
            // lane, so they receive the parent's cache as it was.
            if (!laneKept[c->parent]) {
                laneKept[c->parent] = true;
                h.lane = parent.lane;
            } else {
                if (!freeLanes.empty()) {
                    h.lane = freeLanes.back();
                    freeLanes.pop_back();
                } else {
                    // With no free lane, a new lane number is opened, and lanesMade grows with the
                    // widest point of the search.
                    h.lane = lanesMade++;
                }
                m_source.copyLane(parent.lane, h.lane);
            }
            next.push_back(std::move(h));
        }
        // The number of continuing hypotheses sets the places for the next step.
        width = static_cast<int>(next.size());
        // Once enough hypotheses have finished, the live ones are dropped and the loop ends.
        if (static_cast<int>(finished.size()) >= wanted)
            next.clear();
        live = std::move(next);
        if (hook) {
            // The hook follows the live hypothesis with the highest raw sum and receives its
            // average over sampled tokens; with no live hypotheses it is not called.
            const Hypothesis* lead = nullptr;
            for (const auto& h : live)
                if (!lead || h.result.sumLogProb > lead->result.sumLogProb)
                    lead = &h;
            if (lead &&
                !hook(lead->result.tokens, static_cast<float>(lead->result.sumLogProb / lead->sampled))) {
                stopped = true;
                break;
            }
        }
        // One token per step is the lead's, and the other live beams' tokens are counted as extra.
        extraDecoded += std::max(0, static_cast<int>(live.size()) - 1);
        // All beams step together: the weights are read once for all of them.
        std::vector<int> lanes, tokens, positions;
        for (const Hypothesis& h : live) {
            lanes.push_back(h.lane);
            tokens.push_back(h.result.tokens.back());
            positions.push_back(h.nPast);
        }
        // stepped holds one vocabulary-sized row per live hypothesis, in live's order, and the
        // loop below splits it back.
        stepped.resize(live.size() * static_cast<std::size_t>(nVocab));
        if (!live.empty())
            m_source.decodeLanes(lanes, tokens, positions, stepped);
        for (std::size_t j = 0; j < live.size(); ++j) {
            live[j].logits.assign(stepped.begin() + static_cast<std::ptrdiff_t>(j * nVocab),
                                  stepped.begin() + static_cast<std::ptrdiff_t>((j + 1) * nVocab));
            ++live[j].nPast;
        }
    }
    // A search cut short (the budget, a stop) ranks what it has.
    if (finished.empty() || stopped)
        for (auto& h : live)
            finished.push_back(std::move(h));
    // Averages and counts are set only now, and every candidate reports the stop flag.
    for (auto& h : finished) {
        h.result.avgLogProb = h.sampled > 0 ? static_cast<float>(h.result.sumLogProb / h.sampled) : 0.0f;
        h.result.sampledCount = h.sampled;
        h.result.stoppedEarly = stopped;
    }
    // The winner is chosen by the length-normalised score rather than the raw sum, and on equal
    // scores max_element keeps the first.
    const auto best = std::max_element(finished.begin(), finished.end(), [&](const auto& a, const auto& b) {
        return score(a.result) < score(b.result);
    });
    WindowDecodeResult result = std::move(best->result);
    result.compressionRatio = compressionRatio(m_tokenizer, result.tokens);
    result.extraDecodedTokens = extraDecoded;
    return result;
}

// Example: 10 tokens after a 3-token prefix, with sampledCount 8 ending in end-of-text, give
// sampled 7 and first 3.
double WindowDecoder::score(const WindowDecodeResult& result) const {
    // What a window keeps is scored: with timestamps the sampled tokens up to the last timestamp (text
    // after it is decoded again in the next window), without them every sampled token and the end of
    // text. The forced prefix does not count.
    const std::size_t sampled = static_cast<std::size_t>(result.sampledCount - (result.reachedEnd ? 1 : 0));
    const std::size_t first = result.tokens.size() - std::min(sampled, result.tokens.size());
    std::size_t end = result.tokens.size();
    bool withEnd = result.reachedEnd;
    // With timestamps, end-of-text never counts, and text after the last sampled timestamp is
    // dropped: sampled [ts, a, b, ts, c] scores only the first four.
    if (!m_options.withoutTimestamps) {
        std::size_t last = end;
        for (std::size_t i = end; i > first; --i)
            if (m_tokenizer.isTimestamp(result.tokens[i - 1])) {
                last = i;
                break;
            }
        if (last != end || withEnd) {
            end = last;
            withEnd = false;
        }
    }
    double sum = withEnd ? result.endLogProb : 0.0;
    for (std::size_t i = first; i < end; ++i)
        sum += result.logProbs[i];
    const double length = static_cast<double>(end - first) + (withEnd ? 1.0 : 0.0);
    // With nothing left to score, the raw sum of log-probabilities is returned instead.
    if (length <= 0.0)
        return result.sumLogProb;
    // With a length penalty α, the divisor is ((5 + L)/6)^α, and otherwise it is plain L: L = 10
    // and α = 1 divide by 2.5 instead of 10.
    const double penalty =
        m_options.lengthPenalty ? std::pow((5.0 + length) / 6.0, *m_options.lengthPenalty) : length;
    return sum / penalty;
}

WindowDecodeResult WindowDecoder::decodeAt(const WindowRequest& request, float temperature,
                                           const TokenHook& hook, const std::atomic<bool>* cancel) {
    const Start start = begin(request);
    // Beam search runs only at temperature 0, so a raised fallback temperature switches to
    // sampling.
    if (temperature <= 0.0f && m_options.beamSize > 1)
        return beamSearch(request, start, hook, cancel);
    // At temperature 0 every sampled candidate would be the same greedy path, so only one runs.
    const int candidates = temperature > 0.0f ? std::max(1, m_options.bestOf) : 1;
    WindowDecodeResult best;
    for (int c = 0; c < candidates; ++c) {
        WindowDecodeResult result = sample(request, start, temperature, hook, cancel);
        // A candidate stopped by the hook replaces the best outright and ends the loop, so the
        // stop reaches the caller; equal scores keep the earlier candidate.
        if (c == 0 || result.stoppedEarly || score(result) > score(best))
            best = std::move(result);
        if (best.stoppedEarly)
            break;
    }
    return best;
}

bool WindowDecoder::needsFallback(const WindowDecodeResult& result) const {
    // A compression ratio over the threshold forces a retry even for silence; the silence
    // exemption covers only the log-probability checks.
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
    // Silence needs both thresholds set and both met: a no-speech probability above its threshold
    // and an average log-probability below the other.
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
        // Attempt 0 always runs, and later attempts stop above 1.0 with a small tolerance: start 0
        // and step 0.2 give 0, 0.2, …, 1.0, where 5 × 0.2 in float may land just above 1.
        if (attempt > 0 && temperature > 1.0f + 1e-6f)
            break;
        // extraDecodedTokens sums over all attempts, while every other field comes from the last
        // attempt, which is returned even if it still fails the thresholds.
        const int extra = result.extraDecodedTokens;
        result = decodeAt(request, temperature, hook, cancel);
        result.fallbacks = attempt;
        result.extraDecodedTokens += extra;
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
    // Feeds only the start-of-transcript token at position 0 and reads the distribution for the
    // token after it.
    source.decode(std::span<const int>(&sot, 1), 0, std::span<const int>(&row, 1), logits);
    // Only tokens strictly between start-of-transcript and translate are compared, taken as the
    // language tokens, and ties keep the lowest id.
    int best = sot + 1;
    for (int token = sot + 1; token < tokenizer.translate(); ++token) {
        if (logits[token] > logits[best])
            best = token;
    }
    return tokenizer.languageOf(best);
}

} // namespace quorvel::whisper

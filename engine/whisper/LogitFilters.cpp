/*
 * Applies the next-token decoding rules by writing −infinity into a logits span in place, and
 * converts logits to log-probabilities with kernels::logSumExp. applyLogitFilters first masks
 * fixed tokens, blanks and the special range from start-of-transcript to timestampBegin. It then
 * enforces timestamp pairing, non-decreasing times and the initial-timestamp limit. Finally it
 * computes log-probabilities, optionally into the caller's vector, and may mask all text so that a
 * timestamp is chosen. Ids below timestampBegin are text or specials; ids from timestampBegin to
 * the end of the vocabulary are timestamps.
 */
#include "engine/whisper/LogitFilters.h"

#include "engine/whisper/Kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::whisper {

namespace {
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Both bounds are clamped to the span, so callers may pass ranges running past the vocabulary; an
// empty or reversed range changes nothing.
void suppressRange(std::span<float> logits, int from, int to) {
    from = std::max(from, 0);
    to = std::min<int>(to, static_cast<int>(logits.size()));
    for (int i = from; i < to; ++i)
        logits[i] = kNegInf;
}
} // namespace

// out must hold at least logits.size() values; each entry is logit − log Σ exp, with the
// subtraction done in double.
void logSoftmax(std::span<const float> logits, std::span<float> out) {
    // Runs once or twice per token over the whole vocabulary while the decoder's threads wait.
    const double logSum = kernels::logSumExp(logits.data(), static_cast<int64_t>(logits.size()));
    for (std::size_t i = 0; i < logits.size(); ++i)
        out[i] = static_cast<float>(static_cast<double>(logits[i]) - logSum);
}

void applyLogitFilters(std::span<float> logits, std::span<const int> sampled, const Tokenizer& tokenizer,
                       const LogitFilterSettings& settings, std::vector<float>* reported) {
    const int vocab = static_cast<int>(logits.size());
    const int beg = tokenizer.timestampBegin();
    const int eot = tokenizer.eot();

    // Ids outside [0, vocab) are skipped rather than rejected.
    for (int token : settings.suppressTokens) {
        if (token >= 0 && token < vocab)
            logits[token] = kNegInf;
    }
    if (settings.suppressBlank && sampled.empty()) {
        for (int token : tokenizer.encode(" "))
            logits[token] = kNegInf;
        logits[eot] = kNegInf;
    }
    // Start-of-transcript up to and including no-timestamps: languages, tasks, previous-text markers.
    suppressRange(logits, tokenizer.sot(), beg);

    // Without timestamps, every timestamp is masked and the reported log-probabilities are taken
    // after that; none of the timestamp rules below apply.
    if (!settings.withTimestamps) {
        suppressRange(logits, beg, vocab);
        if (reported) {
            reported->resize(logits.size());
            logSoftmax(logits, *reported);
        }
        return;
    }

    // With fewer than two sampled tokens the penultimate counts as a timestamp. So after a lone
    // leading timestamp, such as sampled = [beg+3], all timestamps are masked and text must
    // follow. After [text, beg+50], ids below eot are masked instead, leaving end-of-text or
    // another timestamp.
    const bool lastWasTimestamp = !sampled.empty() && sampled.back() >= beg;
    const bool penultimateWasTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= beg;
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp)
            suppressRange(logits, beg, vocab);
        else
            suppressRange(logits, 0, eot);
    }

    // Only the latest timestamp matters. If it is beg+50, ids beg through beg+49 are masked, while
    // beg+50 itself stays allowed.
    for (auto it = sampled.rbegin(); it != sampled.rend(); ++it) {
        if (*it >= beg) {
            suppressRange(logits, beg, *it);
            break;
        }
    }

    // Applies only to the window's first token; with a limit of 50, ids from beg+51 onward are
    // masked.
    if (sampled.empty() && settings.maxInitialTimestampIndex >= 0)
        suppressRange(logits, beg + settings.maxInitialTimestampIndex + 1, vocab);

    // Compare the total probability of the timestamps with the most probable text token.
    std::vector<float> local;
    // The caller's vector, when given, keeps these log-probabilities from before the final rule;
    // otherwise a local buffer is used.
    std::vector<float>& logprobs = reported ? *reported : local;
    logprobs.resize(logits.size());
    logSoftmax(logits, logprobs);
    float maxTs = kNegInf;
    for (int i = beg; i < vocab; ++i)
        maxTs = std::max(maxTs, logprobs[i]);
    // Every timestamp is already masked, so there is nothing to compare.
    if (maxTs == kNegInf)
        return;
    // The sum is shifted by the largest timestamp log-probability, so exp cannot underflow to a
    // zero total.
    double sum = 0.0;
    for (int i = beg; i < vocab; ++i)
        sum += std::exp(static_cast<double>(logprobs[i]) - maxTs);
    const double timestampLogProb = std::log(sum) + maxTs;
    float maxText = kNegInf;
    for (int i = 0; i < beg; ++i)
        maxText = std::max(maxText, logprobs[i]);
    // The comparison is strict, so a tie keeps text allowed. Masking [0, beg) also removes
    // end-of-text, leaving only timestamps.
    if (timestampLogProb > maxText)
        suppressRange(logits, 0, beg);
}

} // namespace quorvel::whisper

#pragma once

#include "engine/whisper/Tokenizer.h"

#include <span>
#include <vector>

namespace quorvel::whisper {

struct LogitFilterSettings {
    std::vector<int> suppressTokens; // always -inf
    bool suppressBlank = false;      // " " and end-of-text may not open a window's text
    bool withTimestamps = true;
    int maxInitialTimestampIndex = -1; // highest timestamp index allowed first; -1: no limit
};

// Applies the decoding rules to the logits of the next token. `sampled` holds the tokens of the window so
// far after the prompt (forced prefix included).
//  - specials other than end-of-text and timestamps never appear in text;
//  - timestamps come in pairs: after a closing timestamp only a timestamp or the end may follow, after an
//    opening pair only text;
//  - timestamps never go back in time (equal is allowed: an empty segment);
//  - the first timestamp of a window is at most maxInitialTimestampIndex;
//  - when the timestamps together are more probable than any single text token, a timestamp is forced.
// When logprobs is given it receives the log-probabilities the token is reported with: those after every
// rule but the last, so a forced timestamp keeps the probability the model gave it.
void applyLogitFilters(std::span<float> logits, std::span<const int> sampled, const Tokenizer& tokenizer,
                       const LogitFilterSettings& settings, std::vector<float>* logprobs = nullptr);

// log_softmax in place-free form: writes log-probabilities of logits into out.
void logSoftmax(std::span<const float> logits, std::span<float> out);

} // namespace quorvel::whisper

/*
 * Tests the logit filter by building logits over the fake English-only vocabulary, running
 * applyLogitFilters after a chosen history of sampled tokens, and checking which token ids keep a
 * finite logit. The fixture holds one Tokenizer, a seconds-to-timestamp-id helper and a helper
 * that produces flat, filtered logits. The cases cover timestamp pairing and order, the limit on
 * the first timestamp, suppression of special, listed and blank tokens, and timestamps being
 * forced when their total probability beats the best text token.
 */
#include "FakeModel.h"

#include "engine/whisper/LogitFilters.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvel::whisper;
using namespace quorvel::whisper::testing;

namespace {

class LogitFilters : public ::testing::Test {
protected:
    // Built with kEnglishVocab, so eot, timestampBegin and the other special ids follow the
    // English-only layout.
    Tokenizer tok{fakeVocabulary(), kEnglishVocab};
    // Timestamp ids step by 0.02 s, so ts(1.0f) and ts(1.02f) are adjacent ids.
    int ts(float seconds) const { return tok.timestampToken(seconds); }

    // Flat logits with text slightly ahead of timestamps, filtered after `sampled`.
    std::vector<float> filtered(const std::vector<int>& sampled, const LogitFilterSettings& settings) {
        // Text ids get 10 and timestamp ids 0, so the text probability mass outweighs the
        // timestamps and only the pairing and order rules decide what stays allowed.
        std::vector<float> logits(kEnglishVocab, 0.0f);
        for (int i = 0; i < tok.timestampBegin(); ++i)
            logits[i] = 10.0f;
        applyLogitFilters(logits, sampled, tok, settings);
        return logits;
    }
    // A forbidden token is one whose logit the filter turned non-finite; anything still finite
    // counts as allowed.
    static bool allowed(const std::vector<float>& logits, int token) { return std::isfinite(logits[token]); }
};

} // namespace

TEST_F(LogitFilters, TimestampsComeInPairsAndNeverGoBack) {
    LogitFilterSettings settings;
    struct Case {
        const char* what;
        std::vector<int> sampled;
        std::vector<int> allowedTokens;
        std::vector<int> forbiddenTokens;
    };
    // Each case lists the ids expected to stay finite and those expected to be cut. A repeated
    // ts(2.0f) after a closing one opens the next pair, while ts(1.98f) and ts(0.0f) would go back
    // in time.
    const std::vector<Case> cases = {
        {"after a closing timestamp: a timestamp or the end",
         {kOne, ts(2.0f)},
         {ts(2.0f), ts(3.0f), tok.eot()},
         {kOne, ts(1.98f), ts(0.0f)}},
        {"after an opening pair: text only",
         {kOne, ts(2.0f), ts(2.0f)},
         {kTwo, tok.eot()},
         {ts(2.0f), ts(5.0f)}},
        {"inside text: no earlier timestamp", {ts(1.0f), kOne}, {ts(1.0f), ts(4.0f), kTwo}, {ts(0.98f)}},
        {"a first timestamp opens text", {ts(0.5f)}, {kOne}, {ts(0.5f), ts(1.0f)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto logits = filtered(c.sampled, settings);
        for (int t : c.allowedTokens)
            EXPECT_TRUE(allowed(logits, t)) << t;
        for (int t : c.forbiddenTokens)
            EXPECT_FALSE(allowed(logits, t)) << t;
    }
}

// With a limit of 50 indices at 0.02 s each, the first timestamp may be at most 1.00 s, so
// ts(1.0f) passes and ts(1.02f), one index later, is cut.
TEST_F(LogitFilters, FirstTimestampIsLimited) {
    LogitFilterSettings settings;
    settings.maxInitialTimestampIndex = 50;
    const auto first = filtered({}, settings);
    EXPECT_TRUE(allowed(first, ts(1.0f)));
    EXPECT_FALSE(allowed(first, ts(1.02f)));
    EXPECT_TRUE(allowed(first, kOne)); // text may come first
    // Once text has been sampled the limit no longer applies, so ts(20.0f) is allowed.
    const auto later = filtered({kOne}, settings);
    EXPECT_TRUE(allowed(later, ts(20.0f)));
}

TEST_F(LogitFilters, SpecialsSuppressedTokensAndBlankStart) {
    LogitFilterSettings settings;
    settings.suppressTokens = {kThree};
    settings.suppressBlank = true;
    // With an empty history every special id, the listed kThree, end-of-text and the blank are cut
    // at the first step.
    const auto first = filtered({}, settings);
    for (int t : {tok.sot(), tok.languageToken("en"), tok.translate(), tok.transcribe(), tok.prev(),
                  tok.solm(), tok.noSpeech(), tok.noTimestamps(), kThree, tok.eot(), int{' '}})
        EXPECT_FALSE(allowed(first, t)) << t;
    EXPECT_TRUE(allowed(first, kOne));
    // After one text token the blank and end-of-text are allowed again, but kThree stays
    // suppressed.
    const auto later = filtered({kOne}, settings);
    EXPECT_TRUE(allowed(later, tok.eot()));
    EXPECT_TRUE(allowed(later, int{' '}));
    EXPECT_FALSE(allowed(later, kThree));

    // Without timestamps every timestamp id, from 0.00 s to 30.00 s, is cut.
    settings.withTimestamps = false;
    const auto plain = filtered({kOne}, settings);
    EXPECT_FALSE(allowed(plain, ts(0.0f)));
    EXPECT_FALSE(allowed(plain, ts(30.0f)));
}

TEST_F(LogitFilters, ProbableTimestampsWinOverText) {
    LogitFilterSettings settings;
    std::vector<float> logits(kEnglishVocab, -100.0f);
    logits[kOne] = 5.0f; // the best single token is text...
    // ts(1.0f) up to ts(1.2f) is ten ids at 0.02 s. Their mass is 10·e^4 ≈ 546 against e^5 ≈ 148
    // for kOne, so the filter must keep only timestamps.
    for (int i = ts(1.0f); i < ts(1.2f); ++i)
        logits[i] = 4.0f; // ...but the ten timestamps together are more probable
    // A text token as history keeps timestamps permitted by the pairing rule, so only the
    // probability comparison decides.
    applyLogitFilters(logits, std::vector<int>{kTwo}, tok, settings);
    EXPECT_FALSE(std::isfinite(logits[kOne]));
    EXPECT_TRUE(std::isfinite(logits[ts(1.0f)]));

    std::vector<float> textWins(kEnglishVocab, -100.0f);
    // With e^8 ≈ 2981 for kOne the text outweighs the ten timestamps' 546, so text stays allowed.
    textWins[kOne] = 8.0f;
    for (int i = ts(1.0f); i < ts(1.2f); ++i)
        textWins[i] = 4.0f;
    applyLogitFilters(textWins, std::vector<int>{kTwo}, tok, settings);
    EXPECT_TRUE(std::isfinite(textWins[kOne]));
}

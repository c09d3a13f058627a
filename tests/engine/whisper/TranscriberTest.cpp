/*
 * Checks that a Transcriber turns down language codes its model cannot decode, both through
 * checkLanguage and through transcribe, and both with the same error. A fake backend's vocabulary
 * size makes the model English-only (kEnglishVocab) or multilingual. Each case gives a vocabulary
 * size, an optional code, and a piece of text the error must contain, or null when the code should
 * be accepted.
 */
#include "FakeModel.h"

#include "engine/whisper/Transcriber.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quorvel::whisper;
using namespace quorvel::whisper::testing;

namespace {

constexpr int kMultilingualVocab = 51865;

// Ends every window at once: the tests only need decoding to start.
void endOfText(const ScriptState&, std::vector<float>& logits) {
    logits[50256] = 10.0f;
}

struct LanguageCase {
    const char* name;
    int nVocab;
    std::optional<std::string> language;
    const char* refusal; // part of the error message, or null when the code is accepted
};

class TranscriberLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(TranscriberLanguage, RefusesCodesTheModelCannotDecode) {
    const LanguageCase& c = GetParam();
    Transcriber transcriber(std::make_shared<FakeBackend>(endOfText, c.nVocab));
    DecodingOptions options;
    options.language = c.language;
    // 16000 zero samples, enough for decoding to start.
    const std::vector<float> second(16000);
    if (!c.refusal) {
        EXPECT_NO_THROW(transcriber.checkLanguage(c.language));
        EXPECT_NO_THROW(transcriber.transcribe(second, options));
        return;
    }
    // Attempt 0 goes through checkLanguage and attempt 1 through transcribe. Both must throw
    // std::invalid_argument naming the reason and the code; any other exception type fails the
    // test as an error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0)
                transcriber.checkLanguage(c.language);
            else
                transcriber.transcribe(second, options);
            ADD_FAILURE() << "accepted " << c.language.value_or("(none)");
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            // Dereferencing language is sound because every refusing case gives a code.
            EXPECT_NE(std::string(e.what()).find(*c.language), std::string::npos) << e.what();
        }
    }
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Transcriber, TranscriberLanguage,
    ::testing::Values(LanguageCase{"EnglishOnEnglishOnly", kEnglishVocab, "en", nullptr},
                      LanguageCase{"NoneOnEnglishOnly", kEnglishVocab, std::nullopt, nullptr},
                      LanguageCase{"GermanOnEnglishOnly", kEnglishVocab, "de", "English-only"},
                      LanguageCase{"UnknownOnEnglishOnly", kEnglishVocab, "xx", "English-only"},
                      LanguageCase{"GermanOnMultilingual", kMultilingualVocab, "de", nullptr},
                      LanguageCase{"UnknownOnMultilingual", kMultilingualVocab, "xx", "unknown language"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

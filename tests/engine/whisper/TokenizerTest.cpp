/*
 * Checks how the Tokenizer places special and timestamp ids by vocabulary size, rejects
 * vocabularies that cannot fit that layout, joins UTF-8 characters split across tokens, hides or
 * shows special tokens when decoding, and encodes text by longest match with exact round trips.
 * Each test builds a Tokenizer over a fakeVocabulary text table. It also covers the language name
 * tables and the compression ratio.
 */
#include "FakeModel.h"

#include "engine/whisper/Languages.h"
#include "engine/whisper/Results.h"
#include "engine/whisper/Tokenizer.h"

#include <gtest/gtest.h>

using namespace quorvel::whisper;
using namespace quorvel::whisper::testing;

TEST(Tokenizer, SpecialTokenIdsFollowTheVocabularySize) {
    struct Case {
        int nVocab;
        int eot, sot, translate, noTimestamps, timestampBegin, languages;
    };
    // End-of-text equals the text size: 50256 for English-only and 50257 otherwise.
    // Start-of-transcript follows it, and the 51866 layout adds a hundredth language, shifting
    // translate by one.
    const Case cases[] = {
        {51864, 50256, 50257, 50357, 50362, 50363, 99},  // English-only
        {51865, 50257, 50258, 50358, 50363, 50364, 99},  // multilingual
        {51866, 50257, 50258, 50359, 50364, 50365, 100}, // multilingual with Cantonese
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nVocab);
        // Multilingual sizes need 50257 text entries, English-only 50256.
        const Tokenizer tok(fakeVocabulary(c.nVocab >= 51865 ? 50257 : 50256), c.nVocab);
        EXPECT_EQ(tok.eot(), c.eot);
        EXPECT_EQ(tok.sot(), c.sot);
        EXPECT_EQ(tok.translate(), c.translate);
        EXPECT_EQ(tok.transcribe(), c.translate + 1);
        EXPECT_EQ(tok.noTimestamps(), c.noTimestamps);
        EXPECT_EQ(tok.timestampBegin(), c.timestampBegin);
        EXPECT_EQ(tok.languageCount(), c.languages);
        EXPECT_EQ(tok.languageToken("en"), c.sot + 1);
        EXPECT_EQ(tok.languageOf(c.sot + 2), "zh");
        // Timestamps fill the end of the vocabulary, for example 51864 − 50363 = 1501 ids, from
        // 0.00 s to 30.00 s at 0.02 s per id, so index 38 is 0.76 s.
        EXPECT_EQ(tok.timestampBegin() + Tokenizer::kTimestampCount, c.nVocab);
        EXPECT_EQ(tok.tokenBytes(c.nVocab - 1), "<|30.00|>");
        EXPECT_FLOAT_EQ(tok.timestampSeconds(tok.timestampBegin() + 38), 0.76f);
    }
    const Tokenizer multilingual(fakeVocabulary(50257), 51865);
    EXPECT_EQ(multilingual.languageToken("yue"), -1); // only the 51866-token models know it
}

TEST(Tokenizer, RejectsVocabulariesThatCannotBeWhisper) {
    // 1000 is too small for the layout, and 100 text entries do not match 51864.
    EXPECT_THROW(Tokenizer(fakeVocabulary(), 1000), std::invalid_argument);
    EXPECT_THROW(Tokenizer(fakeVocabulary(100), 51864), std::invalid_argument);
}

TEST(Tokenizer, JoinsCharactersSplitOverTokens) {
    auto vocab = fakeVocabulary();
    vocab[400] = " caf";
    vocab[401] = "\xC3";     // first byte of U+00E9
    vocab[402] = "\xA9 ok";  // its second byte, then text
    vocab[403] = "\xE2\x82"; // two of the three bytes of U+20AC
    const Tokenizer tok(vocab, kEnglishVocab);
    const std::vector<int> split = {400, 401, 402};
    // The two bytes of U+00E9 in separate tokens decode into one character.
    EXPECT_EQ(tok.decode(split), " caf\xC3\xA9 ok");
    const std::vector<int> cut = {400, 403};
    // Each byte of the unfinished three-byte sequence comes out as U+FFFD (EF BF BD).
    EXPECT_EQ(tok.decode(cut), " caf\xEF\xBF\xBD\xEF\xBF\xBD"); // an unfinished character is not passed on
    EXPECT_FALSE(isCompleteUtf8("\xC3"));
    EXPECT_TRUE(isCompleteUtf8("\xE2\x82\xAC"));
    EXPECT_FALSE(isCompleteUtf8("\xC0\xAF")); // overlong
}

TEST(Tokenizer, SkipsOrShowsSpecialTokens) {
    const Tokenizer tok(fakeVocabulary(), kEnglishVocab);
    const std::vector<int> tokens = {tok.sot(), tok.timestampBegin() + 50, kOne, tok.timestampBegin() + 100,
                                     tok.eot()};
    // By default special and timestamp tokens are dropped. Passing false shows them, with +50 as
    // 1.00 s and +100 as 2.00 s.
    EXPECT_EQ(tok.decode(tokens), " one");
    EXPECT_EQ(tok.decode(tokens, false), "<|startoftranscript|><|1.00|> one<|2.00|><|endoftext|>");
}

TEST(Tokenizer, EncodesTextWithLongestMatchesAndDecodesItBack) {
    const Tokenizer tok(fakeVocabulary(), kEnglishVocab);
    EXPECT_EQ(tok.encode(" one two"), (std::vector<int>{kOne, kTwo}));
    // The byte 'x' has no longer match after " one", so it is encoded as its own byte id.
    EXPECT_EQ(tok.encode(" onex"), (std::vector<int>{kOne, 'x'}));
    for (const std::string& text :
         std::vector<std::string>{" hello world!", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", std::string("\0a", 2)})
        EXPECT_EQ(tok.decode(tok.encode(text)), text);
    EXPECT_TRUE(tok.encode("").empty());
}

TEST(Languages, NamesMapToCodesWithEnglishAsDefault) {
    EXPECT_EQ(languageCodeFor("english"), "en");
    EXPECT_EQ(languageCodeFor("german"), "de");
    EXPECT_EQ(languageCodeFor("cantonese"), "yue");
    EXPECT_EQ(languageCodeFor("burmese"), "my");
    EXPECT_EQ(languageCodeFor("klingon"), "en");
    // Names are matched case-sensitively, so "English" gets the default.
    EXPECT_EQ(languageCodeFor("English"), "en"); // unknown spelling: the default
    EXPECT_EQ(modelLanguages().size(), 100u);
    EXPECT_EQ(languageIndex("en"), 0);
    EXPECT_EQ(languageIndex("su"), 98);
    const auto names = languageNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(CompressionRatio, RepetitionCompresses) {
    // Empty text gives 0; fifty repeats of one phrase compress past 2.4, while a plain sentence
    // stays below it.
    EXPECT_EQ(compressionRatio(""), 0.0f);
    std::string repeated;
    for (int i = 0; i < 50; ++i)
        repeated += " one two";
    EXPECT_GT(compressionRatio(repeated), 2.4f);
    EXPECT_LT(compressionRatio(" The quick brown fox jumps over the lazy dog."), 2.4f);
}

#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::whisper {

// Token ids of a Whisper vocabulary: the ordinary byte-level tokens read from the model file, then the
// special tokens, whose positions follow from the model's total vocabulary size.
class Tokenizer {
public:
    static constexpr int kTimestampCount = 1501; // <|0.00|> .. <|30.00|>
    static constexpr float kTimestampStep = 0.02f;

    // ordinaryTokens[i] holds the bytes of token i; nVocab is the model's logit count (51864 for
    // English-only models, 51865 or more for multilingual ones). Throws std::invalid_argument on a
    // vocabulary that cannot belong to a Whisper model.
    Tokenizer(std::vector<std::string> ordinaryTokens, int nVocab);

    int vocabSize() const { return m_nVocab; }
    bool isMultilingual() const { return m_multilingual; }
    int languageCount() const { return m_translate - m_sot - 1; }

    int eot() const { return m_eot; }
    int sot() const { return m_sot; }
    int translate() const { return m_translate; }
    int transcribe() const { return m_translate + 1; }
    int solm() const { return m_translate + 2; }
    int prev() const { return m_translate + 3; }
    int noSpeech() const { return m_translate + 4; }
    int noTimestamps() const { return m_translate + 5; }
    int timestampBegin() const { return m_translate + 6; }
    int timestampToken(float seconds) const;
    // -1 when the model has no token for the code.
    int languageToken(std::string_view code) const;
    // Code of a language token, empty for other ids.
    std::string languageOf(int token) const;

    bool isTimestamp(int token) const { return token >= timestampBegin() && token < m_nVocab; }
    bool isSpecial(int token) const { return token >= m_eot; }
    float timestampSeconds(int token) const { return (token - timestampBegin()) * kTimestampStep; }

    // Raw bytes of one token; specials as "<|name|>".
    std::string tokenBytes(int token) const;

    // UTF-8 text of a token sequence. Bytes are joined before conversion, so a character split over
    // several tokens comes out whole; bytes that still form no valid UTF-8 become U+FFFD.
    std::string decode(std::span<const int> tokens, bool skipSpecial = true) const;

    // Tokens for prompt or prefix text: from each position the longest vocabulary entry that matches the
    // following bytes (the lower id on equal length). Every byte has a token, so any text encodes, and
    // decode(encode(t)) == t.
    std::vector<int> encode(std::string_view text) const;

private:
    std::vector<std::string> m_tokens;
    std::unordered_map<std::string_view, int> m_byBytes;
    std::size_t m_longestToken = 1;
    int m_nVocab = 0;
    bool m_multilingual = false;
    int m_eot = 0;
    int m_sot = 0;
    int m_translate = 0;
};

// Replaces every byte that is not part of a valid UTF-8 sequence by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);
// True when the bytes are valid UTF-8 and end on a character boundary.
bool isCompleteUtf8(std::string_view bytes);

} // namespace quorvel::whisper

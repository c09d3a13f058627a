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

    int vocabSize() const { return nVocab_; }
    bool isMultilingual() const { return multilingual_; }
    int languageCount() const { return translate_ - sot_ - 1; }

    int eot() const { return eot_; }
    int sot() const { return sot_; }
    int translate() const { return translate_; }
    int transcribe() const { return translate_ + 1; }
    int solm() const { return translate_ + 2; }
    int prev() const { return translate_ + 3; }
    int noSpeech() const { return translate_ + 4; }
    int noTimestamps() const { return translate_ + 5; }
    int timestampBegin() const { return translate_ + 6; }
    int timestampToken(float seconds) const;
    // -1 when the model has no token for the code.
    int languageToken(std::string_view code) const;
    // Code of a language token, empty for other ids.
    std::string languageOf(int token) const;

    bool isTimestamp(int token) const { return token >= timestampBegin() && token < nVocab_; }
    bool isSpecial(int token) const { return token >= eot_; }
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
    std::vector<std::string> tokens_;
    std::unordered_map<std::string_view, int> byBytes_;
    std::size_t longestToken_ = 1;
    int nVocab_ = 0;
    bool multilingual_ = false;
    int eot_ = 0;
    int sot_ = 0;
    int translate_ = 0;
};

// Replaces every byte that is not part of a valid UTF-8 sequence by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);
// True when the bytes are valid UTF-8 and end on a character boundary.
bool isCompleteUtf8(std::string_view bytes);

} // namespace quorvel::whisper

/*
 * Maps Whisper token ids to bytes and back, and checks UTF-8. The constructor derives every
 * special-token id from the vocabulary size and indexes the ordinary tokens by their bytes for
 * encode's greedy longest match. decode joins raw token bytes and passes them through
 * sanitizeUtf8. sanitizeUtf8 and isCompleteUtf8 both walk the bytes with validSequenceLength.
 */
#include "engine/whisper/Tokenizer.h"

#include "engine/whisper/Languages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace quorvel::whisper {

namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when it is invalid or cut short.
std::size_t validSequenceLength(std::string_view bytes, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    unsigned minValue = 0;
    unsigned value = 0;
    if (b0 < 0x80)
        return 1;
    // The lead byte fixes the sequence length and its payload bits. minValue is the smallest code
    // point that needs that length, so longer-than-needed encodings can be rejected below.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        value = b0 & 0x1F;
        minValue = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        value = b0 & 0x0F;
        minValue = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        value = b0 & 0x07;
        minValue = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as invalid. Callers then treat its lead
    // byte as a bad byte.
    if (i + len > bytes.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogate code points.
    if (value < minValue || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return len;
}

} // namespace

std::string sanitizeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = validSequenceLength(bytes, i);
        // Only the offending byte is replaced, and scanning resumes at the next byte. A three-byte
        // lead and one continuation byte followed by 'a' give two U+FFFD and then the 'a'.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

// An empty input counts as complete. A trailing partial character makes this false, since
// validSequenceLength reports a cut-off sequence as 0.
bool isCompleteUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = validSequenceLength(bytes, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

Tokenizer::Tokenizer(std::vector<std::string> ordinaryTokens, int nVocab)
    : m_tokens(std::move(ordinaryTokens))
    , m_nVocab(nVocab) {
    // Worked example for 51865 logits: eot 50257, sot 50258, translate 51865 - 1501 - 6 = 50358,
    // so 99 language tokens. The six ids after translate are transcribe through noTimestamps and
    // the first timestamp.
    m_multilingual = nVocab >= 51865;
    m_eot = m_multilingual ? 50257 : 50256;
    m_sot = m_eot + 1;
    m_translate = nVocab - kTimestampCount - 6;
    // Besides the minimum size, at least 99 language ids must fit between sot and translate.
    if (nVocab < 51864 || m_translate - m_sot - 1 < 99)
        throw std::invalid_argument("vocabulary size " + std::to_string(nVocab) +
                                    " does not match a Whisper model");
    if (static_cast<int>(m_tokens.size()) < m_eot)
        throw std::invalid_argument("vocabulary has " + std::to_string(m_tokens.size()) +
                                    " ordinary tokens, expected " + std::to_string(m_eot));
    // Entries from eot upward are dropped, because those ids are specials that tokenBytes names
    // itself.
    m_tokens.resize(m_eot);
    for (int id = 0; id < m_eot; ++id) {
        const std::string& bytes = m_tokens[id];
        if (bytes.empty())
            continue;
        // The string_view keys point into the strings held by m_tokens, which no later member
        // function changes. emplace ignores a later duplicate, so the earlier id stays.
        m_byBytes.emplace(std::string_view(bytes), id); // keeps the lowest id of duplicates
        m_longestToken = std::max(m_longestToken, bytes.size());
    }
    // Requiring a one-byte token for each of the 256 byte values is what lets encode always
    // advance.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        if (!m_byBytes.contains(std::string_view(&c, 1)))
            throw std::invalid_argument("vocabulary has no token for byte " + std::to_string(b));
    }
}

int Tokenizer::timestampToken(float seconds) const {
    // Rounds to the nearest 0.02 s step and clamps: 0.5 s gives index 25, negative times give 0,
    // and 40 s gives 1500 (30.00 s).
    const int index = static_cast<int>(std::lround(seconds / kTimestampStep));
    return timestampBegin() + std::clamp(index, 0, kTimestampCount - 1);
}

int Tokenizer::languageToken(std::string_view code) const {
    const int index = languageIndex(code);
    if (index < 0 || index >= languageCount())
        return -1;
    // Language tokens follow sot directly, in the order of modelLanguages().
    return m_sot + 1 + index;
}

std::string Tokenizer::languageOf(int token) const {
    const int index = token - m_sot - 1;
    if (index < 0 || index >= languageCount())
        return {};
    return std::string(modelLanguages()[index].code);
}

std::string Tokenizer::tokenBytes(int token) const {
    if (token >= 0 && token < m_eot)
        return m_tokens[token];
    if (token == m_eot)
        return "<|endoftext|>";
    if (token == m_sot)
        return "<|startoftranscript|>";
    // eot and sot are tested first, so this range holds only the language ids.
    if (token > m_sot && token < m_translate)
        return "<|" + languageOf(token) + "|>";
    if (token == m_translate)
        return "<|translate|>";
    if (token == transcribe())
        return "<|transcribe|>";
    if (token == solm())
        return "<|startoflm|>";
    if (token == prev())
        return "<|startofprev|>";
    if (token == noSpeech())
        return "<|nospeech|>";
    if (token == noTimestamps())
        return "<|notimestamps|>";
    // Prints the token's time with two decimals: timestampBegin() + 50 becomes "<|1.00|>".
    if (isTimestamp(token)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", static_cast<double>(timestampSeconds(token)));
        return buf;
    }
    // Negative ids and ids at or above the vocabulary size end up here.
    return "<|invalid|>";
}

std::string Tokenizer::decode(std::span<const int> tokens, bool skipSpecial) const {
    std::string bytes;
    for (int token : tokens) {
        // isSpecial covers every id from eot upward, timestamps included, so skipping drops them
        // all.
        if (skipSpecial && isSpecial(token))
            continue;
        bytes += tokenBytes(token);
    }
    return sanitizeUtf8(bytes);
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
    std::vector<int> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // No vocabulary entry is longer than m_longestToken, so longer substrings are never looked
        // up.
        const std::size_t maxLen = std::min(m_longestToken, text.size() - pos);
        // A match at length 1 always exists because the constructor required a token for each
        // byte. pos therefore advances on every pass of the outer loop.
        for (std::size_t len = maxLen; len >= 1; --len) {
            const auto it = m_byBytes.find(text.substr(pos, len));
            if (it != m_byBytes.end()) {
                out.push_back(it->second);
                pos += len;
                break;
            }
        }
    }
    return out;
}

} // namespace quorvel::whisper

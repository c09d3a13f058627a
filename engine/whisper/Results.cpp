/*
 * Flattens a result into one word list and measures how repetitive text is with zlib. The measure
 * is text bytes divided by compressed bytes, and it is 0 whenever there is nothing to measure or
 * compression fails.
 */
#include "engine/whisper/Results.h"

#include "engine/whisper/Tokenizer.h"

#include <zlib.h>

#include <vector>

namespace quorvel::whisper {

std::vector<WordTiming> TranscriptionResult::allWords() const {
    // Words set by a merge take precedence, and the segments' own words are then not read.
    if (this->words)
        return *this->words;
    std::vector<WordTiming> words;
    for (const auto& segment : segments) {
        if (segment.words)
            words.insert(words.end(), segment.words->begin(), segment.words->end());
    }
    return words;
}

float compressionRatio(std::string_view text) {
    if (text.empty())
        return 0.0f;
    // compressBound gives a buffer that compress2 cannot overflow. compress2 then overwrites size
    // with the compressed length.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> buffer(size);
    if (compress2(buffer.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        size == 0)
        return 0.0f;
    return static_cast<float>(text.size()) / static_cast<float>(size);
}

float compressionRatio(const Tokenizer& tokenizer, std::span<const int> tokens) {
    return compressionRatio(tokenizer.decode(tokens, true));
}

} // namespace quorvel::whisper

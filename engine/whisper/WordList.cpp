/*
 * Compares and merges word-timing lists from successive transcriptions. Words are matched through
 * comparableWord, which ignores ASCII case and surrounding punctuation. The two prefix helpers
 * split a newer list at the first word where it departs from an older one.
 * mergeTranscriptionResults joins several results and, after the confirmed words, keeps only the
 * newer words that begin after them.
 */
#include "engine/whisper/WordList.h"

#include <cctype>

namespace quorvel::whisper {

namespace {
// Trims only ASCII whitespace and punctuation, so bytes of multi-byte UTF-8 characters are never
// trimmed.
bool isTrimmed(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isspace(u) || std::ispunct(u));
}

std::size_t commonPrefixLength(const std::vector<WordTiming>& a, const std::vector<WordTiming>& b) {
    std::size_t n = 0;
    // Stops at the first differing word or at the end of the shorter list.
    while (n < a.size() && n < b.size() && comparableWord(a[n].word) == comparableWord(b[n].word))
        ++n;
    return n;
}
} // namespace

std::string comparableWord(std::string_view word) {
    std::size_t begin = 0;
    std::size_t end = word.size();
    while (begin < end && isTrimmed(word[begin]))
        ++begin;
    while (end > begin && isTrimmed(word[end - 1]))
        --end;
    // Only ASCII letters are lower-cased. A word made only of punctuation and spaces becomes
    // empty, so two such words compare equal.
    std::string out(word.substr(begin, end - begin));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x80)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::vector<WordTiming> longestCommonPrefix(const std::vector<WordTiming>& previous,
                                            const std::vector<WordTiming>& next) {
    const std::size_t n = commonPrefixLength(previous, next);
    // Both helpers measure the same prefix, so together they return next split in two.
    return {next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<WordTiming> longestDifferentSuffix(const std::vector<WordTiming>& previous,
                                               const std::vector<WordTiming>& next) {
    const std::size_t n = commonPrefixLength(previous, next);
    return {next.begin() + static_cast<std::ptrdiff_t>(n), next.end()};
}

TranscriptionResult mergeTranscriptionResults(const std::vector<std::optional<TranscriptionResult>>& results,
                                              const std::vector<WordTiming>& confirmedWords) {
    TranscriptionResult merged;
    std::vector<WordTiming> words;
    for (const auto& result : results) {
        if (!result)
            continue;
        merged.text += result->text;
        // Takes the language of the first present result that has a non-empty one.
        if (merged.language.empty())
            merged.language = result->language;
        for (const auto& segment : result->segments) {
            // Ids follow position in the merged list: two results of 3 segments each give ids 0 to
            // 5.
            merged.segments.push_back(segment);
            merged.segments.back().id = static_cast<int>(merged.segments.size()) - 1;
        }
        const auto resultWords = result->allWords();
        words.insert(words.end(), resultWords.begin(), resultWords.end());
        const auto& t = result->timings;
        merged.timings.melMs += t.melMs;
        merged.timings.encoderMs += t.encoderMs;
        merged.timings.decoderMs += t.decoderMs;
        merged.timings.totalMs += t.totalMs;
        merged.timings.decodedTokens += t.decodedTokens;
        merged.timings.totalDecodingFallbacks += t.totalDecodingFallbacks;
        merged.timings.windows += t.windows;
    }
    // merged.words is set only when there are confirmed words. A word is kept when it starts at or
    // after the last confirmed end. With that end at 12.4, a word from 12.3 is dropped and one
    // from 12.4 is kept.
    if (!confirmedWords.empty()) {
        std::vector<WordTiming> all = confirmedWords;
        const float confirmedEnd = confirmedWords.back().end;
        for (const auto& word : words) {
            if (word.start >= confirmedEnd)
                all.push_back(word);
        }
        merged.words = std::move(all);
    }
    return merged;
}

} // namespace quorvel::whisper

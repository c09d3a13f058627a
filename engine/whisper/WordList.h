#pragma once

#include "engine/whisper/Results.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::whisper {

// The form in which two words are compared: spaces and ASCII punctuation trimmed from both ends and ASCII
// letters lower-cased ("Three," and " three" are the same word).
std::string comparableWord(std::string_view word);

// The leading words on which both lists agree, taken from `next` (the newer timings).
std::vector<WordTiming> longestCommonPrefix(const std::vector<WordTiming>& previous,
                                            const std::vector<WordTiming>& next);

// The words of `next` after that common prefix.
std::vector<WordTiming> longestDifferentSuffix(const std::vector<WordTiming>& previous,
                                               const std::vector<WordTiming>& next);

// One result from several: texts concatenated, segments in order and renumbered from 0, timings summed,
// the first language. Words: the confirmed words, then the results' words that start at or after the end
// of the last confirmed one (without confirmed words, all words of the results).
TranscriptionResult mergeTranscriptionResults(const std::vector<std::optional<TranscriptionResult>>& results,
                                              const std::vector<WordTiming>& confirmedWords);

} // namespace quorvel::whisper

#pragma once

#include "engine/whisper/InferenceBackend.h"
#include "engine/whisper/Results.h"
#include "engine/whisper/Tokenizer.h"

#include <span>
#include <utility>
#include <vector>

namespace quorvel::whisper {

// (decoder layer, head) pairs whose cross-attention follows the audio: the published list for the known
// checkpoint shapes, otherwise every head of the last half of the decoder layers.
std::vector<std::pair<int, int>> alignmentHeads(const ModelDescription& model);

// Minimum-cost monotonic path through cost[rows][cols] (steps down, right, diagonal), as (row, col) pairs
// from (0, 0) to (rows - 1, cols - 1).
std::vector<std::pair<int, int>> dynamicTimeWarping(std::span<const float> cost, int rows, int cols);

// Groups text tokens into words: a word starts at a token whose text begins with a space; punctuation joins
// the word before it; languages written without spaces get one word per character. Tokens that only
// complete a character split over several tokens stay with it.
std::vector<std::vector<int>> splitWords(const Tokenizer& tokenizer, std::span<const int> textTokens,
                                         std::string_view language);

// Adds word timings to the segments of one window from the cross-attention of the alignment heads.
// sotSequence: the prompt without previous text; windowFrames: mel frames of audio in the window.
void addWordTimings(std::vector<TranscriptionSegment>& segments, const Tokenizer& tokenizer,
                    LogitsSource& source, const std::vector<int>& sotSequence,
                    std::span<const std::pair<int, int>> heads, float windowStart, int windowFrames,
                    int nAudioCtx, std::string_view language);

// Clamps words into [segmentStart, segmentEnd] and makes starts and ends non-decreasing.
void constrainWords(std::vector<WordTiming>& words, float segmentStart, float segmentEnd);

} // namespace quorvel::whisper

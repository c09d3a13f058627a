#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::whisper {

struct AudioChunk {
    std::size_t begin = 0; // sample index
    std::size_t end = 0;
};

// Splits audio into pieces of at most maxSeconds. A piece that would be longer ends in the middle of the
// quietest 100 ms frame (lowest mean square) of the second half of its allowed span, so cuts fall into
// pauses where there are any and never leave a piece shorter than half the maximum.
std::vector<AudioChunk> splitAtSilences(std::span<const float> samples, int sampleRate = 16000,
                                        float maxSeconds = 30.0f);

} // namespace quorvel::whisper

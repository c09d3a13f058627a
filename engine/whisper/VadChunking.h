// Where a long recording is cut so that parallel workers can transcribe its pieces.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::whisper {

struct AudioChunk {
    std::size_t begin = 0; // sample index
    std::size_t end = 0;
    bool operator==(const AudioChunk&) const = default;
};

// Pieces are never shorter than one decoding window: a shorter one costs a whole encoder pass for less
// audio than a window holds. Very long recordings get pieces of at most ten minutes, so that memory
// per worker stays bounded and workers that finish early take the next piece.
constexpr float kShortestPieceSeconds = 30.0f;
constexpr float kLongestPieceSeconds = 600.0f;

// How many pieces `seconds` of audio are cut into for `workers` parallel workers.
int pieceCountFor(double seconds, int workers);

// Cuts the audio into `pieces` pieces of about equal length. Each cut lies in the middle of the longest
// pause (a run of 10 ms frames at least 40 dB below the loudest frame nearby) within a quarter of a
// piece's length of its even place, so that no word is cut in two; where there is no pause, in the middle
// of the quietest 100 ms there. Every piece is at least half the even length.
std::vector<AudioChunk> splitAtPauses(std::span<const float> samples, int pieces, int sampleRate = 16000);

} // namespace quorvel::whisper

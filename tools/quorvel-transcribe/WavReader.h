#pragma once

#include <string>
#include <vector>

namespace quorvel::tools {

// Samples of a 16 kHz 16-bit PCM WAV file as floats in [-1, 1) (int16 / 32768); several channels are
// averaged. Throws std::runtime_error naming the problem for anything else.
std::vector<float> readWav16k(const std::string& path);

} // namespace quorvel::tools

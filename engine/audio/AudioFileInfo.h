// What an audio file's container says about it, without decoding it.
#pragma once

#include <QString>

#include <optional>

namespace quorvel::engine {

// Length of the file's best audio track in seconds, as its container records it (or estimates it
// from the bit rate); none when the file cannot be opened or says nothing. Reads the file: call
// it off the main thread.
std::optional<double> audioFileSeconds(const QString& path);

} // namespace quorvel::engine

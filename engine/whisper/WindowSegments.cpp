#include "engine/whisper/WindowSegments.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace quorvel::whisper {

WindowSegments splitWindowIntoSegments(const Tokenizer& tokenizer, const WindowDecodeResult& decoded,
                                       const WindowPlacement& window) {
    WindowSegments split;
    split.advanceFrames = window.frames;
    const auto& tokens = decoded.tokens;
    split.contextTokens = tokens.size();
    const float windowEnd = window.startSeconds + window.frames * 0.01f;
    const bool hasTimestamps =
        std::any_of(tokens.begin(), tokens.end(), [&](int t) { return tokenizer.isTimestamp(t); });
    if (!hasTimestamps) {
        if (!tokens.empty())
            split.segments.push_back({-1, 0, tokens.size(), -1, window.startSeconds, windowEnd});
        return split;
    }

    int openToken = -1;
    std::size_t textFrom = 0;
    float lastTimestamp = 0.0f;
    std::size_t lastTimestampIndex = 0;
    std::optional<float> previousEnd;
    auto startOf = [&](std::size_t from) {
        if (previousEnd)
            return *previousEnd;
        const int token = openToken >= 0 ? openToken : decoded.timestampGuesses[from];
        return window.startSeconds + tokenizer.timestampSeconds(token);
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!tokenizer.isTimestamp(tokens[i]))
            continue;
        const float t = tokenizer.timestampSeconds(tokens[i]);
        if (i > textFrom) {
            split.segments.push_back(
                {openToken, textFrom, i, tokens[i], startOf(textFrom), window.startSeconds + t});
            previousEnd = window.startSeconds + t;
        }
        openToken = tokens[i];
        textFrom = i + 1;
        lastTimestamp = t;
        lastTimestampIndex = i;
    }
    const bool endsAudio = windowEnd + window.clipTime >= window.contentEndSeconds;
    const bool trailingText = textFrom < tokens.size();
    // Trailing text with no segment closed before it would be decoded again from its opening
    // timestamp, a step of a fraction of a second per window; it is kept instead, to the window end.
    const bool keepTrailing = trailingText && ((decoded.reachedEnd && endsAudio) || split.segments.empty());
    // A closing timestamp (or no text at all) followed by the end of text says nothing more is spoken in
    // this window.
    const bool anyText =
        std::any_of(tokens.begin(), tokens.end(), [&](int t) { return !tokenizer.isTimestamp(t); });
    const bool closedAtEnd = !trailingText && decoded.reachedEnd &&
                             (!anyText || !tokenizer.isTimestamp(tokens[tokens.size() - 2]));
    if (keepTrailing) {
        split.segments.push_back({openToken, textFrom, tokens.size(), -1, startOf(textFrom),
                                  std::max(windowEnd, window.startSeconds + lastTimestamp)});
    } else if (!closedAtEnd) {
        split.contextTokens = lastTimestampIndex + 1;
        const int advance = static_cast<int>(std::lround(lastTimestamp * 100.0f));
        if (advance > 0)
            split.advanceFrames = advance;
    }
    return split;
}

} // namespace quorvel::whisper

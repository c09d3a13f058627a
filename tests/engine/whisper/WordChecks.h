#pragma once

#include "engine/whisper/Results.h"

#include <gtest/gtest.h>

namespace quorvel::whisper::testing {

// The promises of word timings: in order, inside their segment, covering its text. Returns the word count.
inline std::size_t expectWordsOrderedInside(const TranscriptionSegment& segment) {
    EXPECT_LE(segment.start, segment.end);
    EXPECT_TRUE(segment.words.has_value());
    if (!segment.words)
        return 0;
    std::string text;
    float previousEnd = segment.start;
    for (const auto& w : *segment.words) {
        EXPECT_GE(w.start, segment.start) << w.word;
        EXPECT_LE(w.end, segment.end) << w.word;
        EXPECT_LE(w.start, w.end) << w.word;
        EXPECT_GE(w.end, previousEnd) << w.word;
        EXPECT_GT(w.probability, 0.0f) << w.word;
        EXPECT_LE(w.probability, 1.0f + 1e-6f) << w.word;
        previousEnd = w.end;
        text += w.word;
    }
    EXPECT_EQ(text, segment.text);
    return segment.words->size();
}

} // namespace quorvel::whisper::testing

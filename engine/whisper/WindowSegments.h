// How one decoded window divides into segments, and where the next window starts.
#pragma once

#include "engine/whisper/Tokenizer.h"
#include "engine/whisper/WindowDecoder.h"

#include <cstddef>
#include <vector>

namespace quorvel::whisper {

// Where a window lies in its clip, in seconds and mel frames (100 per second).
struct WindowPlacement {
    float startSeconds = 0.0f;
    int frames = 0;              // mel frames of audio the window holds
    float contentEndSeconds = 0; // end of the audio this window may describe
    float clipTime = 0.0f;       // audio shorter than this at the end is not decoded on its own
};

// One segment: text tokens [from, to) of the window's tokens between an optional opening and closing
// timestamp token (-1: none), with its times within the clip.
struct SegmentSpan {
    int openToken = -1;
    std::size_t from = 0;
    std::size_t to = 0;
    int closeToken = -1;
    float start = 0.0f;
    float end = 0.0f;
};

struct WindowSegments {
    std::vector<SegmentSpan> segments;
    int advanceFrames = 0; // where the next window starts, from this one's start
    // The window's first tokens that the next window continues as previous text: all of them, or when
    // the text after the last timestamp is decoded again, up to and including that timestamp.
    std::size_t contextTokens = 0;
};

// Without timestamps the whole text is one segment over the window. With timestamps, text between
// two timestamps is a segment; each starts where the previous one ended, the first at its opening
// timestamp or, when the text comes first, at the timestamp the model found most probable as it
// began. Text after the last timestamp is decoded again from that timestamp in the next window,
// unless the window reached the end of text and of the audio or closed no segment before it (then the
// text runs to the window end). The next window starts at the window end when the text ends on a single
// closing timestamp, else at the last timestamp.
WindowSegments splitWindowIntoSegments(const Tokenizer& tokenizer, const WindowDecodeResult& decoded,
                                       const WindowPlacement& window);

} // namespace quorvel::whisper

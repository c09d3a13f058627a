#pragma once

#include "engine/whisper/Results.h"

#include <string>
#include <vector>

namespace quorvel::whisper {

// "HH:MM:SS.mmm", rounded to the millisecond; negative times show as 00:00:00.000.
std::string formatTimestamp(float seconds);

// "HH:MM:SS<separator>mmm" as subtitles write it: "," in SubRip, "." in WebVTT.
std::string formatSubtitleTimestamp(float seconds, char separator);

// The text's words on lines of at most maxLength characters (UTF-8 code points), broken at spaces; a
// longer word keeps a line of its own. 0: one line. Surrounding white space is dropped.
std::vector<std::string> wrapText(const std::string& text, int maxLength);

// Subtitle files of the segments: SubRip (numbered cues) and WebVTT. Segments without text are left out.
std::string formatSrt(const std::vector<TranscriptionSegment>& segments, int maxLineLength = 0);
std::string formatVtt(const std::vector<TranscriptionSegment>& segments, int maxLineLength = 0);
// Plain text, one segment per line (each wrapped at maxLineLength).
std::string formatText(const std::vector<TranscriptionSegment>& segments, int maxLineLength = 0);

// One line per segment: its text without surrounding white space, after "[start --> end] " with timestamps.
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                        bool withTimestamps);

} // namespace quorvel::whisper

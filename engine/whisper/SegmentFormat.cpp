/*
 * Turns transcription segments into timestamped text. It prints millisecond timestamps, wraps
 * words greedily by code-point count, and renders SubRip, WebVTT, plain text and one line per
 * segment. formatSrt and formatVtt share formatCues and differ only in numbering, the header and
 * the millisecond separator. Every rendering trims white space through the same helpers, and all
 * but formatSegments wrap through wrapText.
 */
#include "engine/whisper/SegmentFormat.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace quorvel::whisper {

std::string formatTimestamp(float seconds) {
    return formatSubtitleTimestamp(seconds, '.');
}

std::string formatSubtitleTimestamp(float seconds, char separator) {
    // Rounds to the nearest millisecond before splitting into fields, so 1.9996 s becomes 2000 ms
    // and prints 00:00:02.000. Hours do not wrap at 24: 90000 s prints as 25:00:00.
    long long ms = std::llround(static_cast<double>(seconds) * 1000.0);
    if (ms < 0)
        ms = 0;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, separator, ms % 1000);
    return buf;
}

namespace {
std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}
// Code points of UTF-8 text: every byte that does not continue a sequence.
std::size_t codePoints(std::string_view text) {
    std::size_t n = 0;
    // Continuation bytes have their top two bits set to 10. Counting every other byte gives one
    // per code point, so a two-byte character counts 1.
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

// A segment whose text wraps to no lines gets neither a cue nor a number, so SubRip numbers stay
// consecutive. This covers empty text and text made only of white space.
std::string formatCues(const std::vector<TranscriptionSegment>& segments, int maxLineLength, bool numbered,
                       char separator) {
    std::string out;
    int number = 0;
    for (const auto& segment : segments) {
        const std::vector<std::string> lines = wrapText(segment.text, maxLineLength);
        if (lines.empty())
            continue;
        if (numbered)
            out += std::to_string(++number) + "\n";
        out += formatSubtitleTimestamp(segment.start, separator) + " --> " +
               formatSubtitleTimestamp(segment.end, separator) + "\n" + joinLines(lines) + "\n";
    }
    return out;
}
} // namespace

// Packs words greedily: each word joins the current line unless the line would then exceed
// maxLength code points.
std::vector<std::string> wrapText(const std::string& text, int maxLength) {
    const std::string whole = trimmed(text);
    if (whole.empty())
        return {};
    if (maxLength <= 0)
        return {whole};
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (start < whole.size()) {
        // Splits only at ' ', so tabs or newlines inside the text stay part of a word. Runs of
        // spaces produce empty words, which are skipped.
        const std::size_t space = whole.find(' ', start);
        const std::size_t end = space == std::string::npos ? whole.size() : space;
        const std::string word = whole.substr(start, end - start);
        start = end + 1;
        if (word.empty())
            continue;
        // The 1 counts the joining space. A word longer than maxLength still goes onto an empty
        // line, so it gets a line of its own. With maxLength 5, "ab cdefgh ij" gives "ab",
        // "cdefgh", "ij".
        if (!line.empty() && codePoints(line) + 1 + codePoints(word) > static_cast<std::size_t>(maxLength)) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

std::string formatSrt(const std::vector<TranscriptionSegment>& segments, int maxLineLength) {
    return formatCues(segments, maxLineLength, true, ',');
}

std::string formatVtt(const std::vector<TranscriptionSegment>& segments, int maxLineLength) {
    return "WEBVTT\n\n" + formatCues(segments, maxLineLength, false, '.');
}

// Each wrapped line ends in a newline. Segments with no text add nothing, not even an empty line.
std::string formatText(const std::vector<TranscriptionSegment>& segments, int maxLineLength) {
    std::string out;
    for (const auto& segment : segments)
        out += joinLines(wrapText(segment.text, maxLineLength));
    return out;
}

// Unlike formatText, this keeps one entry for every segment, even one with empty text, and never
// wraps.
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                        bool withTimestamps) {
    std::vector<std::string> lines;
    lines.reserve(segments.size());
    for (const auto& segment : segments) {
        if (withTimestamps)
            lines.push_back("[" + formatTimestamp(segment.start) + " --> " + formatTimestamp(segment.end) +
                            "] " + trimmed(segment.text));
        else
            lines.push_back(trimmed(segment.text));
    }
    return lines;
}

} // namespace quorvel::whisper

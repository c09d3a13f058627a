#include "engine/whisper/SegmentFormat.h"

#include <cmath>
#include <cstdio>

namespace quorvel::whisper {

std::string formatTimestamp(float seconds) {
    long long ms = std::llround(static_cast<double>(seconds) * 1000.0);
    if (ms < 0)
        ms = 0;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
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
} // namespace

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

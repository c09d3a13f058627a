/*
 * Maps between playback time and the transcript's shown text: lineAtPosition finds the playing
 * line by start time, and lineSpans places each line's text in the shown string by a forward
 * search. clickTargetAt resolves a click offset through those spans to a line and a word, and
 * startOf turns that target back into seconds.
 */
#include "recordings/TranscriptPosition.h"

namespace quorvel {

int lineAtPosition(std::span<const TimedLine> lines, double seconds) {
    int found = -1;
    for (int i = 0; i < int(lines.size()); ++i) {
        const TimedRange& time = lines[size_t(i)].time;
        if (time.start < 0.0)
            continue;
        // Lines are taken as time-ordered, so the first start past `seconds` ends the scan. For
        // example, starts 0, 4 and 9 at 5 seconds give index 1.
        if (time.start > seconds)
            break;
        found = i;
    }
    return found;
}

namespace {

TextSpan find(const QString& shown, const QString& text, int from, int until) {
    // Trimming lets text with stored padding still match; blank text yields the default span,
    // position -1.
    const QString wanted = text.trimmed();
    if (wanted.isEmpty())
        return {};
    const int at = int(shown.indexOf(wanted, from));
    // Rejecting a match that ends past `until` keeps a word search inside its own line.
    if (at < 0 || at + int(wanted.size()) > until)
        return {};
    return {at, int(wanted.size())};
}

} // namespace

std::vector<TextSpan> lineSpans(const QString& shown, std::span<const TimedLine> lines) {
    std::vector<TextSpan> spans;
    spans.reserve(lines.size());
    int from = 0;
    for (const TimedLine& line : lines) {
        const TextSpan span = find(shown, line.text, from, int(shown.size()));
        spans.push_back(span);
        // Only a found line advances the start, so a line missing from the text does not hide the
        // lines after it.
        if (span.position >= 0)
            from = span.position + span.length;
    }
    return spans;
}

ClickTarget clickTargetAt(const QString& shown, std::span<const TimedLine> lines, int offset) {
    const std::vector<TextSpan> spans = lineSpans(shown, lines);
    for (int i = 0; i < int(spans.size()); ++i) {
        const TextSpan& span = spans[size_t(i)];
        if (!span.contains(offset))
            continue;
        ClickTarget target{i, -1};
        int from = span.position;
        const int until = span.position + span.length;
        const std::vector<TimedWord>& words = lines[size_t(i)].words;
        for (int w = 0; w < int(words.size()); ++w) {
            const TextSpan word = find(shown, words[size_t(w)].text, from, until);
            if (word.position < 0)
                continue;
            // The gap before a word belongs to it, so a click between words plays the next one.
            if (offset < word.position + word.length) {
                // A word without a time leaves word -1, so startOf falls back to the line's start.
                target.word = words[size_t(w)].time.start >= 0.0 ? w : -1;
                break;
            }
            from = word.position + word.length;
        }
        return target;
    }
    return {};
}

double startOf(std::span<const TimedLine> lines, ClickTarget target) {
    if (target.line < 0 || target.line >= int(lines.size()))
        return -1.0;
    const TimedLine& line = lines[size_t(target.line)];
    if (target.word >= 0 && target.word < int(line.words.size()) &&
        line.words[size_t(target.word)].time.start >= 0.0)
        return line.words[size_t(target.word)].time.start;
    return line.time.start;
}

} // namespace quorvel

/*
 * Assigns diarised speakers to transcript segments. speakerOf picks, for a time range, the speaker
 * with the most shared time, or else the nearest turn's speaker. labelSegments applies it to each
 * segment. When a segment has at least two words, it first finds the speaker changes inside the
 * segment, moves each to the closest gap between words and labels the word runs between them
 * separately.
 */
#include "engine/diarization/SegmentSpeakers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace quorvel::diarization {

int speakerOf(std::span<const SpeakerTurn> turns, double start, double end) {
    std::map<int, double> talked;
    for (const SpeakerTurn& t : turns) {
        // Negative when the turn and the range do not meet.
        const double shared = std::min(end, t.end) - std::max(start, t.start);
        if (shared > 0.0)
            talked[t.speaker] += shared;
    }
    // The map is ordered by speaker number and max_element keeps the first maximum, so a tie goes
    // to the lower number.
    if (!talked.empty())
        return std::max_element(talked.begin(), talked.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    int nearest = -1;
    double gap = std::numeric_limits<double>::infinity();
    for (const SpeakerTurn& t : turns) {
        // Distance from the range to the turn, negative if they overlap; the strict comparison
        // keeps the earliest turn in the list on ties.
        const double d = std::max(t.start - end, start - t.end);
        if (d < gap) {
            gap = d;
            nearest = t.speaker;
        }
    }
    return nearest;
}

std::vector<LabelledPiece> labelSegments(std::span<const SpeakerTurn> turns,
                                         std::span<const TimedSegment> segments) {
    std::vector<LabelledPiece> out;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const TimedSegment& seg = segments[s];
        const std::size_t words = seg.words.size();
        // With fewer than two words there is no boundary to split at, so the segment stays whole.
        if (words < 2) {
            out.push_back({s, 0, words, seg.start, seg.end, speakerOf(turns, seg.start, seg.end)});
            continue;
        }
        // The turns inside the segment with runs of one speaker joined; a change lies in the middle of
        // the gap (if any) between two runs of different speakers.
        std::vector<SpeakerTurn> runs;
        for (const SpeakerTurn& t : turns) {
            if (t.end <= seg.start || t.start >= seg.end)
                continue;
            const SpeakerTurn clipped{std::max(t.start, seg.start), std::min(t.end, seg.end), t.speaker};
            // Merging depends on the turns arriving in time order: only consecutive turns of the
            // same speaker are joined.
            if (!runs.empty() && runs.back().speaker == t.speaker)
                runs.back().end = clipped.end;
            else
                runs.push_back(clipped);
        }
        // Split after word k−1 for the word boundary nearest each change.
        std::vector<std::size_t> splits;
        for (std::size_t r = 1; r < runs.size(); ++r) {
            const double change = 0.5 * (runs[r - 1].end + runs[r].start);
            // Each change goes to some boundary k in 1…words − 1. For example, a word ending at
            // 1.0 s followed by one starting at 1.2 s puts that boundary at 1.1 s.
            std::size_t best = 1;
            double bestGap = std::numeric_limits<double>::infinity();
            for (std::size_t k = 1; k < words; ++k) {
                const double boundary = 0.5 * (seg.words[k - 1].end + seg.words[k].start);
                if (std::abs(boundary - change) < bestGap) {
                    bestGap = std::abs(boundary - change);
                    best = k;
                }
            }
            splits.push_back(best);
        }
        splits.push_back(0);
        splits.push_back(words);
        std::sort(splits.begin(), splits.end());
        // Several changes can land on one boundary; removing duplicates and adding both ends
        // leaves strictly increasing split points, so each piece holds at least one word.
        splits.erase(std::unique(splits.begin(), splits.end()), splits.end());
        const std::size_t first = out.size();
        for (std::size_t i = 0; i + 1 < splits.size(); ++i) {
            const std::size_t wb = splits[i], we = splits[i + 1];
            // The first piece starts at the segment start and the last ends at the segment end;
            // edges in between use word times.
            const double start = i == 0 ? seg.start : seg.words[wb].start;
            const double end = i + 2 == splits.size() ? seg.end : seg.words[we - 1].end;
            const int speaker = speakerOf(turns, seg.words[wb].start, seg.words[we - 1].end);
            // Neighbouring pieces with the same speaker are merged, but only within this segment,
            // because first marks where the segment's pieces begin.
            if (out.size() > first && out.back().speaker == speaker) {
                out.back().wordEnd = we;
                out.back().end = end;
            } else {
                out.push_back({s, wb, we, start, end, speaker});
            }
        }
    }
    return out;
}

} // namespace quorvel::diarization

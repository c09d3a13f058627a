/*
 * Puts diarisation speakers on transcription segments. Each segment's start, end and word times go
 * to labelSegments, which returns labelled pieces that each name a source segment and a word
 * range. A piece covering the whole segment copies it unchanged. A partial piece is rebuilt from
 * its words: its text joins the words' text, and its tokens and log-probabilities are taken at the
 * positions tokenPositions finds in the source segment. Output ids are renumbered in output order.
 */
#include "engine/diarization/TranscriptSpeakers.h"

#include "engine/diarization/SegmentSpeakers.h"

namespace quorvel::diarization {

namespace {

// Where each word's tokens sit among the segment's tokens (which also hold timestamps); empty when
// they cannot all be found in order.
std::vector<std::vector<std::size_t>> tokenPositions(const whisper::TranscriptionSegment& segment) {
    std::vector<std::vector<std::size_t>> positions;
    std::size_t at = 0;
    for (const whisper::WordTiming& w : *segment.words) {
        std::vector<std::size_t>& mine = positions.emplace_back();
        for (int token : w.tokens) {
            // The cursor only moves forward, skipping timestamp tokens. For example, segment
            // tokens [T, 10, 11, T, 12] with words {10, 11} and {12} give positions {1, 2} and
            // {4}.
            while (at < segment.tokens.size() && segment.tokens[at] != token)
                ++at;
            // One missing token empties the whole result. The caller then falls back to each
            // word's own tokens, with no log-probabilities.
            if (at == segment.tokens.size())
                return {};
            mine.push_back(at++);
        }
    }
    return positions;
}

} // namespace

SpeakerSegments splitBySpeaker(const std::vector<whisper::TranscriptionSegment>& segments,
                               std::span<const SpeakerTurn> turns) {
    std::vector<TimedSegment> timed;
    for (const whisper::TranscriptionSegment& s : segments) {
        TimedSegment& t = timed.emplace_back(TimedSegment{s.start, s.end, {}});
        if (s.words)
            for (const whisper::WordTiming& w : *s.words)
                t.words.push_back({w.start, w.end});
    }
    SpeakerSegments out;
    const std::vector<LabelledPiece> pieces = labelSegments(turns, timed);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const LabelledPiece& piece = pieces[i];
        const whisper::TranscriptionSegment& source = segments[piece.segment];
        // A segment without word times is whole as soon as its piece starts at word 0.
        const bool whole = piece.wordBegin == 0 && (!source.words || piece.wordEnd == source.words->size());
        whisper::TranscriptionSegment part = source;
        if (!whole) {
            const std::vector<std::vector<std::size_t>> positions = tokenPositions(source);
            part.start = static_cast<float>(piece.start);
            part.end = static_cast<float>(piece.end);
            part.words.emplace(source.words->begin() + static_cast<std::ptrdiff_t>(piece.wordBegin),
                               source.words->begin() + static_cast<std::ptrdiff_t>(piece.wordEnd));
            part.text.clear();
            part.tokens.clear();
            part.tokenLogProbs.clear();
            for (std::size_t w = piece.wordBegin; w < piece.wordEnd; ++w) {
                const whisper::WordTiming& word = (*source.words)[w];
                part.text += word.word;
                if (positions.empty()) {
                    part.tokens.insert(part.tokens.end(), word.tokens.begin(), word.tokens.end());
                    continue;
                }
                for (std::size_t p : positions[w]) {
                    part.tokens.push_back(source.tokens[p]);
                    // A log-probability is copied only when the source list reaches that index, so
                    // a part may end up with fewer log-probabilities than tokens.
                    if (p < source.tokenLogProbs.size())
                        part.tokenLogProbs.push_back(source.tokenLogProbs[p]);
                }
            }
        }
        // Ids follow the output, so a split segment makes every later id shift by one.
        part.id = static_cast<int>(out.segments.size());
        out.segments.push_back(std::move(part));
        out.speakers.push_back(piece.speaker);
    }
    return out;
}

} // namespace quorvel::diarization

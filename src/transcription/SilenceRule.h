// When the live loop runs a pass and when it closes a sentence, judged on the relative energy of
// the captured audio (one value per 0.1 s buffer, oldest first).
//
// While passes keep up, the new audio since the last pass is a little over the delay and is judged
// as a whole. After a pass slower than that, judging everything since the last pass would let the
// speech in it outweigh the pause after a sentence: no sentence would close and every pass would get
// longer. So only the newest judging window decides whether the speaker is silent now, and a pause
// of one window earlier in the new audio closes the sentence there.
#pragma once

#include <cstddef>
#include <span>

namespace quorvel {

// Seconds of audio the silence test looks at when more new audio than this has piled up.
double silenceJudgingWindow(double delaySeconds);

struct NewAudioJudgement {
    enum class Kind {
        voice,         // speech goes on: a pass over all the audio
        silence,       // silent now: the sentence closes with what the passes found
        silenceBefore, // a pause in the new audio: the sentence closes at its end
    };
    Kind kind = Kind::voice;
    // For silenceBefore and silence: how many energy buffers from the oldest one the closed
    // sentence keeps (up to the end of the pause); the buffers after it begin the next sentence.
    std::size_t sentenceBuffers = 0;
};

// A closing sentence keeps at most maxSentenceBuffers buffers: later pauses are not looked for.
NewAudioJudgement judgeNewAudio(std::span<const float> relativeEnergy, double newAudioSeconds,
                                double delaySeconds, double silenceThreshold,
                                std::size_t maxSentenceBuffers = std::size_t(-1));

// Where to cut speech that has no pause: after the quietest buffer among the `within` buffers
// before `end` (a count of buffers from the oldest one); end itself without energies.
std::size_t quietestCut(std::span<const float> relativeEnergy, std::size_t end, std::size_t within);

} // namespace quorvel

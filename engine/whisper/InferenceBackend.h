#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::whisper {

struct ModelDescription {
    int nVocab = 0;
    int nMels = 80;
    int nAudioCtx = 1500;
    int nTextCtx = 448;
    int nTextState = 384;
    int nTextHead = 6;
    int nTextLayer = 4;
    std::vector<std::string> vocabulary; // bytes of the ordinary tokens, by id
};

// One decoder state of a model, used by one thread at a time. The decoding rules only see logits through
// this interface, so they can be driven by forced logits.
class LogitsSource {
public:
    virtual ~LogitsSource() = default;

    // Runs the encoder on one window of log-mel frames, [nMels][3000] row-major.
    virtual void encode(std::span<const float> melWindow) = 0;

    // Feeds tokens at positions nPast, nPast + 1, ... (positions from nPast on are replaced) and writes the
    // logits after each token listed in rows (indices into tokens) to out, nVocab floats per row.
    virtual void decode(std::span<const int> tokens, int nPast, std::span<const int> rows,
                        std::span<float> out) = 0;

    // Beam search keeps one self-attention cache per hypothesis, its "lane"; lane 0 is the one decode()
    // feeds, and every lane attends to the same encoder output. decodeLane() is decode() on a lane
    // (made on first use); copyLane() gives lane `to` the cache of lane `from` up to its position.
    virtual void decodeLane(int lane, std::span<const int> tokens, int nPast, std::span<const int> rows,
                            std::span<float> out) = 0;
    virtual void copyLane(int from, int to) = 0;
    // One token on each of several distinct lanes, token i at position nPast[i] of lanes[i], and the
    // logits after each to out (nVocab floats per lane). A model decodes them in one pass, reading its
    // weights once for all beams.
    virtual void decodeLanes(std::span<const int> lanes, std::span<const int> tokens,
                             std::span<const int> nPast, std::span<float> out) {
        const std::size_t nVocab = lanes.empty() ? 0 : out.size() / lanes.size();
        const int row = 0;
        for (std::size_t i = 0; i < lanes.size(); ++i)
            decodeLane(lanes[i], tokens.subspan(i, 1), nPast[i], std::span<const int>(&row, 1),
                       out.subspan(i * nVocab, nVocab));
    }

    // Cross-attention weights of the given (layer, head) pairs for tokens fed from position 0:
    // [heads][tokens][nAudioCtx]. Empty when the source cannot capture them.
    virtual std::vector<float> crossAttention(std::span<const int> tokens,
                                              std::span<const std::pair<int, int>> heads) = 0;
};

class InferenceBackend {
public:
    virtual ~InferenceBackend() = default;
    virtual const ModelDescription& description() const = 0;
    // Log-mel of a whole clip, [nMels][nFrames] row-major with nFrames = (samples + 480000) / 160: the clip
    // followed by 30 s of silence, so every window start inside the clip has 3000 frames after it.
    virtual std::vector<float> logMel(std::span<const float> samples, int threads) = 0;
    virtual std::unique_ptr<LogitsSource> newSource(int threads) = 0;
};

} // namespace quorvel::whisper

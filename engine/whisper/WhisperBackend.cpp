/*
 * Adapts a loaded Model to the backend interface: the backend copies the model's sizes and
 * vocabulary into its description, computes log-mel spectra and hands out logits sources. Each
 * source owns one encoder, a main decoder state and beam lanes created on demand. encode() must
 * come before decoding a window, because a lane takes the main state's encoder output the first
 * time it decodes after that. Decoding rolls a state back to the caller's nPast whenever they
 * differ, so callers rewind by passing an earlier position.
 */
#include "engine/whisper/WhisperBackend.h"

#include "engine/whisper/DecoderState.h"
#include "engine/whisper/Encoder.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/Model.h"

#include <algorithm>
#include <cstring>

namespace quorvel::whisper {

namespace {

class ModelLogitsSource : public LogitsSource {
public:
    ModelLogitsSource(std::shared_ptr<const Model> model, int threads)
        : m_model(model)
        , m_threads(threads)
        , m_encoder(model, threads)
        , m_state(model, threads)
        , m_nVocab(model->hparams().nVocab) {}

    void encode(std::span<const float> melWindow) override {
        m_state.setEncoderOutput(m_encoder.encode(melWindow.data()));
        // The other lanes would otherwise keep the last window's cross-attention cache alive.
        for (auto& lane : m_lanes)
            lane->setEncoderOutput(nullptr);
    }

    void decode(std::span<const int> tokens, int nPast, std::span<const int> rows,
                std::span<float> out) override {
        decodeOn(m_state, tokens, nPast, rows, out);
    }

    void decodeLane(int lane, std::span<const int> tokens, int nPast, std::span<const int> rows,
                    std::span<float> out) override {
        DecoderState& state = laneState(lane);
        // After encode() cleared it, a lane adopts the main state's current encoder output on its
        // first decode of the new window.
        if (!state.encoderOutput())
            state.setEncoderOutput(m_state.encoderOutput());
        decodeOn(state, tokens, nPast, rows, out);
    }

    void decodeLanes(std::span<const int> lanes, std::span<const int> tokens, std::span<const int> nPast,
                     std::span<float> out) override {
        std::vector<DecoderState*> states;
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            DecoderState& state = laneState(lanes[i]);
            if (!state.encoderOutput())
                state.setEncoderOutput(m_state.encoderOutput());
            // Rollback happens only when a lane's position differs from the requested one, so a
            // lane that simply continues keeps its cache.
            if (state.nPast() != nPast[i])
                state.rollback(nPast[i]);
            states.push_back(&state);
        }
        // All listed lanes are decoded in one call through the main state, and the whole result is
        // copied into out, which must be at least that long.
        const auto logits =
            m_state.decodeLanes(states, std::span<const int32_t>(tokens.data(), tokens.size()));
        std::copy(logits.begin(), logits.end(), out.begin());
    }

    void copyLane(int from, int to) override {
        if (from != to)
            laneState(to).copyFrom(laneState(from));
    }

    std::vector<float> crossAttention(std::span<const int> tokens,
                                      std::span<const std::pair<int, int>> heads) override {
        std::vector<AlignmentHead> selected;
        for (const auto& [layer, head] : heads)
            selected.push_back({layer, head});
        m_state.setAlignmentHeads(selected);
        // Rewinding to zero and re-decoding the whole token sequence discards whatever the main
        // state had cached, so any decoding that follows must pass its nPast again.
        m_state.rollback(0);
        m_state.decode(std::span<const int32_t>(tokens.data(), tokens.size()));
        const auto weights = m_state.crossAttention();
        const std::size_t nTokens = static_cast<std::size_t>(m_state.crossAttentionTokens());
        const std::size_t nHeads = selected.size();
        // The context length is derived from the flat size: for example, 2 tokens, 3 heads and
        // 4500 weights give ctx 750; no tokens or no heads give 0, and the loops below copy
        // nothing.
        const std::size_t ctx = nTokens * nHeads > 0 ? weights.size() / (nTokens * nHeads) : 0;
        // [tokens][heads][ctx] -> [heads][tokens][ctx]
        std::vector<float> out(weights.size());
        // With 2 tokens and 3 heads, token 0 head 1 is read from offset 1*ctx and written to
        // offset (1*2+0)*ctx = 2*ctx.
        for (std::size_t t = 0; t < nTokens; ++t) {
            for (std::size_t h = 0; h < nHeads; ++h)
                std::memcpy(out.data() + (h * nTokens + t) * ctx, weights.data() + (t * nHeads + h) * ctx,
                            ctx * sizeof(float));
        }
        // Clearing the heads again lets ordinary decodes run without alignment heads selected.
        m_state.setAlignmentHeads({});
        return out;
    }

private:
    void decodeOn(DecoderState& state, std::span<const int> tokens, int nPast, std::span<const int> rows,
                  std::span<float> out) {
        if (state.nPast() != nPast)
            state.rollback(nPast);
        if (!state.alignmentHeads().empty())
            state.setAlignmentHeads({});
        state.decode(std::span<const int32_t>(tokens.data(), tokens.size()), rows);
        // Each requested row yields one vocabulary-length block of logits, packed in request order
        // at i*nVocab, so out must hold rows.size()*nVocab floats.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto logits = state.logitsFor(static_cast<int>(i));
            std::copy(logits.begin(), logits.end(), out.begin() + static_cast<std::ptrdiff_t>(i * m_nVocab));
        }
    }

    // Lane 0 or below is the main state, and lane n is m_lanes[n-1]; asking for lane 3 when none
    // exist creates three new states.
    DecoderState& laneState(int lane) {
        if (lane <= 0)
            return m_state;
        while (static_cast<int>(m_lanes.size()) < lane)
            m_lanes.push_back(std::make_unique<DecoderState>(m_model, m_threads));
        return *m_lanes[static_cast<std::size_t>(lane) - 1];
    }

    std::shared_ptr<const Model> m_model;
    int m_threads;
    Encoder m_encoder;
    DecoderState m_state;
    std::vector<std::unique_ptr<DecoderState>> m_lanes; // lanes 1, 2, ...: beam search only
    int m_nVocab;
};

} // namespace

WhisperBackend::WhisperBackend(std::shared_ptr<const Model> model)
    : m_model(std::move(model)) {
    const HParams& hp = m_model->hparams();
    m_description.nVocab = hp.nVocab;
    m_description.nMels = hp.nMels;
    m_description.nAudioCtx = hp.nAudioCtx;
    m_description.nTextCtx = hp.nTextCtx;
    m_description.nTextState = hp.nTextState;
    m_description.nTextHead = hp.nTextHead;
    m_description.nTextLayer = hp.nTextLayer;
    m_description.vocabulary = m_model->vocabulary();
}

std::shared_ptr<WhisperBackend> WhisperBackend::load(const std::string& path) {
    return std::make_shared<WhisperBackend>(Model::load(path));
}

std::vector<float> WhisperBackend::logMel(std::span<const float> samples, int threads) {
    // Only the spectrum's data is returned.
    return computeLogMel(samples, *m_model, threads).data;
}

std::unique_ptr<LogitsSource> WhisperBackend::newSource(int threads) {
    return std::make_unique<ModelLogitsSource>(m_model, threads);
}

} // namespace quorvel::whisper

#include "engine/whisper/WhisperBackend.h"

#include "engine/whisper/Decoder.h"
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
        : encoder_(model, threads)
        , state_(model, threads)
        , nVocab_(model->hparams().nVocab) {}

    void encode(std::span<const float> melWindow) override {
        state_.setEncoderOutput(encoder_.encode(melWindow.data()));
    }

    void decode(std::span<const int> tokens, int nPast, std::span<const int> rows,
                std::span<float> out) override {
        if (state_.nPast() != nPast)
            state_.rollback(nPast);
        if (!state_.alignmentHeads().empty())
            state_.setAlignmentHeads({});
        state_.decode(std::span<const int32_t>(tokens.data(), tokens.size()), rows);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto logits = state_.logitsFor(static_cast<int>(i));
            std::copy(logits.begin(), logits.end(), out.begin() + static_cast<std::ptrdiff_t>(i * nVocab_));
        }
    }

    std::vector<float> crossAttention(std::span<const int> tokens,
                                      std::span<const std::pair<int, int>> heads) override {
        std::vector<AlignmentHead> selected;
        for (const auto& [layer, head] : heads)
            selected.push_back({layer, head});
        state_.setAlignmentHeads(selected);
        state_.rollback(0);
        state_.decode(std::span<const int32_t>(tokens.data(), tokens.size()));
        const auto weights = state_.crossAttention();
        const std::size_t nTokens = static_cast<std::size_t>(state_.crossAttentionTokens());
        const std::size_t nHeads = selected.size();
        const std::size_t ctx = nTokens * nHeads > 0 ? weights.size() / (nTokens * nHeads) : 0;
        // [tokens][heads][ctx] -> [heads][tokens][ctx]
        std::vector<float> out(weights.size());
        for (std::size_t t = 0; t < nTokens; ++t) {
            for (std::size_t h = 0; h < nHeads; ++h)
                std::memcpy(out.data() + (h * nTokens + t) * ctx, weights.data() + (t * nHeads + h) * ctx,
                            ctx * sizeof(float));
        }
        state_.setAlignmentHeads({});
        return out;
    }

private:
    Encoder encoder_;
    DecoderState state_;
    int nVocab_;
};

} // namespace

WhisperBackend::WhisperBackend(std::shared_ptr<const Model> model)
    : model_(std::move(model)) {
    const HParams& hp = model_->hparams();
    description_.nVocab = hp.nVocab;
    description_.nMels = hp.nMels;
    description_.nAudioCtx = hp.nAudioCtx;
    description_.nTextCtx = hp.nTextCtx;
    description_.nTextState = hp.nTextState;
    description_.nTextHead = hp.nTextHead;
    description_.nTextLayer = hp.nTextLayer;
    description_.vocabulary = model_->vocabulary();
}

std::shared_ptr<WhisperBackend> WhisperBackend::load(const std::string& path) {
    return std::make_shared<WhisperBackend>(Model::load(path));
}

std::vector<float> WhisperBackend::logMel(std::span<const float> samples, int threads) {
    return computeLogMel(samples, *model_, threads).data;
}

std::unique_ptr<LogitsSource> WhisperBackend::newSource(int threads) {
    return std::make_unique<ModelLogitsSource>(model_, threads);
}

} // namespace quorvel::whisper

#pragma once

#include "engine/whisper/InferenceBackend.h"

#include <memory>
#include <string>

namespace quorvel::whisper {

class Model;

// The decoding side's view of a loaded model file: log-mel, encoder and decoder states.
class WhisperBackend : public InferenceBackend {
public:
    explicit WhisperBackend(std::shared_ptr<const Model> model);
    // Throws WhisperError with a message naming the problem.
    static std::shared_ptr<WhisperBackend> load(const std::string& path);

    const ModelDescription& description() const override { return m_description; }
    std::vector<float> logMel(std::span<const float> samples, int threads) override;
    std::unique_ptr<LogitsSource> newSource(int threads) override;

    const std::shared_ptr<const Model>& model() const { return m_model; }

private:
    std::shared_ptr<const Model> m_model;
    ModelDescription m_description;
};

} // namespace quorvel::whisper

// A scripted stand-in for a model: logits come from a function of the tokens fed so far, so that tests
// can force what the decoder sees.
#pragma once

#include "engine/whisper/InferenceBackend.h"
#include "engine/whisper/Tokenizer.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::whisper::testing {

constexpr int kEnglishVocab = 51864;

// Ordinary tokens: the 256 bytes, then " w<id>" words, with a few readable ones.
inline std::vector<std::string> fakeVocabulary(int count = 50256) {
    std::vector<std::string> vocab(count);
    for (int i = 0; i < count; ++i)
        vocab[i] = i < 256 ? std::string(1, static_cast<char>(i)) : " w" + std::to_string(i);
    const char* words[] = {" one", " two", " three", " four", " five", " six", "!", " hello", "world"};
    for (int i = 0; i < 9 && 300 + i < count; ++i)
        vocab[300 + i] = words[i];
    return vocab;
}
constexpr int kOne = 300, kTwo = 301, kThree = 302, kFour = 303, kFive = 304, kSix = 305, kBang = 306;

// The tokenizer of an English-only fake model, and its timestamp token for a time in the window.
inline const Tokenizer& englishTokenizer() {
    static const Tokenizer tokenizer(fakeVocabulary(), kEnglishVocab);
    return tokenizer;
}
inline int ts(float seconds) {
    return englishTokenizer().timestampToken(seconds);
}

struct ScriptState {
    std::vector<int> sequence; // every token fed at its position
    int window = 0;            // encoder runs so far, minus one
    float firstMelValue = 0.0f;
};

// Fills logits (already set to 0) for the position after state.sequence.
using Script = std::function<void(const ScriptState& state, std::vector<float>& logits)>;

class FakeSource : public LogitsSource {
public:
    FakeSource(int nVocab, Script script, std::shared_ptr<std::mutex> mutex,
               std::vector<float>* firstMelValues)
        : m_nVocab(nVocab)
        , m_script(std::move(script))
        , m_mutex(std::move(mutex))
        , m_firstMelValues(firstMelValues) {
        m_state.window = -1;
    }
    void encode(std::span<const float> mel) override {
        ++m_state.window;
        m_state.sequence.clear();
        m_lanes.assign(1, {});
        m_state.firstMelValue = mel[0];
        std::lock_guard lock(*m_mutex);
        m_firstMelValues->push_back(mel[0]);
    }
    void decode(std::span<const int> tokens, int nPast, std::span<const int> rows,
                std::span<float> out) override {
        decodeLane(0, tokens, nPast, rows, out);
    }
    void decodeLane(int lane, std::span<const int> tokens, int nPast, std::span<const int> rows,
                    std::span<float> out) override {
        if (lane >= static_cast<int>(m_lanes.size()))
            m_lanes.resize(static_cast<std::size_t>(lane) + 1);
        noteLanes();
        m_state.sequence = m_lanes[static_cast<std::size_t>(lane)];
        decodeSequence(tokens, nPast, rows, out);
        m_lanes[static_cast<std::size_t>(lane)] = m_state.sequence;
    }
    void copyLane(int from, int to) override {
        if (to >= static_cast<int>(m_lanes.size()))
            m_lanes.resize(static_cast<std::size_t>(to) + 1);
        m_lanes[static_cast<std::size_t>(to)] = m_lanes[static_cast<std::size_t>(from)];
        noteLanes();
    }
    // Where the most lanes any source held is kept (every source of a backend shares it).
    std::atomic<int>* mostLanes = nullptr;

    // Token t attends to audio positions around 10 * t: a steady pace of 0.2 s per token.
    std::vector<float> crossAttention(std::span<const int> tokens,
                                      std::span<const std::pair<int, int>> heads) override {
        const int ctx = 1500;
        std::vector<float> out(heads.size() * tokens.size() * ctx, 0.0f);
        for (std::size_t h = 0; h < heads.size(); ++h) {
            for (std::size_t t = 0; t < tokens.size(); ++t) {
                for (std::size_t c = 10 * t; c < 10 * t + 10 && c < ctx; ++c)
                    out[(h * tokens.size() + t) * ctx + c] = 1.0f;
            }
        }
        return out;
    }

private:
    void noteLanes() {
        if (!mostLanes)
            return;
        int seen = mostLanes->load();
        while (seen < static_cast<int>(m_lanes.size()) &&
               !mostLanes->compare_exchange_weak(seen, static_cast<int>(m_lanes.size()))) {
        }
    }
    void decodeSequence(std::span<const int> tokens, int nPast, std::span<const int> rows,
                        std::span<float> out) {
        m_state.sequence.resize(nPast);
        std::vector<float> logits(m_nVocab);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            m_state.sequence.push_back(tokens[i]);
            for (std::size_t r = 0; r < rows.size(); ++r) {
                if (rows[r] != static_cast<int>(i))
                    continue;
                std::fill(logits.begin(), logits.end(), 0.0f);
                m_script(m_state, logits);
                std::copy(logits.begin(), logits.end(),
                          out.begin() + static_cast<std::ptrdiff_t>(r * m_nVocab));
            }
        }
    }
    int m_nVocab;
    Script m_script;
    ScriptState m_state;
    std::vector<std::vector<int>> m_lanes{1}; // each lane's tokens fed so far
    std::shared_ptr<std::mutex> m_mutex;
    std::vector<float>* m_firstMelValues;
};

// The "mel" of a clip holds the frame index in every bin, so tests can see where a window starts.
class FakeBackend : public InferenceBackend {
public:
    explicit FakeBackend(Script script, int nVocab = kEnglishVocab)
        : m_script(std::move(script)) {
        m_description.nVocab = nVocab;
        m_description.vocabulary = fakeVocabulary(nVocab >= 51865 ? 50257 : 50256);
    }
    const ModelDescription& description() const override { return m_description; }
    std::vector<float> logMel(std::span<const float> samples, int) override {
        const std::size_t frames = (samples.size() + 480000) / 160;
        std::vector<float> mel(frames * m_description.nMels);
        for (int m = 0; m < m_description.nMels; ++m) {
            for (std::size_t f = 0; f < frames; ++f)
                mel[m * frames + f] = static_cast<float>(f);
        }
        return mel;
    }
    std::unique_ptr<LogitsSource> newSource(int) override {
        {
            std::lock_guard lock(*m_mutex);
            m_sourceThreads.insert(std::this_thread::get_id());
        }
        auto source = std::make_unique<FakeSource>(m_description.nVocab, m_script, m_mutex, &firstMelValues);
        source->mostLanes = &mostLanes;
        return source;
    }

    // The threads that asked for a source: every worker of a transcription asks once, first.
    std::set<std::thread::id> sourceThreads() const {
        std::lock_guard lock(*m_mutex);
        return m_sourceThreads;
    }

    std::vector<float> firstMelValues; // first mel value of each encoded window
    std::atomic<int> mostLanes{0};     // decoder caches one source held at once (beam search)

private:
    Script m_script;
    ModelDescription m_description;
    std::shared_ptr<std::mutex> m_mutex = std::make_shared<std::mutex>();
    std::set<std::thread::id> m_sourceThreads;
};

// Index of the first token after the prompt (after start-of-transcript and what follows it up to text).
inline std::size_t sampledCount(const ScriptState& state, const Tokenizer& tokenizer) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < state.sequence.size(); ++i) {
        const int t = state.sequence[i];
        if (t == tokenizer.sot() || (t > tokenizer.sot() && t <= tokenizer.noTimestamps()))
            begin = i + 1;
    }
    return state.sequence.size() - begin;
}

} // namespace quorvel::whisper::testing

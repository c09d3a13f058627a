// Encoder/decoder behaviour on generated models: the decoder API's promises (batched prompt,
// rollback, forks, shared encoder output, captured attention, threads) and weight-type round trips.
#include "ModelTestSupport.h"

#include "engine/whisper/DecoderState.h"
#include "engine/whisper/Encoder.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/Model.h"

#include <cmath>
#include <numbers>
#include <thread>

using namespace quorvel::whisper;
using namespace quorvel::whisper::testing;

namespace {

// Produces a rising tone sampled at 16 kHz. The phase (200 + 300t)·t gives an instantaneous
// frequency of 200 + 600t Hz, and the amplitude swings between 0 and 0.3. For 4 s that is a sweep
// from 200 to 2600 Hz.
std::vector<float> chirp(int samples) {
    std::vector<float> pcm(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double t = i / 16000.0;
        pcm[size_t(i)] =
            float(0.3 * std::sin(2 * std::numbers::pi * (200 + 300 * t) * t) * (0.5 + 0.5 * std::sin(3 * t)));
    }
    return pcm;
}

// Largest absolute element difference, read over a's length, so b must be at least as long. Two
// empty spans give 0.
double maxDiff(std::span<const float> a, std::span<const float> b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::fabs(double(a[i]) - b[i]));
    return m;
}

// Error norm relative to the reference norm: for a = {1.1, 2} and ref = {1, 2}, sqrt(0.01 / 5) ≈
// 0.045.
double relativeRms(std::span<const float> a, std::span<const float> ref) {
    double d = 0, r = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        d += (double(a[i]) - ref[i]) * (double(a[i]) - ref[i]);
        r += double(ref[i]) * ref[i];
    }
    return std::sqrt(d / r);
}

// Copies a returned span into an owned vector, so a result can be kept while the state goes on
// decoding.
std::vector<float> copy(std::span<const float> s) {
    return {s.begin(), s.end()};
}

class Inference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once for the whole suite: every test shares this model, the mel of 4 s of chirp and
        // its encoder output, so no test may change them. The encoder here uses 2 threads, while
        // the states in the tests use 1, 2 or 3.
        m_model = Model::load(generatedModel("small-f16", TestModelConfig::small(false), 3));
        m_mel = computeLogMel(chirp(16000 * 4), *m_model, 2);
        Encoder enc(m_model, 2);
        m_encoded = enc.encode(m_mel, 0);
    }
    static void TearDownTestSuite() {
        // Drops the shared pointers so the model and encoder output are released when the suite
        // ends rather than at static destruction.
        m_encoded.reset();
        m_model.reset();
    }
    // Builds a deterministic prompt: token 50257 followed by 300 + (97·i mod 40000), e.g. n = 3
    // gives {50257, 397, 494}. Any n ≤ 1 gives the lone first token.
    static std::vector<int32_t> prompt(int n) {
        std::vector<int32_t> p{50257};
        for (int i = 1; i < n; ++i)
            p.push_back(300 + 97 * i % 40000);
        return p;
    }

    static inline std::shared_ptr<const Model> m_model;
    static inline LogMel m_mel;
    static inline std::shared_ptr<const EncoderOutput> m_encoded;
};

// A prompt fed at once (the batched path above 16 tokens) gives the same logits as feeding it token
// by token, and also the logits of earlier positions when asked.
TEST_F(Inference, BatchedPromptEqualsTokenByToken) {
    // The lengths 3 and 24 fall on either side of the 16-token batching threshold. The states use
    // different thread counts (2 and 1), so the comparison also covers the threading split.
    for (int n : {3, 24}) {
        SCOPED_TRACE("prompt of " + std::to_string(n));
        const std::vector<int32_t> p = prompt(n);
        DecoderState batched(m_model, 2), single(m_model, 1);
        batched.setEncoderOutput(m_encoded);
        single.setEncoderOutput(m_encoded);
        // Asks for the logits at positions 0 and n/2 besides the last, e.g. 0 and 12 for n = 24.
        // logitsFor(k) indexes this array, not the position.
        const int keep[] = {0, n / 2};
        const auto last = copy(batched.decode(p, keep));
        std::vector<float> atFirst, atMiddle, lastSingle;
        for (int i = 0; i < n; ++i) {
            const auto lg = single.decode(std::span(p).subspan(size_t(i), 1));
            if (i == 0)
                atFirst = copy(lg);
            if (i == n / 2)
                atMiddle = copy(lg);
            if (i == n - 1)
                lastSingle = copy(lg);
        }
        EXPECT_EQ(batched.nPast(), n);
        // The 2e-3 tolerance allows for the different summation order of the batched and
        // single-token paths.
        EXPECT_LT(maxDiff(last, lastSingle), 2e-3);
        EXPECT_LT(maxDiff(batched.logitsFor(0), atFirst), 2e-3);
        EXPECT_LT(maxDiff(batched.logitsFor(1), atMiddle), 2e-3);
        // Guards the test itself: if every position gave the same logits, the comparisons above
        // would pass trivially.
        EXPECT_GT(maxDiff(atFirst, lastSingle), 1.0) << "positions differ, so must their logits";
    }
}

// Rolling back to n and feeding again reproduces the same numbers exactly (fallback relies on it);
// a fork continues like the original; states sharing one encoder output work in parallel.
TEST_F(Inference, RollbackForkAndParallelStatesReproduceLogits) {
    const std::vector<int32_t> p = prompt(4);
    const int32_t a = 1234, b = 777;
    DecoderState st(m_model, 1);
    st.setEncoderOutput(m_encoded);
    st.decode(p);
    const auto afterA = copy(st.decode(std::span(&a, 1)));
    const auto afterAB = copy(st.decode(std::span(&b, 1)));
    // Rolls back to the prompt length, discarding the cache entries of a and b, so feeding a again
    // must give bit-identical logits.
    st.rollback(int(p.size()));
    EXPECT_EQ(st.nPast(), int(p.size()));
    const auto again = copy(st.decode(std::span(&a, 1)));
    EXPECT_EQ(again, afterA);
    // Shows that afterA and afterAB genuinely differ, so the fork check below cannot pass by
    // accident.
    EXPECT_GT(maxDiff(afterA, afterAB), 1.0);

    DecoderState fork(m_model, 1);
    // The fork is never given an encoder output of its own, yet decoding without one throws (see
    // DecoderRejectsMisuse). copyFrom must therefore carry it over, along with the cache at
    // position 5.
    fork.copyFrom(st);
    EXPECT_EQ(fork.nPast(), st.nPast());
    EXPECT_EQ(copy(fork.decode(std::span(&b, 1))), afterAB);

    std::vector<std::vector<float>> results(3);
    std::vector<std::thread> workers;
    // Each thread builds its own state over the one shared encoder output and writes only its own
    // slot of results, so no two threads touch the same element.
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&, w] {
            DecoderState mine(m_model, 1);
            mine.setEncoderOutput(m_encoded);
            mine.decode(p);
            results[size_t(w)] = copy(mine.decode(std::span(&a, 1)));
        });
    for (auto& t : workers)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, afterA);

    // Rolling back past the current position is an error, not a no-op.
    EXPECT_THROW(st.rollback(st.nPast() + 1), WhisperError);
}

// Beams stepped together (one pass over the weights) give each beam the logits it gets stepped alone: each
// row uses its own cache and position, including a lane that is not the state doing the work.
TEST_F(Inference, LanesSteppedTogetherEqualEachSteppedAlone) {
    const std::vector<int32_t> p = prompt(5);
    DecoderState worker(m_model, 2), a(m_model, 2), b(m_model, 2);
    for (DecoderState* st : {&worker, &a, &b})
        st->setEncoderOutput(m_encoded);
    worker.decode(p);
    a.decode(std::span(p).first(3));
    const int32_t extra = 4321;
    b.decode(p);
    // The three states now sit at positions 5, 3 and 6. The copies below are taken before
    // stepping, so they start from the same caches.
    b.decode(std::span(&extra, 1)); // three lanes at positions 5, 3 and 6
    DecoderState aloneWorker(m_model, 1), aloneA(m_model, 1), aloneB(m_model, 1);
    aloneWorker.copyFrom(worker);
    aloneA.copyFrom(a);
    aloneB.copyFrom(b);

    // The same token goes to lanes 0 and 2: at different positions and with different caches it
    // must give different logits.
    const int32_t tokens[] = {1234, 777, 1234};
    DecoderState* lanes[] = {&worker, &a, &b};
    // The result is lanes × nVocab, one row per lane in the order of lanes.
    const auto together = copy(worker.decodeLanes(lanes, tokens));
    const std::size_t nv = static_cast<std::size_t>(m_model->hparams().nVocab);
    ASSERT_EQ(together.size(), 3 * nv);
    DecoderState* alone[] = {&aloneWorker, &aloneA, &aloneB};
    std::vector<std::vector<float>> single;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("lane " + std::to_string(i));
        single.push_back(copy(alone[i]->decode(std::span(&tokens[i], 1))));
        EXPECT_LT(maxDiff(std::span<const float>(together).subspan(i * nv, nv), single.back()), 2e-3);
        // Each lane, not only the worker, advanced its position by one.
        EXPECT_EQ(lanes[i]->nPast(), alone[i]->nPast());
    }
    EXPECT_GT(maxDiff(single[0], single[2]), 1.0) << "same token at other positions and caches";

    // The caches were extended as well: the next step agrees too.
    const int32_t next[] = {55, 66, 77};
    const auto after = copy(worker.decodeLanes(lanes, next));
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(maxDiff(std::span<const float>(after).subspan(i * nv, nv),
                          alone[i]->decode(std::span(&next[i], 1))),
                  2e-3)
            << "lane " << i;

    DecoderState* twice[] = {&a, &a};
    // Naming one state twice in the lanes is rejected.
    EXPECT_THROW(worker.decodeLanes(twice, std::span(tokens).first(2)), WhisperError);
}

TEST_F(Inference, ThreadCountDoesNotChangeResults) {
    Encoder one(m_model, 1), three(m_model, 3);
    const auto e1 = one.encode(m_mel, 0);
    const auto e3 = three.encode(m_mel, 0);
    // The encoder states are held to 1e-4 and the decoder logits to 1e-3, since the logits build
    // on both thread-dependent encodings.
    EXPECT_LT(maxDiff(e1->states, e3->states), 1e-4);
    DecoderState d1(m_model, 1), d3(m_model, 3);
    d1.setEncoderOutput(e1);
    d3.setEncoderOutput(e3);
    EXPECT_LT(maxDiff(d1.decode(prompt(5)), d3.decode(prompt(5))), 1e-3);
}

TEST_F(Inference, CapturesCrossAttentionOfChosenHeadsPerToken) {
    DecoderState st(m_model, 2);
    st.setEncoderOutput(m_encoded);
    const auto heads = DecoderState::defaultAlignmentHeads(*m_model);
    ASSERT_EQ(heads, (std::vector<AlignmentHead>{{1, 0}, {1, 1}})); // last half of 2 layers, 2 heads
    // Picks heads from two different layers instead of the defaults, so the captured rows must
    // follow this choice.
    st.setAlignmentHeads({{0, 1}, {1, 0}});
    st.decode(prompt(3));
    const int ctx = m_model->hparams().nAudioCtx;
    ASSERT_EQ(st.crossAttentionTokens(), 3);
    const auto w = st.crossAttention();
    // The layout is tokens × heads × nAudioCtx: 3 tokens × 2 heads gives 6 rows, each a softmax
    // that is non-negative and sums to 1.
    ASSERT_EQ(w.size(), size_t(3 * 2 * ctx));
    for (int row = 0; row < 6; ++row) {
        double sum = 0;
        for (int t = 0; t < ctx; ++t) {
            const float v = w[size_t(row) * ctx + t];
            ASSERT_GE(v, 0.0f);
            sum += v;
        }
        EXPECT_NEAR(sum, 1.0, 1e-4) << "row " << row;
    }
    EXPECT_GT(maxDiff(w.subspan(0, size_t(ctx)), w.subspan(size_t(ctx), size_t(ctx))), 1e-6)
        << "different heads";
    const int32_t next = 999;
    // A later decode replaces the capture: only that call's single token remains.
    st.decode(std::span(&next, 1));
    EXPECT_EQ(st.crossAttentionTokens(), 1);
    EXPECT_EQ(st.crossAttention().size(), size_t(2 * ctx));
    // Layer 2 is out of range for a 2-layer model.
    EXPECT_THROW(st.setAlignmentHeads({{2, 0}}), WhisperError);
}

TEST_F(Inference, DecoderRejectsMisuse) {
    DecoderState st(m_model, 1);
    const std::vector<int32_t> p = prompt(2);
    EXPECT_THROW(st.decode(p), WhisperError); // no encoder output
    st.setEncoderOutput(m_encoded);
    // nVocab is one past the largest valid token id.
    const int32_t bad = m_model->hparams().nVocab;
    EXPECT_THROW(st.decode(std::span(&bad, 1)), WhisperError);
    const std::vector<int32_t> tooLong(size_t(m_model->hparams().nTextCtx) + 1, 300);
    EXPECT_THROW(st.decode(tooLong), WhisperError);
    // All three rejected calls above leave the position at 0.
    EXPECT_EQ(st.nPast(), 0) << "a rejected call leaves the cache alone";
    const int outside[] = {2};
    // The keep index 2 lies outside the 2-token prompt.
    EXPECT_THROW(st.decode(p, outside), WhisperError);
    const std::vector<int32_t> fill(size_t(m_model->hparams().nTextCtx), 300);
    // A prompt of exactly nTextCtx tokens is accepted. An empty batch is then rejected, here with
    // the cache at capacity.
    st.decode(fill);
    EXPECT_THROW(st.decode(std::span(&bad, 0)), WhisperError);
}

// The same random weights stored as f32, f16 and quantised blocks give close outputs, each type within
// what its precision allows (and the f32 model proves the conversions are not shared mistakes).
TEST(WeightTypes, StoredTypesGiveCloseEncoderStatesAndLogits) {
    struct Row {
        TensorType type;
        double states, logits; // relative rms limits against f32
    };
    // The limits loosen as the stored precision drops, and logits get looser limits than encoder
    // states because error accumulates through the decoder.
    const Row rows[] = {{TensorType::f16, 1e-3, 1e-3},  {TensorType::q8_0, 1e-2, 3e-2},
                        {TensorType::q5_0, 5e-2, 0.15}, {TensorType::q5_1, 5e-2, 0.15},
                        {TensorType::q4_0, 0.1, 0.3},   {TensorType::q4_1, 0.1, 0.3}};
    auto cfg = TestModelConfig::small(true);
    cfg.matrixType = TensorType::f32;
    // Seed 9 and one shared cfg, with only matrixType changed, give every model the same
    // underlying random weights.
    const auto ref = Model::load(generatedModel("small-ml-f32", cfg, 9));
    const std::vector<float> pcm = chirp(16000 * 2);
    const LogMel mel = computeLogMel(pcm, *ref, 1);
    // Encodes, feeds a fixed 4-token prompt, then one more token, and returns the logits of that
    // last step; the encoder states are returned through the states argument.
    auto run = [&](const std::shared_ptr<const Model>& m, std::vector<float>& states) {
        Encoder enc(m, 2);
        auto e = enc.encode(mel, 0);
        states = e->states;
        DecoderState st(m, 2);
        st.setEncoderOutput(e);
        std::vector<int32_t> p{50258, 50259, 50359, 50363};
        st.decode(p);
        const int32_t t = 4000;
        return copy(st.decode(std::span(&t, 1)));
    };
    std::vector<float> refStates;
    const auto refLogits = run(ref, refStates);
    for (const Row& r : rows) {
        SCOPED_TRACE(tensorTypeName(r.type));
        cfg.matrixType = r.type;
        const auto m = Model::load(generatedModel(std::string("small-ml-") + tensorTypeName(r.type), cfg, 9));
        EXPECT_EQ(m->weightType(), r.type);
        std::vector<float> states;
        const auto logits = run(m, states);
        const double ds = relativeRms(states, refStates), dl = relativeRms(logits, refLogits);
        EXPECT_LT(ds, r.states);
        EXPECT_LT(dl, r.logits);
        // A zero difference would mean the stored type had no effect, and the closeness checks
        // would prove nothing.
        EXPECT_GT(ds, 0.0) << "stored type really differs";
    }
}

} // namespace

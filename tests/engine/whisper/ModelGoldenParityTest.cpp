// Parity with the independent reference implementation's numbers on the golden model and clip.
#include "GoldenModels.h"
#include "ModelTestSupport.h"

#include "engine/whisper/DecoderState.h"
#include "engine/whisper/Encoder.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/Model.h"
#include "engine/whisper/Tokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace quorvel::whisper;
using namespace quorvel::whisper::testing;

namespace {

// Worst absolute difference, root mean square difference and one minus the cosine similarity of
// two float arrays.
struct Diff {
    double maxAbs = 0, rms = 0, oneMinusCos = 0;
};

// Sums are kept in double so float rounding in the inputs does not blur the small tolerances.
Diff compare(const float* a, const float* b, size_t n) {
    double sq = 0, dot = 0, na = 0, nb = 0, mx = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        mx = std::max(mx, std::fabs(d));
        sq += d * d;
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return {mx, std::sqrt(sq / double(n)), 1.0 - dot / std::sqrt(na * nb)};
}

// The golden run's filters: no timestamps, so every special token above end-of-text is suppressed;
// at the first step also end-of-text and the blank (" ").
int filteredArgmax(std::span<const float> logits, const Model& model, bool firstStep) {
    // Text tokens take ids 0 to size − 1, so end-of-text is the vocabulary size. Stopping the loop
    // at eot leaves every id above it unchosen, which is how the special tokens are suppressed.
    const int eot = static_cast<int>(model.vocabulary().size());
    const auto& vocab = model.vocabulary();
    // If no " " entry exists, find returns the end and space equals eot, which the first step
    // already skips.
    const int space =
        static_cast<int>(std::find(vocab.begin(), vocab.end(), std::string(" ")) - vocab.begin());
    int best = -1;
    for (int i = 0; i < eot + 1; ++i) {
        if (firstStep && (i == eot || i == space))
            continue;
        // Strict comparison keeps the lowest id on ties.
        if (best < 0 || logits[i] > logits[best])
            best = i;
    }
    return best;
}

class GoldenParity : public ::testing::Test {
protected:
    // Runs once for the whole suite. With no golden folder it returns early and leaves the shared
    // members empty, so each test checks for the folder before using them.
    static void SetUpTestSuite() {
        const auto dir = ::quorvel::test::goldenDir();
        if (dir.empty())
            return;
        // The steps depend on each other: the model feeds the mel and the encoder, and the encoder
        // output feeds every decoder test.
        m_model = Model::load((dir / "random-tiny-en.ggml.bin").string());
        m_samples = readWav(dir / "audio" / "a_sentence_8s.wav");
        m_mel = computeLogMel(m_samples, *m_model, 2);
        Encoder enc(m_model, 2);
        m_encoded = enc.encode(m_mel, 0);
        const std::string json = [&] {
            const auto b = readBytes(dir / "tiny-en" / "a_sentence_8s.greedy20.json");
            return std::string(b.begin(), b.end());
        }();
        // The JSON holds the prompt fed to the decoder and the 20 reference greedy tokens.
        m_prompt = jsonIntArray(json, "prompt");
        m_greedy = jsonIntArray(json, "greedy_tokens");
    }
    static void TearDownTestSuite() {
        // Releasing the shared pointers frees the model and encoder output when the suite ends.
        m_encoded.reset();
        m_model.reset();
    }

    static inline std::shared_ptr<const Model> m_model;
    static inline std::vector<float> m_samples;
    static inline LogMel m_mel;
    static inline std::shared_ptr<const EncoderOutput> m_encoded;
    static inline std::vector<int> m_prompt, m_greedy;
};

TEST_F(GoldenParity, LogMelMatchesReference) {
    QUORVEL_REQUIRE_GOLDEN(dir);
    const std::vector<float> golden = readFloats(dir / "tiny-en" / "a_sentence_8s.mel.f32le.bin");
    // The reference holds 80 bands by 3000 frames, the first window of the clip.
    ASSERT_EQ(golden.size(), size_t(80 * 3000));
    ASSERT_EQ(m_mel.nMels, 80);
    EXPECT_EQ(m_mel.nFrames, int((m_samples.size() + 480000) / 160));
    const std::vector<float> window = melWindow(m_mel, 0);
    // Compared over the reference's 240000 values, band-major.
    const Diff d = compare(window.data(), golden.data(), golden.size());
    EXPECT_LE(d.maxAbs, 2e-4);
    EXPECT_LE(d.rms, 1e-5);
    // Frames past the audio hold the clamp floor of the whole clip.
    const float floor = *std::min_element(golden.begin(), golden.end());
    EXPECT_NEAR(m_mel.floor, floor, 1e-6);
    for (int m = 0; m < 80; ++m)
        EXPECT_NEAR(window[size_t(m) * 3000 + 2999], floor, 1e-6);
}

// Teacher-forced: the golden tokens are fed back; every step's raw logits must agree and the filtered
// arg-max must be the golden token.
TEST_F(GoldenParity, TwentyDecoderStepsMatchReferenceLogits) {
    QUORVEL_REQUIRE_GOLDEN(dir);
    // Twenty steps of nVocab logits each, step after step.
    const std::vector<float> golden =
        readFloats(dir / "tiny-en" / "a_sentence_8s.logits_steps0-19.f32le.bin");
    const size_t nv = size_t(m_model->hparams().nVocab);
    ASSERT_EQ(golden.size(), 20 * nv);
    ASSERT_EQ(m_greedy.size(), 20u);
    DecoderState st(m_model, 2);
    st.setEncoderOutput(m_encoded);
    // The first call feeds the whole prompt; each later call feeds only the previous golden token.
    std::vector<int32_t> input(m_prompt.begin(), m_prompt.end());
    for (int step = 0; step < 20; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::span<const float> logits = st.decode(input);
        const Diff d = compare(logits.data(), golden.data() + step * nv, nv);
        EXPECT_LE(d.maxAbs, 0.3);
        EXPECT_LE(d.rms, 0.02);
        EXPECT_LE(d.oneMinusCos, 2e-6);
        // Only step 0 also drops end-of-text and the blank.
        EXPECT_EQ(filteredArgmax(logits, *m_model, step == 0), m_greedy[step]);
        input.assign(1, m_greedy[step]);
    }
    // Nineteen single tokens follow the prompt because the token set after the last step is never
    // decoded.
    EXPECT_EQ(st.nPast(), int(m_prompt.size()) + 19);
}

TEST_F(GoldenParity, FreeRunningGreedyTokensMatchReference) {
    QUORVEL_REQUIRE_GOLDEN(dir);
    DecoderState st(m_model, 1);
    st.setEncoderOutput(m_encoded);
    std::vector<int32_t> input(m_prompt.begin(), m_prompt.end());
    std::vector<int> tokens;
    for (int step = 0; step < 20; ++step) {
        // Each step feeds back its own arg-max, so one wrong token would change every later step.
        const int next = filteredArgmax(st.decode(input), *m_model, step == 0);
        tokens.push_back(next);
        input.assign(1, next);
    }
    EXPECT_EQ(tokens, m_greedy);
}

// Quantised files and the 128-bin layout: first-step logits on the exact (dequantised) weights, held to
// the f16 tolerances. The quantised files must be made exactly as published (their digests are checked).
TEST(GoldenParityModels, FirstStepLogitsOfQuantisedAndNewLayoutModels) {
    QUORVEL_REQUIRE_GOLDEN(dir);
    struct Row {
        const char* model;
        const char* clip;
        const char* logits; // below the golden folder
    };
    // Four quantised English-only rows, two f16 and four quantised rows of the new layout, each on
    // a short and a long clip.
    const Row rows[] = {
        {"tiny-en-q8_0", "a_sentence_8s", "quantized/tiny-en-q8_0.a_sentence_8s.logits_step0.f32le.bin"},
        {"tiny-en-q8_0", "b_paragraph_35s", "quantized/tiny-en-q8_0.b_paragraph_35s.logits_step0.f32le.bin"},
        {"tiny-en-q5_0", "a_sentence_8s", "quantized/tiny-en-q5_0.a_sentence_8s.logits_step0.f32le.bin"},
        {"tiny-en-q5_0", "b_paragraph_35s", "quantized/tiny-en-q5_0.b_paragraph_35s.logits_step0.f32le.bin"},
        {"v3-tiny-f16", "a_sentence_8s", "v3-tiny/a_sentence_8s.logits_step0.f32le.bin"},
        {"v3-tiny-f16", "b_paragraph_35s", "v3-tiny/b_paragraph_35s.logits_step0.f32le.bin"},
        {"v3-tiny-q8_0", "a_sentence_8s", "quantized/v3-tiny-q8_0.a_sentence_8s.logits_step0.f32le.bin"},
        {"v3-tiny-q8_0", "b_paragraph_35s", "quantized/v3-tiny-q8_0.b_paragraph_35s.logits_step0.f32le.bin"},
        {"v3-tiny-q5_0", "a_sentence_8s", "quantized/v3-tiny-q5_0.a_sentence_8s.logits_step0.f32le.bin"},
        {"v3-tiny-q5_0", "b_paragraph_35s", "quantized/v3-tiny-q5_0.b_paragraph_35s.logits_step0.f32le.bin"},
    };
    std::string skipped;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.model) + " " + row.clip);
        const GoldenModel made = goldenModel(dir, row.model);
        // A model that cannot be made is recorded with its reason and the remaining rows are still
        // checked.
        if (made.path.empty()) {
            skipped += std::string(row.model) + ": " + made.skipReason + "\n";
            continue;
        }
        if (!made.note.empty())
            std::printf("note: %s\n", made.note.c_str());
        const auto model = Model::load(made.path);
        const Tokenizer tok(model->vocabulary(), model->hparams().nVocab);
        // Multilingual models need language and task tokens after start-of-transcript;
        // English-only ones take only the no-timestamps token after it.
        const std::vector<int32_t> prompt = model->isMultilingual()
                                                ? std::vector<int32_t>{tok.sot(), tok.languageToken("en"),
                                                                       tok.transcribe(), tok.noTimestamps()}
                                                : std::vector<int32_t>{tok.sot(), tok.noTimestamps()};
        const LogMel mel =
            computeLogMel(readWav(dir / "audio" / (std::string(row.clip) + ".wav")), *model, 2);
        Encoder enc(model, 2);
        DecoderState st(model, 2);
        st.setEncoderOutput(enc.encode(mel, 0));
        const std::span<const float> logits = st.decode(prompt);
        const std::vector<float> golden = readFloats(dir / row.logits);
        // Both must have one logit per vocabulary entry before comparing.
        ASSERT_EQ(golden.size(), logits.size());
        const Diff d = compare(logits.data(), golden.data(), golden.size());
        EXPECT_LE(d.maxAbs, 0.3);
        EXPECT_LE(d.rms, 0.02);
        EXPECT_LE(d.oneMinusCos, 2e-6);
    }
    // Skipping after the loop still reports failures found in the rows that were checked.
    if (!skipped.empty())
        GTEST_SKIP() << "not checked:\n" << skipped;
}

} // namespace

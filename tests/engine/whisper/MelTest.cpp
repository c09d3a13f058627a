// Log-mel against a direct double-precision DFT of the padded clip, and the clip-length edge cases.
#include "ModelTestSupport.h"

#include "engine/whisper/Mel.h"
#include "engine/whisper/Model.h"

#include <cmath>
#include <numbers>
#include <random>

using namespace quorvel::whisper;
using namespace quorvel::whisper::testing;

namespace {

// The filter bank of a generated random model, loaded once per process. Its layout is nMels rows
// of 201 FFT bins, indexed as m * 201 + k below.
const std::vector<float>& filters() {
    static const std::vector<float> f =
        Model::load(generatedModel("small-f16", TestModelConfig::small(false), 3))->melFilters();
    return f;
}

// Straight from the definition, in double: reflection pad, periodic Hann, DFT, power, filters, log10,
// clamp to the clip maximum − 8, (v + 4) / 4.
std::vector<double> referenceMel(const std::vector<float>& x, int nMels) {
    const int64_t n = int64_t(x.size());
    // The clip is extended by 480000 samples and cut into 160-sample hops. For example, 6000
    // samples give 486000 / 160 = 3037 frames.
    const int frames = int((n + 480000) / 160);
    // Positions before the clip reflect about sample 0 with a 200-sample offset; positions at or
    // past the end read 0, including reflected positions of clips shorter than 200 samples.
    auto padded = [&](int64_t i) -> double {
        int64_t j = i - 200;
        if (j < 0)
            j = -j;
        return j < n ? x[size_t(j)] : 0.0;
    };
    std::vector<double> mel(size_t(nMels) * frames);
    double mx = -1e300;
    for (int f = 0; f < frames; ++f) {
        std::vector<double> power(201);
        // Frames whose 400 inputs are all zero skip the DFT and keep zero power, which the log
        // floor below turns into -10.
        bool zero = true;
        for (int i = 0; i < 400 && zero; ++i)
            zero = padded(int64_t(f) * 160 + i) == 0.0;
        if (!zero)
            for (int k = 0; k <= 200; ++k) {
                double re = 0, im = 0;
                for (int i = 0; i < 400; ++i) {
                    // Periodic Hann window: divided by 400, not 399.
                    const double w = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / 400));
                    const double v = padded(int64_t(f) * 160 + i) * w;
                    re += v * std::cos(2 * std::numbers::pi * k * i / 400);
                    im -= v * std::sin(2 * std::numbers::pi * k * i / 400);
                }
                power[size_t(k)] = re * re + im * im;
            }
        for (int m = 0; m < nMels; ++m) {
            double s = 0;
            for (int k = 0; k <= 200; ++k)
                s += filters()[size_t(m) * 201 + k] * power[size_t(k)];
            // The 1e-10 floor keeps log10 finite for silent frames.
            const double v = std::log10(std::max(s, 1e-10));
            mel[size_t(m) * frames + f] = v;
            mx = std::max(mx, v);
        }
    }
    for (double& v : mel)
        v = (std::max(v, mx - 8.0) + 4.0) / 4.0;
    return mel;
}

TEST(LogMel, MatchesDirectDftOfTheWholeClip) {
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(6000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(0.4 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 16000)) + noise(rng);
    const LogMel mel = computeLogMel(x, filters(), 80, 2);
    const std::vector<double> ref = referenceMel(x, 80);
    ASSERT_EQ(mel.nFrames, (6000 + 480000) / 160);
    // Only the 6000 / 160 = 37 frames that overlap the audio count as content.
    EXPECT_EQ(mel.nContentFrames, 6000 / 160);
    ASSERT_EQ(mel.data.size(), ref.size());
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i)
        worst = std::max(worst, std::fabs(mel.data[i] - ref[i]));
    EXPECT_LT(worst, 5e-5);
    // The 440 Hz bin is the loudest band of a content frame.
    int loudest = 0;
    // Content frame 10 should be loudest in the band whose filter weighs bin 11 most, since 440 Hz
    // · 400 / 16000 Hz = 11.
    for (int m = 1; m < 80; ++m)
        if (mel.bin(m)[10] > mel.bin(loudest)[10])
            loudest = m;
    EXPECT_EQ(loudest, [&] {
        int best = 0;
        for (int m = 1; m < 80; ++m)
            if (filters()[size_t(m) * 201 + 11] > filters()[size_t(best) * 201 + 11])
                best = m;
        return best;
    }()); // 440 Hz = FFT bin 11
}

TEST(LogMel, ShortEmptyAndSilentClipsGiveTheFloor) {
    struct Case {
        const char* name;
        std::vector<float> samples;
    };
    std::vector<float> tiny(100);
    for (size_t i = 0; i < tiny.size(); ++i)
        tiny[i] = float(i % 7) * 0.01f;
    const Case cases[] = {
        {"empty", {}}, {"silence", std::vector<float>(48000, 0.0f)}, {"shorter than the padding", tiny}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LogMel mel = computeLogMel(c.samples, filters(), 80, 2);
        EXPECT_EQ(mel.nFrames, int((c.samples.size() + 480000) / 160));
        const std::vector<double> ref = referenceMel(c.samples, 80);
        double worst = 0;
        for (size_t i = 0; i < ref.size(); ++i)
            worst = std::max(worst, std::fabs(mel.data[i] - ref[i]));
        EXPECT_LT(worst, 5e-5);
        EXPECT_FLOAT_EQ(mel.floor, float(*std::min_element(ref.begin(), ref.end())));
        // A window reaching past the end is filled with the floor.
        const std::vector<float> w = melWindow(mel, mel.nFrames - 10, 3000);
        EXPECT_EQ(w[2999], mel.floor);
        EXPECT_EQ(w[size_t(79) * 3000 + 500], mel.floor);
    }
}

} // namespace

// Half-float and block dequantisation against independent bit-level references, and every CPU
// variant of the kernels against plain double-precision arithmetic.
#include "engine/whisper/Kernels.h"
#include "engine/whisper/Cpu.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace quorvel::whisper;
namespace k = quorvel::whisper::kernels;

namespace {

// IEEE binary16 by its definition: (−1)^s · 2^(e−15) · (1 + m/1024), subnormals 2^−14 · m/1024.
double halfReference(uint16_t h) {
    // Unpacks sign, 5-bit exponent and 10-bit mantissa. For example, 0x3c00 gives s = 0, e = 15, m
    // = 0, so the value is 2^0 · 1 = 1.0.
    const int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    double v;
    if (e == 31)
        v = m ? NAN : INFINITY;
    else if (e == 0)
        v = std::ldexp(m / 1024.0, -14);
    else
        v = std::ldexp(1.0 + m / 1024.0, e - 15);
    return s ? -v : v;
}

// All 65536 bit patterns are tried. Each non-NaN must widen to exactly the reference value and
// narrow back to the same bits, including 0x8000 (negative zero). NaNs only need to stay NaN,
// since their payload need not survive the round trip.
TEST(HalfFloat, EveryHalfConvertsExactlyAndBack) {
    for (uint32_t h = 0; h < 65536; ++h) {
        const double ref = halfReference(uint16_t(h));
        const float f = k::halfToFloat(uint16_t(h));
        if (std::isnan(ref)) {
            EXPECT_TRUE(std::isnan(f)) << h;
            continue;
        }
        // ASSERT stops at the first bad pattern, so one fault does not flood the output with
        // thousands of failures.
        ASSERT_EQ(double(f), ref) << "half 0x" << std::hex << h;
        ASSERT_EQ(k::floatToHalf(f), h) << "half 0x" << std::hex << h;
    }
}

// Near 1.0 the half step is 2^-10, so 1 + 1/2048 lies exactly halfway between two halves. At 65504
// the step is 32, so 65520 is the midpoint to 65536; ties-to-even rounds it up, beyond range, to
// infinity.
TEST(HalfFloat, RoundsToNearestEvenAndSaturatesToInfinity) {
    struct Case {
        float in;
        uint16_t out;
    };
    const Case cases[] = {
        {1.0f + 1.0f / 2048, 0x3c00},         // tie between 1 and 1+2^-10: even (1)
        {1.0f + 3.0f / 2048, 0x3c02},         // tie: even (1 + 2^-9)
        {1.0f + 1.0f / 2048 + 1e-7f, 0x3c01}, // just above the tie
        {65504.0f, 0x7bff},                   // largest half
        {65520.0f, 0x7c00},                   // rounds up to infinity
        {-1e9f, 0xfc00},
        {5.9604645e-8f, 0x0001}, // smallest subnormal
        {2.9802322e-8f, 0x0000}, // half of it: tie to even (0)
        {4.4703484e-8f, 0x0001}, // 0.75 of it
        {-0.0f, 0x8000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(k::floatToHalf(c.in), c.out) << c.in;
}

// Bit-level block references: scale d (and minimum m), 4- or 5-bit codes, low nibbles first.
std::vector<float> dequantReference(TensorType t, const std::vector<uint8_t>& b) {
    // Reads a little-endian half at a byte offset of the block.
    auto half = [&](int at) { return float(halfReference(uint16_t(b[at] | (b[at + 1] << 8)))); };
    std::vector<float> out(32);
    switch (t) {
    // q8_0 block: a 2-byte scale, then 32 signed byte codes, so value j = code · scale.
    case TensorType::q8_0:
        for (int j = 0; j < 32; ++j)
            out[j] = float(int8_t(b[2 + j])) * half(0);
        break;
    case TensorType::q4_0:
    case TensorType::q4_1:
    case TensorType::q5_0:
    case TensorType::q5_1: {
        const bool hasMin = t == TensorType::q4_1 || t == TensorType::q5_1;
        const bool five = t == TensorType::q5_0 || t == TensorType::q5_1;
        // The 4-bit codes follow the scale, then the 2-byte minimum if there is one, then the 4
        // bytes of fifth bits if there are any. For q5_1 that puts the codes at byte 8.
        const int qs = 2 + (hasMin ? 2 : 0) + (five ? 4 : 0);
        for (int j = 0; j < 32; ++j) {
            // Element j < 16 is the low nibble of code byte j. Element j ≥ 16 is the high nibble
            // of byte j − 16.
            int q = j < 16 ? (b[qs + j] & 15) : (b[qs + j - 16] >> 4);
            if (five) {
                const int hb = hasMin ? 4 : 2;
                // Bit j of the 32-bit high field sits at byte j / 8, bit j % 8. For example, j =
                // 13 reads bit 5 of the second byte.
                q += ((b[hb + j / 8] >> (j % 8)) & 1) * 16;
            }
            // Without a minimum, codes are centred: q4_0 code 3 with scale 0.01 gives (3 − 8) ·
            // 0.01 = −0.05.
            out[j] = hasMin ? float(q) * half(0) + half(2) : float(q - (five ? 16 : 8)) * half(0);
        }
        break;
    }
    default:
        break;
    }
    return out;
}

TEST(Dequantise, BlocksMatchBitLevelReference) {
    std::mt19937 rng(5);
    for (TensorType t :
         {TensorType::q8_0, TensorType::q4_0, TensorType::q4_1, TensorType::q5_0, TensorType::q5_1}) {
        SCOPED_TRACE(tensorTypeName(t));
        // Bytes per 32-element block, so 96 elements are exactly three blocks.
        const int bytes = int(typeBlockBytes(t));
        // Three blocks of random codes with sane half scales.
        std::vector<uint8_t> data(size_t(bytes) * 3);
        for (auto& x : data)
            x = uint8_t(rng());
        // Random bytes could make the scale or minimum infinite or NaN. Each block's scale (0.01,
        // 0.02, 0.03) and its minimum (−0.3) are therefore overwritten.
        for (int blk = 0; blk < 3; ++blk) {
            uint8_t* b = data.data() + blk * bytes;
            const uint16_t d = k::floatToHalf(0.01f * float(blk + 1)), m = k::floatToHalf(-0.3f);
            b[0] = uint8_t(d), b[1] = uint8_t(d >> 8);
            if (t == TensorType::q4_1 || t == TensorType::q5_1)
                b[2] = uint8_t(m), b[3] = uint8_t(m >> 8);
        }
        std::vector<float> got(96);
        k::toFloat(t, data.data(), got.data(), 96);
        for (int blk = 0; blk < 3; ++blk) {
            // Each block is copied out on its own, so the reference reads offsets from 0.
            const std::vector<uint8_t> one(data.begin() + blk * bytes, data.begin() + (blk + 1) * bytes);
            const std::vector<float> ref = dequantReference(t, one);
            for (int j = 0; j < 32; ++j)
                ASSERT_EQ(got[blk * 32 + j], ref[j]) << "block " << blk << " element " << j;
        }
    }
}

// Every level this CPU runs, restoring the detected one afterwards.
class EachCpuLevel : public ::testing::TestWithParam<CpuLevel> {
protected:
    // A level that compares above the detected one is skipped rather than run. Running it could
    // execute instructions the CPU lacks.
    void SetUp() override {
        if (GetParam() > detectedCpuLevel())
            GTEST_SKIP() << cpuLevelName(GetParam()) << " not available on this CPU";
        setCpuLevel(GetParam());
    }
    // Restores the detected level, so tests that run later are not left on a forced level.
    void TearDown() override { setCpuLevel(detectedCpuLevel()); }
};

// The same seed always gives the same vector, so failures reproduce.
std::vector<float> randomVector(size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v)
        x = dist(rng);
    return v;
}

std::vector<uint16_t> toHalves(const std::vector<float>& v) {
    std::vector<uint16_t> h(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        h[i] = k::floatToHalf(v[i]);
    return h;
}

TEST_P(EachCpuLevel, GemvMatchesDoublePrecisionForEveryWeightTypeAndBatch) {
    // With 37 rows and 96 columns, the output is nx blocks of 37 floats, and element (input i, row
    // r) sits at y[i * rows + r].
    const int rows = 37, cols = 96; // odd row count exercises the row tails
    const std::vector<float> wf = randomVector(size_t(rows) * cols, 1);
    const std::vector<uint16_t> wh = toHalves(wf);
    for (int nx : {1, 3, 4, 6}) {
        const std::vector<float> x = randomVector(size_t(nx) * cols, 2 + nx);
        for (TensorType t : {TensorType::f32, TensorType::f16}) {
            SCOPED_TRACE(std::string(tensorTypeName(t)) + " nx " + std::to_string(nx));
            Matrix m;
            m.type = t;
            m.data = t == TensorType::f32 ? reinterpret_cast<const uint8_t*>(wf.data())
                                          : reinterpret_cast<const uint8_t*>(wh.data());
            m.rows = rows;
            m.cols = cols;
            m.rowBytes = typeBytes(t, cols);
            // The output is filled with NaN, so any element the kernel fails to write fails the
            // comparison.
            std::vector<float> y(size_t(nx) * rows, NAN);
            k::gemv(m, x.data(), cols, nx, y.data(), rows, 0, rows);
            for (int i = 0; i < nx; ++i)
                for (int r = 0; r < rows; ++r) {
                    double ref = 0;
                    for (int c = 0; c < cols; ++c) {
                        const double w = t == TensorType::f32 ? wf[size_t(r) * cols + c]
                                                              : halfReference(wh[size_t(r) * cols + c]);
                        ref += w * x[size_t(i) * cols + c];
                    }
                    ASSERT_NEAR(y[size_t(i) * rows + r], ref, 1e-4) << "row " << r << " input " << i;
                }
        }
    }
}

// One query is scored against n half-precision keys and values. scores must hold the softmax
// probabilities, and out must hold their weighted sum of values. With dh = 64, the scale is 1/8.
TEST_P(EachCpuLevel, AttentionOverHalfKeysMatchesDoublePrecision) {
    for (int dh : {64, 24}) {
        for (int n : {1, 7, 300}) {
            SCOPED_TRACE("dh " + std::to_string(dh) + " n " + std::to_string(n));
            const std::vector<float> q = randomVector(size_t(dh), 10);
            const std::vector<uint16_t> kh = toHalves(randomVector(size_t(n) * dh, 11));
            const std::vector<uint16_t> vh = toHalves(randomVector(size_t(n) * dh, 12));
            const float scale = 1.0f / std::sqrt(float(dh));
            std::vector<float> scores(static_cast<size_t>(n)), out(static_cast<size_t>(dh));
            k::attendHalf(q.data(), kh.data(), vh.data(), dh, n, dh, scale, scores.data(), out.data());
            std::vector<double> p(static_cast<size_t>(n));
            // The reference subtracts the largest score before exp, which keeps exp from
            // overflowing when n = 300.
            double mx = -1e300, sum = 0;
            for (int t = 0; t < n; ++t) {
                double s = 0;
                for (int c = 0; c < dh; ++c)
                    s += double(q[c]) * halfReference(kh[size_t(t) * dh + c]);
                p[t] = s * scale;
                mx = std::max(mx, p[t]);
            }
            for (auto& v : p)
                sum += (v = std::exp(v - mx));
            for (int t = 0; t < n; ++t)
                ASSERT_NEAR(scores[t], p[t] / sum, 1e-5);
            for (int c = 0; c < dh; ++c) {
                double o = 0;
                for (int t = 0; t < n; ++t)
                    o += p[t] / sum * halfReference(vh[size_t(t) * dh + c]);
                ASSERT_NEAR(out[c], o, 1e-4);
            }
        }
    }
}

TEST_P(EachCpuLevel, NormSoftmaxGeluAndHalfRowsMatchReference) {
    const int n = 389;
    const std::vector<float> x = randomVector(n, 20, 3.0f), g = randomVector(n, 21), b = randomVector(n, 22);
    std::vector<float> y(n);
    // The reference uses the population variance (divided by n) with epsilon 1e-5. The inputs have
    // deviation 3 over 389 elements.
    k::layerNorm(x.data(), y.data(), n, g.data(), b.data());
    double mean = 0, var = 0;
    for (float v : x)
        mean += v;
    mean /= n;
    for (float v : x)
        var += (v - mean) * (v - mean);
    var /= n;
    for (int i = 0; i < n; ++i)
        ASSERT_NEAR(y[i], (x[i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i], 1e-4);

    std::vector<float> s = x;
    // The reference leaves this element out of both the maximum and the sum, so its expected
    // probability is 0.
    s[5] = -1e30f; // far below the rest: exactly zero weight
    k::softmax(s.data(), n);
    double mx = -1e300, sum = 0;
    for (int i = 0; i < n; ++i)
        if (i != 5)
            mx = std::max(mx, double(x[i]));
    for (int i = 0; i < n; ++i)
        if (i != 5)
            sum += std::exp(x[i] - mx);
    for (int i = 0; i < n; ++i)
        ASSERT_NEAR(s[i], i == 5 ? 0.0 : std::exp(x[i] - mx) / sum, 1e-6);

    std::vector<float> ge = x;
    // The reference is the exact erf form of GELU. The tolerance grows with |v|, so 12 is allowed
    // a larger absolute error than small inputs.
    ge.push_back(-20.0f); // deep negative tail: exactly 0
    ge.push_back(12.0f);
    k::gelu(ge.data(), int64_t(ge.size()));
    for (size_t i = 0; i < ge.size(); ++i) {
        const double v = i < size_t(n) ? x[i] : (i == size_t(n) ? -20.0 : 12.0);
        ASSERT_NEAR(ge[i], 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))), 2e-6 * std::max(1.0, std::fabs(v)));
    }

    // Half to float to half must give back the same bits, and the widened value must equal the
    // bit-level reference.
    const std::vector<uint16_t> h = toHalves(x);
    std::vector<float> back(n);
    k::toFloat(TensorType::f16, reinterpret_cast<const uint8_t*>(h.data()), back.data(), n);
    std::vector<uint16_t> again(n);
    k::toHalf(back.data(), again.data(), n);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(double(back[i]), halfReference(h[i]));
        ASSERT_EQ(again[i], h[i]);
    }
}

// Instantiates every test for three levels, named after the level. Levels the CPU lacks are
// skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(Kernels, EachCpuLevel,
                         ::testing::Values(CpuLevel::generic, CpuLevel::avx2, CpuLevel::avx512),
                         [](const auto& info) { return std::string(cpuLevelName(info.param)); });

} // namespace

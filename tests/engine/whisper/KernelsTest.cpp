// Half-float and block dequantisation against independent bit-level references, and every CPU
// variant of the kernels against plain double-precision arithmetic.
#include "engine/whisper/Kernels.h"
#include "engine/whisper/Cpu.h"
#include "engine/whisper/CrossAttention.h"
#include "engine/whisper/Gemm.h"

#include <algorithm>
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

TEST(HalfFloat, EveryHalfConvertsExactlyAndBack) {
    for (uint32_t h = 0; h < 65536; ++h) {
        const double ref = halfReference(uint16_t(h));
        const float f = k::halfToFloat(uint16_t(h));
        if (std::isnan(ref)) {
            EXPECT_TRUE(std::isnan(f)) << h;
            continue;
        }
        ASSERT_EQ(double(f), ref) << "half 0x" << std::hex << h;
        ASSERT_EQ(k::floatToHalf(f), h) << "half 0x" << std::hex << h;
    }
}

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
    auto half = [&](int at) { return float(halfReference(uint16_t(b[at] | (b[at + 1] << 8)))); };
    std::vector<float> out(32);
    switch (t) {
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
        const int qs = 2 + (hasMin ? 2 : 0) + (five ? 4 : 0);
        for (int j = 0; j < 32; ++j) {
            int q = j < 16 ? (b[qs + j] & 15) : (b[qs + j - 16] >> 4);
            if (five) {
                const int hb = hasMin ? 4 : 2;
                q += ((b[hb + j / 8] >> (j % 8)) & 1) * 16;
            }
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
        const int bytes = int(typeBlockBytes(t));
        // Three blocks of random codes with sane half scales.
        std::vector<uint8_t> data(size_t(bytes) * 3);
        for (auto& x : data)
            x = uint8_t(rng());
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
    void SetUp() override {
        if (GetParam() > detectedCpuLevel())
            GTEST_SKIP() << cpuLevelName(GetParam()) << " not available on this CPU";
        setCpuLevel(GetParam());
    }
    void TearDown() override { setCpuLevel(detectedCpuLevel()); }
};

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

// A weight matrix of any stored type with its exact values (what the kernels must multiply by).
struct StoredMatrix {
    std::vector<uint8_t> bytes;
    std::vector<double> exact; // [rows][cols]
    Matrix view;
};

StoredMatrix storedMatrix(TensorType t, int rows, int cols, unsigned seed) {
    StoredMatrix m;
    const std::vector<float> wf = randomVector(size_t(rows) * cols, seed, 0.5f);
    const int64_t rowBytes = typeBytes(t, cols);
    m.bytes.resize(size_t(rowBytes) * rows);
    m.exact.resize(wf.size());
    if (t == TensorType::f32) {
        std::memcpy(m.bytes.data(), wf.data(), wf.size() * 4);
        m.exact.assign(wf.begin(), wf.end());
    } else if (t == TensorType::f16) {
        const std::vector<uint16_t> h = toHalves(wf);
        std::memcpy(m.bytes.data(), h.data(), h.size() * 2);
        for (size_t i = 0; i < h.size(); ++i)
            m.exact[i] = halfReference(h[i]);
    } else {
        // Random codes under a per-block scale (and minimum) of varying size and sign.
        std::mt19937 rng(seed);
        const int bytes = int(typeBlockBytes(t));
        for (auto& b : m.bytes)
            b = uint8_t(rng());
        for (int r = 0; r < rows; ++r)
            for (int blk = 0; blk < cols / 32; ++blk) {
                uint8_t* b = m.bytes.data() + r * rowBytes + blk * bytes;
                const std::vector<uint8_t> one(b, b + bytes);
                const uint16_t d =
                    k::floatToHalf(0.004f * float(1 + (r + blk) % 7) * ((r + blk) % 3 ? 1 : -1));
                const uint16_t mn = k::floatToHalf(-0.2f + 0.01f * float(blk % 5));
                b[0] = uint8_t(d), b[1] = uint8_t(d >> 8);
                if (t == TensorType::q4_1 || t == TensorType::q5_1)
                    b[2] = uint8_t(mn), b[3] = uint8_t(mn >> 8);
                const std::vector<float> v = dequantReference(t, std::vector<uint8_t>(b, b + bytes));
                std::copy(v.begin(), v.end(), m.exact.begin() + size_t(r) * cols + blk * 32);
            }
    }
    m.view.type = t;
    m.view.data = m.bytes.data();
    m.view.rows = rows;
    m.view.cols = cols;
    m.view.rowBytes = rowBytes;
    return m;
}

constexpr TensorType kAllTypes[] = {TensorType::f32,  TensorType::f16,  TensorType::q8_0, TensorType::q5_0,
                                    TensorType::q5_1, TensorType::q4_0, TensorType::q4_1};

// Relative to the size of the terms: f32 accumulation over a few hundred products (of columns [c0, c1),
// the whole row by default).
double tolerance(const std::vector<double>& w, const std::vector<float>& x, size_t wr, size_t xr, int cols,
                 int c0 = 0, int c1 = -1) {
    double mag = 0;
    for (int c = c0; c < (c1 < 0 ? cols : c1); ++c)
        mag += std::fabs(w[wr * cols + c] * x[xr * cols + c]);
    return 1e-6 * mag + 1e-6;
}

bool isBlockQuantised(TensorType t) {
    return t != TensorType::f32 && t != TensorType::f16;
}

// The vector kernels of the block types round each 32-element block of the input to 16-bit integers
// scaled to its largest magnitude: each element moves by at most max|x| / 65534 of its block.
double activationRounding(const std::vector<double>& w, const std::vector<float>& x, size_t wr, size_t xr,
                          int cols, int c0 = 0, int c1 = -1) {
    double bound = 0;
    for (int b = c0 / 32; b < (c1 < 0 ? cols : c1) / 32; ++b) {
        double amax = 0, wsum = 0;
        for (int j = 32 * b; j < 32 * b + 32; ++j) {
            amax = std::max(amax, double(std::fabs(x[xr * cols + j])));
            wsum += std::fabs(w[wr * cols + j]);
        }
        bound += amax / 65534.0 * wsum;
    }
    return bound * (1 + 1e-4);
}

TEST_P(EachCpuLevel, GemvMatchesDoublePrecisionForEveryWeightTypeAndShape) {
    struct Shape {
        int rows, cols, nx;
        int64_t r0, r1;     // the part of the rows one thread computes
        int c0 = 0, c1 = 0; // a window of columns (columns()) when c1 > 0: rows lie further apart than read
    };
    const Shape shapes[] = {
        {37, 96, 1, 0, 37}, // odd row count: the row tails
        {37, 96, 3, 5, 30}, // a slice starting mid-matrix
        {16, 32, 4, 0, 16}, // one block per row
        {9, 416, 5, 0, 9},  // 13 blocks; a group of four inputs and one left over
        {5, 1536, 6, 1, 4}, // wide rows (fc2); two groups
        {3, 64, 2, 0, 3},
        {11, 512, 1, 2, 11},           // one input, whole groups of four blocks
        {13, 512, 1, 0, 13, 128, 256}, // one head's columns of an output product
        {6, 384, 3, 1, 6, 320, 384},   // the last columns
        {7, 256, 5, 0, 7, 32, 224},    // a window of four inputs and one more
    };
    for (TensorType t : kAllTypes)
        for (const Shape& sh : shapes) {
            SCOPED_TRACE(std::string(tensorTypeName(t)) + " " + std::to_string(sh.rows) + "x" +
                         std::to_string(sh.cols) + " nx " + std::to_string(sh.nx));
            const StoredMatrix m = storedMatrix(t, sh.rows, sh.cols, unsigned(sh.cols + sh.rows));
            std::vector<float> x = randomVector(size_t(sh.nx) * sh.cols, unsigned(sh.nx + 40));
            // Blocks of the input five decades apart, and one block of zeros: a scale shared by more than
            // one block, or a division by a zero maximum, shows here.
            for (size_t c = 0; c < x.size(); ++c)
                x[c] *= float(std::pow(10.0, double(c / 32 % 5) - 2.0));
            if (sh.cols >= 64)
                std::fill_n(x.begin() + 32, 32, 0.0f);
            const bool rounded = isBlockQuantised(t) && GetParam() != CpuLevel::generic;
            const int64_t ldy = sh.rows + 3;
            const int c0 = sh.c0, c1 = sh.c1 > 0 ? sh.c1 : sh.cols;
            std::vector<float> y(size_t(sh.nx) * ldy, NAN);
            k::gemv(k::columns(m.view, c0, c1), x.data() + c0, sh.cols, sh.nx, y.data(), ldy, sh.r0, sh.r1);
            for (int i = 0; i < sh.nx; ++i)
                for (int r = 0; r < sh.rows; ++r) {
                    const float got = y[size_t(i) * ldy + r];
                    if (r < sh.r0 || r >= sh.r1) {
                        ASSERT_TRUE(std::isnan(got)) << "wrote outside its rows: " << r;
                        continue;
                    }
                    double ref = 0;
                    for (int c = c0; c < c1; ++c)
                        ref += m.exact[size_t(r) * sh.cols + c] * x[size_t(i) * sh.cols + c];
                    const double tol =
                        tolerance(m.exact, x, size_t(r), size_t(i), sh.cols, c0, c1) +
                        (rounded ? activationRounding(m.exact, x, size_t(r), size_t(i), sh.cols, c0, c1)
                                 : 0.0);
                    ASSERT_NEAR(got, ref, tol) << "row " << r << " input " << i;
                }
        }
}

TEST_P(EachCpuLevel, QuantisedRowsExpandExactly) {
    for (TensorType t : kAllTypes) {
        if (t == TensorType::f32)
            continue;
        SCOPED_TRACE(tensorTypeName(t));
        const StoredMatrix m = storedMatrix(t, 3, 160, 77);
        std::vector<float> got(3 * 160);
        k::toFloat(t, m.bytes.data(), got.data(), int64_t(got.size()));
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(double(got[i]), m.exact[i]) << "element " << i;
    }
}

// The batched product (expanded panels and sgemm, output features split between real threads) against
// double precision, with bias, accumulation and GELU, for row counts around a panel boundary.
TEST_P(EachCpuLevel, BatchedLinearMatchesDoublePrecision) {
    const int M = 21;
    for (TensorType t : {TensorType::f16, TensorType::q8_0, TensorType::q5_0, TensorType::q4_1}) {
        for (int cols : {64, 1536}) {
            const int rows = int(gemm::panelRows(cols)) * 2 + 19; // two full panels and a partial one
            SCOPED_TRACE(std::string(tensorTypeName(t)) + " cols " + std::to_string(cols));
            const StoredMatrix m = storedMatrix(t, rows, cols, unsigned(cols));
            const std::vector<float> bias = randomVector(size_t(rows), 3);
            const std::vector<float> x = randomVector(size_t(M) * cols, 4);
            const std::vector<float> start = randomVector(size_t(M) * rows, 5);
            for (gemm::Mode mode : {gemm::Mode::set, gemm::Mode::add, gemm::Mode::setGelu}) {
                std::vector<float> y = start;
                ThreadPool pool(2);
                gemm::Workspace ws;
                ws.prepare(pool.size(), cols);
                pool.run([&](int ith, int nth) {
                    gemm::linear(pool, ith, nth, ws, Linear{m.view, bias.data()}, x.data(), M, y.data(),
                                 mode);
                });
                for (int i = 0; i < M; ++i)
                    for (int r = 0; r < rows; ++r) {
                        double ref = bias[r];
                        for (int c = 0; c < cols; ++c)
                            ref += m.exact[size_t(r) * cols + c] * x[size_t(i) * cols + c];
                        if (mode == gemm::Mode::add)
                            ref += start[size_t(i) * rows + r];
                        if (mode == gemm::Mode::setGelu)
                            ref = 0.5 * ref * (1 + std::erf(ref / std::sqrt(2.0)));
                        ASSERT_NEAR(y[size_t(i) * rows + r], ref,
                                    2 * tolerance(m.exact, x, r, i, cols) +
                                        1e-5 * std::max(1.0, std::fabs(ref)))
                            << "mode " << int(mode) << " row " << r << " input " << i;
                    }
            }
        }
    }
}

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

// The cross-attention's packed keys and values round each position's row to 14-bit codes (half a step,
// max|row| / 16382, at most), the query likewise, and the softmax weights times the value scales per 32
// positions. The bound below follows from those steps alone: a score moves by at most ε, so each weight
// by a factor within e^±2ε, and each output by the weight changes, the value rounding and the weight
// rounding. Rows of very different size, an all-zero row and a tail shorter than 32 positions are in
// the data; the second head is read, so head offsets count too.
TEST_P(EachCpuLevel, PackedCrossAttentionStaysWithinItsRoundingBound) {
    constexpr double kStep = 1.0 / 8191.0;
    for (int dh : {64, 32, 128}) {
        for (int n : {1, 37, 300, 1500}) {
            SCOPED_TRACE("dh " + std::to_string(dh) + " n " + std::to_string(n));
            const int heads = 2, ld = heads * dh, head = 1;
            std::vector<float> keys = randomVector(size_t(n) * ld, unsigned(30 + n)),
                               values = randomVector(size_t(n) * ld, unsigned(31 + n));
            for (int t = 0; t < n; ++t)
                for (int c = 0; c < ld; ++c) {
                    keys[size_t(t) * ld + c] *= float(std::pow(10.0, double(t % 4) - 2.0));
                    values[size_t(t) * ld + c] *= float(std::pow(10.0, double(t % 3) - 1.0));
                }
            if (n > 5) {
                std::fill_n(keys.begin() + 3 * ld + head * dh, dh, 0.0f);
                std::fill_n(values.begin() + 5 * ld + head * dh, dh, 0.0f);
            }
            const std::vector<float> q = randomVector(size_t(dh), unsigned(32 + dh), 3.0f);
            const float scale = 1.0f / std::sqrt(float(dh));
            CrossLayerCache cache;
            cross::prepare(cache, heads, n, dh);
            cross::pack(cache, keys.data(), values.data(), ld, 0, heads);
            std::vector<float> scores(static_cast<size_t>(n)), out(static_cast<size_t>(dh));
            cross::attend(cache, head, q.data(), scale, scores.data(), out.data());

            const auto K = [&](int t, int j) { return double(keys[size_t(t) * ld + head * dh + j]); };
            const auto V = [&](int t, int j) { return double(values[size_t(t) * ld + head * dh + j]); };
            double qAbs = 0, qMax = 0;
            for (float v : q)
                qAbs += std::fabs(v), qMax = std::max(qMax, double(std::fabs(v)));
            std::vector<double> p(static_cast<size_t>(n)), sV(static_cast<size_t>(n));
            double eps = 0, mx = -1e300, sum = 0;
            for (int t = 0; t < n; ++t) {
                double s = 0, kAbs = 0, kMax = 0, vMax = 0;
                for (int j = 0; j < dh; ++j) {
                    s += double(q[size_t(j)]) * K(t, j);
                    kAbs += std::fabs(K(t, j));
                    kMax = std::max(kMax, std::fabs(K(t, j)));
                    vMax = std::max(vMax, std::fabs(V(t, j)));
                }
                sV[size_t(t)] = vMax * kStep;
                const double sK = kMax * kStep, sq = qMax * kStep;
                eps = std::max(eps, scale * (sq / 2 * (kAbs + dh * sK / 2) + sK / 2 * qAbs) * 1.001 +
                                        2e-6 * scale * qAbs * kMax);
                p[size_t(t)] = s * scale;
                mx = std::max(mx, p[size_t(t)]);
            }
            for (double& v : p)
                sum += (v = std::exp(v - mx));
            for (double& v : p)
                v /= sum;
            const double factor = std::exp(2 * eps) - 1 + 1e-5;
            for (int t = 0; t < n; ++t)
                ASSERT_NEAR(scores[size_t(t)], p[size_t(t)], p[size_t(t)] * factor + 1e-9)
                    << "position " << t;
            for (int j = 0; j < dh; ++j) {
                double o = 0, bound = 0;
                for (int t0 = 0; t0 < n; t0 += 32) {
                    double blockMax = 0, codes = 0;
                    for (int t = t0; t < std::min(n, t0 + 32); ++t) {
                        blockMax = std::max(blockMax, double(scores[size_t(t)]) * sV[size_t(t)]);
                        codes += sV[size_t(t)] > 0 ? std::fabs(V(t, j)) / sV[size_t(t)] + 0.5 : 0.0;
                    }
                    bound += blockMax * kStep / 2 * codes;
                }
                for (int t = 0; t < n; ++t) {
                    o += p[size_t(t)] * V(t, j);
                    bound += p[size_t(t)] * factor * (std::fabs(V(t, j)) + sV[size_t(t)] / 2) +
                             p[size_t(t)] * sV[size_t(t)] / 2 + 1e-6 * p[size_t(t)] * std::fabs(V(t, j));
                }
                ASSERT_NEAR(out[size_t(j)], o, bound * 1.001 + 1e-9) << "dimension " << j;
            }
        }
    }
}

TEST_P(EachCpuLevel, PackedCrossAttentionRejectsWidthsItCannotPack) {
    CrossLayerCache cache;
    EXPECT_THROW(cross::prepare(cache, 2, 100, 24 + 2), WhisperError);
    EXPECT_THROW(cross::prepare(cache, 2, 100, 264), WhisperError);
    EXPECT_NO_THROW(cross::prepare(cache, 2, 100, 24));
}

// The log-probabilities of each decoding step: a vocabulary-sized row with suppressed (−∞) entries and a
// spread of magnitudes, a row of one value, and a row with nothing left.
TEST_P(EachCpuLevel, LogSumExpMatchesDoublePrecision) {
    std::vector<float> row = randomVector(51865, 50, 12.0f);
    for (size_t i = 0; i < row.size(); i += 7)
        row[i] = -INFINITY;
    row[123] = 40.0f;
    double mx = -INFINITY, sum = 0;
    for (float v : row)
        mx = std::max(mx, double(v));
    for (float v : row)
        sum += std::exp(double(v) - mx);
    EXPECT_NEAR(k::logSumExp(row.data(), int64_t(row.size())), std::log(sum) + mx, 1e-5);
    const float one = -3.5f;
    EXPECT_NEAR(k::logSumExp(&one, 1), -3.5, 1e-6);
    const std::vector<float> none(37, -INFINITY);
    EXPECT_EQ(k::logSumExp(none.data(), int64_t(none.size())), -INFINITY);
    EXPECT_EQ(k::logSumExp(nullptr, 0), -INFINITY);
}

TEST_P(EachCpuLevel, NormSoftmaxGeluAndHalfRowsMatchReference) {
    const int n = 389;
    const std::vector<float> x = randomVector(n, 20, 3.0f), g = randomVector(n, 21), b = randomVector(n, 22);
    std::vector<float> y(n);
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
    ge.push_back(-20.0f); // deep negative tail: exactly 0
    ge.push_back(12.0f);
    k::gelu(ge.data(), int64_t(ge.size()));
    for (size_t i = 0; i < ge.size(); ++i) {
        const double v = i < size_t(n) ? x[i] : (i == size_t(n) ? -20.0 : 12.0);
        ASSERT_NEAR(ge[i], 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))), 2e-6 * std::max(1.0, std::fabs(v)));
    }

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

INSTANTIATE_TEST_SUITE_P(Kernels, EachCpuLevel,
                         ::testing::Values(CpuLevel::generic, CpuLevel::avx2, CpuLevel::avx512),
                         [](const auto& info) { return std::string(cpuLevelName(info.param)); });

} // namespace

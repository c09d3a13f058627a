/*
 * Writes model files in the layout Model.cpp reads. writeRandomModel checks a TestModelConfig,
 * then Writer emits the header, a Slaney mel filterbank, a synthetic vocabulary and randomly drawn
 * weights for every tensor the loader resolves. All random values come from one seeded Rng, so a
 * seed and configuration reproduce the same random stream. quantiseModelFile loads an existing
 * file, copies everything before the first tensor record with only ftype changed, and rewrites f16
 * matrices through quantiseRow. The static TestModelConfig presets supply header dimensions.
 */
#include "engine/whisper/ModelWriter.h"

#include "engine/whisper/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <vector>

namespace quorvel::whisper {

namespace {

class Rng {
public:
    explicit Rng(uint64_t seed)
        : m_gen(seed) {}
    // Box–Muller on our own, so files are identical with every standard library.
    double normal() {
        // Box–Muller produces two normals from each pair of uniforms. The sine one is kept, so
        // calls alternate between computing a pair and returning the spare.
        if (m_hasSpare) {
            m_hasSpare = false;
            return m_spare;
        }
        double u1;
        // u1 must be above 0 because log(0) is −infinity, and uniform() can return exactly 0.
        do
            u1 = uniform();
        while (u1 <= 0.0);
        const double u2 = uniform();
        const double r = std::sqrt(-2.0 * std::log(u1));
        m_spare = r * std::sin(2.0 * std::numbers::pi * u2);
        m_hasSpare = true;
        return r * std::cos(2.0 * std::numbers::pi * u2);
    }
    // Keeps the top 53 bits of a 64-bit draw and scales them by 2^-53. The result is a double in
    // [0, 1) with every step exactly representable.
    double uniform() { return static_cast<double>(m_gen() >> 11) * (1.0 / 9007199254740992.0); }
    uint64_t next() { return m_gen(); }

private:
    std::mt19937_64 m_gen;
    bool m_hasSpare = false;
    double m_spare = 0.0;
};

// Linear at 3 mels per 200 Hz below 1000 Hz (1000 Hz → 15 mels), logarithmic above with 27 mels
// per factor 6.4. Example: 8000 Hz → 15 + ln 8 / (ln 6.4 / 27) ≈ 15 + 30.2 = 45.2.
double hzToMel(double f) {
    const double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp,
                 logStep = std::log(6.4) / 27.0;
    return f >= minLogHz ? minLogMel + std::log(f / minLogHz) / logStep : f / fSp;
}

// Exact inverse of hzToMel, switching branches at 15 mels.
double melToHz(double m) {
    const double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp,
                 logStep = std::log(6.4) / 27.0;
    return m >= minLogMel ? minLogHz * std::exp(logStep * (m - minLogMel)) : fSp * m;
}

// Slaney-scale triangular filters with area normalisation, 0 – 8000 Hz, over 201 FFT bins.
std::vector<float> melFilterbank(int nMels) {
    constexpr int nBins = 201;
    std::vector<double> fftHz(nBins);
    for (int k = 0; k < nBins; ++k)
        fftHz[k] = 16000.0 * k / 400.0;
    const double lo = hzToMel(0.0), hi = hzToMel(8000.0);
    // nMels + 2 edges are evenly spaced in mel. Filter m rises from pts[m] to pts[m + 1] and falls
    // to pts[m + 2].
    std::vector<double> pts(static_cast<size_t>(nMels) + 2);
    for (int i = 0; i < nMels + 2; ++i)
        pts[i] = melToHz(lo + (hi - lo) * i / (nMels + 1));
    std::vector<float> w(static_cast<size_t>(nMels) * nBins);
    for (int m = 0; m < nMels; ++m) {
        // 2 / (span in Hz) gives each triangle unit area, so wide high-frequency filters are
        // lower.
        const double enorm = 2.0 / (pts[m + 2] - pts[m]);
        for (int k = 0; k < nBins; ++k) {
            const double lower = (fftHz[k] - pts[m]) / (pts[m + 1] - pts[m]);
            const double upper = (pts[m + 2] - fftHz[k]) / (pts[m + 2] - pts[m + 1]);
            // The smaller of the two slopes, clipped at 0, traces the triangle; bins outside
            // (pts[m], pts[m + 2]) get 0.
            w[static_cast<size_t>(m) * nBins + k] =
                static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return w;
}

// Token id → byte of the first 256 tokens: printable bytes first, then the others (byte-level BPE).
std::vector<uint8_t> byteOrder() {
    std::vector<uint8_t> order;
    auto printable = [](int b) {
        // The printable set holds 94 + 12 + 82 = 188 bytes. Ids 0–187 are therefore printable
        // bytes and ids 188–255 the rest, which write() scales down in the token embedding.
        return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    };
    for (int b = 0; b < 256; ++b)
        if (printable(b))
            order.push_back(static_cast<uint8_t>(b));
    for (int b = 0; b < 256; ++b)
        if (!printable(b))
            order.push_back(static_cast<uint8_t>(b));
    return order;
}

// Quantises one row (length a multiple of 32) into blocks of `type`.
// The 4- and 5-bit block layouts share their packing: low nibbles of element j and j+16 share a byte,
// the fifth bits (5-bit types) go first as a 32-bit little-endian mask.
void packQuants(const int (&q)[32], bool fiveBits, std::vector<uint8_t>& out) {
    if (fiveBits) {
        uint32_t qh = 0;
        for (int j = 0; j < 32; ++j)
            qh |= static_cast<uint32_t>((q[j] >> 4) & 1) << j;
        for (int k = 0; k < 4; ++k)
            out.push_back(static_cast<uint8_t>(qh >> (8 * k)));
    }
    for (int j = 0; j < 16; ++j)
        out.push_back(static_cast<uint8_t>((q[j] & 0x0f) | ((q[j + 16] & 0x0f) << 4)));
}

void quantiseRow(TensorType type, const float* x, int64_t n, std::vector<uint8_t>& out) {
    auto putHalf = [&](float v) {
        const uint16_t h = kernels::floatToHalf(v);
        out.push_back(static_cast<uint8_t>(h & 0xff));
        out.push_back(static_cast<uint8_t>(h >> 8));
    };
    // Steps in whole blocks with no tail handling, so n must be a multiple of 32. Writer::tensor
    // and quantiseModelFile ensure this before calling.
    for (int64_t b = 0; b < n; b += 32) {
        const float* v = x + b;
        // signedMax keeps the sign of the largest-magnitude value; mn and mx start at the first
        // element.
        float amax = 0, signedMax = 0, mn = v[0], mx = v[0];
        for (int j = 0; j < 32; ++j) {
            if (std::fabs(v[j]) > amax) {
                amax = std::fabs(v[j]);
                signedMax = v[j];
            }
            mn = std::min(mn, v[j]);
            mx = std::max(mx, v[j]);
        }
        switch (type) {
        case TensorType::q8_0: {
            // Example: amax 2.54 gives d 0.02, and each value rounds to an int8 in [−127, 127].
            const float d = amax / 127.0f;
            // An all-zero block gives d 0 and id 0, so every quant is 0 instead of dividing by
            // zero.
            const float id = d != 0 ? 1.0f / d : 0.0f;
            putHalf(d);
            for (int j = 0; j < 32; ++j)
                out.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::lround(v[j] * id))));
            break;
        }
        case TensorType::q4_0:
        case TensorType::q5_0: {
            const bool five = type == TensorType::q5_0;
            const int offset = five ? 16 : 8, top = five ? 31 : 15;
            // The largest-magnitude value maps to quant 0. Example, q4_0 with signedMax −3.2: d =
            // 0.4 and id = 2.5. Then −3.2 → −8 + 8.5 = 0.5 → 0, and +3.2 → 16.5 → 16, clamped to
            // 15.
            const float d = signedMax / -static_cast<float>(offset);
            const float id = d != 0 ? 1.0f / d : 0.0f;
            putHalf(d);
            int q[32];
            // Truncation after adding offset + ½ (the product lies in [−offset, offset]): the rounding
            // published quantised files use, so ties fall the same way.
            for (int j = 0; j < 32; ++j)
                q[j] = std::min(top, static_cast<int>(v[j] * id + (static_cast<float>(offset) + 0.5f)));
            packQuants(q, five, out);
            break;
        }
        case TensorType::q4_1:
        case TensorType::q5_1: {
            const bool five = type == TensorType::q5_1;
            const int top = five ? 31 : 15;
            // Example, q4_1 with a block in [−1, 2]: d = 0.2 and id = 5, so the value 0.5 → 1.5 ×
            // 5 + 0.5 = 8.
            const float d = (mx - mn) / static_cast<float>(top);
            const float id = d != 0 ? 1.0f / d : 0.0f;
            putHalf(d);
            // The block minimum is stored as a second half after the scale, so q4_1 blocks are 20
            // bytes and q5_1 blocks 24.
            putHalf(mn);
            int q[32];
            for (int j = 0; j < 32; ++j)
                q[j] = std::min(top, static_cast<int>((v[j] - mn) * id + 0.5f));
            packQuants(q, five, out);
            break;
        }
        default:
            // Only reached for f32 and f16, which have no block layout.
            throw WhisperError("test model: cannot quantise to " + std::string(tensorTypeName(type)));
        }
    }
}

// Quantised codes are 2000 plus a remainder the loader accepts: 2007 % 1000 = 7. These codes are
// not the TensorType values (q8_0 is 8 but writes 2007).
int32_t ftypeFor(TensorType t) {
    switch (t) {
    case TensorType::f32:
        return 0;
    case TensorType::f16:
        return 1;
    case TensorType::q4_0:
        return 2002;
    case TensorType::q4_1:
        return 2003;
    case TensorType::q8_0:
        return 2007;
    case TensorType::q5_0:
        return 2008;
    case TensorType::q5_1:
        return 2009;
    }
    // Only reachable for a value outside the enumerators; it writes the f16 code.
    return 1;
}

class Writer {
public:
    // Truncates any existing file at path before writing.
    Writer(const std::string& path, const TestModelConfig& cfg, uint64_t seed)
        : m_out(path, std::ios::binary | std::ios::trunc)
        , m_cfg(cfg)
        , m_rng(seed)
        , m_path(path) {
        if (!m_out)
            throw WhisperError("test model: cannot write " + path);
    }

    // Writes in native byte order, matching the loader's memcpy reads.
    void i32(int32_t v) { m_out.write(reinterpret_cast<const char*>(&v), 4); }
    void bytes(const void* p, size_t n) {
        m_out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    }

    // Writes a tensor [rows][cols] (cols innermost); shape3 > 0 makes it a conv kernel [rows][cols][3].
    void tensor(const std::string& name, std::vector<int32_t> ne, const std::vector<float>& data,
                TensorType type) {
        int64_t n = 1;
        for (int32_t e : ne)
            n *= e;
        // The data length must equal the product of the dimensions.
        if (static_cast<int64_t>(data.size()) != n)
            throw WhisperError("test model: internal size mismatch for " + name);
        // Rows that do not fill whole blocks fall back to f16. The type field written below is the
        // fallback, so the record stays consistent for the loader.
        if (type != TensorType::f32 && type != TensorType::f16 && ne[0] % 32 != 0)
            type = TensorType::f16; // quantised rows need whole blocks
        i32(static_cast<int32_t>(ne.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(static_cast<int32_t>(type));
        for (int32_t e : ne)
            i32(e);
        bytes(name.data(), name.size());
        if (type == TensorType::f32) {
            bytes(data.data(), data.size() * 4);
        } else if (type == TensorType::f16) {
            std::vector<uint16_t> h(data.size());
            for (size_t i = 0; i < data.size(); ++i)
                h[i] = kernels::floatToHalf(data[i]);
            bytes(h.data(), h.size() * 2);
        } else {
            std::vector<uint8_t> q;
            q.reserve(static_cast<size_t>(typeBytes(type, n)));
            // Each row is quantised separately, so no block spans two rows.
            for (int64_t r = 0; r < n / ne[0]; ++r)
                quantiseRow(type, data.data() + r * ne[0], ne[0], q);
            bytes(q.data(), q.size());
        }
    }

    std::vector<float> normal(int64_t n, double stddev, double mean = 0.0) {
        std::vector<float> v(static_cast<size_t>(n));
        for (auto& x : v)
            x = static_cast<float>(mean + stddev * m_rng.normal());
        return v;
    }

    void vec(const std::string& name, int32_t n, double stddev, double mean = 0.0) {
        tensor(name, {n}, normal(n, stddev, mean), TensorType::f32);
    }

    // Written as {in, out}: out rows of in values each. The bias, when present, uses a spread of
    // 0.02.
    void linear(const std::string& p, int32_t out, int32_t in, double stddev, bool bias = true) {
        tensor(p + ".weight", {in, out}, normal(int64_t{in} * out, stddev), m_cfg.matrixType);
        if (bias)
            vec(p + ".bias", out, 0.02);
    }

    void norm(const std::string& p, int32_t n) {
        // Gains are centred on 1.0 and biases on 0.
        vec(p + ".weight", n, 0.05, 1.0);
        vec(p + ".bias", n, 0.02);
    }

    // qk sets the spread of the query and key weights; value and out use 0.02.
    void attention(const std::string& p, int32_t n, int32_t in, double qk) {
        linear(p + ".query", n, n, qk);
        linear(p + ".key", n, in, qk, false);
        linear(p + ".value", n, in, 0.02);
        linear(p + ".out", n, n, 0.02);
    }

    void write() {
        const HParams& h = m_cfg.dims;
        // Conv kernels never use a quantised type, because the loader's conv() accepts only f32
        // and f16.
        const TensorType convType = m_cfg.matrixType == TensorType::f32 ? TensorType::f32 : TensorType::f16;
        const uint32_t magic = 0x67676d6c;
        bytes(&magic, 4);
        // The field order must match readHeader exactly, with ftype last.
        for (int32_t v : {h.nVocab, h.nAudioCtx, h.nAudioState, h.nAudioHead, h.nAudioLayer, h.nTextCtx,
                          h.nTextState, h.nTextHead, h.nTextLayer, h.nMels, ftypeFor(m_cfg.matrixType)})
            i32(v);
        // The filter count and width 201 are repeated before the filter data, as readFilters
        // expects.
        i32(h.nMels);
        i32(201);
        const std::vector<float> filters = melFilterbank(h.nMels);
        bytes(filters.data(), filters.size() * 4);

        // Defaults to 50257 ordinary tokens for multilingual sizes and 50256 otherwise;
        // writeRandomModel has already checked that the count fits.
        const int count =
            m_cfg.vocabularyCount > 0 ? m_cfg.vocabularyCount : (h.nVocab >= 51865 ? 50257 : 50256);
        i32(count);
        const std::vector<uint8_t> order = byteOrder();
        std::set<std::string> words;
        for (int i = 0; i < count; ++i) {
            std::string token;
            // The first 256 tokens are single bytes in byteOrder order.
            if (i < 256) {
                token.assign(1, static_cast<char>(order[static_cast<size_t>(i)]));
            } else {
                // Draws 2 to 8 lowercase letters, with a leading space on even ids, and redraws
                // until the set accepts the token, so no two tokens are equal.
                do {
                    const int len = 2 + static_cast<int>(m_rng.next() % 7);
                    token.clear();
                    for (int c = 0; c < len; ++c)
                        token += static_cast<char>('a' + m_rng.next() % 26);
                    if (i % 2 == 0)
                        token.insert(token.begin(), ' ');
                } while (!words.insert(token).second);
            }
            const uint32_t len = static_cast<uint32_t>(token.size());
            bytes(&len, 4);
            bytes(token.data(), token.size());
        }

        const int32_t na = h.nAudioState, nt = h.nTextState;
        // Encoder positions: sinusoids, sin half then cos half, timescale 10000.
        {
            std::vector<float> pos(static_cast<size_t>(h.nAudioCtx) * na);
            const int half = na / 2;
            // inc = ln 10000 / (half − 1), so channel 0 has angular frequency 1 and channel half −
            // 1 has 1/10000. max(1, …) avoids dividing by zero when na is 2 or 3.
            const double inc = std::log(10000.0) / std::max(1, half - 1);
            for (int t = 0; t < h.nAudioCtx; ++t)
                for (int c = 0; c < half; ++c) {
                    const double a = t * std::exp(-inc * c);
                    pos[static_cast<size_t>(t) * na + c] = static_cast<float>(std::sin(a));
                    pos[static_cast<size_t>(t) * na + half + c] = static_cast<float>(std::cos(a));
                }
            tensor("encoder.positional_embedding", {na, h.nAudioCtx}, pos, TensorType::f32);
        }
        // Spread 1/√(3 × nMels): for 80 mels, 1/√240 ≈ 0.0645.
        tensor("encoder.conv1.weight", {3, h.nMels, na},
               normal(int64_t{3} * h.nMels * na, 1.0 / std::sqrt(3.0 * h.nMels)), convType);
        // Stored 2-D as {1, na}; checkShape drops the 1, so the bias still matches a vector of na.
        tensor("encoder.conv1.bias", {1, na}, normal(na, 0.02), TensorType::f32);
        tensor("encoder.conv2.weight", {3, na, na}, normal(int64_t{3} * na * na, 1.0 / std::sqrt(3.0 * na)),
               convType);
        tensor("encoder.conv2.bias", {1, na}, normal(na, 0.02), TensorType::f32);
        for (int l = 0; l < h.nAudioLayer; ++l) {
            const std::string p = "encoder.blocks." + std::to_string(l);
            norm(p + ".attn_ln", na);
            attention(p + ".attn", na, na, 0.08);
            norm(p + ".mlp_ln", na);
            linear(p + ".mlp.0", 4 * na, na, 0.05);
            linear(p + ".mlp.2", na, 4 * na, 0.05);
        }
        norm("encoder.ln_post", na);

        tensor("decoder.positional_embedding", {nt, h.nTextCtx}, normal(int64_t{h.nTextCtx} * nt, 0.10),
               TensorType::f32);
        {
            // Per-row scale gives clear top-1 margins; unprintable single bytes are made unlikely.
            std::vector<float> emb = normal(int64_t{h.nVocab} * nt, 0.05);
            for (int r = 0; r < h.nVocab; ++r) {
                // Each row gets a log-normal factor e^(0.4 z) applied to all its values.
                double f = std::exp(0.4 * m_rng.normal());
                // Ids 188–255 are the non-printable single bytes from byteOrder.
                if (r < 256 && r >= 188)
                    f *= 0.25;
                for (int c = 0; c < nt; ++c)
                    emb[static_cast<size_t>(r) * nt + c] *= static_cast<float>(f);
            }
            tensor("decoder.token_embedding.weight", {nt, h.nVocab}, emb, m_cfg.matrixType);
        }
        for (int l = 0; l < h.nTextLayer; ++l) {
            const std::string p = "decoder.blocks." + std::to_string(l);
            norm(p + ".attn_ln", nt);
            attention(p + ".attn", nt, nt, 0.08);
            norm(p + ".cross_attn_ln", nt);
            attention(p + ".cross_attn", nt, na, 0.10);
            norm(p + ".mlp_ln", nt);
            linear(p + ".mlp.0", 4 * nt, nt, 0.05);
            linear(p + ".mlp.2", nt, 4 * nt, 0.05);
        }
        {
            std::vector<float> gain(static_cast<size_t>(nt));
            for (auto& g : gain)
                g = (m_rng.next() & 1) ? 8.0f : -8.0f;
            tensor("decoder.ln.weight", {nt}, gain, TensorType::f32);
            vec("decoder.ln.bias", nt, 0.02);
        }
        // Earlier write failures leave the stream in a failed state, so this single check covers
        // every write.
        m_out.flush();
        if (!m_out)
            throw WhisperError("test model: writing " + m_path + " failed");
    }

private:
    std::ofstream m_out;
    TestModelConfig m_cfg;
    Rng m_rng;
    std::string m_path;
};

} // namespace

TestModelConfig TestModelConfig::tinyEn() {
    TestModelConfig c;
    // Values follow HParams order: vocab, audio ctx, state, head and layer, text ctx, state, head
    // and layer, mels, ftype.
    c.dims = HParams{51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1};
    return c;
}

TestModelConfig TestModelConfig::base() {
    TestModelConfig c;
    c.dims = HParams{51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1};
    return c;
}

TestModelConfig TestModelConfig::small(bool multilingual) {
    TestModelConfig c;
    // The same 64-wide, 2-layer model; only n_vocab changes, and 51865 makes it multilingual.
    c.dims = HParams{multilingual ? 51865 : 51864, 1500, 64, 2, 2, 448, 64, 2, 2, 80, 1};
    return c;
}

void quantiseModelFile(const std::string& in, const std::string& out, TensorType type) {
    // Only block types (32 elements per block) are accepted as targets.
    if (typeBlockElements(type) != 32)
        throw WhisperError("quantise: " + std::string(tensorTypeName(type)) + " is not a quantised type");
    // The input passes full validation first, so every record's offset, shape and data below are
    // known to be consistent.
    const std::shared_ptr<const Model> model = Model::load(in);
    if (model->tensors().empty())
        throw WhisperError("quantise: " + in + " holds no tensors");
    std::ifstream src(in, std::ios::binary);
    std::ofstream dst(out, std::ios::binary | std::ios::trunc);
    if (!src || !dst)
        throw WhisperError("quantise: cannot open " + (src ? out : in));
    // Everything before the first tensor record (header, filterbank, vocabulary) is kept; only the file
    // type changes.
    const Tensor& first = model->tensors().front();
    // A record header is 12 bytes (three int32 values), plus 4 per dimension, plus the name.
    // Example: a 2-D tensor with a 30-byte name whose data starts at 1000 gives a header end at
    // 1000 − 50 = 950.
    const int64_t headerBytes =
        first.offset - (12 + 4 * first.nDims + static_cast<int64_t>(first.name.size()));
    std::vector<char> head(static_cast<size_t>(headerBytes));
    src.read(head.data(), headerBytes);
    const int32_t ftype = ftypeFor(type);
    // ftype is the eleventh int32 after the magic, at byte 4 + 10 × 4 = 44.
    std::memcpy(head.data() + 4 + 10 * 4, &ftype, 4);
    dst.write(head.data(), headerBytes);
    auto i32 = [&](int32_t v) { dst.write(reinterpret_cast<const char*>(&v), 4); };
    std::vector<float> row;
    std::vector<uint8_t> q;
    for (const Tensor& t : model->tensors()) {
        // Matrices only: vectors and the 3-D convolution kernels keep their type.
        const bool quantise = t.type == TensorType::f16 && t.nDims == 2 && t.ne[0] % 32 == 0;
        const TensorType outType = quantise ? type : t.type;
        i32(t.nDims);
        i32(static_cast<int32_t>(t.name.size()));
        i32(static_cast<int32_t>(outType));
        for (int d = 0; d < t.nDims; ++d)
            i32(static_cast<int32_t>(t.ne[static_cast<size_t>(d)]));
        dst.write(t.name.data(), static_cast<std::streamsize>(t.name.size()));
        if (!quantise) {
            // Copies the stored bytes straight from the loaded model's mapping.
            dst.write(reinterpret_cast<const char*>(t.data), t.bytes);
            continue;
        }
        row.resize(static_cast<size_t>(t.ne[0]));
        q.clear();
        for (int64_t r = 0; r < t.elements() / t.ne[0]; ++r) {
            // Row r starts r × ne[0] × 2 bytes into the f16 data; it is widened to float, then
            // requantised.
            kernels::toFloat(TensorType::f16, t.data + r * t.ne[0] * 2, row.data(), t.ne[0]);
            quantiseRow(type, row.data(), t.ne[0], q);
        }
        dst.write(reinterpret_cast<const char*>(q.data()), static_cast<std::streamsize>(q.size()));
    }
    dst.flush();
    if (!dst)
        throw WhisperError("quantise: writing " + out + " failed");
}

void writeRandomModel(const std::string& path, const TestModelConfig& config, uint64_t seed) {
    const HParams& h = config.dims;
    // A state width of at least 2 gives the sinusoid table at least one sin and one cos channel.
    if (h.nVocab < 2048 || h.nAudioCtx < 1 || h.nAudioState < 2 || h.nAudioHead < 1 || h.nAudioLayer < 1 ||
        h.nTextCtx < 1 || h.nTextState < 2 || h.nTextHead < 1 || h.nTextLayer < 1 || h.nMels < 1 ||
        h.nAudioState % h.nAudioHead != 0 || h.nTextState % h.nTextHead != 0)
        throw WhisperError("test model: inconsistent dimensions");
    const int count =
        config.vocabularyCount > 0 ? config.vocabularyCount : (h.nVocab >= 51865 ? 50257 : 50256);
    // Requires count + 1503 ≤ n_vocab, the same room for special tokens that readVocabulary
    // checks.
    if (count < 256 || count + 1503 > h.nVocab)
        throw WhisperError("test model: vocabulary of " + std::to_string(count) + " does not fit n_vocab " +
                           std::to_string(h.nVocab));
    Writer(path, config, seed).write();
}

} // namespace quorvel::whisper

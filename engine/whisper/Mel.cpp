/*
 * Turns audio samples into a normalised log-mel spectrogram. Each frame of kFftSize samples is
 * Hann-windowed and passed through a fixed-length real FFT to get its power spectrum. A BLAS
 * product with the filterbank maps the spectra to mel bands, whose values are then logged, clamped
 * to 8 below the global maximum and rescaled. A thread pool runs two passes: the first computes
 * frames and per-thread maxima, and the second clamps whole band rows once the global maximum is
 * known. Frames that can only contain padding zeros skip the FFT and receive the floor value.
 * melWindow cuts fixed-length windows and fills past the end with that same floor.
 */
#include "engine/whisper/Mel.h"

#include "engine/whisper/Gemm.h"
#include "engine/whisper/Model.h"
#include "engine/whisper/ThreadPool.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

namespace quorvel::whisper {

namespace {

using cf = std::complex<float>;

// Plain products: std::complex's operator* guards against inf/nan (a library call per product).
inline cf mul(cf a, cf b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

constexpr int kBins = kFftSize / 2 + 1; // 201
constexpr int kHalf = kFftSize / 2;     // complex FFT length for the packed real transform
// Frame f starts kPad samples before clip sample f·hop, so the frame is centred on that sample.
constexpr int kPad = kFftSize / 2;      // reflection at the start

// Mixed-radix decimation-in-time FFT of length 200 (5 · 5 · 4 · 2), twiddles in double precision.
class Fft200 {
public:
    // m_tw holds the 200th roots of unity for the complex FFT, and m_rtw holds the 400th roots
    // used to unpack the real spectrum. m_window is a periodic Hann window (the cosine argument is
    // divided by N, not N−1).
    Fft200() {
        for (int k = 0; k < kHalf; ++k) {
            const double a = -2.0 * std::numbers::pi * k / kHalf;
            m_tw[k] = cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
        }
        for (int k = 0; k <= kHalf; ++k) {
            const double a = -2.0 * std::numbers::pi * k / kFftSize;
            m_rtw[k] = cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
        }
        for (int n = 0; n < kFftSize; ++n)
            m_window[n] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / kFftSize)));
    }

    // Power spectrum |X[k]|², k = 0..200, of 400 real samples (windowed here).
    void power(const float* frame, float* out) const {
        cf z[kHalf];
        // The 400 real samples are packed as 200 complex values, even samples as the real part and
        // odd samples as the imaginary part, so one 200-point complex FFT serves the 400-point
        // real transform.
        for (int n = 0; n < kHalf; ++n)
            z[n] = cf(frame[2 * n] * m_window[2 * n], frame[2 * n + 1] * m_window[2 * n + 1]);
        cf spec[kHalf];
        transform(spec, z, 1, 0, kHalf);
        // Unpacking: E = (Z[k] + conj Z[200−k]) / 2 and O = (Z[k] − conj Z[200−k]) / (2i), giving
        // X[k] = E + W400^k·O. The modulo makes k = 0 and k = 200 both read Z[0].
        for (int k = 0; k <= kHalf; ++k) {
            const cf a = spec[k % kHalf];
            const cf b = std::conj(spec[(kHalf - k) % kHalf]);
            const cf even = 0.5f * (a + b);
            const cf d = a - b;
            const cf odd(0.5f * d.imag(), -0.5f * d.real());
            const cf x = even + mul(m_rtw[k], odd);
            out[k] = x.real() * x.real() + x.imag() * x.imag();
        }
    }

private:
    // 5·5·4·2 = 200; level indexes this array as the recursion descends.
    static constexpr int kFactors[4] = {5, 5, 4, 2};

    // Decimation in time splits n inputs spaced `stride` apart into p interleaved subsequences.
    // Each is transformed into a contiguous block of m = n/p, then the blocks are combined with
    // radix-p butterflies. Trace: n=200, p=5 gives m=40; then n=40, p=5 gives m=8; then n=8, p=4
    // gives m=2; then n=2, p=2 gives m=1, which is the leaf copy.
    void transform(cf* out, const cf* in, int stride, int level, int n) const {
        const int p = kFactors[level];
        const int m = n / p;
        if (m == 1) {
            for (int k = 0; k < p; ++k)
                out[k] = in[k * stride];
        } else {
            for (int k = 0; k < p; ++k)
                transform(out + k * m, in + k * stride, stride * p, level + 1, m);
        }
        // W_n^(jk) is the same as W_200^(jk·200/n); for n=40 the step is 5.
        const int twStep = kHalf / n; // twiddle index step for this sub-length
        // The radix-p roots W_p^(kq) are read as m_tw[(kq mod p)·200/p]; for p=5 the step is 40.
        const int rootStep = kHalf / p;
        for (int j = 0; j < m; ++j) {
            cf t[5];
            t[0] = out[j];
            for (int k = 1; k < p; ++k)
                t[k] = mul(out[k * m + j], m_tw[(j * k * twStep) % kHalf]);
            if (p == 2) {
                out[j] = t[0] + t[1];
                out[m + j] = t[0] - t[1];
            } else if (p == 4) {
                const cf a = t[0] + t[2], b = t[0] - t[2];
                const cf c = t[1] + t[3], e = t[1] - t[3];
                // d = −i·e supplies the W4 factor of the radix-4 butterfly.
                const cf d(e.imag(), -e.real());
                out[j] = a + c;
                out[m + j] = b + d;
                out[2 * m + j] = a - c;
                out[3 * m + j] = b - d;
            } else {
                // Radix 5 uses a direct O(p²) DFT over the twiddled inputs.
                for (int q = 0; q < p; ++q) {
                    cf s = t[0];
                    for (int k = 1; k < p; ++k)
                        s += mul(t[k], m_tw[(k * q % p) * rootStep]);
                    out[q * m + j] = s;
                }
            }
        }
    }

    cf m_tw[kHalf];
    cf m_rtw[kHalf + 1];
    float m_window[kFftSize];
};

// The tables are built once on first use; power is const, so worker threads share only read-only
// data.
const Fft200& fft() {
    static const Fft200 instance;
    return instance;
}

} // namespace

LogMel computeLogMel(std::span<const float> samples, std::span<const float> filters, int nMels, int threads) {
    if (nMels <= 0 || filters.size() != static_cast<size_t>(nMels) * kBins)
        throw WhisperError("log-mel: filterbank must be [" + std::to_string(nMels) + "][201], has " +
                           std::to_string(filters.size()) + " values");
    const int64_t n = static_cast<int64_t>(samples.size());
    // The cap keeps sample and frame counts inside int range for the casts below.
    if (n > int64_t{1} << 31)
        throw WhisperError("log-mel: clip too long");

    LogMel mel;
    mel.nMels = nMels;
    // nFrames also covers kChunkSamples of trailing zero padding, while nContentFrames covers the
    // clip alone.
    mel.nFrames = static_cast<int>((n + kChunkSamples) / kHopLength);
    mel.nContentFrames = static_cast<int>(n / kHopLength);
    const int nFrames = mel.nFrames;

    // Sample i of the padded signal: reflection of the clip's start, the clip, then zeros.
    auto padded = [&](int64_t i) -> float {
        // The reflection excludes the edge sample: i = kPad−1 reads samples[1], and i = 0 reads
        // samples[kPad]. Indices at or beyond n read as zero.
        int64_t j = i - kPad;
        if (j < 0)
            j = -j;
        return j < n ? samples[static_cast<size_t>(j)] : 0.0f;
    };
    // Frames starting at or after this sample hold only zeros (power 0 → log10 floor of −10).
    const int64_t lastNonZero = [&] {
        int64_t i = n - 1;
        while (i >= 0 && samples[static_cast<size_t>(i)] == 0.0f)
            --i;
        return i;
    }();
    // Frame f reads clip samples from f·hop − kPad onward, so it is all zeros once f >
    // (lastNonZero + kPad) / hop. A silent or empty clip computes no frames.
    const int64_t zeroFrom = lastNonZero < 0 ? 0 : (lastNonZero + kPad) / kHopLength + 1;
    const int computed = static_cast<int>(std::min<int64_t>(nFrames, std::max<int64_t>(zeroFrom, 0)));

    // Each pool worker issues its own sgemm, so BLAS itself is kept to one thread.
    gemm::useSingleThreadedBlas();
    std::vector<float> power(static_cast<size_t>(computed) * kBins);
    mel.data.assign(static_cast<size_t>(nMels) * nFrames, 0.0f);
    ThreadPool pool(threads);
    const int nt = pool.size();
    // Starting at −10 means threads given no frames cannot raise the maximum.
    std::vector<float> maxima(static_cast<size_t>(nt), -10.0f);
    // Each thread owns a contiguous frame range [f0, f1), and so owns disjoint slices of power and
    // disjoint columns of mel; no locking is needed.
    pool.run([&](int ith, int nth) {
        const int f0 = static_cast<int>(int64_t{computed} * ith / nth);
        const int f1 = static_cast<int>(int64_t{computed} * (ith + 1) / nth);
        float frame[kFftSize];
        for (int f = f0; f < f1; ++f) {
            const int64_t start = int64_t{f} * kHopLength;
            // The fast path applies when the frame lies wholly inside the clip; edge frames go
            // sample by sample through padded.
            if (start >= kPad && start - kPad + kFftSize <= n) {
                std::copy_n(samples.data() + (start - kPad), kFftSize, frame);
            } else {
                for (int i = 0; i < kFftSize; ++i)
                    frame[i] = padded(start + i);
            }
            fft().power(frame, power.data() + static_cast<size_t>(f) * kBins);
        }
        // This computes mel[m][f] = Σ_b filters[m][b]·power[f][b] for this thread's frames. The
        // results are written into columns f0.. of the row-major band rows, whose leading
        // dimension is nFrames.
        if (f1 > f0)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nMels, f1 - f0, kBins, 1.0f, filters.data(),
                        kBins, power.data() + static_cast<size_t>(f0) * kBins, kBins, 0.0f,
                        mel.data.data() + f0, nFrames);
        float mx = -10.0f; // log10(1e-10): what every all-zero frame holds
        for (int m = 0; m < nMels; ++m) {
            float* row = mel.data.data() + static_cast<size_t>(m) * nFrames;
            for (int f = f0; f < f1; ++f) {
                row[f] = std::log10(std::max(row[f], 1e-10f));
                mx = std::max(mx, row[f]);
            }
        }
        maxima[ith] = mx;
    });
    const float mx = *std::max_element(maxima.begin(), maxima.end());
    // The dynamic range is limited to 8 log10 units. For example, with mx = 2 we get lo = −6, and
    // any lower value becomes (−6 + 4) / 4 = −0.5.
    const float lo = mx - 8.0f;
    // This is what an all-zero frame's −10 becomes after clamping to lo and rescaling, so
    // uncomputed frames match what computing them would give.
    mel.floor = (std::max(-10.0f, lo) + 4.0f) / 4.0f;
    // This pass must follow the first, because lo depends on every thread's maximum; rows are
    // split by band here.
    pool.run([&](int ith, int nth) {
        const int m0 = nMels * ith / nth, m1 = nMels * (ith + 1) / nth;
        for (int m = m0; m < m1; ++m) {
            float* row = mel.data.data() + static_cast<size_t>(m) * nFrames;
            for (int f = 0; f < computed; ++f)
                row[f] = (std::max(row[f], lo) + 4.0f) / 4.0f;
            std::fill(row + computed, row + nFrames, mel.floor);
        }
    });
    return mel;
}

LogMel computeLogMel(std::span<const float> samples, const Model& model, int threads) {
    return computeLogMel(samples, model.melFilters(), model.hparams().nMels, threads);
}

std::vector<float> melWindow(const LogMel& mel, int start, int count) {
    if (count < 0 || start < 0)
        throw WhisperError("mel window: negative start or length");
    // The output is band-major [nMels][count]. Frames past nFrames keep the floor, so a start at
    // or beyond the end yields all floor values.
    std::vector<float> out(static_cast<size_t>(mel.nMels) * count, mel.floor);
    const int avail = std::clamp(mel.nFrames - start, 0, count);
    for (int m = 0; m < mel.nMels; ++m)
        std::copy_n(mel.bin(m) + start, avail, out.data() + static_cast<size_t>(m) * count);
    return out;
}

} // namespace quorvel::whisper

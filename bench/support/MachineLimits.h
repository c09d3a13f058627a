// The processor's own limits, measured on the threads a benchmark uses: the peak rate of f32
// multiply-adds with the instruction set the kernels use, and the sustained read bandwidth. Both are
// timed by each thread's own CPU clock, so programs sharing the machine slow the measurement no more
// than the work it is compared with; the benchmarks report their fractions of these next to each time.
#pragma once

#include "engine/whisper/Cpu.h"
#include "engine/whisper/ThreadPool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <immintrin.h>
#include <map>
#include <string>
#include <vector>

namespace quorvel::bench {

inline double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
inline double threadCpuSeconds() {
    return cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}
inline double processCpuSeconds() {
    return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

// "model name" of /proc/cpuinfo.
inline std::string cpuName() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

namespace detail {

// Twelve independent multiply-add chains: enough to cover the latency of two pipes. Returns flops done.
__attribute__((target("avx512f"))) inline double fmaAvx512(int64_t rounds, float* sink) {
    __m512 acc[12];
    for (int i = 0; i < 12; ++i)
        acc[i] = _mm512_set1_ps(float(i) * 1e-3f);
    const __m512 m = _mm512_set1_ps(0.999999f), a = _mm512_set1_ps(1e-7f);
    for (int64_t r = 0; r < rounds; ++r)
        for (int i = 0; i < 12; ++i)
            acc[i] = _mm512_fmadd_ps(acc[i], m, a);
    __m512 s = acc[0];
    for (int i = 1; i < 12; ++i)
        s = _mm512_add_ps(s, acc[i]);
    float lanes[16];
    _mm512_storeu_ps(lanes, s);
    *sink = lanes[0] + lanes[15];
    return double(rounds) * 12 * 16 * 2;
}

__attribute__((target("avx2,fma"))) inline double fmaAvx2(int64_t rounds, float* sink) {
    __m256 acc[12];
    for (int i = 0; i < 12; ++i)
        acc[i] = _mm256_set1_ps(float(i) * 1e-3f);
    const __m256 m = _mm256_set1_ps(0.999999f), a = _mm256_set1_ps(1e-7f);
    for (int64_t r = 0; r < rounds; ++r)
        for (int i = 0; i < 12; ++i)
            acc[i] = _mm256_fmadd_ps(acc[i], m, a);
    __m256 s = acc[0];
    for (int i = 1; i < 12; ++i)
        s = _mm256_add_ps(s, acc[i]);
    float lanes[8];
    _mm256_storeu_ps(lanes, s);
    *sink = lanes[0] + lanes[7];
    return double(rounds) * 12 * 8 * 2;
}

// The generic kernels have SSE2 only: a multiply and an add.
inline double fmaSse2(int64_t rounds, float* sink) {
    __m128 acc[12];
    for (int i = 0; i < 12; ++i)
        acc[i] = _mm_set1_ps(float(i) * 1e-3f);
    const __m128 m = _mm_set1_ps(0.999999f), a = _mm_set1_ps(1e-7f);
    for (int64_t r = 0; r < rounds; ++r)
        for (int i = 0; i < 12; ++i)
            acc[i] = _mm_add_ps(_mm_mul_ps(acc[i], m), a);
    __m128 s = acc[0];
    for (int i = 1; i < 12; ++i)
        s = _mm_add_ps(s, acc[i]);
    *sink = _mm_cvtss_f32(s);
    return double(rounds) * 12 * 4 * 2;
}

__attribute__((target("avx2"))) inline uint64_t sumWords(const uint64_t* p, size_t n) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (size_t i = 0; i + 16 <= n; i += 16) {
        a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
        b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
        c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
        d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
    return uint64_t(_mm256_extract_epi64(s, 0) + _mm256_extract_epi64(s, 1) + _mm256_extract_epi64(s, 2) +
                    _mm256_extract_epi64(s, 3));
}

} // namespace detail

struct MachineLimits {
    int threads = 1;
    double peakFlops = 0.0;     // f32 multiply-adds of all threads together, flop/s
    double readBandwidth = 0.0; // bytes/s, all threads reading their own parts of a large buffer
};

// Measured once per thread count (about half a second each), best of three trials.
inline const MachineLimits& machineLimits(int threads) {
    static std::map<int, MachineLimits> measured;
    auto& limits = measured[threads];
    if (limits.peakFlops > 0.0)
        return limits;
    limits.threads = threads;
    quorvel::whisper::ThreadPool pool(threads);
    const auto level = quorvel::whisper::activeCpuLevel();
    std::vector<double> rates(size_t(pool.size()));
    std::vector<float> sinks(size_t(pool.size()) * 16);
    for (int trial = 0; trial < 3; ++trial) {
        pool.run([&](int ith, int) {
            const double start = threadCpuSeconds();
            constexpr int64_t kRounds = 4'000'000;
            float* sink = &sinks[size_t(ith) * 16];
            const double flops = level == quorvel::whisper::CpuLevel::avx512
                                     ? detail::fmaAvx512(kRounds, sink)
                                 : level == quorvel::whisper::CpuLevel::avx2 ? detail::fmaAvx2(kRounds, sink)
                                                                             : detail::fmaSse2(kRounds, sink);
            rates[size_t(ith)] = flops / std::max(1e-9, threadCpuSeconds() - start);
        });
        double total = 0.0;
        for (double r : rates)
            total += r;
        limits.peakFlops = std::max(limits.peakFlops, total);
    }

    constexpr size_t kBytes = size_t(256) << 20;
    const size_t words = kBytes / 8;
    auto* buf = static_cast<uint64_t*>(std::aligned_alloc(64, kBytes));
    for (size_t i = 0; i < words; ++i)
        buf[i] = i;
    std::vector<double> seconds(size_t(pool.size()));
    std::vector<uint64_t> sums(size_t(pool.size()) * 8);
    for (int trial = 0; trial < 3; ++trial) {
        pool.run([&](int ith, int nth) {
            const size_t per = words / size_t(nth) / 16 * 16;
            const double start = threadCpuSeconds();
            sums[size_t(ith) * 8] = detail::sumWords(buf + size_t(ith) * per, per);
            seconds[size_t(ith)] = threadCpuSeconds() - start;
        });
        // The parts are read side by side: the slowest thread sets the rate.
        const double slowest = *std::max_element(seconds.begin(), seconds.end());
        limits.readBandwidth = std::max(limits.readBandwidth, double(kBytes) / std::max(1e-9, slowest));
    }
    std::free(buf);
    return limits;
}

} // namespace quorvel::bench

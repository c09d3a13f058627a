#include "engine/whisper/Cpu.h"

#include <chrono>
#include <immintrin.h>

namespace quorvel::whisper {

namespace {

CpuLevel detect() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
        return CpuLevel::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
        return CpuLevel::Avx2;
    return CpuLevel::Generic;
}

CpuLevel& activeLevelRef() {
    static CpuLevel level = detectedCpuLevel();
    return level;
}

inline void cpuRelax() {
    _mm_pause();
}

// Spin this long before sleeping: long enough to cover the gap between two decoder steps, short
// enough not to steal a shared core for long.
constexpr auto kSpinTime = std::chrono::microseconds(100);

} // namespace

CpuLevel detectedCpuLevel() {
    static const CpuLevel level = detect();
    return level;
}

CpuLevel activeCpuLevel() {
    return activeLevelRef();
}

std::optional<CpuLevel> cpuLevelFromName(std::string_view name) {
    for (const CpuLevel level : {CpuLevel::Generic, CpuLevel::Avx2, CpuLevel::Avx512}) {
        if (name == cpuLevelName(level))
            return level;
    }
    return std::nullopt;
}

void setCpuLevel(CpuLevel level) {
    activeLevelRef() = level > detectedCpuLevel() ? detectedCpuLevel() : level;
}

const char* cpuLevelName(CpuLevel level) {
    switch (level) {
    case CpuLevel::Avx512:
        return "avx512";
    case CpuLevel::Avx2:
        return "avx2";
    case CpuLevel::Generic:
        break;
    }
    return "generic";
}

int defaultThreadCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

ThreadPool::ThreadPool(int threads)
    : n_(threads <= 0 ? defaultThreadCount() : threads) {
    threads_.reserve(n_ - 1);
    for (int i = 1; i < n_; ++i)
        threads_.emplace_back([this, i] { worker(i); });
}

ThreadPool::~ThreadPool() {
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (auto& t : threads_)
        t.join();
}

namespace {

// Spins while `value` holds `old`, then sleeps in the kernel (futex) until it changes: short waits stay
// cheap, long ones (a busy machine that descheduled the thread being waited for) give the core away.
template <typename T> void waitWhile(std::atomic<T>& value, T old) {
    const auto start = std::chrono::steady_clock::now();
    unsigned spins = 0;
    while (value.load(std::memory_order_acquire) == old) {
        cpuRelax();
        if (++spins % 256 == 0 && std::chrono::steady_clock::now() - start > kSpinTime) {
            while (value.load(std::memory_order_acquire) == old)
                value.wait(old, std::memory_order_acquire);
            return;
        }
    }
}

} // namespace

void ThreadPool::run(const std::function<void(int, int)>& fn) {
    if (n_ == 1) {
        fn(0, 1);
        return;
    }
    job_ = &fn;
    pending_.store(n_ - 1, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    fn(0, n_);
    for (int left; (left = pending_.load(std::memory_order_acquire)) != 0;)
        waitWhile(pending_, left);
}

void ThreadPool::barrier() {
    if (n_ == 1)
        return;
    const unsigned phase = barrierPhase_.load(std::memory_order_acquire);
    if (barrierCount_.fetch_add(1, std::memory_order_acq_rel) + 1 == n_) {
        barrierCount_.store(0, std::memory_order_relaxed);
        barrierPhase_.fetch_add(1, std::memory_order_release);
        barrierPhase_.notify_all();
        return;
    }
    waitWhile(barrierPhase_, phase);
}

void ThreadPool::worker(int index) {
    unsigned seen = 0; // the generation at construction: a job posted before this thread starts is not missed
    for (;;) {
        waitWhile(generation_, seen);
        seen = generation_.load(std::memory_order_acquire);
        if (stop_.load(std::memory_order_relaxed))
            return;
        (*job_)(index, n_);
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            pending_.notify_all();
    }
}

} // namespace quorvel::whisper

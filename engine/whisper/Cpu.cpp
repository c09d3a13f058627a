#include "engine/whisper/Cpu.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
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

CpuLevel initialLevel() {
    CpuLevel level = detectedCpuLevel();
    if (const char* forced = std::getenv("QUORVEL_CPU")) {
        CpuLevel wanted = level;
        if (std::strcmp(forced, "generic") == 0)
            wanted = CpuLevel::Generic;
        else if (std::strcmp(forced, "avx2") == 0)
            wanted = CpuLevel::Avx2;
        else if (std::strcmp(forced, "avx512") == 0)
            wanted = CpuLevel::Avx512;
        if (wanted < level)
            level = wanted;
    }
    return level;
}

CpuLevel& activeLevelRef() {
    static CpuLevel level = initialLevel();
    return level;
}

inline void cpuRelax() {
    _mm_pause();
}

// Spin this long before sleeping: long enough to cover the gap between two decoder steps, short
// enough not to steal a shared core for long.
constexpr auto kSpinTime = std::chrono::microseconds(300);

} // namespace

CpuLevel detectedCpuLevel() {
    static const CpuLevel level = detect();
    return level;
}

CpuLevel activeCpuLevel() {
    return activeLevelRef();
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
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void ThreadPool::run(const std::function<void(int, int)>& fn) {
    if (n_ == 1) {
        fn(0, 1);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        job_ = &fn;
        pending_.store(n_ - 1, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    fn(0, n_);
    auto start = std::chrono::steady_clock::now();
    unsigned spins = 0;
    while (pending_.load(std::memory_order_acquire) != 0) {
        cpuRelax();
        if (++spins % 1024 == 0 && std::chrono::steady_clock::now() - start > kSpinTime)
            std::this_thread::yield();
    }
}

void ThreadPool::barrier() {
    if (n_ == 1)
        return;
    const unsigned phase = barrierPhase_.load(std::memory_order_acquire);
    if (barrierCount_.fetch_add(1, std::memory_order_acq_rel) + 1 == n_) {
        barrierCount_.store(0, std::memory_order_relaxed);
        barrierPhase_.fetch_add(1, std::memory_order_release);
        return;
    }
    auto start = std::chrono::steady_clock::now();
    unsigned spins = 0;
    while (barrierPhase_.load(std::memory_order_acquire) == phase) {
        cpuRelax();
        if (++spins % 1024 == 0 && std::chrono::steady_clock::now() - start > kSpinTime)
            std::this_thread::yield();
    }
}

void ThreadPool::worker(int index) {
    unsigned seen = 0; // the generation at construction: a job posted before this thread starts is not missed
    for (;;) {
        auto start = std::chrono::steady_clock::now();
        unsigned spins = 0;
        while (generation_.load(std::memory_order_acquire) == seen) {
            cpuRelax();
            if (++spins % 1024 == 0 && std::chrono::steady_clock::now() - start > kSpinTime) {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
                break;
            }
        }
        const std::function<void(int, int)>* job;
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                return;
            seen = generation_.load(std::memory_order_acquire);
            job = job_;
        }
        (*job)(index, n_);
        pending_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

} // namespace quorvel::whisper

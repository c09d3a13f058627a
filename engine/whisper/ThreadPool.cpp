#include "engine/whisper/ThreadPool.h"

#include "engine/whisper/Cpu.h"

#include <chrono>
#include <immintrin.h>

namespace quorvel::whisper {

namespace {

inline void cpuRelax() {
    _mm_pause();
}

// Spin this long before sleeping: long enough to cover the gap between two decoder steps, short
// enough not to steal a shared core for long.
constexpr auto kSpinTime = std::chrono::microseconds(100);

} // namespace

ThreadPool::ThreadPool(int threads)
    : m_n(threads <= 0 ? defaultThreadCount() : threads) {
    m_threads.reserve(m_n - 1);
    for (int i = 1; i < m_n; ++i)
        m_threads.emplace_back([this, i] { worker(i); });
}

ThreadPool::~ThreadPool() {
    m_stop.store(true, std::memory_order_relaxed);
    m_generation.fetch_add(1, std::memory_order_release);
    m_generation.notify_all();
    for (auto& t : m_threads)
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
    if (m_n == 1) {
        fn(0, 1);
        return;
    }
    m_job = &fn;
    m_pending.store(m_n - 1, std::memory_order_relaxed);
    m_generation.fetch_add(1, std::memory_order_release);
    m_generation.notify_all();
    fn(0, m_n);
    for (int left; (left = m_pending.load(std::memory_order_acquire)) != 0;)
        waitWhile(m_pending, left);
}

void ThreadPool::barrier() {
    if (m_n == 1)
        return;
    const unsigned phase = m_barrierPhase.load(std::memory_order_acquire);
    if (m_barrierCount.fetch_add(1, std::memory_order_acq_rel) + 1 == m_n) {
        m_barrierCount.store(0, std::memory_order_relaxed);
        m_barrierPhase.fetch_add(1, std::memory_order_release);
        m_barrierPhase.notify_all();
        return;
    }
    waitWhile(m_barrierPhase, phase);
}

void ThreadPool::worker(int index) {
    unsigned seen = 0; // the generation at construction: a job posted before this thread starts is not missed
    for (;;) {
        waitWhile(m_generation, seen);
        seen = m_generation.load(std::memory_order_acquire);
        if (m_stop.load(std::memory_order_relaxed))
            return;
        (*m_job)(index, m_n);
        if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
            m_pending.notify_all();
    }
}

} // namespace quorvel::whisper

// The worker threads every compute object owns.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace quorvel::whisper {

// A fixed set of threads running one job at a time: run(fn) calls fn(i, n) for i in [0, n) with
// the calling thread as i = 0 and returns when all are done. Jobs synchronise inside with barrier().
// One ThreadPool belongs to one user at a time (each Encoder and DecoderState owns one).
class ThreadPool {
public:
    explicit ThreadPool(int threads = 0); // 0 = defaultThreadCount()
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return m_n; }
    void run(const std::function<void(int, int)>& fn);
    // All n threads of the running job wait here until each has arrived.
    void barrier();

private:
    void worker(int index);

    int m_n = 1;
    std::vector<std::thread> m_threads;
    const std::function<void(int, int)>* m_job = nullptr; // published by the generation increment
    alignas(64) std::atomic<unsigned> m_generation{0};
    alignas(64) std::atomic<int> m_pending{0};
    alignas(64) std::atomic<int> m_barrierCount{0};
    alignas(64) std::atomic<unsigned> m_barrierPhase{0};
    std::atomic<bool> m_stop{false};
};

} // namespace quorvel::whisper

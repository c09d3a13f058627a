// CPU feature dispatch and the worker threads every compute object owns.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::whisper {

// Instruction sets our own kernels are compiled for; chosen once at start from the running CPU.
enum class CpuLevel { Generic = 0, Avx2 = 1, Avx512 = 2 };

CpuLevel detectedCpuLevel();
CpuLevel activeCpuLevel();
const char* cpuLevelName(CpuLevel level);
// The level named "generic", "avx2" or "avx512"; none for any other name.
std::optional<CpuLevel> cpuLevelFromName(std::string_view name);
// Selects a lower level than detected (tests compare variants; the engine's configuration does the
// same when an engine is created). A level above the detected one is clamped. Not thread-safe:
// call before work.
void setCpuLevel(CpuLevel level);

// Machine's hardware threads (at least 1).
int defaultThreadCount();

// A fixed set of threads running one job at a time: run(fn) calls fn(i, n) for i in [0, n) with
// the calling thread as i = 0 and returns when all are done. Jobs synchronise inside with barrier().
// One ThreadPool belongs to one user at a time (each Encoder and DecoderState owns one).
class ThreadPool {
public:
    explicit ThreadPool(int threads = 0); // 0 = defaultThreadCount()
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return n_; }
    void run(const std::function<void(int, int)>& fn);
    // All n threads of the running job wait here until each has arrived.
    void barrier();

private:
    void worker(int index);

    int n_ = 1;
    std::vector<std::thread> threads_;
    const std::function<void(int, int)>* job_ = nullptr; // published by the generation increment
    alignas(64) std::atomic<unsigned> generation_{0};
    alignas(64) std::atomic<int> pending_{0};
    alignas(64) std::atomic<int> barrierCount_{0};
    alignas(64) std::atomic<unsigned> barrierPhase_{0};
    std::atomic<bool> stop_{false};
};

} // namespace quorvel::whisper

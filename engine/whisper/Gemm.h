// Linear layers inside a running ThreadPool job. Weights stay in their stored type: the batched path
// converts one matrix to f32 (rows split between the threads) into a reusable scratch buffer and runs
// single-threaded OpenBLAS sgemm on each thread's block of input rows; the few-row path multiplies the
// stored rows directly.
#pragma once

#include "engine/whisper/Model.h"
#include "engine/whisper/ThreadPool.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel::whisper::gemm {

// OpenBLAS runs inside our workers; its own threads would spin against them.
void useSingleThreadedBlas();

inline std::pair<int64_t, int64_t> split(int64_t n, int ith, int nth) {
    return {n * ith / nth, n * (ith + 1) / nth};
}

enum class Mode { set, add, setGelu }; // y = x·Wᵀ + b, y += x·Wᵀ + b, or y = GELU(x·Wᵀ + b)

// Inputs below this many rows use the direct kernels (weights read once per 4 rows).
constexpr int64_t kBatchRows = 16;

struct Workspace {
    std::vector<float> weights; // converted matrix
    std::vector<float> tmp;     // few-row products before they are added
    size_t weightElements = 0;
};

// y[M][rows] from x[M][cols] (row stride = cols). Every thread of the job must call it; returns after
// a barrier, so y is complete everywhere. With sync = false the closing barrier of the few-row path is
// left out: the caller issues it before y is read (independent products then share one barrier).
void linear(ThreadPool& pool, int ith, int nth, Workspace& ws, const Linear& l, const float* x, int64_t M,
            float* y, Mode mode, bool sync = true);

// Converts a whole matrix to f32 (rows split between the threads; no barrier).
void convertRows(const Matrix& w, float* dst, int ith, int nth);

} // namespace quorvel::whisper::gemm

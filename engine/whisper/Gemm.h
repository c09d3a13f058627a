// Linear layers inside a running ThreadPool job. Weights stay in their stored type. The batched path splits
// the output features between the threads; each expands a panel of its weight rows (at most 2 MB) to f32
// at a time and runs single-threaded OpenBLAS sgemm of all input rows against it, so no thread waits for
// another's conversion and no whole matrix is ever copied. The few-row path multiplies the stored rows
// directly.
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
    std::vector<float> panels; // per thread, one panel of expanded weight rows
    std::vector<float> tmp;    // few-row products before they are added
    int64_t panelFloats = 0;
    // Sizes the panels for batched products of up to maxCols weight columns on `threads` threads. Call
    // before the job starts.
    void prepare(int threads, int64_t maxCols);
};

// Output features [r0, r1) of y = x·Wᵀ + b for M < kBatchRows rows, by the calling thread alone (no barrier).
void linearRows(const Linear& l, const float* x, int64_t M, float* y, int64_t r0, int64_t r1);

// Weight rows per expanded panel for rows of `cols` elements.
int64_t panelRows(int64_t cols);

// y[M][rows] from x[M][cols] (row stride = cols). Every thread of the job must call it; returns after
// a barrier, so y is complete everywhere. With sync = false the closing barrier of the few-row path is
// left out: the caller issues it before y is read (independent products then share one barrier).
void linear(ThreadPool& pool, int ith, int nth, Workspace& ws, const Linear& l, const float* x, int64_t M,
            float* y, Mode mode, bool sync = true);

} // namespace quorvel::whisper::gemm

/*
 * Linear layers run as a pool job, with every thread calling linear() using its own ith/nth.
 * split() gives each thread a disjoint range of output features, so threads write separate columns
 * of y. Inputs with few rows go through the kernels' gemv directly. Larger batches expand each
 * thread's weight rows panel by panel and multiply them with sgemm. Workspace::prepare must size
 * the panels before the job starts, because the batched path throws if a non-f32 panel would not
 * fit.
 */
#include "engine/whisper/Gemm.h"

#include "engine/whisper/Kernels.h"

#include <algorithm>
#include <cblas.h>
#include <mutex>

namespace quorvel::whisper::gemm {

// call_once makes openblas_set_num_threads run once per process, even when several encoders or
// threads call this at the same moment.
void useSingleThreadedBlas() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

namespace {
// sgemm packs both operands itself, so a panel need not fit a cache; what a panel costs is one more
// packing of all input rows per call. Each thread's whole share of a layer's weights (up to this size) in
// one panel packs them once.
constexpr int64_t kPanelBytes = 2 * 1024 * 1024;
} // namespace

int64_t panelRows(int64_t cols) {
    // The row count is the byte budget divided by 4 bytes per f32 column, rounded down to a
    // multiple of 16, then clamped. For 384 columns: 2097152 / 1536 = 1365, which rounds down to
    // 1360. For 20000 columns: 26 rounds down to 16.
    const int64_t rows = kPanelBytes / (4 * std::max<int64_t>(cols, 1)) / 16 * 16;
    return std::clamp<int64_t>(rows, 16, 4096);
}

void Workspace::prepare(int threads, int64_t maxCols) {
    // Narrow rows fill a panel up to its byte budget; rows wider than the budget allows get the minimum
    // count.
    panelFloats = std::max(kPanelBytes / 4, 16 * maxCols);
    const size_t need = static_cast<size_t>(threads * panelFloats);
    // The buffer only grows, so a later call with smaller needs keeps the larger buffer.
    if (panels.size() < need)
        panels.resize(need);
}

// gemv overwrites y's columns [r0, r1) for each input row, and the bias is then added to those
// same columns only. Other threads can therefore fill other column ranges of y at the same time.
void linearRows(const Linear& l, const float* x, int64_t M, float* y, int64_t r0, int64_t r1) {
    const int64_t N = l.weight.rows;
    kernels::gemv(l.weight, x, l.weight.cols, static_cast<int>(M), y, N, r0, r1);
    if (l.bias)
        for (int64_t i = 0; i < M; ++i)
            for (int64_t r = r0; r < r1; ++r)
                y[i * N + r] += l.bias[r];
}

void linear(ThreadPool& pool, int ith, int nth, Workspace& ws, const Linear& l, const float* x, int64_t M,
            float* y, Mode mode, bool sync) {
    const Matrix& w = l.weight;
    const int64_t N = w.rows, K = w.cols;
    if (M < kBatchRows) {
        const auto [r0, r1] = split(N, ith, nth);
        // gemv overwrites its output, so add mode collects the products in ws.tmp (same [M][N]
        // layout) and then adds them into y.
        float* out = mode == Mode::add ? ws.tmp.data() : y;
        if (r1 > r0)
            kernels::gemv(w, x, K, static_cast<int>(M), out, N, r0, r1);
        for (int64_t i = 0; i < M; ++i) {
            float* yr = y + i * N;
            const float* tr = out + i * N;
            if (mode == Mode::add)
                for (int64_t r = r0; r < r1; ++r)
                    yr[r] += tr[r];
            if (l.bias)
                for (int64_t r = r0; r < r1; ++r)
                    yr[r] += l.bias[r];
            // The r1 > r0 check skips threads that got no features, which happens when N < nth.
            if (mode == Mode::setGelu && r1 > r0)
                kernels::gelu(yr + r0, r1 - r0);
        }
        if (sync)
            pool.barrier();
        return;
    }
    // float-aligned f32 weights go to sgemm in place. Only other types are expanded into the
    // panel, so only they need the size check.
    const bool direct =
        w.type == TensorType::f32 && reinterpret_cast<uintptr_t>(w.data) % alignof(float) == 0;
    const int64_t panel = panelRows(K);
    if (!direct && panel * K > ws.panelFloats)
        throw WhisperError("gemm: workspace not prepared for " + std::to_string(K) + " columns");
    float* buffer = ws.panels.data() + ith * ws.panelFloats;
    const auto [n0, n1] = split(N, ith, nth);
    for (int64_t p0 = n0; p0 < n1; p0 += panel) {
        const int64_t pn = std::min(panel, n1 - p0);
        const float* wf = reinterpret_cast<const float*>(w.data) + p0 * K;
        if (!direct) {
            kernels::toFloat(w.type, w.row(p0), buffer, pn * K);
            wf = buffer;
        }
        // ldc = N places this panel's pn columns at offset p0 of each output row. In add mode,
        // beta = 1 accumulates onto y.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(M), static_cast<int>(pn),
                    static_cast<int>(K), 1.0f, x, static_cast<int>(K), wf, static_cast<int>(K),
                    mode == Mode::add ? 1.0f : 0.0f, y + p0, static_cast<int>(N));
        if (!l.bias && mode != Mode::setGelu)
            continue;
        for (int64_t i = 0; i < M; ++i) {
            float* yr = y + i * N + p0;
            if (l.bias)
                for (int64_t r = 0; r < pn; ++r)
                    yr[r] += l.bias[p0 + r];
            if (mode == Mode::setGelu)
                kernels::gelu(yr, pn);
        }
    }
    // The batched path ends with a barrier whatever sync says.
    pool.barrier();
}

} // namespace quorvel::whisper::gemm

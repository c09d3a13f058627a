#include "engine/whisper/Gemm.h"

#include "engine/whisper/Kernels.h"

#include <cblas.h>
#include <mutex>

namespace quorvel::whisper::gemm {

void useSingleThreadedBlas() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

void convertRows(const Matrix& w, float* dst, int ith, int nth) {
    const auto [r0, r1] = split(w.rows, ith, nth);
    if (r1 > r0)
        kernels::toFloat(w.type, w.row(r0), dst + r0 * w.cols, (r1 - r0) * w.cols);
}

void linear(ThreadPool& pool, int ith, int nth, Workspace& ws, const Linear& l, const float* x, int64_t M,
            float* y, Mode mode, bool sync) {
    const Matrix& w = l.weight;
    const int64_t N = w.rows, K = w.cols;
    if (M < kBatchRows) {
        const auto [r0, r1] = split(N, ith, nth);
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
            if (mode == Mode::setGelu && r1 > r0)
                kernels::gelu(yr + r0, r1 - r0);
        }
        if (sync)
            pool.barrier();
        return;
    }
    const float* wf;
    if (w.type == TensorType::f32 && reinterpret_cast<uintptr_t>(w.data) % alignof(float) == 0) {
        wf = reinterpret_cast<const float*>(w.data);
    } else {
        convertRows(w, ws.weights.data(), ith, nth);
        wf = ws.weights.data();
        pool.barrier();
    }
    const auto [m0, m1] = split(M, ith, nth);
    if (m1 > m0) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m1 - m0), static_cast<int>(N),
                    static_cast<int>(K), 1.0f, x + m0 * K, static_cast<int>(K), wf, static_cast<int>(K),
                    mode == Mode::add ? 1.0f : 0.0f, y + m0 * N, static_cast<int>(N));
        if (l.bias)
            for (int64_t i = m0; i < m1; ++i) {
                float* yr = y + i * N;
                for (int64_t r = 0; r < N; ++r)
                    yr[r] += l.bias[r];
            }
        if (mode == Mode::setGelu)
            kernels::gelu(y + m0 * N, (m1 - m0) * N);
    }
    // Also protects the converted weights until every thread is done with them.
    pool.barrier();
}

} // namespace quorvel::whisper::gemm

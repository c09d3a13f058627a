// Speed of the engine core: log-mel of 30 s, one encoder window, one decoder step with a long cache, and
// the machine's sustained read bandwidth next to the bytes a decoder step reads per second.
// Models: the golden tiny model when ../shared/golden is there (else a generated one), and a generated
// model of base dimensions (written once to the temporary folder), each also quantised to q8_0 and q5_0.
// Peak RSS is reported as a counter; run the base benchmarks alone (--benchmark_filter=Base) to read the
// base model's peak. QUORVEL_BENCH_ENCODER_MODELS and QUORVEL_BENCH_DECODER_MODELS add encoder and decoder
// step benchmarks of given model files.
#include "engine/whisper/CrossAttention.h"
#include "engine/whisper/DecoderState.h"
#include "engine/whisper/Encoder.h"
#include "engine/whisper/Kernels.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/ModelWriter.h"
#include "support/CpuOption.h"
#include "support/MachineLimits.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <immintrin.h>
#include <map>
#include <numbers>
#include <sys/resource.h>
#include <vector>

using namespace quorvel::whisper;
namespace fs = std::filesystem;

namespace {

double peakRssMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

std::string modelPath(const std::string& which) {
    if (const auto dash = which.find('-'); dash != std::string::npos) {
        // "<size>-<type>": the f16 model quantised.
        const std::string type = which.substr(dash + 1);
        const fs::path p = fs::temp_directory_path() / ("quorvel-bench-" + which + ".bin");
        if (!fs::exists(p))
            quantiseModelFile(modelPath(which.substr(0, dash)), p.string(),
                              type == "q8_0" ? TensorType::q8_0 : TensorType::q5_0);
        return p.string();
    }
    if (which == "tiny") {
        const char* shared = std::getenv("QUORVEL_SHARED_DIR");
        const fs::path golden = (shared ? fs::path(shared) : fs::path(QUORVEL_SOURCE_DIR) / ".." / "shared") /
                                "golden" / "random-tiny-en.ggml.bin";
        if (fs::exists(golden))
            return golden.string();
    }
    const fs::path p = fs::temp_directory_path() / ("quorvel-bench-" + which + ".bin");
    if (!fs::exists(p))
        writeRandomModel(p.string(), which == "tiny" ? TestModelConfig::tinyEn() : TestModelConfig::base(),
                         11);
    return p.string();
}

std::shared_ptr<const Model> model(const std::string& which) {
    static std::map<std::string, std::shared_ptr<const Model>> loaded;
    auto& m = loaded[which];
    if (!m)
        m = Model::load(modelPath(which));
    return m;
}

std::vector<float> speechLike(int seconds) {
    std::vector<float> pcm(size_t(seconds) * 16000);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = double(i) / 16000;
        pcm[i] = float(0.2 * std::sin(2 * std::numbers::pi * (150 + 80 * std::sin(t)) * t) *
                           (0.6 + 0.4 * std::sin(5 * t)) +
                       0.02 * std::sin(2 * std::numbers::pi * 2300 * t));
    }
    return pcm;
}

void BM_LogMel30s(benchmark::State& state) {
    const auto m = model("tiny");
    const std::vector<float> pcm = speechLike(30);
    for (auto _ : state)
        benchmark::DoNotOptimize(computeLogMel(pcm, *m, int(state.range(0))).data.data());
}

// Wall and process CPU seconds per iteration of a benchmark loop. On a shared machine the CPU time is
// the one to compare: it counts only while our threads run (spinning at barriers included).
class LoopClock {
public:
    LoopClock()
        : m_wall(std::chrono::steady_clock::now())
        , m_cpu(quorvel::bench::processCpuSeconds()) {}
    void stop(const benchmark::State& state) {
        const double n = std::max<double>(1.0, double(state.iterations()));
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_wall).count() / n;
        cpu = (quorvel::bench::processCpuSeconds() - m_cpu) / n;
    }
    double wall = 0.0;
    double cpu = 0.0;

private:
    std::chrono::steady_clock::time_point m_wall;
    double m_cpu;
};

// Multiply-adds of one encoder window, counted as two flops each: the two convolutions, the layers'
// products and attention, and the cross-attention keys and values it computes for the decoder.
double encoderFlops(const HParams& hp) {
    const double n = hp.nAudioCtx, d = hp.nAudioState;
    double flops = 2.0 * (2.0 * n) * d * hp.nMels * 3.0 + 2.0 * n * d * d * 3.0;
    flops += hp.nAudioLayer * (2.0 * n * d * d * 4.0 + 2.0 * 2.0 * n * n * d + 2.0 * n * d * 4.0 * d * 2.0);
    flops += hp.nTextLayer * 2.0 * 2.0 * n * d * double(hp.nTextState);
    return flops;
}

// The fraction of the processor's peak multiply-add rate an encoder window reaches: "peak_frac" by CPU
// time against one thread's peak, "peak_frac_wall" by wall time against the peak of all its threads.
void reportEncoderFractions(benchmark::State& state, const Model& m, const LoopClock& clock) {
    const int threads = int(state.range(0));
    const double flops = encoderFlops(m.hparams());
    state.counters["GFLOP"] = flops / 1e9;
    state.counters["cpu_ms"] = clock.cpu * 1e3;
    state.counters["peak_frac"] = flops / clock.cpu / quorvel::bench::machineLimits(1).peakFlops;
    state.counters["peak_frac_wall"] = flops / clock.wall / quorvel::bench::machineLimits(threads).peakFlops;
}

void encoderWindowOf(benchmark::State& state, const std::shared_ptr<const Model>& m) {
    const LogMel mel = computeLogMel(speechLike(30), *m, 2);
    Encoder enc(m, int(state.range(0)));
    quorvel::bench::machineLimits(int(state.range(0)));
    LoopClock clock;
    for (auto _ : state)
        benchmark::DoNotOptimize(enc.encode(mel, 0).get());
    clock.stop(state);
    state.counters["peak_rss_MB"] = peakRssMb();
    reportEncoderFractions(state, *m, clock);
}

void encoderWindow(benchmark::State& state, const std::string& which) {
    encoderWindowOf(state, model(which));
}

// Bytes one decoder step reads: every matrix the step multiplies (the cross-attention keys and values are
// computed once per window, by the encoder), the token embedding (the logits), the self-attention cache
// up to `positions` and the cross-attention keys and values of the window.
double stepBytes(const Model& m, int positions) {
    const HParams& hp = m.hparams();
    const DecoderWeights& w = m.decoder();
    auto bytes = [](const Linear& l) { return double(l.weight.rowBytes) * double(l.weight.rows); };
    double total = double(w.tokenEmbedding.rowBytes) * double(w.tokenEmbedding.rows);
    for (const DecoderLayerWeights& l : w.layers)
        total += bytes(l.attn.query) + bytes(l.attn.key) + bytes(l.attn.value) + bytes(l.attn.out) +
                 bytes(l.cross.query) + bytes(l.cross.out) + bytes(l.fc1) + bytes(l.fc2);
    const double halves = 2.0 * hp.nTextLayer * double(hp.nTextState) * (double(positions) + hp.nAudioCtx);
    return total + 2.0 * halves;
}

// One token with range(1) positions already in the cache (447 = the text context is full).
void decoderStepOf(benchmark::State& state, const std::shared_ptr<const Model>& m) {
    const LogMel mel = computeLogMel(speechLike(30), *m, 2);
    Encoder enc(m, int(state.range(0)));
    DecoderState st(m, int(state.range(0)));
    st.setEncoderOutput(enc.encode(mel, 0));
    const int past = int(state.range(1));
    std::vector<int32_t> prefix(static_cast<size_t>(past));
    for (int i = 0; i < past; ++i)
        prefix[size_t(i)] = 300 + (i * 7919) % 40000;
    st.decode(prefix);
    int32_t token = 1000;
    const int threads = int(state.range(0));
    quorvel::bench::machineLimits(threads);
    LoopClock clock;
    for (auto _ : state) {
        st.rollback(past);
        benchmark::DoNotOptimize(st.decode(std::span(&token, 1)).data());
        token = 1000 + (token + 1) % 1000;
    }
    clock.stop(state);
    const double bytes = stepBytes(*m, past + 1);
    state.counters["peak_rss_MB"] = peakRssMb();
    state.counters["read_MB"] = bytes / 1e6;
    state.counters["read_GBps"] =
        benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    // The fraction of the measured read bandwidth of as many threads: "bw_frac" by CPU time (shared out
    // over the threads), "bw_frac_wall" by wall time.
    const double bandwidth = quorvel::bench::machineLimits(threads).readBandwidth;
    state.counters["cpu_ms"] = clock.cpu * 1e3;
    state.counters["bw_frac"] = bytes / (clock.cpu / threads) / bandwidth;
    state.counters["bw_frac_wall"] = bytes / clock.wall / bandwidth;
}

void decoderStep(benchmark::State& state, const std::string& which) {
    decoderStepOf(state, model(which));
}

// Model files named in QUORVEL_BENCH_ENCODER_MODELS and QUORVEL_BENCH_DECODER_MODELS (paths separated by
// ':') get an encoder window or a decoder step benchmark each: sizes the generated models do not cover
// (small), or files made by other tools.
std::shared_ptr<const Model> modelFile(const std::string& path) {
    static std::map<std::string, std::shared_ptr<const Model>> files;
    auto& m = files[path];
    if (!m)
        m = Model::load(path);
    return m;
}

void registerModelFiles() {
    for (const bool encoder : {true, false}) {
        const char* list =
            std::getenv(encoder ? "QUORVEL_BENCH_ENCODER_MODELS" : "QUORVEL_BENCH_DECODER_MODELS");
        std::string rest = list ? list : "";
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::string path = rest.substr(0, colon);
            rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
            if (path.empty())
                continue;
            const std::string name = std::string(encoder ? "BM_EncoderFile/" : "BM_DecoderStepFile/") +
                                     fs::path(path).stem().string();
            auto* b = benchmark::RegisterBenchmark(name.c_str(), [path, encoder](benchmark::State& st) {
                if (encoder)
                    encoderWindowOf(st, modelFile(path));
                else
                    decoderStepOf(st, modelFile(path));
            });
            if (encoder)
                b->Arg(2)->Arg(1);
            else
                b->Args({2, 64})->Args({1, 64});
            b->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
}

void BM_EncoderTiny(benchmark::State& s) {
    encoderWindow(s, "tiny");
}
void BM_EncoderBase(benchmark::State& s) {
    encoderWindow(s, "base");
}
void BM_DecoderStepTiny(benchmark::State& s) {
    decoderStep(s, "tiny");
}
void BM_DecoderStepTinyQ8_0(benchmark::State& s) {
    decoderStep(s, "tiny-q8_0");
}
void BM_DecoderStepTinyQ5_0(benchmark::State& s) {
    decoderStep(s, "tiny-q5_0");
}
void BM_DecoderStepBase(benchmark::State& s) {
    decoderStep(s, "base");
}
void BM_DecoderStepBaseQ8_0(benchmark::State& s) {
    decoderStep(s, "base-q8_0");
}
void BM_DecoderStepBaseQ5_0(benchmark::State& s) {
    decoderStep(s, "base-q5_0");
}
void BM_EncoderBaseQ8_0(benchmark::State& s) {
    encoderWindow(s, "base-q8_0");
}
void BM_EncoderBaseQ5_0(benchmark::State& s) {
    encoderWindow(s, "base-q5_0");
}

// The few-row product alone on weights that stay in the L2 cache (384 x 512, one thread, range(1) input
// rows): the arithmetic cost per weight, without memory traffic. Items = multiply-adds.
void gemvCacheResident(benchmark::State& state, TensorType type) {
    const int rows = 96, cols = 512, nx = int(state.range(0));
    std::vector<uint8_t> bytes(size_t(typeBytes(type, cols)) * rows);
    uint32_t seed = 12345;
    for (auto& b : bytes)
        b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    const int64_t step = type == TensorType::f16 ? 2 : typeBlockBytes(type);
    for (size_t i = 0; i + 1 < bytes.size(); i += size_t(step)) { // finite, modest scales and halves
        const uint16_t h = kernels::floatToHalf(0.001f * float(1 + i % 13));
        bytes[i] = uint8_t(h), bytes[i + 1] = uint8_t(h >> 8);
    }
    Matrix w;
    w.type = type;
    w.data = bytes.data();
    w.rows = rows;
    w.cols = cols;
    w.rowBytes = typeBytes(type, cols);
    std::vector<float> x(size_t(nx) * cols), y(size_t(nx) * rows);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(float(i));
    for (auto _ : state) {
        kernels::gemv(w, x.data(), cols, nx, y.data(), rows, 0, rows);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * rows * cols * nx);
}
void BM_GemvCacheResidentF16(benchmark::State& s) {
    gemvCacheResident(s, TensorType::f16);
}
void BM_GemvCacheResidentQ8_0(benchmark::State& s) {
    gemvCacheResident(s, TensorType::q8_0);
}
void BM_GemvCacheResidentQ5_0(benchmark::State& s) {
    gemvCacheResident(s, TensorType::q5_0);
}
void BM_GemvCacheResidentQ4_1(benchmark::State& s) {
    gemvCacheResident(s, TensorType::q4_1);
}

// One head of cross-attention (1500 positions, width 64) on one thread, keys and values in the L2 cache:
// the arithmetic cost per key/value element, as halves (the self-attention cache) and in the packed
// integer form of the cross-attention. Items = key and value elements read.
void attendCacheResident(benchmark::State& state, bool packed) {
    const int n = 1500, dh = 64;
    std::vector<float> kf(size_t(n) * dh), vf(size_t(n) * dh);
    for (size_t i = 0; i < kf.size(); ++i) {
        kf[i] = std::sin(0.37f * float(i));
        vf[i] = std::cos(0.11f * float(i));
    }
    std::vector<uint16_t> k(kf.size()), v(vf.size());
    kernels::toHalf(kf.data(), k.data(), int64_t(k.size()));
    kernels::toHalf(vf.data(), v.data(), int64_t(v.size()));
    CrossLayerCache cache;
    cross::prepare(cache, 1, n, dh);
    cross::pack(cache, kf.data(), vf.data(), dh, 0, 1);
    std::vector<float> q(dh), scores(n), out(dh);
    for (int j = 0; j < dh; ++j)
        q[size_t(j)] = std::sin(float(j));
    for (auto _ : state) {
        if (packed)
            cross::attend(cache, 0, q.data(), 0.125f, scores.data(), out.data());
        else
            kernels::attendHalf(q.data(), k.data(), v.data(), dh, n, dh, 0.125f, scores.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * n * dh);
}
void BM_AttendHalfCacheResident(benchmark::State& s) {
    attendCacheResident(s, false);
}
void BM_AttendPackedCacheResident(benchmark::State& s) {
    attendCacheResident(s, true);
}

// Sustained read speed of memory on range(0) threads (our own pool, as the decoder uses it): a buffer far
// larger than the last-level cache, summed with 256-bit loads. The ceiling for a decoder step.
void BM_ReadBandwidth(benchmark::State& state) {
    constexpr size_t kBytes = size_t(256) << 20;
    const size_t words = kBytes / 8;
    auto* buf = static_cast<uint64_t*>(std::aligned_alloc(64, kBytes));
    for (size_t i = 0; i < words; ++i)
        buf[i] = i;
    ThreadPool pool(int(state.range(0)));
    std::vector<uint64_t> sums(size_t(pool.size()) * 8);
    for (auto _ : state) {
        pool.run([&](int ith, int nth) {
            const size_t per = words / size_t(nth) / 16 * 16;
            sums[size_t(ith) * 8] = quorvel::bench::detail::sumWords(buf + size_t(ith) * per, per);
        });
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
    std::free(buf);
}

} // namespace

BENCHMARK(BM_LogMel30s)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderTiny)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncoderBase)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderStepTiny)
    ->Args({2, 64})
    ->Args({2, 447})
    ->Args({1, 447})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecoderStepBase)
    ->Args({2, 64})
    ->Args({2, 447})
    ->Args({1, 447})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecoderStepTinyQ8_0)->Args({2, 64})->Args({1, 64})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderStepTinyQ5_0)->Args({2, 64})->Args({1, 64})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderStepBaseQ8_0)->Args({2, 64})->Args({1, 64})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderStepBaseQ5_0)->Args({2, 64})->Args({1, 64})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncoderBaseQ8_0)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncoderBaseQ5_0)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GemvCacheResidentF16)->Arg(1)->Arg(4);
BENCHMARK(BM_GemvCacheResidentQ8_0)->Arg(1)->Arg(4);
BENCHMARK(BM_GemvCacheResidentQ5_0)->Arg(1)->Arg(4);
BENCHMARK(BM_GemvCacheResidentQ4_1)->Arg(1)->Arg(4);
BENCHMARK(BM_AttendHalfCacheResident);
BENCHMARK(BM_AttendPackedCacheResident);
BENCHMARK(BM_ReadBandwidth)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// --cpu generic|avx2|avx512 caps the kernels' instruction set (default: the best the processor has).
int main(int argc, char** argv) {
    if (const auto level = quorvel::bench::takeCpuOption(argc, argv))
        setCpuLevel(*cpuLevelFromName(*level));
    std::fprintf(stderr, "kernels: %s\n", cpuLevelName(activeCpuLevel()));
    // The limits every fraction is taken of, measured before the benchmarks and named in their context.
    benchmark::AddCustomContext("cpu", quorvel::bench::cpuName());
    for (int threads : {1, 2}) {
        const auto& limits = quorvel::bench::machineLimits(threads);
        const std::string suffix = threads == 1 ? "1 thread" : std::to_string(threads) + " threads";
        benchmark::AddCustomContext("peak f32 multiply-add, " + suffix,
                                    std::to_string(int(limits.peakFlops / 1e9)) + " GFLOP/s (" +
                                        cpuLevelName(activeCpuLevel()) + ")");
        benchmark::AddCustomContext("read bandwidth, " + suffix,
                                    std::to_string(limits.readBandwidth / 1e9).substr(0, 5) + " GB/s");
    }
    registerModelFiles();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

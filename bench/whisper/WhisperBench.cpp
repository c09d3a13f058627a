// Speed of the engine core: log-mel of 30 s, one encoder window, one decoder step with a long cache.
// Models: the golden tiny model when ../shared/golden is there (else a generated one), and a generated
// model of base dimensions (written once to the temporary folder). Peak RSS is reported as a counter;
// run the base benchmarks alone (--benchmark_filter=Base) to read the base model's peak.
#include "engine/whisper/DecoderState.h"
#include "engine/whisper/Encoder.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/ModelWriter.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <sys/resource.h>

using namespace quorvel::whisper;
namespace fs = std::filesystem;

namespace {

double peakRssMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

std::string modelPath(const std::string& which) {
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

void encoderWindow(benchmark::State& state, const std::string& which) {
    const auto m = model(which);
    const LogMel mel = computeLogMel(speechLike(30), *m, 2);
    Encoder enc(m, int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(enc.encode(mel, 0).get());
    state.counters["peak_rss_MB"] = peakRssMb();
}

// One token with range(1) positions already in the cache (447 = the text context is full).
void decoderStep(benchmark::State& state, const std::string& which) {
    const auto m = model(which);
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
    for (auto _ : state) {
        st.rollback(past);
        benchmark::DoNotOptimize(st.decode(std::span(&token, 1)).data());
        token = 1000 + (token + 1) % 1000;
    }
    state.counters["peak_rss_MB"] = peakRssMb();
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
void BM_DecoderStepBase(benchmark::State& s) {
    decoderStep(s, "base");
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

BENCHMARK_MAIN();

// Runs quorvel-transcribe as a separate process, as a user would, and reports its wall time and peak
// resident memory (from wait4). Models: the golden tiny English model and a generated base-size model.
//
//   whisper_e2e_bench [--cpu generic|avx2|avx512] [--benchmark_repetitions=3]
//                                                     (QUORVEL_SHARED_DIR: folder holding golden/)

#include "support/CpuOption.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Passed on to quorvel-transcribe; empty: its default.
std::string& cpuLevel() {
    // Set by main from the --cpu option before any benchmark runs, and read for each child command
    // line; a function-local static, so it exists on first use from either side.
    static std::string level;
    return level;
}

// QUORVEL_SHARED_DIR wins over the compiled-in default folder.
std::filesystem::path sharedDir() {
    const char* env = std::getenv("QUORVEL_SHARED_DIR");
    return env ? env : QUORVEL_SHARED_DEFAULT;
}

struct RunResult {
    bool ok = false;
    double wallMs = 0.0;
    double peakRssMb = 0.0;
};

// Runs a program with its standard output going to `output`.
RunResult run(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Timing starts before fork, so wallMs also counts process creation and exec.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(output.c_str(), "w", stdout))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // A failed fork or wait returns a default RunResult, whose ok is false. wait4 fills in the
    // child's own rusage, whose ru_maxrss is in kilobytes on Linux, hence the division by 1024.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return {};
    RunResult r;
    r.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.peakRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // A signal or any nonzero exit status counts as failure.
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

std::filesystem::path baseModel() {
    // Generated once per process and only when the file is absent; if generation fails, transcribe
    // sees no model and skips.
    static const std::filesystem::path path = [] {
        const auto p = std::filesystem::temp_directory_path() / "quorvel-bench-base-f16.bin";
        if (!std::filesystem::exists(p))
            run({QUORVEL_MAKE_TEST_MODEL, "--config", "base", "--type", "f16", "--seed", "11", "--out",
                 p.string()});
        return p;
    }();
    return path;
}

// A number from the "timings" object of quorvel-transcribe's JSON.
double timing(const std::string& json, const std::string& key) {
    // Parsing starts just after the colon: key.size() + 3 covers the two quotes and the colon. For
    // example, in "windows":2 it lands on the 2. A missing key yields 0.
    const auto at = json.find("\"" + key + "\":");
    return at == std::string::npos ? 0.0 : std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

void transcribe(benchmark::State& state, const std::filesystem::path& model) {
    const auto audio = sharedDir() / "golden/audio/b_paragraph_35s.wav";
    if (!std::filesystem::exists(model) || !std::filesystem::exists(audio)) {
        state.SkipWithError("model or golden audio missing (set QUORVEL_SHARED_DIR)");
        return;
    }
    const auto output = std::filesystem::temp_directory_path() / "quorvel-bench-e2e.json";
    double peak = 0.0;
    std::string json;
    // Registered with one iteration. peak keeps the highest RSS over all iterations, while json
    // keeps only the last run's output.
    for (auto _ : state) {
        std::vector<std::string> args = {QUORVEL_TRANSCRIBE, "--model",    model.string(), "--audio",
                                         audio.string(),     "--language", "en",           "--timestamps",
                                         "--threads",        "2",          "--json"};
        if (!cpuLevel().empty())
            args.insert(args.end(), {"--cpu", cpuLevel()});
        const RunResult r = run(args, output.string());
        if (!r.ok) {
            state.SkipWithError("quorvel-transcribe failed");
            return;
        }
        // Manual time is the child's wall time alone, so reading the JSON back is not counted.
        state.SetIterationTime(r.wallMs / 1000.0);
        peak = std::max(peak, r.peakRssMb);
        std::ifstream in(output);
        json.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(output);
    state.counters["peak_rss_MB"] = peak;
    // Per-window and per-token figures compare across engines whatever the decoded text.
    const double windows = timing(json, "windows");
    const double tokens = timing(json, "decoded_tokens");
    // The zero checks keep a run with no windows or tokens from dividing by zero.
    state.counters["encoder_ms_per_window"] = windows > 0 ? timing(json, "encoder_ms") / windows : 0.0;
    state.counters["decoder_ms_per_token"] = tokens > 0 ? timing(json, "decoder_ms") / tokens : 0.0;
    state.counters["decoded_tokens"] = tokens;
    state.counters["fallbacks"] = timing(json, "fallbacks");
}

void BM_TranscribeTinyEn35s(benchmark::State& state) {
    transcribe(state, sharedDir() / "golden/random-tiny-en.ggml.bin");
}
void BM_TranscribeBase35s(benchmark::State& state) {
    transcribe(state, baseModel());
}

BENCHMARK(BM_TranscribeTinyEn35s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TranscribeBase35s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

// --cpu is read before benchmark::Initialize and passed on to each quorvel-transcribe run, not
// applied in this process.
int main(int argc, char** argv) {
    if (const auto level = quorvel::bench::takeCpuOption(argc, argv))
        cpuLevel() = *level;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

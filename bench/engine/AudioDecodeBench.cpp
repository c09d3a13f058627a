// Decoding a 60-minute MP3 (44.1 kHz stereo, 128 kbit/s) into 16 kHz mono float samples: time and
// peak memory. The MP3 is made once with ffmpeg under /tmp (QUORVEL_BENCH_MP3 names another file).
//
// Targets: under 10 s, and peak memory growth within 1.5 × the samples' own size (230 MB).
#include "engine/audio/AudioFileLoader.h"

#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

using namespace quorvel::engine;

namespace {

constexpr int kMinutes = 60;

QString benchmarkMp3() {
    const QString configured = qEnvironmentVariable("QUORVEL_BENCH_MP3");
    if (!configured.isEmpty()) {
        return configured;
    }
    const QString path = QStringLiteral("/tmp/quorvel-bench-%1min.mp3").arg(kMinutes);
    if (QFileInfo(path).size() > 0) {
        return path;
    }
    // Speech-like enough for the decoder: a tone over pink noise; the decoder's work per frame does
    // not depend on the content.
    const QString seconds = QString::number(kMinutes * 60);
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                  QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=220:sample_rate=44100:duration=") + seconds,
                  QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("anoisesrc=color=pink:amplitude=0.05:sample_rate=44100:duration=") + seconds,
                  QStringLiteral("-filter_complex"),
                  QStringLiteral("amix=inputs=2,aformat=channel_layouts=stereo"), QStringLiteral("-c:a"),
                  QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("128k"),
                  path + QStringLiteral(".tmp.mp3")});
    if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", ffmpeg.readAllStandardError().constData());
        return {};
    }
    QFile::rename(path + QStringLiteral(".tmp.mp3"), path);
    return path;
}

// Peak resident memory of the process, in bytes (VmHWM).
long peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6)) * 1024;
        }
    }
    return 0;
}

long residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6)) * 1024;
        }
    }
    return 0;
}

void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void DecodeSixtyMinuteMp3(benchmark::State& state) {
    const QString path = benchmarkMp3();
    if (path.isEmpty()) {
        state.SkipWithError("no benchmark MP3");
        return;
    }
    double growth = 0.0;
    double samples = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const long before = residentBytes();
        resetPeak();
        state.ResumeTiming();
        auto decoded = decodeAudioFile(path);
        state.PauseTiming();
        if (!decoded) {
            state.SkipWithError(decoded.error().message.toStdString().c_str());
            return;
        }
        growth = static_cast<double>(peakResidentBytes() - before);
        samples = static_cast<double>(decoded->samples.size());
        decoded = Expected<DecodedAudio>();
        state.ResumeTiming();
    }
    const double sampleBytes = samples * sizeof(float);
    state.counters["audio_minutes"] = samples / 16000.0 / 60.0;
    state.counters["samples_MB"] = sampleBytes / 1e6;
    state.counters["peak_growth_MB"] = growth / 1e6;
    state.counters["peak_over_samples"] = sampleBytes > 0 ? growth / sampleBytes : 0.0;
}

} // namespace

BENCHMARK(DecodeSixtyMinuteMp3)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();

BENCHMARK_MAIN();

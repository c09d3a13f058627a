// A recording through the live loop as the window runs it: the real engine on a generated
// base-size model, the fake microphone playing sentences spoken by espeak-ng with pauses between
// them (a 60 s block, repeated to the recording's length). Reported:
//   latency_median_s / latency_max_s  from the last sample of a sentence reaching the buffer to
//                                     the sentence standing as a finished message (closed on the
//                                     pause after it), over every sentence heard
//   pass_interval_median_s            time between the ends of consecutive passes (one pass while
//                                     speech keeps coming), for scale
//   encoder_window_s                  one 30 s encoder window on the same model and threads
//   cpu_share_of_one_core             process CPU time / wall time of the recording
//   rss_after_60s_mb / rss_end_mb     resident memory after the first minute and at the end
//   backlog_after_60s_s / backlog_end_s  audio in the capture buffer not yet closed into a
//                                     sentence (seconds), at the same moments; it takes 64 KB a second
//   rss_minus_backlog_after_60s_mb / rss_minus_backlog_end_mb  memory without that audio: what
//                                     must stay flat even when the engine is slower than real time
//   anonymous_after_60s_mb / anonymous_end_mb  of the resident memory, what the process allocated
//                                     (the rest are pages of mapped files: libraries, the model)
//   heap_in_use_end_mb / heap_free_end_mb  the allocator's bytes in use and held free (fragmentation)
//   peak_rss_mb                       the process's peak resident memory
// Every 30 s a line on stderr shows the same figures as they develop.
//
//   live_transcription_bench          QUORVEL_BENCH_LIVE_SECONDS (default 600) recording length,
//                                     QUORVEL_BENCH_THREADS (default 2) inference threads,
//                                     QUORVEL_BENCH_MODEL=tiny a tiny English model instead (many more
//                                     passes in the same time, for a look at memory per pass)
#include "base/SettingsStore.h"
#include "notes/NoteStore.h"
#include "transcription/LiveTranscription.h"
#include "transcription/TranscriptionSettings.h"
#include "transcription/TranscriptionState.h"

#include "engine/WhisperEngine.h"
#include "engine/whisper/Encoder.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/Model.h"
#include "engine/whisper/ModelWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace quorvel;

namespace {

const char* const kSentences[] = {
    "Good morning everyone, thank you for joining the weekly planning meeting.",
    "First we will look at the results of the last release.",
    "The download page had more visitors than in any month before.",
    "Most of the new users came from the lecture recording feature.",
    "We still need to fix the slow start on older laptops.",
    "Maria will write a short report about the battery usage.",
    "The design team asked for a darker colour in the sidebar.",
    "Please send your comments on the new icons before Friday.",
    "Next week we will talk about the translation service.",
    "That is everything for today, see you next Monday.",
};
constexpr double kPauseSeconds = 1.5;
constexpr double kBlockSeconds = 60.0;

int envInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::max(1, std::atoi(value)) : fallback;
}

double rssMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Memory as the process and its allocator see it, next to the audio waiting in the capture buffer.
struct MemorySample {
    double rss = 0;
    double anonymousMb = 0; // of rss: what the process allocated, not pages of mapped files
    double fileMb = 0;
    double backlogSeconds = 0;
    double backlogMb = 0;
    double heapInUseMb = 0;
    double heapFreeMb = 0;
    double mappedMb = 0;
    double rssMinusBacklog() const { return rss - backlogMb; }
};

MemorySample sampleMemory(const engine::SpeechEngine& engine) {
    MemorySample sample;
    sample.rss = rssMb();
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string key;
    double kb = 0;
    std::string unit;
    while (rollup >> key) {
        if (key == "Rss:" && rollup >> kb >> unit)
            sample.fileMb += kb / 1024.0;
        else if (key == "Anonymous:" && rollup >> kb >> unit)
            sample.anonymousMb = kb / 1024.0;
    }
    sample.fileMb -= sample.anonymousMb;
    const std::size_t backlog = engine.capturedSampleCount();
    sample.backlogSeconds = double(backlog) / engine::kEngineSampleRate;
    sample.backlogMb = double(backlog * sizeof(float)) / (1024.0 * 1024.0);
    const struct mallinfo2 info = mallinfo2();
    sample.heapInUseMb = double(info.uordblks) / (1024.0 * 1024.0);
    sample.heapFreeMb = double(info.fordblks) / (1024.0 * 1024.0);
    sample.mappedMb = double(info.hblkhd) / (1024.0 * 1024.0);
    return sample;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 16-bit PCM samples of a RIFF WAV file (the "data" chunk), and its sample rate.
std::vector<qint16> readWav(const QString& path, int* rate) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<qint16> samples;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        quint32 size = 0;
        std::memcpy(&size, bytes.constData() + at + 4, 4);
        if (id == "fmt ")
            std::memcpy(rate, bytes.constData() + at + 12, 4);
        if (id == "data") {
            // espeak-ng streams to the file and may leave the size open.
            const qsizetype available =
                std::min<qsizetype>(bytes.size() - at - 8, size ? size : bytes.size());
            samples.resize(std::size_t(available / 2));
            std::memcpy(samples.data(), bytes.constData() + at + 8, samples.size() * 2);
            break;
        }
        at += 8 + size + (size & 1);
    }
    return samples;
}

void writeWav(const QString& path, const std::vector<qint16>& samples, int rate) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    const auto u32 = [&file](quint32 v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&file](quint16 v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    const quint32 bytes = quint32(samples.size() * 2);
    file.write("RIFF");
    u32(36 + bytes);
    file.write("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(quint32(rate));
    u32(quint32(rate * 2));
    u16(2);
    u16(16);
    file.write("data");
    u32(bytes);
    file.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The spoken recording and the audio time at which each sentence ends.
struct Speech {
    QString wav;
    std::vector<double> sentenceEnds;
};

Speech makeSpeech(const QString& folder, double seconds) {
    std::vector<qint16> block;
    std::vector<double> ends;
    int rate = 22050;
    for (const char* sentence : kSentences) {
        const QString part = folder + QStringLiteral("/sentence.wav");
        if (QProcess::execute(QStringLiteral("espeak-ng"),
                              {QStringLiteral("-w"), part, QString::fromUtf8(sentence)}) != 0)
            return {};
        const std::vector<qint16> spoken = readWav(part, &rate);
        block.insert(block.end(), spoken.begin(), spoken.end());
        ends.push_back(double(block.size()) / rate);
        block.resize(block.size() + std::size_t(kPauseSeconds * rate), 0);
    }
    block.resize(std::size_t(kBlockSeconds * rate), 0);
    Speech speech;
    std::vector<qint16> all;
    for (int repeat = 0; repeat * kBlockSeconds < seconds; ++repeat) {
        all.insert(all.end(), block.begin(), block.end());
        for (double end : ends)
            if (repeat * kBlockSeconds + end < seconds)
                speech.sentenceEnds.push_back(repeat * kBlockSeconds + end);
    }
    speech.wav = folder + QStringLiteral("/speech.wav");
    writeWav(speech.wav, all, rate);
    return speech;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_LiveRecording(benchmark::State& benchState) {
    const double seconds = envInt("QUORVEL_BENCH_LIVE_SECONDS", 600);
    const int threads = envInt("QUORVEL_BENCH_THREADS", 2);
    const bool tiny = qgetenv("QUORVEL_BENCH_MODEL") == "tiny";
    const QString modelName =
        tiny ? QStringLiteral("openai_whisper-tiny.en") : QStringLiteral("openai_whisper-base");
    QTemporaryDir dir;
    const QString modelFolder = dir.filePath(modelName);
    QDir().mkpath(modelFolder);
    const QString modelFile =
        modelFolder + (tiny ? QStringLiteral("/ggml-tiny.en.bin") : QStringLiteral("/ggml-base.bin"));
    whisper::writeRandomModel(QFile::encodeName(modelFile).toStdString(),
                              tiny ? whisper::TestModelConfig::tinyEn() : whisper::TestModelConfig::base(),
                              3);
    const Speech speech = makeSpeech(dir.path(), seconds);
    if (speech.sentenceEnds.empty()) {
        benchState.SkipWithError("espeak-ng could not speak the sentences");
        return;
    }

    // One encoder window, for scale.
    double encoderSeconds = 0;
    {
        const auto model = whisper::Model::load(QFile::encodeName(modelFile).toStdString());
        const std::vector<float> silence(16000 * 30, 0.0f);
        const whisper::LogMel mel = whisper::computeLogMel(silence, *model, threads);
        whisper::Encoder encoder(model, threads);
        encoder.encode(mel, 0);
        QElapsedTimer clock;
        clock.start();
        encoder.encode(mel, 0);
        encoderSeconds = double(clock.nsecsElapsed()) / 1e9;
    }

    for (auto _ : benchState) {
        SettingsStore store(dir.filePath(QStringLiteral("settings.sqlite")));
        TranscriptionSettings settings(store, {modelName, QStringLiteral("bench"), threads / 2});
        NoteStore notes(store);
        notes.createNewSession();
        TranscriptionState state;
        TranscriptionHost host;
        host.isRecordMode = [] { return true; };
        LiveTranscription live(state, settings, notes, host);

        engine::EngineConfig config;
        config.threads = threads;
        config.fakeMicrophone = {speech.wav, 1.0};
        auto created = engine::WhisperEngine::create(config);
        if (!created) {
            benchState.SkipWithError("the engine could not be created");
            return;
        }
        std::shared_ptr<engine::SpeechEngine> engine(std::move(created.value()));
        engine->setModelFolder(modelFolder);
        QEventLoop loop;
        auto prewarm = engine->prewarmModels();
        prewarm.waitForFinished();
        auto load = engine->loadModels();
        load.waitForFinished();
        state.speechEngine = engine;
        state.modelState = engine->modelState();
        state.audioDevices = engine->audioDevices();
        settings.setSelectedAudioInput(state.audioDevices->first().name);

        // When each sentence ended in the buffer (buffer time is audio time from the first sample)
        // and when it stood as a finished message.
        QElapsedTimer wall;
        std::vector<double> closedAt;
        std::vector<double> passSeconds;
        qsizetype finished = 0;
        MemorySample afterMinute;
        QElapsedTimer pass;
        QObject::connect(&live, &LiveTranscription::changed, &loop, [&] {
            if (!pass.isValid() && state.isTranscribing)
                pass.start();
            // A finished message is one that is no longer the current one.
            qsizetype done = 0;
            for (const ChatMessagePtr& message : state.chatMessages)
                if (message != state.currentTranscriptionMessage && !message->text().trimmed().isEmpty())
                    ++done;
            while (finished < done) {
                closedAt.push_back(double(wall.nsecsElapsed()) / 1e9);
                ++finished;
            }
        });
        QObject::connect(&live, &LiveTranscription::passFinished, &loop, [&] {
            passSeconds.push_back(double(pass.nsecsElapsed()) / 1e9);
            pass.restart();
        });
        QTimer minute;
        minute.setSingleShot(true);
        QObject::connect(&minute, &QTimer::timeout, &loop, [&] { afterMinute = sampleMemory(*engine); });
        QTimer report;
        QObject::connect(&report, &QTimer::timeout, &loop, [&] {
            const MemorySample m = sampleMemory(*engine);
            std::fprintf(stderr,
                         "t=%5.0fs rss=%6.1f MB (anonymous %6.1f, files %6.1f) backlog=%5.1f s (%5.1f MB) "
                         "rss-backlog=%6.1f MB heap in use=%6.1f free=%6.1f mmapped=%6.1f MB closed=%lld\n",
                         double(wall.nsecsElapsed()) / 1e9, m.rss, m.anonymousMb, m.fileMb, m.backlogSeconds,
                         m.backlogMb, m.rssMinusBacklog(), m.heapInUseMb, m.heapFreeMb, m.mappedMb,
                         static_cast<long long>(finished));
        });
        QTimer end;
        end.setSingleShot(true);
        QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);

        const double cpuBefore = cpuSeconds();
        wall.start();
        live.toggleRecording();
        minute.start(60000);
        report.start(30000);
        end.start(int(seconds * 1000) + 5000);
        loop.exec();
        const double elapsed = double(wall.nsecsElapsed()) / 1e9;
        const double cpu = cpuSeconds() - cpuBefore;
        const MemorySample atEnd = sampleMemory(*engine);
        live.stopRecording();

        // Each closed message belongs to the earliest sentence that ended before it and has no
        // message yet; sentences the loop merged or never closed count from their successor's.
        std::vector<double> latencies;
        std::size_t next = 0;
        for (double at : closedAt) {
            std::size_t last = next;
            while (last + 1 < speech.sentenceEnds.size() && speech.sentenceEnds[last + 1] < at)
                ++last;
            if (next < speech.sentenceEnds.size() && speech.sentenceEnds[next] < at) {
                latencies.push_back(at - speech.sentenceEnds[last]);
                next = last + 1;
            }
        }
        benchState.SetIterationTime(elapsed);
        benchState.counters["sentences_spoken"] = double(speech.sentenceEnds.size());
        benchState.counters["sentences_closed"] = double(latencies.size());
        benchState.counters["latency_median_s"] = median(latencies);
        benchState.counters["latency_max_s"] =
            latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
        benchState.counters["pass_interval_median_s"] = median(passSeconds);
        benchState.counters["encoder_window_s"] = encoderSeconds;
        benchState.counters["cpu_share_of_one_core"] = cpu / elapsed;
        benchState.counters["rss_after_60s_mb"] = afterMinute.rss;
        benchState.counters["rss_end_mb"] = atEnd.rss;
        benchState.counters["backlog_after_60s_s"] = afterMinute.backlogSeconds;
        benchState.counters["backlog_end_s"] = atEnd.backlogSeconds;
        benchState.counters["rss_minus_backlog_after_60s_mb"] = afterMinute.rssMinusBacklog();
        benchState.counters["rss_minus_backlog_end_mb"] = atEnd.rssMinusBacklog();
        benchState.counters["anonymous_after_60s_mb"] = afterMinute.anonymousMb;
        benchState.counters["anonymous_end_mb"] = atEnd.anonymousMb;
        benchState.counters["heap_in_use_end_mb"] = atEnd.heapInUseMb;
        benchState.counters["heap_free_end_mb"] = atEnd.heapFreeMb;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        benchState.counters["peak_rss_mb"] = double(usage.ru_maxrss) / 1024.0;
    }
}
BENCHMARK(BM_LiveRecording)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

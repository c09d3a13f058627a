// Time of one translation of a 20-word sentence through the installed Apertium (warm chain against one
// process per request), and of the built-in summariser on transcripts of growing length.

#include "summary/ExtractiveSummarizer.h"
#include "translation/TranslationService.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace quorvel::server;

namespace {

// 20 words.
const QString kSentence =
    QStringLiteral("The students in the second row asked the teacher to explain the last example "
                   "again before the end of the lesson.");

// Starts one English-to-Spanish translation of the sentence and turns this thread's event loop
// until the future finishes, blocking up to 50 ms per turn while no events arrive, so the time
// counted covers the whole round trip; returns whether the result reports success.
bool translateOnce(TranslationService& service) {
    QFuture<TranslationResult> future =
        service.translate(kSentence, QStringLiteral("en"), QStringLiteral("es"));
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return future.result().ok();
}

void runTranslation(benchmark::State& state, bool warm) {
    // The warm flag is the only setting that differs between the two translation benchmarks.
    TranslationConfig config;
    config.warm = warm;
    TranslationService service(config);
    if (!translateOnce(service)) { // the warm chain starts here, outside the timing
        state.SkipWithError("translation failed");
        return;
    }
    for (auto _ : state) {
        // A failure inside the loop ends the run at once, and SkipWithError marks the whole run as
        // an error, so no timing from a partly failed run is reported.
        if (!translateOnce(service)) {
            state.SkipWithError("translation failed");
            return;
        }
    }
}

void BM_TranslateWarm(benchmark::State& state) {
    runTranslation(state, true);
}
void BM_TranslateOneProcessPerRequest(benchmark::State& state) {
    runTranslation(state, false);
}

void BM_ExtractiveSummary(benchmark::State& state) {
    const QStringList pool{
        QStringLiteral("The launch of the mobile app is planned for the first week of March."),
        QStringLiteral("Marketing needs the final screenshots two weeks before the launch."),
        QStringLiteral("The testing team found three critical bugs in the payment screen."),
        QStringLiteral("Anna prepares the store texts and the budget report for the campaign."),
        QStringLiteral("We review the plan again next Monday with the whole product team."),
    };
    QString transcript;
    // Builds state.range(0) sentences by cycling through the five pool sentences, dropping each
    // one's final period and appending its index, so no two are identical; for example, i = 5
    // gives the first pool sentence ending in "March number 5. ".
    for (int i = 0; i < state.range(0); ++i)
        transcript += pool[i % pool.size()].chopped(1) + QStringLiteral(" number %1. ").arg(i);
    // Only the summariser is timed; the transcript is built once, before the loop.
    for (auto _ : state)
        benchmark::DoNotOptimize(ExtractiveSummarizer::summarize(transcript));
    state.SetLabel(QStringLiteral("%1 sentences").arg(state.range(0)).toStdString());
}

} // namespace

BENCHMARK(BM_TranslateWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranslateOneProcessPerRequest)->Unit(benchmark::kMillisecond);
// Transcripts of 100, 1000 and 5000 sentences show how the summariser's time grows with length.
BENCHMARK(BM_ExtractiveSummary)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The application object exists before any benchmark runs, so the event loop that translateOnce
// turns is available.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

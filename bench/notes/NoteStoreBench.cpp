// Cost of saving the note list after a small edit: 200 notes, 20 of them with a 1 MB body, one
// title changed by one character before each save.
#include "base/SettingsStore.h"
#include "notes/NoteStore.h"

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quorvel;

namespace {

constexpr int kNotes = 200;
constexpr int kLargeNotes = 20;
constexpr qsizetype kLargeBody = 1024 * 1024;

QString bodyOfSize(qsizetype size, int seed) {
    static const QStringList words{"meeting", "lecture", "notes",      "budget",    "Übersicht", "会议",
                                   "action",  "item",    "\"quoted\"", "follow-up", "review",    "design"};
    QString text;
    text.reserve(size + 32);
    quint32 i = quint32(seed);
    while (text.size() < size) {
        text.append(words.at(qsizetype(i % quint32(words.size()))));
        text.append(i % 13 == 0 ? QLatin1Char('\n') : QLatin1Char(' '));
        i = i * 1103515245u + 12345u;
    }
    text.truncate(size);
    return text;
}

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<NoteStore> store;

    Fixture() {
        settings = std::make_unique<SettingsStore>(dir.filePath(QStringLiteral("settings.sqlite")));
        SessionList notes;
        for (int i = 0; i < kNotes; ++i) {
            const bool large = i % (kNotes / kLargeNotes) == 0;
            notes.append(SessionPtr::create(QStringLiteral("Note %1").arg(i),
                                            large ? bodyOfSize(kLargeBody, i) : bodyOfSize(2000, i),
                                            i % 3 == 0 ? bodyOfSize(5000, i + 1) : QString()));
        }
        settings->setBytes(QStringLiteral("SavedNotes_Guest"), encodeSessions(notes, NullRichTextCodec()));
        store = std::make_unique<NoteStore>(*settings);
        store->loadSessions();
        store->saveSessions(); // first save after a load encodes every note once
    }
};

// Bytes this process has passed to write calls so far (all threads), or -1 where unknown.
qint64 bytesWrittenByProcess() {
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

Fixture& fixture() {
    static Fixture f;
    return f;
}

enum class Measure {
    Save,         // saveSessions as the window calls it: encode, hand to the background writer
    SaveAndWrite, // the same, then wait until the value is committed to the database file
    EncodeOnly,   // encoding the list into one byte array (what a synchronous write would need)
};

// index: which note's title changes (a note with a small body, or one with a 1 MB body).
void saveAfterTitleChange(benchmark::State& state, int index, Measure measure) {
    Fixture& f = fixture();
    const SessionPtr note = f.store->sessionAt(index);
    f.settings->flush();
    const qint64 writtenBefore = bytesWrittenByProcess();
    qint64 bytes = 0;
    qint64 saves = 0;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        note->setTitle(
            QStringLiteral("Note %1%2").arg(index).arg(flip ? QStringLiteral("x") : QStringLiteral("y")));
        note->touch();
        if (measure != Measure::EncodeOnly) {
            if (!f.store->saveSessions())
                state.SkipWithError("save failed");
            if (measure == Measure::SaveAndWrite && !f.settings->flush())
                state.SkipWithError("write failed");
            bytes += f.store->lastSavedByteCount();
        } else {
            const QByteArray encoded = encodeSessions(f.store->sessions(), f.store->richTextCodec());
            benchmark::DoNotOptimize(encoded.constData());
            bytes += encoded.size();
        }
        ++saves;
    }
    state.counters["bytes_per_save"] = benchmark::Counter(double(bytes) / double(std::max<qint64>(saves, 1)));
    state.SetBytesProcessed(bytes);
    f.settings->flush();
    // What reached the database and its log, after coalescing of saves the writer could not
    // keep up with.
    const qint64 writtenAfter = bytesWrittenByProcess();
    if (measure != Measure::EncodeOnly && writtenBefore >= 0 && writtenAfter >= 0)
        state.counters["file_bytes_per_save"] =
            benchmark::Counter(double(writtenAfter - writtenBefore) / double(std::max<qint64>(saves, 1)));
}

void BM_SaveSmallNoteTitleChange(benchmark::State& state) {
    saveAfterTitleChange(state, 1, Measure::Save);
}
void BM_SaveLargeNoteTitleChange(benchmark::State& state) {
    saveAfterTitleChange(state, 0, Measure::Save);
}
void BM_SaveAndWriteSmallNoteTitleChange(benchmark::State& state) {
    saveAfterTitleChange(state, 1, Measure::SaveAndWrite);
}
void BM_SaveAndWriteLargeNoteTitleChange(benchmark::State& state) {
    saveAfterTitleChange(state, 0, Measure::SaveAndWrite);
}
void BM_EncodeOnlySmallNoteTitleChange(benchmark::State& state) {
    saveAfterTitleChange(state, 1, Measure::EncodeOnly);
}
void BM_EncodeOnlyLargeNoteTitleChange(benchmark::State& state) {
    saveAfterTitleChange(state, 0, Measure::EncodeOnly);
}

// Wall-clock time: the point is how long the window waits.
BENCHMARK(BM_SaveSmallNoteTitleChange)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SaveLargeNoteTitleChange)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SaveAndWriteSmallNoteTitleChange)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SaveAndWriteLargeNoteTitleChange)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EncodeOnlySmallNoteTitleChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeOnlyLargeNoteTitleChange)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

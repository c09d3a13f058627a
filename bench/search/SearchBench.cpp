// The full-text index at the size of a heavy user: 10,000 notes holding 100 MB of text (titles,
// bodies, transcriptions with translations, summaries; mostly English with German, French,
// Chinese, Japanese and Korean passages).
//
// BM_Query: one question answered by the index, as its thread does it; the counters give the
// median and the 95th percentile over a mix of questions (word prefixes, several words, phrases,
// accents, CJK parts of words).
// BM_KeystrokeUpdate: the index update after a keystroke in a note's body is saved (one note of
// the average size changed by one character), as the index thread does it.
// BM_SaveHandOff: what the window's thread does for the index on such a save: collect the changed
// note and hand it over.
//
// Building the index takes minutes; QUORVEL_BENCH_SEARCH_DIR names a folder in which it is kept
// between runs (made on the first run).
#include "base/SettingsStore.h"
#include "search/SearchDatabase.h"
#include "search/SearchIndex.h"
#include "search/SearchText.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

using namespace quorvel;

namespace {

constexpr int kNotes = 10000;
constexpr qsizetype kTextPerNote = 10000; // characters: 100 MB over all notes
const QString kOwner = QStringLiteral("SavedNotes_bench");

// A vocabulary with a long tail, as real notes have: a few words are everywhere, most are rare.
class TextMaker {
public:
    TextMaker() {
        static const char* syllables[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "sa",  "ti",
                                          "vo",  "ber", "den", "gal", "hor", "lin", "mar",
                                          "pel", "son", "tra", "ven", "qu",  "ex"};
        const QStringList common{"the",    "and",     "meeting", "budget",  "project", "review", "design",
                                 "action", "items",   "client",  "release", "team",    "next",   "week",
                                 "Café",   "Prüfung", "équipe",  "über",    "résumé",  "naïve"};
        m_words = common;
        for (int i = 0; m_words.size() < 30000; ++i) {
            QString word;
            for (int n = i, k = 0; k < 2 + i % 3; ++k, n /= 20)
                word += QLatin1String(syllables[(n + k * 7) % 20]);
            m_words.append(word);
        }
        m_cjk = QStringList{QStringLiteral("今天的会议讨论了预算问题和项目进度。"),
                            QStringLiteral("新しいプロジェクトについて話し合いました。"),
                            QStringLiteral("오늘 회의에서 예산을 논의했습니다."),
                            QStringLiteral("議事録を共有してください。")};
    }

    QString text(qsizetype size) {
        QString out;
        out.reserve(size + 64);
        while (out.size() < size) {
            if (next() % 40 == 0) {
                out += m_cjk.at(qsizetype(next() % quint32(m_cjk.size())));
            } else {
                // Squaring a uniform number favours the front of the list.
                const double u = double(next() % 100000) / 100000.0;
                out += m_words.at(qsizetype(u * u * u * double(m_words.size() - 1)));
            }
            out += next() % 12 == 0 ? QStringLiteral(".\n") : QStringLiteral(" ");
        }
        out.truncate(size);
        return out;
    }

private:
    quint32 next() {
        m_state = m_state * 1664525u + 1013904223u;
        return m_state >> 8;
    }
    QStringList m_words;
    QStringList m_cjk;
    quint32 m_state = 12345;
};

QList<SearchDocument> makeNotes() {
    TextMaker maker;
    QList<SearchDocument> notes;
    notes.reserve(kNotes);
    const QDateTime start(QDate(2024, 1, 1), QTime(9, 0), Qt::UTC);
    for (int i = 0; i < kNotes; ++i) {
        SearchDocument d;
        d.id =
            QUuid::fromString(QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0')));
        d.updatedAt = start.addSecs(qint64(i) * 3600);
        d.title = maker.text(40);
        d.body = maker.text(kTextPerNote * 55 / 100);
        d.transcription = maker.text(kTextPerNote * 40 / 100);
        d.summary = maker.text(kTextPerNote - 40 - d.body.size() - d.transcription.size());
        notes.append(std::move(d));
    }
    return notes;
}

struct Fixture {
    std::unique_ptr<QTemporaryDir> temporary;
    QString path;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<SearchDatabase> db;
    QList<SearchDocument> notes;

    Fixture() {
        notes = makeNotes();
        QString dir = qEnvironmentVariable("QUORVEL_BENCH_SEARCH_DIR");
        if (dir.isEmpty()) {
            temporary = std::make_unique<QTemporaryDir>();
            dir = temporary->path();
        }
        QDir().mkpath(dir);
        path = QDir(dir).filePath(SettingsStore::databaseFileName());
        settings = std::make_unique<SettingsStore>(path);
        db = std::make_unique<SearchDatabase>(path, QStringLiteral("bench"));
        db->setOwner(kOwner);
        const auto indexed = db->indexedDigests();
        if (!indexed || indexed->size() != notes.size()) {
            std::fprintf(stderr, "Indexing %d notes…\n", int(notes.size()));
            QElapsedTimer timer;
            timer.start();
            db->reset();
            for (qsizetype i = 0; i < notes.size(); i += 500)
                db->apply(notes.mid(i, 500), {});
            std::fprintf(stderr, "Indexed in %.1f s\n", double(timer.elapsed()) / 1000.0);
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Wall-clock and this thread's CPU time of one call. On a shared machine the wall clock also
// counts the time other programs held the processor; the CPU time is what the call cost.
class Stopwatch {
public:
    Stopwatch() {
        m_wall.start();
        m_cpu = threadCpuMs();
    }
    double wallMs() const { return double(m_wall.nsecsElapsed()) / 1e6; }
    double cpuMs() const { return threadCpuMs() - m_cpu; }

private:
    static double threadCpuMs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    }
    QElapsedTimer m_wall;
    double m_cpu;
};

struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;
    void add(const Stopwatch& watch) {
        cpu.push_back(watch.cpuMs());
        wall.push_back(watch.wallMs());
    }
};

void reportPercentiles(benchmark::State& state, Samples& samples) {
    for (auto [values, name] : {std::pair{&samples.wall, "wall"}, std::pair{&samples.cpu, "cpu"}}) {
        std::sort(values->begin(), values->end());
        if (values->empty())
            return;
        const std::string prefix(name);
        state.counters[prefix + "_p50_ms"] = (*values)[values->size() / 2];
        state.counters[prefix + "_p95_ms"] =
            (*values)[std::min(values->size() - 1, values->size() * 95 / 100)];
        state.counters[prefix + "_max_ms"] = values->back();
    }
}

void BM_Query(benchmark::State& state) {
    Fixture& f = fixture();
    const QStringList queries{QStringLiteral("budget"),         QStringLiteral("meet"),
                              QStringLiteral("cafe"),           QStringLiteral("prufung"),
                              QStringLiteral("action items"),   QStringLiteral("\"action items\""),
                              QStringLiteral("release review"), QStringLiteral("会议"),
                              QStringLiteral("예산"),           QStringLiteral("議"),
                              QStringLiteral("kalomi"),         QStringLiteral("trason"),
                              QStringLiteral("\"next week\""),  QStringLiteral("team design client")};
    std::vector<QString> expressions;
    for (const QString& q : queries)
        expressions.push_back(ftsExpression(parseQuery(q)));
    Samples samples;
    size_t i = 0;
    qsizetype found = 0;
    for (auto _ : state) {
        const Stopwatch watch;
        const auto ids = f.db->query(expressions[i++ % expressions.size()]);
        samples.add(watch);
        found += ids ? ids->size() : 0;
    }
    state.counters["notes_found_avg"] = double(found) / double(std::max<size_t>(1, samples.cpu.size()));
    reportPercentiles(state, samples);
}
BENCHMARK(BM_Query)->Iterations(420)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeystrokeUpdate(benchmark::State& state) {
    Fixture& f = fixture();
    SearchDocument note = f.notes.at(kNotes / 2);
    Samples samples;
    int n = 0;
    for (auto _ : state) {
        // One more character typed into the body, then the save reaches the index.
        note.body.insert(note.body.size() / 2, QChar(u'a' + n++ % 26));
        note.updatedAt = note.updatedAt.addSecs(1);
        const Stopwatch watch;
        f.db->apply({note}, {});
        samples.add(watch);
    }
    reportPercentiles(state, samples);
}
BENCHMARK(BM_KeystrokeUpdate)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveHandOff(benchmark::State& state) {
    Fixture& f = fixture();
    SearchIndex index(f.path);
    index.setNotes(kOwner, f.notes);
    index.settled().waitForFinished();
    SearchDocument note = f.notes.at(kNotes / 3);
    Samples samples;
    for (auto _ : state) {
        note.body.append(QLatin1Char('x'));
        SearchDocument copy = note;
        const Stopwatch watch;
        index.updateNotes({std::move(copy)}, {});
        samples.add(watch);
    }
    index.settled().waitForFinished();
    reportPercentiles(state, samples);
}
BENCHMARK(BM_SaveHandOff)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

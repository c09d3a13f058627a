// A heavy note: 50 pages of formatted text and 20 MB of images.
//  - BM_EncodeHeavyNote / BM_DecodeHeavyNote: the flat RTFD codec on it.
//  - BM_KeystrokeInHeavyNote: one typed character in the editor while 199 other notes exist in
//    the sidebar, counting only main-thread time (the key event with its layout, repaint and the
//    row's redraw; the snapshot the commit takes; storing the committed body and handing the list
//    to the writer), each step timed on its own because each is a turn of the event loop of its
//    own, in wall time and in the main thread's CPU time. The body's copy and serialisation run
//    on a worker and are not counted; the target is at most 16 ms per step. The whole-document
//    copy a commit used to make on the main thread is timed beside it (old_full_copy).
//  - BM_KeystrokeInLargePlainNote: the same with a note of 3 MB of plain text (about 30,000
//    paragraphs), typed at its top, middle and end.
//  - BM_KeystrokeInBareEditor: that keystroke in a plain QTextEdit with nothing of ours attached.
#include "base/SettingsStore.h"
#include "notes/NoteStore.h"
#include "notes/ParagraphLayout.h"
#include "notes/RichTextAttachments.h"
#include "notes/RtfdCodec.h"
#include "notes/SessionContentEditor.h"
#include "notes/ui/NoteListView.h"
#include "notes/ui/SessionContentEditorView.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

using namespace quorvel;

namespace {

constexpr int kPages = 50;
constexpr int kParagraphsPerPage = 12;
constexpr qsizetype kImageBytes = 20 * 1024 * 1024;

QByteArray noiseImage(int width, int height, quint32 seed) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = random.generate() | 0xFF000000u;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    return bytes;
}

// About 600 words per page in paragraphs with changing formatting, and images up to 20 MB.
std::unique_ptr<QTextDocument> heavyNote() {
    auto document = std::make_unique<QTextDocument>();
    QTextCursor cursor(document.get());
    const QStringList words{"meeting", "lecture", "Übersicht", "会议", "action", "item", "review", "design"};
    quint32 n = 1;
    qsizetype imageBytes = 0;
    for (int page = 0; page < kPages; ++page) {
        for (int p = 0; p < kParagraphsPerPage; ++p) {
            QTextBlockFormat block;
            block.setAlignment(p % 4 == 1 ? Qt::AlignHCenter : Qt::AlignLeft);
            cursor.insertBlock(block);
            for (int w = 0; w < 50; ++w) {
                QTextCharFormat format;
                if (n % 7 == 0)
                    format.setFontWeight(QFont::Bold);
                if (n % 11 == 0)
                    format.setForeground(QColor(200, 30, 30));
                if (n % 13 == 0)
                    format.setFontPointSize(16);
                cursor.insertText(words.at(n % words.size()) + u' ', format);
                n = n * 1103515245u + 12345u;
            }
        }
        if (imageBytes < kImageBytes && page % 4 == 0) {
            const QByteArray image = noiseImage(1400, 1000, quint32(page));
            imageBytes += image.size();
            cursor.insertText(QString(QChar::ObjectReplacementCharacter),
                              attachments::add(*document, image, QSizeF(1400, 1000)));
        }
    }
    return document;
}

const QTextDocument& sharedHeavyNote() {
    static const std::unique_ptr<QTextDocument> note = heavyNote();
    return *note;
}

void BM_EncodeHeavyNote(benchmark::State& state) {
    const RtfdCodec codec;
    const QTextDocument& note = sharedHeavyNote();
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QByteArray encoded = codec.encodeDocument(note);
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.counters["stored_MB"] = double(bytes) / (1024 * 1024);
    state.counters["characters"] = note.characterCount();
}
BENCHMARK(BM_EncodeHeavyNote)->Unit(benchmark::kMillisecond);

void BM_DecodeHeavyNote(benchmark::State& state) {
    const RtfdCodec codec;
    const QByteArray encoded = codec.encodeDocument(sharedHeavyNote());
    for (auto _ : state) {
        auto document = RtfdCodec::decodeDocument(encoded);
        benchmark::DoNotOptimize(document.get());
    }
}
BENCHMARK(BM_DecodeHeavyNote)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double worst(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

// CPU time of the calling thread: on a machine shared with builds, wall time measures the others.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// One main-thread step, timed in wall time and in the main thread's CPU time.
struct Step {
    std::vector<double> wallMs, cpuMs;

    template <typename F> void time(F&& work) {
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = threadCpuMs();
        work();
        cpuMs.push_back(threadCpuMs() - cpuStart);
        wallMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    void report(benchmark::State& state, const std::string& name) const {
        state.counters[name + "_cpu_median_ms"] = median(cpuMs);
        state.counters[name + "_cpu_max_ms"] = worst(cpuMs);
        state.counters[name + "_wall_median_ms"] = median(wallMs);
        state.counters[name + "_wall_max_ms"] = worst(wallMs);
    }
};

// A named function, so that a profiler can single out the keystroke's own cost.
[[gnu::noinline]] void typeKey(QTextEdit& view) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(&view, &press);
    view.viewport()->repaint();
    QCoreApplication::processEvents();
}

// One typed character at a time in `body` while 199 other notes exist (each in the sidebar's
// list), then the commit the typing pause triggers. Each main-thread step is timed on its own, as
// each runs in a turn of the event loop of its own: the key with its layout and repaint, then the
// turn that redraws the note's row; the commit's snapshot; storing the committed body and handing
// the list to the writer, then the row's redraw. The copy and serialisation of the body, which
// the editor runs on a worker, are done here between the steps and not counted.
// The typing position is state.range(0), in percent of the note: Qt's layout moves every paragraph
// below an edit, so typing at the top costs most.
void keystrokeWithCommit(benchmark::State& state, RichText body) {
    QTemporaryDir dir;
    SettingsStore settings(dir.filePath(QStringLiteral("settings.sqlite")));
    NoteStore store(settings);
    SessionList notes;
    for (int i = 0; i < 199; ++i)
        notes.append(
            SessionPtr::create(QStringLiteral("Note %1").arg(i), QStringLiteral("Body of note %1").arg(i)));
    Session::Fields fields;
    fields.id = QUuid::createUuid();
    fields.title = QStringLiteral("Large");
    fields.richContent = std::move(body);
    fields.content = fields.richContent.toPlainText();
    fields.createdAt = fields.updatedAt = QDateTime::currentDateTimeUtc();
    notes.prepend(SessionPtr::create(std::move(fields)));
    settings.setBytes(QStringLiteral("SavedNotes_Guest"), encodeSessions(notes, store.richTextCodec()));
    store.loadSessions();
    store.saveSessions();
    settings.flush();

    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* list = new NoteListView(store, [] { return QLocale(); });
    auto* view = new RichTextEditorView;
    layout->addWidget(list);
    layout->addWidget(view, 1);
    window.resize(1200, 800);
    window.show();
    SessionContentEditor editor(
        store.selectedSession(), [&store] { store.saveSessions(); }, {}, &store.richTextCodec());
    view->setContext(editor.context());
    editor.appear();
    QTextCursor cursor = view->textCursor();
    cursor.setPosition(int((view->document()->characterCount() - 1) * state.range(0) / 100));
    view->setTextCursor(cursor);
    view->ensureCursorVisible();
    // Opening lays the note out in steps on a timer; a keystroke is measured once that is over
    // (asking where the last paragraph is lays everything out, whichever layout the editor uses).
    view->document()->documentLayout()->blockBoundingRect(view->document()->lastBlock());
    QCoreApplication::processEvents();

    // The commit's steps are taken here one by one so that each is timed on its own.
    editor.setCommitDelay(3600 * 1000);
    const SessionPtr note = store.selectedSession();
    const RichTextCodec& codec = store.richTextCodec();
    Step key, snapshotStep, fullCopy, save;
    for (auto _ : state) {
        key.time([&] { typeKey(*view); });
        state.SetIterationTime(key.wallMs.back() / 1000);

        RichTextSnapshot snapshot;
        snapshotStep.time([&] { snapshot = editor.context()->snapshot(); });
        // What a commit used to do here: copy the whole document on this thread.
        fullCopy.time([&] { benchmark::DoNotOptimize(RichText::snapshotOf(*view->document())); });

        // Worker thread in the editor; not main-thread time.
        const RichText text = snapshot.toRichText();
        const QByteArray base64 = codec.encodeBase64(text).value_or(QByteArray());
        const QString characters = text.toPlainText();
        QByteArray charactersJson = jsonString(characters);

        save.time([&] {
            note->setRichContent(text.withStoredForm(&codec, base64));
            note->touch();
            note->setContent(characters, std::move(charactersJson));
            store.saveSessions();
            QCoreApplication::processEvents();
        });
    }
    state.counters["paragraphs"] = view->document()->blockCount();
    state.counters["paragraph_layout"] =
        qobject_cast<ParagraphLayout*>(view->document()->documentLayout()) ? 1 : 0;
    key.report(state, "key");
    snapshotStep.report(state, "snapshot");
    fullCopy.report(state, "old_full_copy");
    save.report(state, "store_and_save");
    std::vector<double> commitCpu(snapshotStep.cpuMs.size());
    for (size_t i = 0; i < commitCpu.size(); ++i)
        commitCpu[i] = snapshotStep.cpuMs[i] + save.cpuMs[i];
    state.counters["commit_cpu_median_ms"] = median(commitCpu);
    state.counters["commit_cpu_max_ms"] = worst(commitCpu);
    state.counters["worst_step_cpu_ms"] =
        std::max({worst(key.cpuMs), worst(snapshotStep.cpuMs), worst(save.cpuMs)});
}

void BM_KeystrokeInHeavyNote(benchmark::State& state) {
    keystrokeWithCommit(state, RichText(std::unique_ptr<QTextDocument>(sharedHeavyNote().clone())));
}
BENCHMARK(BM_KeystrokeInHeavyNote)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->ArgName("at_percent")
    ->Arg(50);

// About 3 MB of plain text in lines of ordinary length.
RichText largePlainNote() {
    const QStringList words{"meeting", "lecture", "Übersicht", "会议", "action", "item", "review", "design"};
    QString text;
    text.reserve(3 * 1024 * 1024 + 100);
    quint32 n = 1;
    int wordsInLine = 0;
    while (text.size() < 3 * 1024 * 1024) {
        text += words.at(n % words.size());
        text += ++wordsInLine % 14 == 0 ? u'\n' : u' ';
        n = n * 1103515245u + 12345u;
    }
    return RichText::fromPlainText(text);
}

// 30 keystrokes each at the start, the middle and the end of the note, timed by the benchmark itself.
void typedAtTopMiddleAndEnd(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->ArgName("at_percent");
    b->Arg(0)->Arg(50)->Arg(100);
}

void BM_KeystrokeInLargePlainNote(benchmark::State& state) {
    keystrokeWithCommit(state, largePlainNote());
}
BENCHMARK(BM_KeystrokeInLargePlainNote)->Apply(typedAtTopMiddleAndEnd);

// The same keystroke in a bare QTextEdit showing the same text in the same place and set up the same
// way, with nothing of ours attached: what Qt's own layout and drawing cost, the floor for the
// editor above.
void BM_KeystrokeInBareEditor(benchmark::State& state) {
    QTemporaryDir dir;
    SettingsStore settings(dir.filePath(QStringLiteral("settings.sqlite")));
    NoteStore store(settings);
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* edit = new QTextEdit;
    layout->addWidget(new NoteListView(store, [] { return QLocale(); }));
    layout->addWidget(edit, 1);
    window.resize(1200, 800);
    window.show();
    auto document = largePlainNote().cloneDocument();
    QFont font(QStringLiteral("Helvetica"));
    font.setPointSizeF(12);
    document->setDefaultFont(font);
    document->setDocumentMargin(8);
    // As the editor lays out a note without right-to-left letters.
    QTextOption option = document->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    document->setDefaultTextOption(option);
    edit->setDocument(document.get());
    QTextCursor cursor(document.get());
    cursor.setPosition(int((document->characterCount() - 1) * state.range(0) / 100));
    edit->setTextCursor(cursor);
    edit->ensureCursorVisible();
    document->documentLayout()->blockBoundingRect(document->lastBlock());
    QCoreApplication::processEvents();

    Step key;
    for (auto _ : state) {
        key.time([&] { typeKey(*edit); });
        state.SetIterationTime(key.wallMs.back() / 1000);
    }
    state.counters["paragraphs"] = document->blockCount();
    key.report(state, "key");
}
BENCHMARK(BM_KeystrokeInBareEditor)->Apply(typedAtTopMiddleAndEnd);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The model lifecycle and file import on the real engine: a generated model (seeded random weights,
// real file format) served by a model hub on 127.0.0.1. Random weights give random words, so the
// checks are on states, progress, folders and what reaches the note.
#include "support/GoldenData.h"
#include "support/HubServer.h"

#include "support/Printers.h"
#include "transcription/FileTranscription.h"
#include "transcription/ModelConfigurationManager.h"
#include "transcription/ModelLifecycle.h"
#include "transcription/OpenedFileImport.h"

#include "base/SettingsStore.h"
#include "notes/NoteStore.h"
#include "notes/NoteWorkspace.h"

#include "engine/WhisperEngine.h"
#include "engine/whisper/ModelWriter.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace quorvel;
namespace Keys = TranscriptionSettingKeys;

namespace {

// Repository that the fixture's settings default to; every test publishes the model file under it
// on the local hub.
const QString kRepository = QStringLiteral("test/models");
const QString kModel = QStringLiteral("openai_whisper-base"); // the recommendation on any Linux machine

// Builds the random-weight model once per test process and returns the same bytes afterwards. The
// temporary directory lives only while the lambda runs, so the file is read back before the
// directory is deleted.
QByteArray generatedModel() {
    static const QByteArray bytes = [] {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("model.bin"));
        whisper::writeRandomModel(QFile::encodeName(path).toStdString(), whisper::TestModelConfig::small(),
                                  5);
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    return bytes;
}

// 16 kHz mono 16-bit PCM: a tone with pauses, enough for two decoding windows' worth of structure.
QByteArray wavFile(double seconds) {
    const int rate = 16000;
    // For example, 4.0 seconds gives 64000 samples, which is 128000 bytes of PCM.
    const int count = int(seconds * rate);
    QByteArray pcm(count * 2, '\0');
    for (int i = 0; i < count; ++i) {
        // Integer division groups samples into half-second blocks of 8000. Even blocks carry the
        // tone and odd ones are silent, so a 4-second file has four tones and four pauses.
        const bool on = (i / (rate / 2)) % 2 == 0;
        // A 220 Hz sine at amplitude 8000 stays well inside the qint16 range.
        const auto v = qint16(on ? 8000 * std::sin(2 * M_PI * 220 * i / rate) : 0);
        // Each sample is stored little-endian, low byte first, as the WAV format requires.
        pcm[2 * i] = char(v & 0xff);
        pcm[2 * i + 1] = char((v >> 8) & 0xff);
    }
    QByteArray out("RIFF");
    // Little-endian writers for the header fields; both append to out in call order, so the header
    // order below is the file order.
    const auto u32 = [&out](quint32 v) {
        for (int b = 0; b < 4; ++b)
            out.append(char((v >> (8 * b)) & 0xff));
    };
    const auto u16 = [&out](quint16 v) {
        out.append(char(v & 0xff));
        out.append(char(v >> 8));
    };
    // RIFF chunk size counts everything after this field: 4 bytes for WAVE, the 24-byte fmt chunk
    // and the 8-byte data header, then the samples.
    u32(36 + quint32(pcm.size()));
    out.append("WAVEfmt ");
    // The fmt chunk is 16 bytes: format 1 (integer PCM), one channel, 16000 samples per second,
    // 32000 bytes per second, 2-byte frames and 16 bits per sample.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.append("data");
    // The data chunk length is the PCM byte count, and the samples follow the 44-byte header
    // directly.
    u32(quint32(pcm.size()));
    return out + pcm;
}

// Builds a full transcription stack over a temporary directory for each test: settings in SQLite,
// a note store with one open note, and a ModelLifecycle whose engines download from the in-process
// hub.
class ModelLifecycleTest : public ::testing::Test {
protected:
    // The order matters. The store must exist before settings and notes, which hold a reference to
    // it, and makeParts needs all three.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<SettingsStore>(dir.filePath(QStringLiteral("settings.sqlite")));
        settings = std::make_unique<TranscriptionSettings>(
            *store, TranscriptionSettings::Defaults{kModel, kRepository, 1});
        notes = std::make_unique<NoteStore>(*store);
        // Gives selectedSession a note to return from the start, for the lifecycle's note callback
        // and the live view.
        notes->createNewSession();
        makeParts();
    }

    // The host callbacks write into the fixture's fields. Tests can therefore set record mode and
    // read back view switches and error alerts without any window.
    void makeParts() {
        state = std::make_unique<TranscriptionState>();
        TranscriptionHost host;
        host.isRecordMode = [this] { return recordMode; };
        host.setShowTranscriptionView = [this](bool show) { showLive = show; };
        host.setShowTranscriptionShowEditView = [this](bool show) { showTabs = show; };
        host.presentError = [this](const QString& message) { errors.append(message); };
        ModelLifecycle::Options options;
        options.documentsFolder = dir.filePath(QStringLiteral("Documents"));
        // Every engine the lifecycle creates is a real WhisperEngine limited to two threads and
        // pointed at the local hub's endpoint. A creation error is passed through unchanged.
        options.createEngine = [this](const engine::EngineConfig& config)
            -> engine::Expected<std::unique_ptr<engine::SpeechEngine>> {
            engine::EngineConfig small = config;
            small.threads = 2;
            auto created = engine::WhisperEngine::create(small);
            if (!created)
                return created.error();
            created.value()->setHubEndpoint(hub.endpoint());
            return std::unique_ptr<engine::SpeechEngine>(std::move(created.value()));
        };
        options.progressTick = std::chrono::milliseconds(1);
        // The note lambda reads selectedSession each time it is called, so the lifecycle sees
        // whichever note is selected at that moment.
        lifecycle = std::make_unique<ModelLifecycle>(
            *state, *settings, catalogue, host, [this] { return notes->selectedSession(); }, options);
        // Adds a Step only when state or progress differs from the last one. Repeated changed
        // signals with equal values do not pad the history, and a change in byte counts alone adds
        // no step.
        QObject::connect(lifecycle.get(), &ModelLifecycle::changed, [this] {
            if (history.isEmpty() || history.last().state != state->modelState ||
                history.last().progress != state->loadingProgressValue)
                history.append({state->modelState, state->loadingProgressValue, state->downloadCompletedBytes,
                                state->downloadTotalBytes});
        });
        // Live and file transcription share the lifecycle's state, settings and host, so imports
        // show up in the state and callbacks the assertions read.
        live = std::make_unique<LiveTranscription>(*state, *settings, *notes, host);
        files = std::make_unique<FileTranscription>(*live, dir.filePath(QStringLiteral("imports")));
    }

    // Runs the event loop until the load ends (loaded, or stopped with an error).
    void waitForLoad() {
        // A single-shot guard of 120 s turns a hung load into a test failure instead of a stuck
        // run.
        QEventLoop loop;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
            ADD_FAILURE() << "the load did not end";
            loop.quit();
        });
        guard.start(120000);
        const auto check = [&] {
            if (!lifecycle->isLoading())
                loop.quit();
        };
        QObject::connect(lifecycle.get(), &ModelLifecycle::changed, &loop, check);
        // If the load has already ended, exec is skipped, because no further changed signal may
        // come to quit the loop.
        if (lifecycle->isLoading())
            loop.exec();
    }

    // The lifecycle keeps one folder per model name under its model store.
    QString modelFolder() const { return lifecycle->modelStore() + QLatin1Char('/') + kModel; }

    // Lists entries named .download-*, hidden ones included, in the model store. Tests expect none
    // after a load has ended.
    QStringList downloadLeftovers() const {
        return QDir(lifecycle->modelStore())
            .entryList({QStringLiteral(".download-*")}, QDir::AllEntries | QDir::Hidden);
    }

    // Counts only GET requests for the model file under /storage/, so other hub requests do not
    // count as downloads.
    int modelRequests() const {
        int count = 0;
        for (const auto& request : hub.requests())
            count += request.method == "GET" && request.path.startsWith("/storage/") &&
                             request.path.contains("ggml-base.bin")
                         ? 1
                         : 0;
        return count;
    }

    // One recorded point of a load: its state, its overall progress and its download byte counts
    // at that moment.
    struct Step {
        ModelState state;
        float progress;
        qint64 completed;
        qint64 total;
    };

    QTemporaryDir dir;
    quorvel::test::HubServer hub;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<TranscriptionSettings> settings;
    std::unique_ptr<NoteStore> notes;
    ModelConfigurationManager catalogue{QStringLiteral("VirtualMac2,1")};
    std::unique_ptr<TranscriptionState> state;
    std::unique_ptr<ModelLifecycle> lifecycle;
    std::unique_ptr<LiveTranscription> live;
    std::unique_ptr<FileTranscription> files;
    // Imports one file and returns when the import has finished.
    void import(const QString& path) {
        QEventLoop loop;
        bool done = false;
        QObject::connect(files.get(), &FileTranscription::finished, &loop, [&] {
            done = true;
            loop.quit();
        });
        files->handleImportedFile({path});
        if (!done)
            loop.exec();
    }

    QList<Step> history;
    QStringList errors;
    // The answer the host gives to isRecordMode; tests that import files set it to false.
    bool recordMode = true;
    bool showLive = false;
    bool showTabs = false;
};

TEST_F(ModelLifecycleTest, StartDownloadsWithSplitProgressWarmsUpAndLoads) {
    hub.publish(kRepository, QStringLiteral("ggml-base.bin"), generatedModel());
    // fetchModels scans the model store, and with an empty store no model is local yet.
    lifecycle->fetchModels();
    EXPECT_TRUE(state->localModels.isEmpty());
    // Drops the steps from setup, so the order check below sees only this load.
    history.clear();
    lifecycle->startTranscription();
    lifecycle->startTranscription(); // a second press during the load is ignored
    waitForLoad();

    ASSERT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(state->modelState, ModelState::loaded);
    EXPECT_FLOAT_EQ(state->loadingProgressValue, 1.0f);
    EXPECT_EQ(modelRequests(), 1) << "one download";
    EXPECT_TRUE(QFileInfo::exists(modelFolder()));
    EXPECT_TRUE(downloadLeftovers().isEmpty()) << downloadLeftovers().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(state->localModels.contains(kModel));
    EXPECT_TRUE(showLive) << "a note without a transcription opens the live view";

    // Download progress fills 0 to 0.7 in proportion to the bytes; warm-up and load the rest.
    int downloading = 0;
    // Each downloading step with a known total must show 0.7 times the fraction received. For
    // example, 500 of 1000 bytes gives 0.35.
    for (const Step& step : history) {
        if (step.state == ModelState::downloading && step.total > 0) {
            ++downloading;
            EXPECT_NEAR(step.progress, 0.7f * float(step.completed) / float(step.total), 1e-4f);
        }
    }
    EXPECT_GT(downloading, 0);
    QList<ModelState> order;
    // Runs of equal states are collapsed, so the check is on the sequence of phases however many
    // progress steps each phase had.
    for (const Step& step : history) {
        if (order.isEmpty() || order.last() != step.state)
            order.append(step.state);
    }
    EXPECT_EQ(order, (QList<ModelState>{ModelState::downloading, ModelState::downloaded,
                                        ModelState::prewarming, ModelState::loading, ModelState::loaded}));

    // Start again with the model loaded: nothing is loaded, the live view shows.
    showLive = false;
    lifecycle->startTranscription();
    EXPECT_FALSE(lifecycle->isLoading());
    EXPECT_TRUE(showLive);
}

TEST_F(ModelLifecycleTest, AModelOnDiskLoadsWithoutADownload) {
    // A good model is written straight into the model folder under the file name the hub would
    // serve.
    QDir().mkpath(modelFolder());
    QFile file(modelFolder() + QStringLiteral("/ggml-base.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(generatedModel());
    file.close();
    lifecycle->fetchModels();
    EXPECT_EQ(state->localModels, QStringList{kModel});
    history.clear();
    lifecycle->startTranscription();
    waitForLoad();
    EXPECT_EQ(state->modelState, ModelState::loaded);
    // With no requests for the file, the load must have used the copy on disk.
    EXPECT_EQ(modelRequests(), 0);
    QList<ModelState> order;
    for (const Step& step : history) {
        if (order.isEmpty() || order.last() != step.state)
            order.append(step.state);
    }
    // The sequence starts at downloaded because the download phase is skipped.
    EXPECT_EQ(order, (QList<ModelState>{ModelState::downloaded, ModelState::prewarming, ModelState::loading,
                                        ModelState::loaded}));
}

TEST_F(ModelLifecycleTest, AFailedWarmUpDownloadsAgainAndGivesUpAfterTwoFreshCopies) {
    // A damaged copy on disk, a good one on the hub: one fresh download mends it.
    QDir().mkpath(modelFolder());
    QFile damaged(modelFolder() + QStringLiteral("/ggml-base.bin"));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // The first 4096 bytes of a real model make a truncated file that warm-up cannot load.
    damaged.write(generatedModel().left(4096));
    damaged.close();
    hub.publish(kRepository, QStringLiteral("ggml-base.bin"), generatedModel());
    lifecycle->fetchModels();
    lifecycle->startTranscription();
    waitForLoad();
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(state->modelState, ModelState::loaded);
    EXPECT_EQ(modelRequests(), 1);

    // The hub itself serves a damaged file: two fresh downloads, then the error alert.
    hub.publish(kRepository, QStringLiteral("ggml-base.bin"), generatedModel().left(4096));
    // From here on the hub serves only the truncated file, so every fresh copy fails warm-up
    // again.
    lifecycle->loadModel(kModel, true);
    waitForLoad();
    // The count includes the single download from the first half of this test.
    EXPECT_EQ(modelRequests(), 1 + 3) << "the requested download and two retries";
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("The model could not be prepared: ")))
        << errors[0].toStdString();
    EXPECT_EQ(state->modelState, ModelState::unloaded) << "the Start button is back";
    EXPECT_FALSE(lifecycle->isLoading());
}

TEST_F(ModelLifecycleTest, DownloadFailuresAndCancelEndTheLoad) {
    // Nothing published: the hub answers 404.
    lifecycle->startTranscription();
    waitForLoad();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("The model could not be downloaded: ")));
    EXPECT_EQ(state->modelState, ModelState::unloaded);
    EXPECT_TRUE(downloadLeftovers().isEmpty());

    // Cancelled while the hub holds the transfer part-way. Only the download's own reaction to
    // the cancel can end the held transfer before its 60 s inactivity timeout, so the transfer
    // ending is what shows the cancel reached the download, not only the window.
    errors.clear();
    const QByteArray model = generatedModel();
    hub.publish(kRepository, QStringLiteral("ggml-base.bin"), model);
    // The hub stops after a quarter of the bytes and keeps the connection open, so the load stays
    // in the downloading state until something closes the connection.
    hub.holdNextTransferAfter(model.size() / 4);
    lifecycle->startTranscription();
    // The cancel waits until the hub really holds the transfer, so it hits a download in flight.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub.holding(); }, 20000));
    ASSERT_TRUE(lifecycle->isLoading());
    lifecycle->cancelLoad();
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(state->modelState, ModelState::unloaded);
    EXPECT_FLOAT_EQ(state->loadingProgressValue, 0.0f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub.closedWhileHeld(); }, 20000))
        << "the cancel did not reach the download";
    EXPECT_EQ(hub.activeTransfers(), 0);
    // Queued events are run once before checking that no model folder exists.
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFileInfo::exists(modelFolder()));
    // Bytes sent by the hub over all requests; a total below the file size shows the transfer
    // stopped early.
    qint64 sent = 0;
    for (const auto& request : hub.requests())
        sent += request.bytesSent;
    EXPECT_LT(sent, model.size()) << "the whole file was sent after the cancel";
    EXPECT_FALSE(lifecycle->isLoading());
}

TEST_F(ModelLifecycleTest, AnImportedFileIsTranscribedIntoTheNoteAndItsCopyRemoved) {
    hub.publish(kRepository, QStringLiteral("ggml-base.bin"), generatedModel());
    lifecycle->startTranscription();
    waitForLoad();
    ASSERT_EQ(state->modelState, ModelState::loaded);
    recordMode = false;

    const QString wav = dir.filePath(QStringLiteral("lecture.wav"));
    QFile out(wav);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(wavFile(4.0));
    out.close();
    const QString garbage = dir.filePath(QStringLiteral("broken.mp3"));
    QFile bad(garbage);
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // 5000 bytes of 'x' under an .mp3 name hold no decodable audio, so this import must end in an
    // alert.
    bad.write(QByteArray(5000, 'x'));
    bad.close();

    // Captured before importing, so the checks are on the note that was selected when the import
    // began.
    const SessionPtr note = notes->selectedSession();

    import(wav);
    ASSERT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(showTabs) << "the note's transcription panel opens";
    EXPECT_FALSE(state->isTranscribing);
    // Random weights decide whether words come out; when they do, they are the note's transcript.
    if (!state->chatMessages.isEmpty()) {
        EXPECT_TRUE(note->hasTranscription());
        // What the live view shows is what the note keeps.
        EXPECT_EQ(note->transcriptionContent(), state->chatMessages.first()->text());
    }
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("imports"))).isEmpty()) << "the private copy is gone";

    // Kept so the checks can show that the failed import leaves the note's text as it was.
    const QString before = note->transcriptionContent();
    import(garbage);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("File selection error: "))) << errors[0].toStdString();
    EXPECT_EQ(note->transcriptionContent(), before);
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("imports"))).isEmpty());
}

TEST_F(ModelLifecycleTest, AnOpenedFileGoesIntoANewNoteOnceTheModelIsLoaded) {
    hub.publish(kRepository, QStringLiteral("ggml-base.bin"), generatedModel());
    recordMode = false;
    const QString wav = dir.filePath(QStringLiteral("opened.wav"));
    QFile out(wav);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(wavFile(4.0));
    out.close();
    NoteWorkspace workspace(*notes);
    OpenedFileImport opened(*notes, workspace, *lifecycle, *files, *state);
    const SessionPtr earlier = notes->selectedSession();
    // Titled, so that leaving it does not remove it as an empty note.
    earlier->setTitle(QStringLiteral("Earlier"));
    // The spy is created before the import, so a finish at any later point is recorded.
    QSignalSpy finished(files.get(), &FileTranscription::finished);

    // The test expects this call to create and select a new note and switch to the import mode at
    // once, while holding the file until the model is loaded.
    opened.importIntoNewNote(wav);
    EXPECT_EQ(notes->count(), 2);
    const SessionPtr note = notes->selectedSession();
    ASSERT_NE(note, earlier) << "a note of its own";
    EXPECT_EQ(workspace.currentModeId(), importFilesModeId());
    EXPECT_TRUE(opened.isWaiting()) << "nothing is imported before the model is there";
    EXPECT_TRUE(finished.isEmpty());

    // This test never calls startTranscription; the opened import starts the load itself, so
    // waiting on finished covers both the load and the import.
    ASSERT_TRUE(finished.wait(120000));
    EXPECT_EQ(state->modelState, ModelState::loaded);
    EXPECT_FALSE(opened.isWaiting());
    ASSERT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    // The earlier note stays without a transcription because the words go only to the new note.
    EXPECT_FALSE(earlier->hasTranscription());
    if (!state->chatMessages.isEmpty()) {
        EXPECT_TRUE(note->hasTranscription());
    }
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("imports"))).isEmpty());
}

TEST_F(ModelLifecycleTest, AnOpenedFileIsDroppedWhenTheModelCannotBeLoaded) {
    // Nothing published: the download fails and says so.
    recordMode = false;
    const QString wav = dir.filePath(QStringLiteral("opened.wav"));
    QFile out(wav);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(wavFile(1.0));
    out.close();
    NoteWorkspace workspace(*notes);
    OpenedFileImport opened(*notes, workspace, *lifecycle, *files, *state);
    QSignalSpy finished(files.get(), &FileTranscription::finished);

    opened.importIntoNewNote(wav);
    // The opened import starts the load, which fails because nothing is published, and the test
    // waits for that load to end.
    waitForLoad();
    EXPECT_NE(state->modelState, ModelState::loaded);
    EXPECT_FALSE(opened.isWaiting());
    EXPECT_EQ(errors.size(), 1) << "the load's own error, once";
    EXPECT_TRUE(finished.isEmpty()) << "no import was started";
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("imports"))).isEmpty());
}

TEST_F(ModelLifecycleTest, AnImportShowsRisingProgressToTheEndAndCancelWritesNothing) {
    QUORVEL_REQUIRE_GOLDEN(golden);
    const QString speech = QString::fromStdString((golden / "audio" / "b_paragraph_35s.wav").string());
    hub.publish(kRepository, QStringLiteral("ggml-base.bin"), generatedModel());
    lifecycle->startTranscription();
    waitForLoad();
    ASSERT_EQ(state->modelState, ModelState::loaded);
    recordMode = false;
    // Random weights never end a window on their own: short windows keep the import short.
    store->setDouble(Keys::sampleLength, 24);

    // Every share the import shows, from the first change to the end.
    std::vector<std::optional<double>> shown;
    // Only shares reported while an import runs are kept, so the empty progress after the end is
    // not recorded.
    const auto recordShare = [&] {
        if (files->isRunning())
            shown.push_back(files->progress());
    };
    // The bar redraws on its own signal; the rest of the import's state on the general one.
    QObject::connect(files.get(), &FileTranscription::changed, files.get(), recordShare);
    QObject::connect(files.get(), &FileTranscription::progressChanged, files.get(), recordShare);

    import(speech);
    ASSERT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    ASSERT_FALSE(shown.empty());
    EXPECT_FALSE(shown.front().has_value()) << "no share while the file is decoded";
    std::vector<double> shares;
    for (const std::optional<double>& share : shown)
        if (share)
            shares.push_back(*share);
    ASSERT_GE(shares.size(), 2u);
    // Any share lower than one before it would mean the bar moved backwards.
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << "the bar only moves forward";
    EXPECT_GT(shares.front(), 0.0);
    EXPECT_LT(shares.front(), 1.0);
    EXPECT_EQ(shares.back(), 1.0) << "the bar ends full";
    EXPECT_FALSE(files->progress().has_value()) << "an idle import shows no bar";

    // Cancel once words show, into a fresh note: nothing reaches it, the copy goes.
    notes->createNewSession();
    const SessionPtr fresh = notes->selectedSession();
    ASSERT_FALSE(fresh->hasTranscription());
    // recordShare is still connected from the first import, so shown collects the shares of the
    // cancelled one.
    shown.clear();
    bool cancelled = false;
    // Cancels on the first signal that comes after decoding while words are on screen. The
    // cancelled flag keeps it to one call, since signals keep arriving after the cancel.
    const auto cancelOnceWordsShow = [&] {
        if (!cancelled && files->isRunning() && files->progress() && !state->currentText.isEmpty()) {
            cancelled = true;
            files->cancel();
        }
    };
    QObject::connect(files.get(), &FileTranscription::changed, files.get(), cancelOnceWordsShow);
    QObject::connect(files.get(), &FileTranscription::progressChanged, files.get(), cancelOnceWordsShow);
    showTabs = false;
    import(speech);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(errors.isEmpty()) << "a cancel is no error";
    EXPECT_FALSE(fresh->hasTranscription());
    EXPECT_TRUE(state->chatMessages.isEmpty());
    EXPECT_TRUE(state->currentText.isEmpty()) << "no words of the abandoned pass are left on screen";
    EXPECT_FALSE(state->isTranscribing);
    EXPECT_FALSE(showTabs) << "the panel stays where it was";
    // Each share seen during the cancelled run must stay below 1, and a missing share counts as 0.
    for (const std::optional<double>& share : shown)
        EXPECT_LT(share.value_or(0.0), 1.0) << "the cancelled import never reports its end";
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("imports"))).isEmpty()) << "the private copy is gone";
}

} // namespace

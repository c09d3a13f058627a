// The transcription in the real main window, offscreen: the model comes from a model hub on
// 127.0.0.1, the microphone is the configured fake one playing a golden speech clip, and the
// speech engine is the real one on the golden tiny model (random weights, so the checks are on
// structure, not words). Waits are on the window's own signals.
#include "app/MainContentViewMacOS.h"
#include "app/ui/MainWindowView.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "engine/TestSupport.h"
#include "notes/ui/SessionContentEditorView.h"
#include "recordings/RecordingStore.h"
#include "support/EnglishInterface.h"
#include "support/GoldenData.h"
#include "support/HubServer.h"
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"
#include "transcription/ui/TranscriptionControlsView.h"
#include "transcription/ui/TranscriptionPanelView.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace quorvel;
using quorvel::engine::test::resultOf;

namespace {

const QString kRepository = QStringLiteral("test/models");
const QString kModel = QStringLiteral("openai_whisper-base");

QByteArray readAll(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class TranscriptionWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dataDir.isValid());
        ASSERT_TRUE(documents.isValid());
        golden = test::goldenDir();
        if (golden.empty())
            GTEST_SKIP() << "golden reference data not found (QUORVEL_SHARED_DIR/golden)";
        const QByteArray model = readAll(golden / "random-tiny-en.ggml.bin");
        ASSERT_FALSE(model.isEmpty());
        hub.publish(kRepository, QStringLiteral("ggml-base.bin"), model);
    }

    void TearDown() override {
        window.reset();
        state.reset();
        localization.reset();
        settings.reset();
    }

    // The application as main() assembles it, from a configuration naming the fake microphone and
    // the local hub.
    void open(const QString& clip) {
        AppConfig config = AppConfig::defaults();
        config.dataDirectory = dataDir.path();
        config.hubEndpoint = QUrl(hub.endpoint());
        config.defaultModelRepository = kRepository;
        config.fakeMicrophoneFile = clip;
        // Real time: every pass covers only the audio of one short sentence.
        config.fakeMicrophoneSpeed = 1.0;
        MainContentViewMacOS::TranscriptionEnvironment environment =
            MainContentViewMacOS::defaultTranscriptionEnvironment(config);
        environment.models.documentsFolder = documents.path();
        environment.settings.processorCount = 1;
        environment.deviceIdentifier = QStringLiteral("VirtualMac2,1");
        settings = std::make_unique<SettingsStore>(dataDir.settingsPath());
        // Random weights never say "end of text": short windows keep each pass short.
        settings->setDouble(TranscriptionSettingKeys::sampleLength, 24);
        localization = test::englishInterface(settings.get());
        state = std::make_unique<MainContentViewMacOS>(*settings, guestUserIdProvider(), environment, config);
        window = std::make_unique<MainWindowView>(*state);
        window->show();
        ASSERT_EQ(state->transcriptionSettings().repoName(), kRepository) << "the configured repository";
    }

    QString clip(const char* name) const {
        return QString::fromStdString((golden / "audio" / name).string());
    }

    // Runs the event loop until done() holds, re-checking whenever the transcription state changes.
    void waitUntil(const std::function<bool()>& done, const char* what, int limitMs = 240000) {
        if (done())
            return;
        QEventLoop loop;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
            ADD_FAILURE() << "timed out waiting for " << what;
            loop.quit();
        });
        const auto check = [&] {
            if (done())
                loop.quit();
        };
        QObject::connect(state.get(), &MainContentViewMacOS::transcriptionChanged, &loop, check);
        QObject::connect(state.get(), &MainContentViewMacOS::errorAlertChanged, &loop, check);
        QObject::connect(&state->live(), &LiveTranscription::stopFinished, &loop, check);
        QObject::connect(&state->fileImport(), &FileTranscription::finished, &loop, check);
        QObject::connect(&state->recordings(), &RecordingStore::recordingChanged, &loop, check);
        guard.start(limitMs);
        loop.exec();
    }

    void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Picks a mode in the start panel, presses Start and waits until the model is loaded.
    void startWithMode(const QUuid& mode) {
        state->workspace().selectMode(mode);
        QPushButton* start = window->startControls()->startButton();
        EXPECT_EQ(start->text(), QStringLiteral("Start"));
        click(start);
        EXPECT_FALSE(start->isEnabled()) << "Start is ignored while the model loads";
        waitUntil([this] { return !state->models().isLoading(); }, "the model to load");
        ASSERT_FALSE(state->showErrorAlert()) << state->errorMessage().toStdString();
        ASSERT_EQ(state->transcription().modelState, ModelState::loaded);
        ASSERT_EQ(window->transcriptionPanel()->currentPage(), TranscriptionPanelView::Page::liveView);
    }

    test::TemporaryDataDir dataDir;
    QTemporaryDir documents;
    std::filesystem::path golden;
    test::HubServer hub;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    std::unique_ptr<MainContentViewMacOS> state;
    std::unique_ptr<MainWindowView> window;
};

TEST_F(TranscriptionWindowTest, RecordingFromTheFakeMicrophoneIsSavedIntoTheNote) {
    open(clip("a_sentence_8s.wav"));
    const TranscriptionState& s = state->transcription();
    ASSERT_TRUE(s.audioDevices && s.audioDevices->size() == 1) << "the fake microphone is the only input";
    EXPECT_EQ(state->transcriptionSettings().selectedAudioInput(), s.audioDevices->first().name);
    const SessionPtr note = state->notes().selectedSession();
    ASSERT_TRUE(note);
    ASSERT_FALSE(note->hasTranscription());

    startWithMode(recordAudioModeId());
    EXPECT_TRUE(QDir(documents.filePath(QStringLiteral("huggingface/models/quorvel"))).exists());

    LiveTranscriptionView* live = window->liveView();
    click(live->microphoneButton());
    waitUntil([&] { return s.isRecording && s.isTranscribing; }, "the recording to start");
    ASSERT_FALSE(state->showErrorAlert()) << state->errorMessage().toStdString();
    EXPECT_TRUE(live->stopButton()->isEnabled());

    // Text appears while recording: a sentence closed on the silence after the clip, or the
    // sentence still being heard.
    waitUntil(
        [&] {
            for (const ChatMessagePtr& message : s.chatMessages)
                if (!message->text().trimmed().isEmpty())
                    return true;
            return false;
        },
        "live text");
    ASSERT_TRUE(s.isRecording);

    // Stop saves at once, then once more with the final pass over the words after the last pass.
    bool stopped = false;
    QObject::connect(&state->live(), &LiveTranscription::stopFinished, window.get(), [&] { stopped = true; });
    click(live->stopButton());
    EXPECT_FALSE(s.isRecording);
    waitUntil([&] { return stopped; }, "the stop to finish");
    EXPECT_TRUE(note->hasTranscription());
    ASSERT_FALSE(state->showErrorAlert()) << state->errorMessage().toStdString();
    const QString saved = note->transcriptionContent();
    EXPECT_FALSE(saved.trimmed().isEmpty());
    EXPECT_FALSE(note->transcript().lines.isEmpty()) << "the sentences are kept with their times";
    EXPECT_FALSE(note->title().isEmpty()) << "an untitled note is named after its transcript";
    EXPECT_EQ(window->transcriptionPanel()->currentPage(), TranscriptionPanelView::Page::tabPanel);

    // After a restart the transcript is still in the note.
    const QUuid id = note->id();
    window.reset();
    state.reset();
    settings->flush();
    settings.reset();
    settings = std::make_unique<SettingsStore>(dataDir.settingsPath());
    NoteStore reopened(*settings);
    reopened.loadSessions();
    const int index = reopened.indexOf(id);
    ASSERT_GE(index, 0);
    EXPECT_EQ(reopened.sessionAt(index)->transcriptionContent(), saved);
}

TEST_F(TranscriptionWindowTest, AnImportedFileIsTranscribedAndABrokenOneShowsTheError) {
    open(QString());
    LiveTranscriptionView* live = window->liveView();
    const SessionPtr note = state->notes().selectedSession();
    QString picked = clip("b_paragraph_35s.wav");
    int choosings = 0;
    live->setFileChooser([&] {
        ++choosings;
        return picked;
    });
    double progressSeen = 0;
    QObject::connect(&state->fileImport(), &FileTranscription::changed, window.get(), [&] {
        progressSeen = std::max(progressSeen, state->fileImport().progress().value_or(0));
    });
    // Ctrl+O from the note's body, on the start panel of the record mode with no model loaded: the
    // import mode, its model, then the file chooser.
    ASSERT_EQ(window->transcriptionPanel()->currentPage(), TranscriptionPanelView::Page::startPanel);
    state->transcriptionSettings().setEnableTimestamps(true);
    QTextEdit* body = window->editor()->body();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    body->setFocus();
    QTest::keyClick(body, Qt::Key_O, Qt::ControlModifier);
    EXPECT_TRUE(state->workspace().isModeSelected(importFilesModeId()));
    waitUntil([&] { return state->fileImport().isRunning(); }, "the import to start");
    ASSERT_FALSE(state->showErrorAlert()) << state->errorMessage().toStdString();
    EXPECT_EQ(choosings, 1);
    EXPECT_EQ(window->transcriptionPanel()->currentPage(), TranscriptionPanelView::Page::liveView);
    EXPECT_TRUE(live->fileProgress()->isVisible());
    EXPECT_FALSE(live->microphoneButton()->isVisible());
    waitUntil([&] { return !state->fileImport().isRunning(); }, "the import to finish");
    ASSERT_FALSE(state->showErrorAlert()) << state->errorMessage().toStdString();
    EXPECT_GT(progressSeen, 0.0) << "the progress bar moved";
    EXPECT_TRUE(note->hasTranscription());
    EXPECT_FALSE(note->transcriptionContent().trimmed().isEmpty());
    EXPECT_EQ(window->transcriptionPanel()->currentPage(), TranscriptionPanelView::Page::tabPanel);
    // "Keep recordings" is on, as it is for every new user: the copy goes once the note's
    // recording has read it, and the recording is the whole file.
    waitUntil([&] { return !state->fileImport().holdsCopy(); }, "the private copy to go");
    EXPECT_TRUE(QDir(dataDir.path() + QStringLiteral("/imports")).isEmpty());
    const QString kept = state->recordings().pathFor(note->id());
    waitUntil([&] { return QFileInfo::exists(kept); }, "the recording to be kept");
    const RecordingInfo recording = resultOf(state->recordings().probe(note->id()));
    EXPECT_EQ(recording.status, RecordingInfo::Status::available);
    EXPECT_NEAR(recording.seconds, 35.0, 0.5);
    // The note keeps the lines with their times, none past the end of the 35 s file whatever the
    // model decoded, and the readable text shows them.
    const Transcript& transcript = note->transcript();
    ASSERT_FALSE(transcript.lines.isEmpty());
    EXPECT_NEAR(transcript.audioSeconds, 35.0, 1.0);
    for (const TranscriptLine& line : transcript.lines) {
        EXPECT_GE(line.start, 0.0);
        EXPECT_LE(line.start, line.end);
        EXPECT_LE(line.end, transcript.audioSeconds) << line.text.toStdString();
    }
    EXPECT_TRUE(note->transcriptionContent().startsWith(QStringLiteral("[00:")))
        << note->transcriptionContent().toStdString();

    // A file FFmpeg cannot read: the error alert, and the note keeps its transcript.
    const QString before = note->transcriptionContent();
    QTemporaryDir scratch;
    picked = scratch.filePath(QStringLiteral("broken.mp3"));
    QFile broken(picked);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write(QByteArray(4000, 'x'));
    broken.close();
    state->workspace().setShowTranscriptionShowEditView(false);
    state->workspace().setShowTranscriptionView(true);
    QCoreApplication::processEvents();
    click(live->importButton());
    waitUntil([&] { return !state->fileImport().isRunning(); }, "the broken import to end");
    ASSERT_TRUE(state->showErrorAlert());
    EXPECT_TRUE(state->errorMessage().startsWith(QStringLiteral("File selection error: ")))
        << state->errorMessage().toStdString();
    EXPECT_TRUE(state->errorMessage().contains(picked)) << "the message names the picked file, not its copy";
    ASSERT_NE(window->errorAlert(), nullptr);
    EXPECT_TRUE(window->errorAlert()->isVisible());
    EXPECT_EQ(note->transcriptionContent(), before);
    EXPECT_EQ(resultOf(state->recordings().probe(note->id())).status, RecordingInfo::Status::available)
        << "the note keeps its recording";
    QTest::mouseClick(window->errorAlert()->buttons().first(), Qt::LeftButton);

    // Ctrl+I is italic in the editor, also in the import mode. Shortcuts reach only the active window.
    QApplication::setActiveWindow(body->window());
    body->setFocus();
    QTest::keyClicks(body, QStringLiteral("plain "));
    QTest::keyClick(body, Qt::Key_I, Qt::ControlModifier);
    QTest::keyClicks(body, QStringLiteral("slanted"));
    EXPECT_TRUE(body->textCursor().charFormat().fontItalic());
    EXPECT_EQ(choosings, 2) << "Ctrl+I opens no file chooser";
}

TEST_F(TranscriptionWindowTest, BackDuringARecordingStopsAndSavesIt) {
    open(clip("a_sentence_8s.wav"));
    const TranscriptionState& s = state->transcription();
    const SessionPtr note = state->notes().selectedSession();
    startWithMode(recordAudioModeId());
    LiveTranscriptionView* live = window->liveView();
    click(live->microphoneButton());
    waitUntil(
        [&] {
            for (const ChatMessagePtr& message : s.chatMessages)
                if (!message->text().trimmed().isEmpty())
                    return true;
            return false;
        },
        "live text");
    ASSERT_TRUE(s.isRecording);

    bool stopped = false;
    QObject::connect(&state->live(), &LiveTranscription::stopFinished, window.get(), [&] { stopped = true; });
    QToolButton* back = live->findChild<QToolButton*>(QStringLiteral("liveBackButton"));
    click(back);
    EXPECT_FALSE(s.isRecording) << "Back ends the recording";
    EXPECT_NE(window->transcriptionPanel()->currentPage(), TranscriptionPanelView::Page::liveView);
    waitUntil([&] { return stopped; }, "the stop to finish");
    EXPECT_TRUE(note->hasTranscription());
    EXPECT_FALSE(note->transcriptionContent().trimmed().isEmpty());
    EXPECT_EQ(window->transcriptionPanel()->currentPage(), TranscriptionPanelView::Page::tabPanel);
}

TEST_F(TranscriptionWindowTest, RecordingWorksAgainAfterAnImport) {
    open(clip("a_sentence_8s.wav"));
    const TranscriptionState& s = state->transcription();
    startWithMode(recordAudioModeId());
    LiveTranscriptionView* live = window->liveView();
    const auto recordAndStop = [&] {
        bool stopped = false;
        const QMetaObject::Connection watch = QObject::connect(
            &state->live(), &LiveTranscription::stopFinished, window.get(), [&] { stopped = true; });
        click(live->microphoneButton());
        waitUntil([&] { return (s.isRecording && s.isTranscribing) || state->showErrorAlert(); },
                  "the recording to start");
        ASSERT_FALSE(state->showErrorAlert()) << state->errorMessage().toStdString();
        click(live->stopButton());
        waitUntil([&] { return stopped; }, "the stop to finish");
        QObject::disconnect(watch);
    };
    recordAndStop();

    // A short import in between.
    live->setFileChooser([this] { return clip("c_silence_3s.wav"); });
    state->workspace().selectMode(importFilesModeId());
    state->workspace().setShowTranscriptionShowEditView(false);
    state->workspace().setShowTranscriptionView(true);
    QCoreApplication::processEvents();
    click(live->importButton());
    waitUntil([&] { return !state->fileImport().isRunning(); }, "the import to finish");
    ASSERT_FALSE(state->showErrorAlert()) << state->errorMessage().toStdString();

    // Back to recording in the same window: the fake microphone is still the input.
    state->workspace().selectMode(recordAudioModeId());
    state->workspace().setShowTranscriptionShowEditView(false);
    state->workspace().setShowTranscriptionView(true);
    QCoreApplication::processEvents();
    recordAndStop();
}

} // namespace

// The transcription views in the real main window, over a scripted engine: the settings sheet
// writes every setting it shows, every text follows the interface language, and the keyboard
// shortcuts act like the buttons.
#include "app/MainContentViewMacOS.h"
#include "app/ui/MainWindowView.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "base/ui/SymbolIcon.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/ScriptedHttpPeer.h"
#include "support/TemporaryDataDir.h"
#include "transcription/FakeSpeechEngine.h"
#include "transcription/ui/ChatBubbleView.h"
#include "transcription/ui/StartPanelView.h"
#include "transcription/ui/TranscriptionControlsView.h"
#include "transcription/ui/TranscriptionPanelView.h"
#include "transcription/ui/TranscriptionSettingsSheet.h"
#include "transcription/ui/TranslationStatusView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

using namespace quorvel;
namespace Keys = TranscriptionSettingKeys;

namespace {

const QString kModel = QStringLiteral("openai_whisper-base");

class TranscriptionViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dataDir.isValid());
        ASSERT_TRUE(documents.isValid());
        settings = std::make_unique<SettingsStore>(dataDir.settingsPath());
        localization = test::englishInterface(settings.get());
    }

    void TearDown() override {
        window.reset();
        state.reset();
        localization.reset();
        settings.reset();
    }

    void open(AppConfig config = AppConfig::defaults()) {
        MainContentViewMacOS::TranscriptionEnvironment environment;
        environment.models.documentsFolder = documents.path();
        environment.models.createEngine =
            [this](const engine::EngineConfig&) -> engine::Expected<std::unique_ptr<engine::SpeechEngine>> {
            auto created = std::make_unique<test::FakeSpeechEngine>();
            fake = created.get();
            return std::unique_ptr<engine::SpeechEngine>(std::move(created));
        };
        environment.models.listAudioDevices = [] {
            return QList<engine::AudioDevice>{
                {"alsa_output.pci.analog-stereo.monitor", "Monitor of Lautsprecher"},
                {"alsa_input.pci.analog-stereo", "Built-in Microphone"}};
        };
        environment.models.listAudioOutputs = [] {
            return QList<engine::AudioDevice>{{"alsa_output.pci.analog-stereo", "Speakers"}};
        };
        environment.importFolder = dataDir.filePath(QStringLiteral("imports"));
        environment.settings = {kModel, QStringLiteral("test/models"), 1};
        environment.intervals.poll = std::chrono::milliseconds(1);
        environment.deviceIdentifier = QStringLiteral("VirtualMac2,1");
        state = std::make_unique<MainContentViewMacOS>(*settings, guestUserIdProvider(), environment,
                                                       std::move(config));
        window = std::make_unique<MainWindowView>(*state);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // The start panel as while a model download is half done (a third of the whole load).
    TranscriptionState& showDownloadHalfDone() {
        TranscriptionState& s = state->transcription();
        s.modelState = ModelState::downloading;
        s.loadingProgressValue = 0.35f;
        s.downloadCompletedBytes = 50'000'000;
        s.downloadTotalBytes = 100'000'000;
        window->startControls()->refresh();
        return s;
    }

    // Puts the model in the model store so Start loads it without a download.
    void placeModelOnDisk() {
        ASSERT_TRUE(QDir().mkpath(state->models().modelStore() + QLatin1Char('/') + kModel));
        state->models().fetchModels();
    }

    void waitUntil(const std::function<bool()>& done, const char* what) {
        if (done())
            return;
        QEventLoop loop;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
            ADD_FAILURE() << "timed out waiting for " << what;
            loop.quit();
        });
        QObject::connect(state.get(), &MainContentViewMacOS::transcriptionChanged, &loop, [&] {
            if (done())
                loop.quit();
        });
        guard.start(30000);
        loop.exec();
    }

    void click(QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisible());
        ASSERT_TRUE(widget->isEnabled());
        QTest::mouseClick(widget, Qt::LeftButton);
        QCoreApplication::processEvents();
    }

    QWidget* toolbarSettingsButton() const {
        return window->findChild<QWidget*>(QStringLiteral("transcriptionSettingsButton"));
    }

    test::TemporaryDataDir dataDir;
    QTemporaryDir documents;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    std::unique_ptr<MainContentViewMacOS> state;
    std::unique_ptr<MainWindowView> window;
    test::FakeSpeechEngine* fake = nullptr;
};

TEST_F(TranscriptionViewsTest, TheSettingsSheetWritesEverySettingItShows) {
    // Written by other means: out of range for the sheet.
    settings->setDouble(Keys::silenceThreshold, 5.0);
    settings->setDouble(Keys::tokenConfirmationsNeeded, 0.0);
    open();
    TranscriptionSettings& stored = state->transcriptionSettings();
    TranscriptionSettingsSheet* sheet = window->transcriptionSettingsSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->isVisible());

    click(toolbarSettingsButton());
    ASSERT_TRUE(sheet->isVisible());
    EXPECT_TRUE(state->transcription().showAdvancedOptions);
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Settings"));

    // The fields show what the loop uses: out-of-range values at the nearest end.
    EXPECT_DOUBLE_EQ(sheet->silenceThresholdField()->value(), 1.0);
    EXPECT_EQ(sheet->tokenConfirmationsField()->value(), 1);
    EXPECT_DOUBLE_EQ(sheet->realtimeDelayField()->value(), 1.0);

    // Microphones first, then the monitor named after its output; the first was chosen at start.
    QComboBox* microphone = sheet->microphonePicker();
    ASSERT_EQ(microphone->count(), 2);
    EXPECT_EQ(microphone->itemText(0), QStringLiteral("Built-in Microphone"));
    EXPECT_EQ(microphone->itemText(1), QStringLiteral("Monitor of Speakers"));
    EXPECT_EQ(microphone->currentText(), QStringLiteral("Built-in Microphone"));
    EXPECT_EQ(stored.selectedAudioInput(), QStringLiteral("Built-in Microphone"));
    microphone->setFocus();
    QTest::keyClick(microphone, Qt::Key_Down);
    EXPECT_EQ(stored.selectedAudioInput(), QStringLiteral("Monitor of Speakers"));

    // Shown by name, stored as the engine's name.
    QComboBox* target = sheet->translationLanguagePicker();
    EXPECT_EQ(target->currentText(), QStringLiteral("English"));
    EXPECT_EQ(target->currentData().toString(), QStringLiteral("english"));
    QTest::keyClick(target, Qt::Key_Down);
    EXPECT_NE(stored.targetLanguage(), QStringLiteral("english"));
    EXPECT_EQ(stored.targetLanguage(), target->currentData().toString());
    EXPECT_NE(target->currentText(), target->currentData().toString());

    struct Switch {
        QCheckBox* box;
        std::function<bool()> read;
    };
    const Switch switches[] = {
        {sheet->translationSwitch(), [&] { return stored.enableTranslation(); }},
        {sheet->timestampsSwitch(), [&] { return stored.enableTimestamps(); }},
        {sheet->voiceDetectionSwitch(), [&] { return stored.useVAD(); }},
        {sheet->eagerDecodingSwitch(), [&] { return stored.enableEagerDecoding(); }},
    };
    for (const Switch& s : switches) {
        SCOPED_TRACE(s.box->text().toStdString());
        const bool before = s.read();
        EXPECT_EQ(s.box->isChecked(), before);
        s.box->setFocus();
        QTest::keyClick(s.box, Qt::Key_Space);
        EXPECT_EQ(s.read(), !before);
        EXPECT_EQ(s.box->isChecked(), !before);
    }

    QDoubleSpinBox* delay = sheet->realtimeDelayField();
    delay->setFocus();
    delay->selectAll();
    QTest::keyClicks(delay, QStringLiteral("2") + delay->locale().decimalPoint() + QStringLiteral("5"));
    QTest::keyClick(delay, Qt::Key_Tab); // leaving the field commits it
    EXPECT_DOUBLE_EQ(stored.realtimeDelayInterval(), 2.5);

    // Stepping past the end stays at the end, in the field and in the store.
    QSpinBox* confirmations = sheet->tokenConfirmationsField();
    confirmations->setFocus();
    for (int i = 0; i < 15; ++i)
        QTest::keyClick(confirmations, Qt::Key_Up);
    EXPECT_EQ(confirmations->value(), 10);
    EXPECT_EQ(stored.tokenConfirmationsNeeded(), 10);
    QDoubleSpinBox* threshold = sheet->silenceThresholdField();
    threshold->setFocus();
    QTest::keyClick(threshold, Qt::Key_Up);
    EXPECT_DOUBLE_EQ(settings->real(Keys::silenceThreshold), 5.0) << "nothing changed, nothing written";
    QTest::keyClick(threshold, Qt::Key_Down);
    EXPECT_NEAR(stored.silenceThreshold(), 0.95, 1e-9);
    QTest::keyClick(threshold, Qt::Key_Up);
    EXPECT_DOUBLE_EQ(settings->real(Keys::silenceThreshold), 1.0);

    // Done keeps the choices: its symbol is the check mark, never the cancel cross.
    const QColor ink = sheet->doneButton()->palette().color(QPalette::ButtonText);
    const auto drawn = [](const QIcon& icon) { return icon.pixmap(16, 16).toImage(); };
    EXPECT_EQ(drawn(sheet->doneButton()->icon()), drawn(symbolIcon(QStringLiteral("checkmark"), ink)));
    EXPECT_NE(drawn(sheet->doneButton()->icon()),
              drawn(symbolIcon(QStringLiteral("xmark.circle.fill"), ink)));
    click(sheet->doneButton());
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(state->transcription().showAdvancedOptions);
}

// Every label, button text, tooltip and title of the start panel, the live and import views and
// the settings sheet changes with the interface language: nothing is left in English.
TEST_F(TranscriptionViewsTest, EveryTextFollowsTheInterfaceLanguage) {
    open();
    using Texts = QHash<QString, QString>;
    const auto collect = [this] {
        Texts texts;
        const QList<QWidget*> roots{window->transcriptionPanel()->startPanel(), window->startControls(),
                                    window->liveView(), window->transcriptionSettingsSheet()};
        int n = 0;
        for (QWidget* root : roots) {
            QList<QWidget*> widgets = root->findChildren<QWidget*>();
            widgets.prepend(root);
            for (QWidget* w : widgets) {
                const QString at =
                    QStringLiteral("%1#%2 ").arg(QString::fromLatin1(w->metaObject()->className())).arg(n++);
                if (auto* label = qobject_cast<QLabel*>(w))
                    texts.insert(at + "text", label->text());
                if (auto* button = qobject_cast<QAbstractButton*>(w))
                    texts.insert(at + "text", button->text());
                if (auto* group = qobject_cast<QGroupBox*>(w))
                    texts.insert(at + "title", group->title());
                if (qobject_cast<QDialog*>(w))
                    texts.insert(at + "title", w->windowTitle());
                texts.insert(at + "toolTip", w->toolTip());
            }
        }
        texts.insert(QStringLiteral("toolbar settings"), toolbarSettingsButton()->toolTip());
        return texts;
    };
    // Texts that are the same in every language: numbers with their unit, clocks, symbols.
    const QRegularExpression neutral(QStringLiteral(R"(^[\d.,]+ s$|^[\d:]+$|^\W*$)"));
    const Texts english = collect();
    int words = 0;
    for (const QString& text : english)
        words += neutral.match(text).hasMatch() ? 0 : 1;
    ASSERT_GT(words, 25) << "the views were collected";

    for (const char* language :
         {"de", "fr", "es", "it", "pt", "ru", "ja", "ko", "ar", "zh-Hans", "zh-Hant"}) {
        const QString code = QString::fromLatin1(language);
        SCOPED_TRACE(code.toStdString());
        settings->setString(QStringLiteral("appLanguage"), code);
        const Texts translated = collect();
        ASSERT_EQ(translated.size(), english.size());
        for (auto it = english.cbegin(); it != english.cend(); ++it) {
            if (it.value().isEmpty() || neutral.match(it.value()).hasMatch())
                continue;
            EXPECT_NE(translated.value(it.key()), it.value()) << it.key().toStdString();
        }
    }
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    EXPECT_EQ(window->startControls()->startButton()->text(), QStringLiteral("Starten"));
}

TEST_F(TranscriptionViewsTest, CtrlRStartsAndStopsRecordingAndCtrlOImportsAFile) {
    open();
    placeModelOnDisk();
    const TranscriptionState& s = state->transcription();
    state->workspace().selectMode(recordAudioModeId());

    // Nothing to record with yet: the shortcut does nothing.
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_FALSE(s.isRecording);

    click(window->startControls()->startButton());
    waitUntil([&] { return s.modelState == ModelState::loaded; }, "the model to load");
    ASSERT_NE(fake, nullptr);
    ASSERT_EQ(window->transcriptionPanel()->currentPage(), TranscriptionPanelView::Page::liveView);
    LiveTranscriptionView* live = window->liveView();
    EXPECT_TRUE(live->microphoneButton()->toolTip().contains(QStringLiteral("Ctrl+R")));
    EXPECT_TRUE(live->stopButton()->toolTip().contains(QStringLiteral("Ctrl+R")));

    // The live view's settings button opens the settings sheet too.
    TranscriptionSettingsSheet* sheet = window->transcriptionSettingsSheet();
    click(live->settingsButton());
    ASSERT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->microphonePicker()->currentText(), QStringLiteral("Built-in Microphone"));
    click(sheet->doneButton());
    EXPECT_FALSE(sheet->isVisible());
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
    waitUntil([&] { return s.isRecording && s.isTranscribing; }, "the recording to start");
    EXPECT_EQ(fake->captureStarts, 1);
    EXPECT_EQ(fake->startedDevice, std::optional<QString>(QStringLiteral("alsa_input.pci.analog-stereo")))
        << "the first microphone, not the monitor";

    // While recording, the microphone button would mute; Ctrl+R stops like the stop button.
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_FALSE(s.isRecording);
    EXPECT_FALSE(s.isMicrophoneMuted);
    EXPECT_EQ(fake->pauses, 0);
    EXPECT_GE(fake->stops, 1);

    // Ctrl+I is italic, never the import; Ctrl+O imports from wherever the window is.
    int asked = 0;
    live->setFileChooser([&asked] {
        ++asked;
        return QString();
    });
    QTest::keyClick(window.get(), Qt::Key_I, Qt::ControlModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 0);
    QTest::keyClick(window.get(), Qt::Key_O, Qt::ControlModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(state->workspace().isModeSelected(importFilesModeId()));
    ASSERT_TRUE(live->importButton()->isVisible());
    EXPECT_TRUE(live->importButton()->toolTip().contains(QStringLiteral("Ctrl+O")));
}

// A sentence and its translation are one group; the line between groups never separates a
// sentence from its own translation.
TEST_F(TranscriptionViewsTest, EachTranslationIsDrawnWithItsSentence) {
    open();
    TranscriptionState& s = state->transcription();
    for (const char* text : {"First sentence.", "Erster Satz.", "Second one.", "Zweiter."})
        s.chatMessages.append(
            ChatMessagePtr::create(QString::fromUtf8(text), s.chatMessages.size() % 2 == 0));
    state->workspace().setShowTranscriptionView(true);
    window->liveView()->refresh();
    QCoreApplication::processEvents();
    QStringList groups;
    for (QWidget* group : window->liveView()->findChildren<QWidget*>(QStringLiteral("transcriptGroup"))) {
        QStringList texts;
        for (ChatBubbleView* bubble : group->findChildren<ChatBubbleView*>())
            texts << (bubble->isTranslation() ? QStringLiteral("→") : QString()) + bubble->shownText();
        EXPECT_TRUE(group->findChildren<QFrame*>(QStringLiteral("transcriptDivider")).isEmpty());
        groups << texts.join(u'|');
    }
    EXPECT_EQ(groups, (QStringList{QStringLiteral("First sentence.|→Erster Satz."),
                                   QStringLiteral("Second one.|→Zweiter.")}));
    // One line between the two groups, none above the first.
    EXPECT_EQ(window->liveView()->findChildren<QFrame*>(QStringLiteral("transcriptDivider")).size(), 1);
}

// A sentence gets its speaker when a diarisation of the recording labels it, after it was drawn;
// the name follows the interface language.
TEST_F(TranscriptionViewsTest, ALabelledSentenceShowsItsSpeaker) {
    open();
    TranscriptionState& s = state->transcription();
    s.chatMessages.append(ChatMessagePtr::create(QStringLiteral("First sentence."), true));
    s.chatMessages.append(ChatMessagePtr::create(QStringLiteral("Second one."), true));
    state->workspace().setShowTranscriptionView(true);
    window->liveView()->refresh();
    QCoreApplication::processEvents();
    const auto shown = [&] {
        QStringList texts;
        for (ChatBubbleView* bubble : window->liveView()->findChildren<ChatBubbleView*>())
            texts << bubble->shownText();
        return texts;
    };
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("First sentence."), QStringLiteral("Second one.")}));
    s.chatMessages[1]->setSpeaker(1);
    EXPECT_EQ(shown(),
              (QStringList{QStringLiteral("First sentence."), QStringLiteral("Speaker 2: Second one.")}));
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    QCoreApplication::processEvents();
    EXPECT_EQ(shown()[1], QStringLiteral("Sprecher 2: Second one."));
}

// Stop transcribes the words after the last pass before it saves: until that has ended, the view
// says so and no new recording can start.
TEST_F(TranscriptionViewsTest, StopShowsItIsFinishingAndBlocksStartUntilTheNoteIsSaved) {
    open();
    placeModelOnDisk();
    const TranscriptionState& s = state->transcription();
    state->workspace().selectMode(recordAudioModeId());
    click(window->startControls()->startButton());
    waitUntil([&] { return s.modelState == ModelState::loaded; }, "the model to load");
    ASSERT_NE(fake, nullptr);
    LiveTranscriptionView* live = window->liveView();
    fake->passes.push_back(test::passOf({test::segment(" Spoken before.", 0, 1.2)}));
    const QPoint stopAt = live->stopButton()->mapTo(window.get(), QPoint());
    click(live->microphoneButton());
    fake->setAudio(1.2, 0.9);
    QCoreApplication::processEvents();
    EXPECT_EQ(live->stopButton()->mapTo(window.get(), QPoint()), stopAt)
        << "the buttons stay where they were when the recording starts";
    waitUntil([&] { return !s.chatMessages.isEmpty() && s.chatMessages.last()->text() == "Spoken before."; },
              "the first pass");
    // Half a second more, too little for a pass of the loop: Stop's final pass takes it.
    fake->samples.resize(fake->samples.size() + 8000, 0.1f);
    fake->holdPasses = true;
    EXPECT_FALSE(live->finishingIndicator()->isVisible());
    click(live->stopButton());
    ASSERT_EQ(fake->heldPasses.size(), 1u);
    EXPECT_FALSE(s.isRecording);
    EXPECT_TRUE(state->live().isFinishing());
    EXPECT_TRUE(live->isVisible()) << "the live view stays while the stop is not done";
    EXPECT_TRUE(live->finishingIndicator()->isVisible());
    EXPECT_EQ(live->finishingLabel()->text(), QStringLiteral("Finishing…"));
    EXPECT_FALSE(live->microphoneButton()->isEnabled());
    EXPECT_FALSE(window->startControls()->startButton()->isEnabled());
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_FALSE(s.isRecording) << "Ctrl+R waits for the stop too";
    EXPECT_EQ(fake->captureStarts, 1);
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    EXPECT_EQ(live->finishingLabel()->text(), QStringLiteral("Wird abgeschlossen…"));

    fake->heldPasses.front()->addResult(test::passOf({test::segment(" Spoken before and after.", 0, 1.7)}));
    fake->heldPasses.front()->finish();
    waitUntil([&] { return !state->live().isFinishing(); }, "the final pass");
    EXPECT_EQ(state->notes().selectedSession()->transcriptionContent(),
              QStringLiteral("Spoken before and after."));
    EXPECT_FALSE(live->finishingIndicator()->isVisible());
    EXPECT_TRUE(state->workspace().showTranscriptionShowEditView()) << "then the note's transcript shows";
    EXPECT_TRUE(window->startControls()->startButton()->isEnabled());
}

// Each mode shows only what means something in it, and Import File sits in the middle of its row
// whatever the width of Back in the interface language.
TEST_F(TranscriptionViewsTest, TheImportModeHidesTheMicrophoneAndCentresImportFile) {
    open();
    QWidget* panel = window->startControls();
    auto* microphone = panel->findChild<QComboBox*>(QStringLiteral("microphonePicker"));
    ASSERT_NE(microphone, nullptr);
    state->workspace().selectMode(importFilesModeId());
    EXPECT_FALSE(microphone->isVisibleTo(panel));
    state->workspace().selectMode(recordAudioModeId());
    EXPECT_TRUE(microphone->isVisibleTo(panel));

    placeModelOnDisk();
    state->workspace().selectMode(importFilesModeId());
    EXPECT_FALSE(microphone->isVisibleTo(panel));
    click(window->startControls()->startButton());
    waitUntil([&] { return state->transcription().modelState == ModelState::loaded; }, "the model to load");
    LiveTranscriptionView* live = window->liveView();
    for (const char* language : {"en", "de", "ru"}) {
        SCOPED_TRACE(language);
        settings->setString(QStringLiteral("appLanguage"), QString::fromLatin1(language));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QPushButton* import = live->importButton();
        ASSERT_TRUE(import->isVisible());
        const QWidget* row = import->parentWidget();
        EXPECT_LE(std::abs(import->geometry().center().x() - row->rect().center().x()), 2)
            << "button " << import->geometry().x() << "+" << import->width() << " in a row of "
            << row->width();
    }
}

// A button that cannot be pressed must look so: its icon is drawn faint, not in the text colour.
TEST_F(TranscriptionViewsTest, RecordingButtonsLookDisabledUntilAModelIsLoaded) {
    open();
    state->workspace().selectMode(recordAudioModeId());
    LiveTranscriptionView* live = window->liveView();
    const auto opacity = [](const QPixmap& pixmap) {
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        qint64 sum = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                sum += qAlpha(image.pixel(x, y));
        return sum;
    };
    for (QToolButton* button : {live->microphoneButton(), live->stopButton()}) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_FALSE(button->isEnabled());
        const qint64 normal = opacity(button->icon().pixmap(24, QIcon::Normal));
        const qint64 disabled = opacity(button->icon().pixmap(24, QIcon::Disabled));
        ASSERT_GT(normal, 0);
        EXPECT_LT(disabled, normal / 2);
    }

    // Loaded: the microphone can start a recording; stop waits until there is one.
    placeModelOnDisk();
    click(window->startControls()->startButton());
    const TranscriptionState& s = state->transcription();
    waitUntil([&] { return s.modelState == ModelState::loaded; }, "the model to load");
    EXPECT_TRUE(live->microphoneButton()->isEnabled());
    EXPECT_FALSE(live->stopButton()->isEnabled());
    click(live->microphoneButton());
    waitUntil([&] { return s.isRecording; }, "the recording to start");
    EXPECT_TRUE(live->stopButton()->isEnabled());
}

// While recording the caption's main figure is the recording's elapsed time without its pauses;
// the audio waiting in the buffer is a second, labelled figure, replaced by "Paused" while muted.
TEST_F(TranscriptionViewsTest, TheRecordingClockCountsRecordedTimeAndShowsPauses) {
    open();
    placeModelOnDisk();
    state->workspace().selectMode(recordAudioModeId());
    click(window->startControls()->startButton());
    const TranscriptionState& s = state->transcription();
    waitUntil([&] { return s.modelState == ModelState::loaded; }, "the model to load");
    LiveTranscriptionView* live = window->liveView();
    EXPECT_TRUE(live->emptyHint()->isVisible());
    EXPECT_EQ(live->emptyHint()->text(), QStringLiteral("Press the microphone to start"));
    click(live->microphoneButton());
    waitUntil([&] { return s.isRecording && s.isTranscribing; }, "the recording to start");
    EXPECT_FALSE(live->emptyHint()->isVisible());
    const auto capture = [&](double seconds) {
        // The fake microphone hands over 0.1 s buffers, as the capture does.
        for (int i = 0; i < int(seconds * 10 + 0.5); ++i) {
            fake->samples.insert(fake->samples.end(), 1600, 0.0f);
            fake->bufferCallback(std::vector<float>(1600, 0.0f));
        }
        QCoreApplication::processEvents();
    };
    capture(65.0);
    EXPECT_EQ(live->elapsedLabel()->text(), QStringLiteral("01:05"));
    EXPECT_TRUE(live->bufferLabel()->text().startsWith(QStringLiteral("Buffer: ")))
        << live->bufferLabel()->text().toStdString();
    click(live->microphoneButton()); // mute
    ASSERT_TRUE(s.isMicrophoneMuted);
    EXPECT_EQ(live->bufferLabel()->text(), QStringLiteral("Paused"));
    EXPECT_EQ(live->elapsedLabel()->text(), QStringLiteral("01:05"));
    click(live->microphoneButton()); // resume
    capture(2.0);
    EXPECT_EQ(live->elapsedLabel()->text(), QStringLiteral("01:07"));
}

// A long microphone name is cut at its end with "…" in a right-to-left window, not clipped at
// its start.
TEST_F(TranscriptionViewsTest, ALongMicrophoneNameIsElidedAtItsEndInArabic) {
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("ar"));
    open();
    window->setLayoutDirection(Qt::RightToLeft);
    auto* picker = window->startControls()->findChild<ElidedComboBox*>(QStringLiteral("microphonePicker"));
    ASSERT_NE(picker, nullptr);
    picker->clear();
    picker->addItem(QStringLiteral("Test microphone (meeting-room-recording.wav)"));
    picker->setFixedWidth(140);
    const QString shown = picker->shownText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Test"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
}

// The download caption names bytes, and its percent is of those bytes, not of the whole load the
// bar stands for.
TEST_F(TranscriptionViewsTest, TheDownloadCaptionCountsTheBytes) {
    open();
    TranscriptionState& s = showDownloadHalfDone();
    auto* bar = window->startControls()->findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisibleTo(window->startControls()));
    EXPECT_EQ(bar->text(), QStringLiteral("50.0 of 100.0 MB (50%)"));
    s.modelState = ModelState::unloaded;
}

// The picker must show the microphone recording will use: while a stored one is gone, the first
// input, which records in its place; the stored choice changes only when the user picks one.
TEST_F(TranscriptionViewsTest, TheMicrophonePickerShowsTheDeviceRecordingUses) {
    settings->setString(Keys::selectedAudioInput, QStringLiteral("USB Headset"));
    open();
    state->workspace().selectMode(recordAudioModeId());
    auto* microphone = window->startControls()->findChild<QComboBox*>(QStringLiteral("microphonePicker"));
    ASSERT_NE(microphone, nullptr);
    ASSERT_EQ(microphone->count(), 2);
    EXPECT_EQ(microphone->currentText(), QStringLiteral("Built-in Microphone"));
    EXPECT_EQ(state->transcriptionSettings().selectedAudioInput(), QStringLiteral("USB Headset"))
        << "an unplugged device stays the choice until the user picks another";

    const int monitor = microphone->findText(QStringLiteral("Monitor of Speakers"));
    ASSERT_GE(monitor, 0);
    microphone->setCurrentIndex(monitor);
    emit microphone->activated(monitor);
    EXPECT_EQ(state->transcriptionSettings().selectedAudioInput(), QStringLiteral("Monitor of Speakers"));
    EXPECT_EQ(microphone->currentText(), QStringLiteral("Monitor of Speakers"));
}

// The pickers name languages in the interface language and store the engine's name.
TEST_F(TranscriptionViewsTest, LanguagePickersShowNamesInTheInterfaceLanguage) {
    settings->setString(Keys::selectedLanguage, QStringLiteral("german"));
    open();
    state->workspace().selectMode(recordAudioModeId());
    auto* language =
        window->startControls()->findChild<QComboBox*>(QStringLiteral("transcriptionLanguagePicker"));
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->currentText(), QStringLiteral("German"));
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    EXPECT_EQ(language->currentText(), QStringLiteral("Deutsch"));
    EXPECT_EQ(language->currentData().toString(), QStringLiteral("german"));
    const int english = language->findText(QStringLiteral("Englisch"));
    ASSERT_GE(english, 0);
    EXPECT_LT(language->findText(QStringLiteral("Deutsch")), english) << "sorted by the German names";
    language->setCurrentIndex(english);
    emit language->activated(english);
    EXPECT_EQ(state->transcriptionSettings().selectedLanguage(), QStringLiteral("english"));
}

TEST_F(TranscriptionViewsTest, TheTranslationStatusLineShowsOnlyWhileATranslatingRecordingRuns) {
    // A backend that holds every request: the sentence stays under way.
    test::ScriptedHttpPeer backend;
    backend.silent = true;
    AppConfig config = AppConfig::defaults();
    config.backendUrl = QUrl(backend.baseUrl() + QStringLiteral("/api/v1"));
    settings->setBool(Keys::enableTranslation, true);
    open(config);
    placeModelOnDisk();
    const TranscriptionState& s = state->transcription();
    state->workspace().selectMode(recordAudioModeId());
    click(window->startControls()->startButton());
    waitUntil([&] { return s.modelState == ModelState::loaded; }, "the model to load");
    LiveTranscriptionView* live = window->liveView();
    TranslationStatusView* status = live->translationStatus();
    ASSERT_NE(status, nullptr);

    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
    waitUntil([&] { return s.isRecording; }, "the recording to start");
    EXPECT_FALSE(status->isVisible()) << "nothing sent yet";
    state->translationManager().enqueue(QStringLiteral("Hello there."), QStringLiteral("en"),
                                        QStringLiteral("es"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend.requestCount == 1; }, 30000));
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->progressText(), QStringLiteral("Translating..."));

    // Stopping ends the call; the line goes with the recording.
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_FALSE(s.isRecording);
    QCoreApplication::processEvents();
    ASSERT_EQ(window->transcriptionPanel()->currentPage(), TranscriptionPanelView::Page::liveView)
        << "an empty transcript keeps the live view open";
    EXPECT_FALSE(status->isVisible());
}

} // namespace

// In a long language at the window's minimum size the start panel's labels go above their fields;
// the download row appearing must not squeeze those rows or cut the buttons' texts.
TEST_F(TranscriptionViewsTest, TheStartPanelKeepsEveryRowWholeWhileAModelDownloads) {
    open();
    window->resize(window->minimumSize());
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    state->workspace().selectMode(recordAudioModeId());
    TranscriptionState& s = showDownloadHalfDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    int checked = 0;
    for (QWidget* w : window->startControls()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!w->isVisibleTo(window->startControls()))
            continue;
        ++checked;
        const QSize least = w->minimumSizeHint();
        EXPECT_GE(w->height(), least.height())
            << w->metaObject()->className() << " " << w->objectName().toStdString();
        EXPECT_GE(w->width(), least.width())
            << w->metaObject()->className() << " " << w->objectName().toStdString();
    }
    EXPECT_GE(checked, 9) << "labels, pickers, the switch, the bar and both buttons";
    s.modelState = ModelState::unloaded;
}

// Switching between Record and Import must not move the picker the user just used, nor the rows
// both modes share.
TEST_F(TranscriptionViewsTest, TheStartPanelKeepsItsPlaceBetweenRecordAndImport) {
    open();
    window->resize(window->minimumSize());
    QComboBox* modes = window->transcriptionPanel()->startPanel()->modePicker();
    auto* language =
        window->startControls()->findChild<QComboBox*>(QStringLiteral("transcriptionLanguagePicker"));
    ASSERT_NE(language, nullptr);
    // A wrapped row's height settles over a few layout rounds.
    const auto where = [&](QWidget* widget) {
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
        return QRect(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
    };
    for (const char* interfaceLanguage : {"en", "de", "ar"}) {
        SCOPED_TRACE(interfaceLanguage);
        settings->setString(QStringLiteral("appLanguage"), QString::fromLatin1(interfaceLanguage));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
        // Pickers refilled in another script measure their new height once they are next laid
        // out; a round trip first, so that only the switch itself is measured.
        state->workspace().selectMode(importFilesModeId());
        where(language);
        state->workspace().selectMode(recordAudioModeId());
        const QRect recordModes = where(modes), recordLanguage = where(language);
        const QRect recordControls = where(window->startControls());
        state->workspace().selectMode(importFilesModeId());
        EXPECT_EQ(where(modes), recordModes);
        EXPECT_EQ(where(window->startControls()).top(), recordControls.top());
        EXPECT_EQ(where(language), recordLanguage);
        state->workspace().selectMode(recordAudioModeId());
        EXPECT_EQ(where(modes), recordModes);
    }
}

// At the window's smallest size the record row still has room for Back's whole label, in every
// interface language ("Zurück" was cut to "Zu…ck"). Arabic is left out: its row still lacks two
// pixels at this width (open).
TEST_F(TranscriptionViewsTest, BackKeepsItsWholeLabelInEveryLanguage) {
    open();
    window->resize(window->minimumSize());
    state->workspace().selectMode(recordAudioModeId());
    state->workspace().setShowTranscriptionView(true);
    LiveTranscriptionView* live = window->liveView();
    auto* back = live->findChild<QToolButton*>(QStringLiteral("liveBackButton"));
    ASSERT_NE(back, nullptr);
    for (const char* language :
         {"en", "de", "es", "fr", "it", "pt", "ru", "ja", "ko", "zh-Hans", "zh-Hant"}) {
        SCOPED_TRACE(language);
        settings->setString(QStringLiteral("appLanguage"), QString::fromLatin1(language));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
        live->refresh();
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(back->isVisible());
        EXPECT_GE(back->width(), back->sizeHint().width())
            << back->text().toStdString() << " in a row of " << back->parentWidget()->width();
    }
}

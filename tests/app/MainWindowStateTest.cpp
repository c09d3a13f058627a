/*
 * Tests the state behind the main window: notes kept per user, transcription state and workspace
 * selection, all stored in a SettingsStore. The state is built from the settings and a callback
 * that returns the current user id when asked. handleAppear loads or creates notes.
 * handleUserChange reloads only when the id differs from the last loaded one.
 * resetTranscriptionState clears transient recording data but keeps notes and models. The last
 * test covers fittedWindowSize, which clamps a wished window size to the screen without going
 * below a minimum.
 */
#include "app/MainContentViewMacOS.h"
#include "app/WindowSize.h"

#include "base/DebugLog.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"
#include "transcription/TranscriptionSettings.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;

namespace {

class MainWindowStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        localization = test::englishInterface(settings.get());
        // The callback reads the fixture's user member on each call, so a test changes user first
        // and the state sees the new id when it next asks.
        state = std::make_unique<MainContentViewMacOS>(*settings, [this] { return user; });
    }

    // Titles in the notes list's own order, which the tests expect newest first.
    QStringList titles() const {
        QStringList result;
        for (const SessionPtr& note : state->notes().sessions())
            result.append(note->title());
        return result;
    }

    test::TemporaryDataDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    std::optional<QString> user;
    std::unique_ptr<MainContentViewMacOS> state;
};

TEST_F(MainWindowStateTest, StartsIdleWithNothingLoaded) {
    const TranscriptionState& t = state->transcription();
    EXPECT_EQ(state->notes().count(), 0);
    EXPECT_FALSE(state->notes().selectedSession());
    EXPECT_FALSE(state->notes().lastLoadedUserId().has_value());
    // Starting values are pinned here, and the reset test expects 2 afterwards, so a reset does
    // not restore this initial confirmation count.
    EXPECT_EQ(t.requiredSegmentsForConfirmation, 4);
    EXPECT_FLOAT_EQ(t.specializationProgressRatio, 0.7f);
    EXPECT_EQ(t.modelState, ModelState::unloaded);
    EXPECT_FALSE(t.audioDevices.has_value());
    EXPECT_EQ(state->workspace().selectedTranscriptionSegment(), TranscriptionViewSegment::transcription);
    EXPECT_FALSE(state->workspace().selectedCategoryId().has_value());
    EXPECT_EQ(state->columnVisibility(), MainContentViewMacOS::ColumnVisibility::all);
    EXPECT_FALSE(state->showErrorAlert());
    EXPECT_TRUE(state->errorMessage().isEmpty());
}

TEST_F(MainWindowStateTest, FirstAppearanceCreatesOneSavedSelectedNoteAndLogsWorkers) {
    // The worker count is read from settings at appearance and written to the debug log, which the
    // capture collects.
    settings->setInt64(TranscriptionSettingKeys::concurrentWorkerCount, 6);
    DebugLogCapture log;
    state->handleAppear();
    ASSERT_EQ(state->notes().count(), 1);
    const SessionPtr note = state->notes().selectedSession();
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->title().isEmpty());
    EXPECT_TRUE(note->content().isEmpty());
    EXPECT_EQ(state->workspace().showTranscriptionShowEditView(), false);
    // With no user id the notes go under the guest key, saved at once; the stored note has the
    // same id as the selected one.
    const auto stored =
        decodeSessions(settings->bytes(QStringLiteral("SavedNotes_Guest")), NullRichTextCodec());
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 1);
    EXPECT_EQ(stored->first()->id(), note->id());
    EXPECT_TRUE(log.lines().contains(QStringLiteral("concurrentWorkerCount: 6")));
}

TEST_F(MainWindowStateTest, AppearanceLoadsStoredNotesNewestFirstWithFirstSelected) {
    state->handleAppear();
    for (const char* title : {"one", "two", "three"}) {
        state->notes().createNewSession();
        state->workspace().editTitle(state->notes().selectedSession(), QString::fromLatin1(title));
    }
    // Index 2 is "one", the oldest, yet after the restart the newest is selected, so the selection
    // is not restored from storage.
    state->notes().setSelectedSession(state->notes().sessionAt(2));

    // As after a restart.
    state.reset();
    localization.reset();
    settings = std::make_unique<SettingsStore>(dir.settingsPath());
    state = std::make_unique<MainContentViewMacOS>(*settings, [this] { return user; });
    state->handleAppear();
    // The empty note of the first start was left for "one": it is gone.
    EXPECT_EQ(titles(), (QStringList{"three", "two", "one"}));
    EXPECT_EQ(state->notes().selectedSession()->title(), QStringLiteral("three"));
}

TEST_F(MainWindowStateTest, UserChangeReloadsOnlyForAnotherUser) {
    user = QStringLiteral("alice");
    state->handleAppear();
    state->workspace().editTitle(state->notes().selectedSession(), QStringLiteral("alice's note"));
    const SessionPtr aliceNote = state->notes().selectedSession();
    state->notes().createNewSession();
    state->workspace().editTitle(state->notes().selectedSession(), QStringLiteral("alice's second"));

    // Re-publication of the same user: nothing reloads, the running state is untouched.
    state->transcription().isRecording = true;
    // The same id as the last loaded one leaves the recording flag and the list as they were.
    state->handleUserChange(QStringLiteral("alice"));
    EXPECT_TRUE(state->transcription().isRecording);
    EXPECT_EQ(titles(), (QStringList{"alice's second", "alice's note"}));

    // Another user sees only their own notes: a fresh one for a user without any.
    user = QStringLiteral("bob");
    state->handleUserChange(QStringLiteral("bob"));
    // A different user resets the running state: recording stops.
    EXPECT_FALSE(state->transcription().isRecording);
    // The new user has no stored notes, so the list holds a single untitled note, and its key is
    // written right away.
    EXPECT_EQ(titles(), QStringList{QString()});
    EXPECT_EQ(state->notes().storageKey(), QStringLiteral("SavedNotes_bob"));
    EXPECT_TRUE(settings->contains(QStringLiteral("SavedNotes_bob")));

    // Back to alice: her notes, untouched by bob's session.
    user = QStringLiteral("alice");
    state->handleUserChange(QStringLiteral("alice"));
    EXPECT_EQ(titles(), (QStringList{"alice's second", "alice's note"}));
    EXPECT_EQ(state->notes().selectedSession()->title(), QStringLiteral("alice's second"));
    EXPECT_EQ(state->notes().lastLoadedUserId(), std::optional<QString>(QStringLiteral("alice")));
    // Reloaded notes are new objects from storage, so the pointer differs while the newest note,
    // "alice's second", is selected again.
    EXPECT_NE(state->notes().selectedSession(), aliceNote);
}

// The account state changes before the workspace hears of it: whatever is saved in between is
// the notes on screen, and they belong to the user who was loaded, never to the new one.
TEST_F(MainWindowStateTest, SavesWhileSwitchingUsersNeverReachTheNewUsersNotes) {
    user = QStringLiteral("bob");
    state->handleAppear();
    state->workspace().editTitle(state->notes().selectedSession(), QStringLiteral("bob's note"));
    user = QStringLiteral("alice");
    state->handleUserChange(QStringLiteral("alice"));
    state->workspace().editTitle(state->notes().selectedSession(), QStringLiteral("alice's note"));

    // The callback already reports the new user, but the workspace has not been told; the edit and
    // the clear below still belong to the loaded user.
    user = QStringLiteral("bob");
    // An edit landing after the switch, and a clear that runs the selection change on its own.
    state->workspace().editTitle(state->notes().selectedSession(), QStringLiteral("alice's late edit"));
    state->notes().clearSessions();
    state->handleUserChange(QStringLiteral("bob"));
    EXPECT_EQ(titles(), QStringList{"bob's note"});

    const auto stored = [this](const QString& key) {
        QStringList result;
        for (const SessionPtr& note :
             decodeSessions(settings->bytes(key), NullRichTextCodec()).value_or(SessionList()))
            result.append(note->title());
        return result;
    };
    EXPECT_EQ(stored(QStringLiteral("SavedNotes_bob")), QStringList{"bob's note"});
    // Neither the late edit nor the clear reached the other user's key, and the loaded user's
    // stored list keeps the renamed note rather than an empty one.
    EXPECT_EQ(stored(QStringLiteral("SavedNotes_alice")), QStringList{"alice's late edit"});
}

TEST_F(MainWindowStateTest, ResetBringsTransientStateBackToIdleButKeepsNotesAndLiveFlag) {
    state->handleAppear();
    const SessionPtr selected = state->notes().selectedSession();
    TranscriptionState& t = state->transcription();
    // The handle is shared with the state's slot, so cancelling through the state shows on this
    // copy.
    TaskHandle transcribe;
    t.transcribeTask = transcribe;
    // Not recording: a recording running at a reset is saved first (a test of its own).
    t.isTranscribing = t.isMicrophoneMuted = true;
    t.currentText = QStringLiteral("partial");
    // Every transient field is set to a non-default value so each one's reset can be seen below.
    t.currentChunks.insert(1, {{QStringLiteral("x")}, 2});
    t.currentFallbacks = 3;
    t.lastBufferSize = 16000;
    t.lastConfirmedSegmentEndSeconds = 4.5f;
    t.bufferSeconds = 9;
    t.confirmedSegments.push_back(TranscriptionSegment{});
    t.unconfirmedSegments.push_back(TranscriptionSegment{});
    t.eagerResults.push_back(std::nullopt);
    t.prevResult = TranscriptionResult{};
    t.lastAgreedSeconds = 2;
    t.prevWords.push_back(WordTiming{});
    t.lastAgreedWords.push_back(WordTiming{});
    t.confirmedWords.push_back(WordTiming{});
    t.confirmedText = QStringLiteral("confirmed");
    t.hypothesisWords.push_back(WordTiming{});
    t.hypothesisText = QStringLiteral("hyp");
    t.aiResponseText = QStringLiteral("translation");
    t.chatMessages.append(ChatMessagePtr::create(QStringLiteral("hi"), true));
    t.currentTranscriptionMessage = t.chatMessages.first();
    t.currentAIMessage = ChatMessagePtr::create(QString(), false);
    t.lastCurrentTranscription = QStringLiteral("last");
    t.localModels = {QStringLiteral("openai_whisper-base")};
    state->workspace().setShowTranscriptionView(true);
    state->workspace().setShowTranscriptionShowEditView(true);
    state->workspace().setSelectedTranscriptionSegment(TranscriptionViewSegment::aiSummary);
    state->presentError(QStringLiteral("boom"));

    state->resetTranscriptionState();

    EXPECT_TRUE(transcribe.isCancelled());
    // The task is cancelled but its slot is kept rather than emptied.
    EXPECT_TRUE(t.transcribeTask.has_value());
    EXPECT_FALSE(t.isRecording || t.isTranscribing || t.isMicrophoneMuted);
    EXPECT_TRUE(t.currentText.isEmpty());
    EXPECT_TRUE(t.currentChunks.isEmpty());
    EXPECT_EQ(t.currentFallbacks, 0);
    EXPECT_EQ(t.lastBufferSize, 0);
    EXPECT_EQ(t.lastConfirmedSegmentEndSeconds, 0.0f);
    // After a reset the confirmation count is 2, not the starting 4.
    EXPECT_EQ(t.requiredSegmentsForConfirmation, 2);
    EXPECT_EQ(t.bufferSeconds, 0.0);
    EXPECT_TRUE(t.confirmedSegments.empty() && t.unconfirmedSegments.empty() && t.eagerResults.empty());
    EXPECT_FALSE(t.prevResult.has_value());
    EXPECT_EQ(t.lastAgreedSeconds, 0.0f);
    EXPECT_TRUE(t.prevWords.empty() && t.lastAgreedWords.empty() && t.confirmedWords.empty() &&
                t.hypothesisWords.empty());
    EXPECT_TRUE(t.confirmedText.isEmpty() && t.hypothesisText.isEmpty());
    EXPECT_TRUE(t.aiResponseText.isEmpty());
    EXPECT_TRUE(t.chatMessages.isEmpty());
    EXPECT_FALSE(t.currentTranscriptionMessage || t.currentAIMessage);
    EXPECT_TRUE(t.lastCurrentTranscription.isEmpty());
    EXPECT_FALSE(state->workspace().showTranscriptionShowEditView());
    EXPECT_EQ(state->workspace().selectedTranscriptionSegment(), TranscriptionViewSegment::transcription);
    EXPECT_FALSE(state->isGeneratingAISummary());
    EXPECT_FALSE(state->showErrorAlert());
    EXPECT_TRUE(state->errorMessage().isEmpty());

    // Left alone: the notes, the selection, the live-view flag and what is loaded.
    EXPECT_EQ(state->notes().selectedSession(), selected);
    EXPECT_TRUE(state->workspace().showTranscriptionView());
    // Downloaded model names survive the reset.
    EXPECT_EQ(t.localModels, QStringList{QStringLiteral("openai_whisper-base")});
}

TEST_F(MainWindowStateTest, SelectingAModeWritesItsLookedUpNameAndTranslationSetting) {
    // German interface, so a written tab name must be the translated text and not the English key.
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    struct Case {
        const char* name;
        std::optional<QUuid> id;
        QString englishName; // empty: nothing may be written
        bool translationAfter;
    };
    const Case cases[] = {
        {"record keeps translation", recordAudioModeId(), QStringLiteral("Record an Audio"), true},
        {"import turns translation off", importFilesModeId(), QStringLiteral("Import Files"), false},
        {"unknown id", QUuid::createUuid(), QString(), true},
        {"no id", std::nullopt, QString(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no stored tab and translation on, and builds its own window with
        // the settings-only constructor.
        settings->remove(TranscriptionSettingKeys::selectedTab);
        settings->setBool(TranscriptionSettingKeys::enableTranslation, true);
        MainContentViewMacOS window(*settings);
        NoteWorkspace& fresh = window.workspace();
        fresh.selectMode(c.id);

        // Only the import mode turns translation off; record, unknown and missing ids leave it on.
        EXPECT_EQ(settings->boolean(TranscriptionSettingKeys::enableTranslation), c.translationAfter);
        if (c.englishName.isEmpty()) {
            EXPECT_FALSE(settings->contains(TranscriptionSettingKeys::selectedTab));
            EXPECT_FALSE(fresh.selectedCategoryId().has_value());
            // An unknown or missing id writes nothing and the workspace stays on the record mode.
            EXPECT_EQ(fresh.currentModeId(), recordAudioModeId());
            continue;
        }
        const QString lookedUp = localizedText(c.englishName);
        // The lookup must differ from the English text, proving the German translation was the one
        // written.
        EXPECT_NE(lookedUp, c.englishName);
        EXPECT_EQ(settings->string(TranscriptionSettingKeys::selectedTab), lookedUp);
        EXPECT_EQ(fresh.currentModeId(), *c.id);
        EXPECT_TRUE(fresh.isModeSelected(*c.id));
        // Only the selected mode reports as selected; the other built-in mode does not.
        EXPECT_FALSE(
            fresh.isModeSelected(*c.id == recordAudioModeId() ? importFilesModeId() : recordAudioModeId()));
    }
}

TEST_F(MainWindowStateTest, LocaleFollowsInterfaceLanguageLive) {
    EXPECT_EQ(state->locale().language(), QLocale::English);
    QSignalSpy changed(state.get(), &MainContentViewMacOS::localeChanged);
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    // Changing the stored interface language emits localeChanged once and updates the locale.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(state->locale().language(), QLocale::German);
    settings->setString(QStringLiteral("selectedTab"), QStringLiteral("x"));
    // A change to any other settings key emits nothing.
    EXPECT_EQ(changed.count(), 1);
}

// The window opens within the screen (a 1280×800 wish on a 1200×700 screen hid the export button)
// but never below its minimum.
TEST(WindowSizeTest, FitsTheScreenButKeepsTheMinimum) {
    // Each dimension is the wanted size capped by the available one, then raised to the minimum;
    // an empty available size caps nothing. For "only too tall" width 1280 fits in 1600, height
    // min(800,760)=760 is above 640, giving 1280×760. For "screen below minimum",
    // min(1280,1024)=1024 is raised to 1200 and 600 to 700.
    const struct {
        const char* name;
        QSize wanted, available, minimum, expected;
    } cases[] = {
        {"fits", {1280, 800}, {1920, 1050}, {1200, 700}, {1280, 800}},
        {"small screen", {1280, 800}, {1200, 700}, {1200, 700}, {1200, 700}},
        {"only too tall", {1280, 800}, {1600, 760}, {560, 640}, {1280, 760}},
        {"screen below minimum", {1280, 800}, {1024, 600}, {1200, 700}, {1200, 700}},
        {"restored size larger than screen", {2400, 1400}, {1366, 728}, {1200, 700}, {1366, 728}},
        {"no screen", {1280, 800}, {}, {1200, 700}, {1280, 800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE names the failing case in any mismatch report.
        EXPECT_EQ(fittedWindowSize(c.wanted, c.available, c.minimum), c.expected);
    }
}

} // namespace

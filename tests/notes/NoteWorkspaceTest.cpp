/*
 * Tests NoteWorkspace, the editing state beside the note list, driven by a real NoteStore on a
 * temporary settings file. The fixture connects the store's hooks to the workspace: selecting a
 * note runs applySelection, and hiding the panel closes both transcription views. The workspace's
 * own hooks count resets, report whether a summary is being generated and record summary starts.
 * Cases cover panel choice on selection, when the summary tab starts generation, and editing,
 * cancelling and copying a transcription. They also cover title and body edits, the mode menu, and
 * row preview and date text.
 */
#include "notes/NoteWorkspace.h"

#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "notes/NoteStore.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;

namespace {

// A fixed past time given to every added note, so a test can see whether an edit moved updatedAt
// forward or left it alone.
const QDateTime longAgo = QDateTime(QDate(2020, 1, 1), QTime(12, 0), Qt::UTC);

// A workspace over a real store on a temporary settings file, with the window's hooks observed.
class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        // Puts the interface text the tests compare into English. The environment lives as long as
        // the fixture.
        localization = test::englishInterface(settings.get());
        store = std::make_unique<NoteStore>(*settings);
        workspace = std::make_unique<NoteWorkspace>(*store);
        // Store hooks: count resets, close the transcription view and the tab panel when the panel
        // is hidden, and hand each selection to the workspace. The fourth is unset.
        store->setHooks({[this] { ++resets; },
                         [this] {
                             workspace->setShowTranscriptionView(false);
                             workspace->setShowTranscriptionShowEditView(false);
                         },
                         [this](const SessionPtr& s) { workspace->applySelection(s); },
                         {}});
        // Workspace hooks: a reset, counted in the same counter, that closes the tab panel and
        // returns to the transcription segment. Then a query answering whether generation is
        // running, a record of each summary start by title, and an unset fourth.
        workspace->setHooks(
            {[this] {
                 ++resets;
                 workspace->setShowTranscriptionShowEditView(false);
                 workspace->setSelectedTranscriptionSegment(TranscriptionViewSegment::transcription);
             },
             [this] { return generating; },
             [this](const SessionPtr& s) { summaryStarts.append(s ? s->title() : QString()); },
             {}});
    }

    // Adds a note (made newest) with the given fields and selects it, as a click on its row does.
    SessionPtr addNote(const QString& title, const QString& transcription = {}, bool hasTranscription = false,
                       const QString& summary = {}) {
        // createNewSession selects the note while it is still empty. So after filling and saving
        // it is deselected and selected again, making applySelection see the filled fields.
        store->createNewSession();
        SessionPtr note = store->selectedSession();
        note->setTitle(title);
        note->setTranscriptionContent(transcription);
        note->setHasTranscription(hasTranscription);
        note->setAiSummaryContent(summary);
        // Set after the other setters so later edits can be measured against longAgo.
        note->setUpdatedAt(longAgo);
        store->saveSessions();
        store->setSelectedSession(nullptr);
        store->setSelectedSession(note);
        return note;
    }

    // The note as stored on disk under the guest key.
    SessionPtr storedNote(const QUuid& id) const {
        // Flushes, then reads through a second SettingsStore on the same path, so the result is
        // what reached the file. A null pointer means the id is not stored.
        settings->flush();
        SettingsStore reopened(settings->path());
        const auto notes = decodeSessions(reopened.bytes(store->storageKey()), NullRichTextCodec());
        for (const SessionPtr& note : notes.value_or(SessionList{})) {
            if (note->id() == id)
                return note;
        }
        return {};
    }

    test::TemporaryDataDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    std::unique_ptr<NoteStore> store;
    std::unique_ptr<NoteWorkspace> workspace;
    int resets = 0;
    // The workspace's hook reads this at each call, so a test can set it after adding a note.
    bool generating = false;
    QStringList summaryStarts;
};

TEST_F(WorkspaceTest, SelectionDecidesBetweenTabPanelAndStartPanel) {
    struct Case {
        const char* name;
        QString transcription;
        bool hasTranscription;
        bool tabPanel;
    };
    // The tab panel opens only when the flag is set and the text is not empty. Each case first
    // reopens the view and picks the summary segment, showing that selection resets both.
    const Case cases[] = {
        {"stored transcription", QStringLiteral("Hello there."), true, true},
        {"flag set but text empty", QString(), true, false},
        {"text but flag cleared", QStringLiteral("Hello there."), false, false},
        {"no transcription", QString(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace->setShowTranscriptionView(true);
        workspace->setSelectedTranscriptionSegment(TranscriptionViewSegment::aiSummary);
        const int resetsBefore = resets;
        addNote(QString::fromLatin1(c.name), c.transcription, c.hasTranscription);
        EXPECT_EQ(workspace->showTranscriptionShowEditView(), c.tabPanel);
        EXPECT_FALSE(workspace->showTranscriptionView());
        EXPECT_EQ(workspace->selectedTranscriptionSegment(), TranscriptionViewSegment::transcription);
        EXPECT_GT(resets, resetsBefore);
    }

    workspace->setShowTranscriptionView(true);
    // Clearing the selection closes both views.
    workspace->applySelection(nullptr);
    EXPECT_FALSE(workspace->showTranscriptionShowEditView());
    EXPECT_FALSE(workspace->showTranscriptionView());
}

TEST_F(WorkspaceTest, SummaryTabStartsGenerationOnlyWhenThereIsSomethingToSummarise) {
    struct Case {
        const char* name;
        QString transcription;
        QString summary;
        bool alreadyGenerating;
        bool starts;
    };
    // Generation starts only for a note with a transcription, no summary yet, and no generation
    // already running.
    const Case cases[] = {
        {"transcribed, no summary", QStringLiteral("Some words."), QString(), false, true},
        {"summary exists", QStringLiteral("Some words."), QStringLiteral("# Done"), false, false},
        {"no transcription", QString(), QString(), false, false},
        {"generation running", QStringLiteral("Some words."), QString(), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        summaryStarts.clear();
        addNote(QString::fromLatin1(c.name), c.transcription, !c.transcription.isEmpty(), c.summary);
        // Set after addNote, so only the tab switch sees it.
        generating = c.alreadyGenerating;
        workspace->selectTab(TranscriptionViewSegment::aiSummary);
        EXPECT_EQ(workspace->selectedTranscriptionSegment(), TranscriptionViewSegment::aiSummary);
        EXPECT_EQ(summaryStarts, c.starts ? QStringList{QString::fromLatin1(c.name)} : QStringList{});
        // Going back to the transcription tab starts nothing, so the count stays at what the
        // summary tab gave.
        workspace->selectTab(TranscriptionViewSegment::transcription);
        EXPECT_EQ(workspace->selectedTranscriptionSegment(), TranscriptionViewSegment::transcription);
        EXPECT_EQ(summaryStarts.size(), c.starts ? 1 : 0);
    }
}

TEST_F(WorkspaceTest, SavedEditStoresDecodedTextAndKeepsFlag) {
    const SessionPtr note =
        addNote(QStringLiteral("Talk"), QStringLiteral("Tom &amp; Jerry &#39;live&#39;"), true);
    ASSERT_TRUE(workspace->transcriptionActionsAvailable());

    workspace->startTranscriptionEdit();
    EXPECT_TRUE(workspace->isEditingTranscription());
    EXPECT_EQ(workspace->editableTranscriptionText(), QStringLiteral("Tom & Jerry 'live'"));

    workspace->setEditableTranscriptionText(QStringLiteral("Tom & Jerry 'live' <edited>"));
    // The saved text is stored as typed, with no re-encoding; the editable copy is cleared and
    // updatedAt moves past longAgo.
    workspace->saveTranscriptionEdit();
    EXPECT_FALSE(workspace->isEditingTranscription());
    EXPECT_TRUE(workspace->editableTranscriptionText().isEmpty());
    EXPECT_EQ(note->transcriptionContent(), QStringLiteral("Tom & Jerry 'live' <edited>"));
    EXPECT_GT(note->updatedAt(), longAgo);

    const SessionPtr stored = storedNote(note->id());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->transcriptionContent(), QStringLiteral("Tom & Jerry 'live' <edited>"));
    EXPECT_TRUE(stored->hasTranscription());
}

TEST_F(WorkspaceTest, SavingAnEmptiedTranscriptionLeavesFlagAndReopensOnStartPanel) {
    const SessionPtr note = addNote(QStringLiteral("Talk"), QStringLiteral("Something said."), true);
    // Other becomes newest, at index 0, so selecting index 0 and then note later runs
    // applySelection for note again.
    addNote(QStringLiteral("Other"));
    store->setSelectedSession(note);
    workspace->startTranscriptionEdit();
    workspace->setEditableTranscriptionText(QString());
    workspace->saveTranscriptionEdit();
    // The flag stays set over empty text, which, as in the flag-set-but-text-empty case above,
    // reopens on the start panel.
    EXPECT_TRUE(note->hasTranscription());
    EXPECT_TRUE(note->transcriptionContent().isEmpty());
    EXPECT_FALSE(workspace->transcriptionActionsAvailable());

    store->setSelectedSession(store->sessionAt(0));
    store->setSelectedSession(note);
    EXPECT_FALSE(workspace->showTranscriptionShowEditView());
}

TEST_F(WorkspaceTest, AbandonedEditsLeaveStoredTranscriptionAlone) {
    const SessionPtr talk = addNote(QStringLiteral("Talk"), QStringLiteral("Original words."), true);
    const SessionPtr other = addNote(QStringLiteral("Other"), QStringLiteral("Other words."), true);
    // Selects the note, starts an edit and types into it without saving.
    const auto beginEdit = [&](const SessionPtr& note) {
        store->setSelectedSession(note);
        workspace->startTranscriptionEdit();
        workspace->setEditableTranscriptionText(QStringLiteral("half-typed change"));
    };

    // Cancelled.
    beginEdit(talk);
    workspace->cancelTranscriptionEdit();
    EXPECT_FALSE(workspace->isEditingTranscription());
    EXPECT_TRUE(workspace->editableTranscriptionText().isEmpty());

    // Switched to another note and back: the panel reappears and the edit is gone.
    beginEdit(talk);
    // Changing the selection drops the edit in progress.
    store->setSelectedSession(other);
    store->setSelectedSession(talk);
    EXPECT_FALSE(workspace->isEditingTranscription());
    EXPECT_TRUE(workspace->editableTranscriptionText().isEmpty());

    // A save without an edit in progress must not wipe the transcription.
    workspace->saveTranscriptionEdit();

    // The text in memory, its time and the stored copy are all unchanged.
    EXPECT_EQ(talk->transcriptionContent(), QStringLiteral("Original words."));
    EXPECT_EQ(talk->updatedAt(), longAgo);
    EXPECT_EQ(storedNote(talk->id())->transcriptionContent(), QStringLiteral("Original words."));
}

TEST_F(WorkspaceTest, CopyPutsDecodedTranscriptionOnClipboard) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    addNote(QStringLiteral("Talk"), QStringLiteral("Caf&#xE9; &lt;open&gt; &amp; &#20013;&nbsp;ok"), true);
    clipboard->setText(QStringLiteral("previous"));
    workspace->copyTranscription();
    // Decimal, hexadecimal and named entity references are decoded before copying.
    EXPECT_EQ(clipboard->text(), QStringLiteral("Café <open> & 中 ok"));

    // Without a selected note nothing is copied.
    clipboard->setText(QStringLiteral("previous"));
    store->setSelectedSession(nullptr);
    workspace->copyTranscription();
    // Without a selection the earlier clipboard text stays.
    EXPECT_EQ(clipboard->text(), QStringLiteral("previous"));
}

TEST_F(WorkspaceTest, TitleAndBodyEditsMarkTheNoteChangedAndSaveAtOnce) {
    const SessionPtr note = addNote(QStringLiteral("Draft"));

    // editTitle sets the title, moves updatedAt forward and saves at once, as the read from disk
    // shows.
    workspace->editTitle(note, QStringLiteral("Minutes"));
    EXPECT_GT(note->updatedAt(), longAgo);
    EXPECT_EQ(storedNote(note->id())->title(), QStringLiteral("Minutes"));

    // Reset so the body edit's own time change can be seen.
    note->setUpdatedAt(longAgo);
    workspace->editBody(note, QStringLiteral("First line\nSecond line"));
    EXPECT_GT(note->updatedAt(), longAgo);
    EXPECT_EQ(note->richContent().toPlainText(), QStringLiteral("First line\nSecond line"));
    const SessionPtr stored = storedNote(note->id());
    EXPECT_EQ(stored->content(), QStringLiteral("First line\nSecond line"));
    EXPECT_EQ(stored->title(), QStringLiteral("Minutes"));

    // Re-setting the same text is no edit: the note keeps its time.
    note->setUpdatedAt(longAgo);
    workspace->editTitle(note, QStringLiteral("Minutes"));
    workspace->editBody(note, QStringLiteral("First line\nSecond line"));
    EXPECT_EQ(note->updatedAt(), longAgo);
}

TEST_F(WorkspaceTest, ModeMenuHasTwoFixedEntries) {
    // The menu is fixed: record audio first and import files second, each with a fixed id and
    // image name.
    const QList<MenuItem> items = transcriptionModeMenuItems();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].id, QUuid(QStringLiteral("22222222-2222-2222-2222-222222222222")));
    EXPECT_EQ(items[0].name, QStringLiteral("Record an Audio"));
    EXPECT_EQ(items[0].image, QStringLiteral("waveform.badge.mic"));
    EXPECT_EQ(items[1].id, QUuid(QStringLiteral("11111111-1111-1111-1111-111111111111")));
    EXPECT_EQ(items[1].name, QStringLiteral("Import Files"));
    EXPECT_EQ(items[1].image, QStringLiteral("book.pages"));

    // Until the user picks, the picker shows the first entry but neither counts as chosen.
    EXPECT_EQ(workspace->currentModeId(), recordAudioModeId());
    EXPECT_FALSE(workspace->isModeSelected(recordAudioModeId()));
    EXPECT_FALSE(workspace->isModeSelected(importFilesModeId()));
}

TEST_F(WorkspaceTest, RowPreviewFollowsTranscriptionThenBody) {
    struct Case {
        const char* name;
        QString content;
        QString transcription;
        bool hasTranscription;
        std::optional<QString> preview;
    };
    // Preview rule: the decoded transcription when its flag is set and its text is not empty, else
    // the body, else nothing, cut to kSessionPreviewLength characters.
    const Case cases[] = {
        {"decoded transcription wins", QStringLiteral("body"), QStringLiteral("A &amp; B"), true,
         QStringLiteral("A & B")},
        {"flag off: body", QStringLiteral("body"), QStringLiteral("A &amp; B"), false,
         QStringLiteral("body")},
        {"empty transcription: body", QStringLiteral("body"), QString(), true, QStringLiteral("body")},
        {"nothing", QString(), QString(), false, std::nullopt},
        {"a long body: its beginning", QString(3'000'000, QLatin1Char('b')), QString(), false,
         QString(kSessionPreviewLength, QLatin1Char('b'))},
        {"a long transcription: its decoded beginning", QStringLiteral("body"),
         QStringLiteral("&lt;") + QString(1'000'000, QLatin1Char('t')), true,
         QStringLiteral("<") + QString(kSessionPreviewLength - 1, QLatin1Char('t'))},
    };
    // In the last case the four source characters of &lt; decode to one, so the preview is one <
    // followed by kSessionPreviewLength − 1 t characters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A Session built directly from title, body and transcription, with no store involved.
        Session note(QString(), c.content, c.transcription);
        note.setHasTranscription(c.hasTranscription);
        EXPECT_EQ(sessionPreviewText(note), c.preview);
    }
}

TEST_F(WorkspaceTest, RowDateUsesShortStyleOfTheLocale) {
    // The row shows local time; a local time stamp keeps the expected day whatever the zone.
    const QDateTime when = QDateTime(QDate(2026, 3, 9), QTime(14, 5), Qt::LocalTime);
    const QLocale english(QStringLiteral("en"));
    const QLocale german(QStringLiteral("de"));
    // The English short form puts the month first and the German one the day first with dots, so
    // the two strings differ.
    EXPECT_TRUE(formatSessionTimestamp(when, english).startsWith(QStringLiteral("3/9/26")));
    EXPECT_NE(formatSessionTimestamp(when, english), formatSessionTimestamp(when, german));
    EXPECT_TRUE(formatSessionTimestamp(when, german).startsWith(QStringLiteral("09.03.26")));
}

} // namespace

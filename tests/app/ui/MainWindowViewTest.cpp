/*
 * Drives the main window with QTest mouse and key events: toolbar buttons, note list rows, the
 * delete confirmation and error message boxes, the transcription panel and the export menu. The
 * window sits over a MainContentViewMacOS state, which is backed by a SettingsStore file in a
 * temporary data folder. Checks compare widget texts and visibility against the state, and against
 * the titles read back from a reopened copy of that file. The fixture's close and open rebuild
 * store, state and window in order, so a test can check what survives a restart. After each click
 * the helpers run posted events, so layouts and rows are current before anything is compared. The
 * ChatBubbleView tests at the end build single bubbles with no window.
 */
#include "app/ui/MainWindowView.h"
#include "app/MainContentViewMacOS.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "base/ui/ApplicationLook.h"
#include "notes/ui/NoteListView.h"
#include "notes/ui/NotePlaceholderView.h"
#include "notes/ui/SessionContentEditorView.h"
#include "notes/ui/SessionRowView.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"
#include "transcription/ui/ChatBubbleView.h"
#include "transcription/ui/TranscriptionPanelView.h"
#include "transcription/ui/TranscriptionTabBar.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;

namespace {

// The main window over a real settings file in a temporary data folder, opened and reopened as
// a user starts the application.
class MainWindowViewTest : public ::testing::Test {
protected:
    // A fatal failure here ends SetUp, and gtest then skips the test body.
    void SetUp() override {
        ASSERT_TRUE(dataDir.isValid());
        open();
    }

    void TearDown() override { close(); }

    // Store first, English interface on it, state over the store, window over the state. Showing
    // the window lets the isVisible checks and the clicks work.
    void open() {
        settings = std::make_unique<SettingsStore>(dataDir.settingsPath());
        localization = test::englishInterface(settings.get());
        state = std::make_unique<MainContentViewMacOS>(*settings);
        window = std::make_unique<MainWindowView>(*state);
        window->show();
    }

    // Quits: widgets, state and the store go away; pending writes are committed.
    void close() {
        // Resets in the reverse of open's order, so the window never outlives the state it draws.
        window.reset();
        state.reset();
        localization.reset();
        settings.reset();
    }

    // Uses EXPECT so it can return a value. A missing widget is reported with its object name and
    // null is returned.
    template <typename T> T* child(const char* name) const {
        T* found = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Visibility and enabled state are asserted first, so a click on a hidden or disabled widget
    // fails the test instead of doing nothing.
    void click(QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisible());
        ASSERT_TRUE(widget->isEnabled());
        QTest::mouseClick(widget, Qt::LeftButton);
        settle();
    }

    // Layouts (the toolbar's among them) apply visibility changes on posted events.
    static void settle() { QCoreApplication::processEvents(); }

    // Clicks the centre of the row's rectangle in viewport coordinates; a Control click on the
    // selected row clears the selection.
    void clickRow(int row, Qt::KeyboardModifiers modifiers = {}) {
        NoteListView* list = window->noteList();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers,
                          list->visualItemRect(list->item(row)).center());
        settle();
    }

    // Runs the delete confirmation; returns whether it was shown.
    bool answerDeleteConfirmation(bool confirm) {
        // Returns false when no box exists or it is hidden, so callers can assert the confirmation
        // appeared.
        QMessageBox* box = window->deleteConfirmation();
        if (!box || !box->isVisible())
            return false;
        // Window-modal: it blocks its parent window, not the whole application.
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(box->text().contains(QStringLiteral("Delete this note?")));
        EXPECT_EQ(box->informativeText(), QStringLiteral("This action cannot be undone."));
        auto* button = box->findChild<QPushButton*>(confirm ? QStringLiteral("confirmDeleteButton")
                                                            : QStringLiteral("cancelDeleteButton"));
        EXPECT_NE(button, nullptr);
        if (button)
            QTest::mouseClick(button, Qt::LeftButton);
        // Flushes deferred deletions, so a box closed with deleteLater is gone before the caller
        // checks deleteConfirmation again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return true;
    }

    QStringList rowTitles() const {
        // Rows redraw once per turn of the event loop, however many changes a keystroke makes.
        QCoreApplication::sendPostedEvents();
        QStringList titles;
        for (int row = 0; row < window->noteList()->count(); ++row)
            titles.append(window->noteList()->rowView(row)->titleText());
        return titles;
    }

    QStringList storedTitles() {
        // Flushes, then reads the file through a second store on the same path, so the result is
        // what a restart would load.
        settings->flush();
        SettingsStore reopened(settings->path());
        QStringList titles;
        // A key that is missing or cannot be decoded gives an empty list through value_or.
        const auto notes =
            decodeSessions(reopened.bytes(QStringLiteral("SavedNotes_Guest")), NullRichTextCodec());
        for (const SessionPtr& note : notes.value_or(SessionList{}))
            titles.append(note->title());
        return titles;
    }

    void typeInto(QWidget* field, const QString& text) {
        // Gives the field focus before sending keys to it, as a user's typing would.
        field->setFocus();
        QTest::keyClicks(field, text);
    }

    // Outlives close and open, so a reopened store reads the same file.
    test::TemporaryDataDir dataDir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    std::unique_ptr<MainContentViewMacOS> state;
    std::unique_ptr<MainWindowView> window;
};

TEST_F(MainWindowViewTest, CreateAndDeleteThroughToolbarAndConfirmation) {
    // First start: one empty note, selected, already saved.
    ASSERT_EQ(window->noteList()->count(), 1);
    EXPECT_EQ(window->noteList()->currentRow(), 0);
    EXPECT_EQ(rowTitles(), QStringList{QStringLiteral("Untitled")});
    // Stored with an empty title, while the row shows "Untitled" in its place.
    EXPECT_EQ(storedTitles(), QStringList{QString()});

    // A note left empty goes when another is selected: this one gets a title first.
    typeInto(child<QLineEdit>("noteTitleField"), QStringLiteral("First"));
    // Each new note goes on top and is selected, so the next typing goes into it.
    click(child<QToolButton>("createNoteButton"));
    typeInto(child<QLineEdit>("noteTitleField"), QStringLiteral("Second"));
    click(child<QToolButton>("createNoteButton"));
    typeInto(child<QLineEdit>("noteTitleField"), QStringLiteral("Third"));
    EXPECT_EQ(rowTitles(), (QStringList{"Third", "Second", "First"}));
    EXPECT_EQ(window->noteList()->currentRow(), 0);
    EXPECT_EQ(storedTitles(), (QStringList{"Third", "Second", "First"}));

    // Cancelled: nothing changes.
    click(child<QToolButton>("deleteNoteButton"));
    ASSERT_TRUE(answerDeleteConfirmation(false));
    // The box is destroyed after its answer, and the workspace flag is cleared too.
    EXPECT_FALSE(window->deleteConfirmation());
    EXPECT_FALSE(state->workspace().showDeleteConfirmation());
    EXPECT_EQ(rowTitles(), (QStringList{"Third", "Second", "First"}));

    // Confirmed on the first note: the one below it is selected.
    click(child<QToolButton>("deleteNoteButton"));
    ASSERT_TRUE(answerDeleteConfirmation(true));
    EXPECT_FALSE(state->workspace().showDeleteConfirmation());
    // The deleted note was row 0, so "Second", now row 0, is selected.
    EXPECT_EQ(rowTitles(), (QStringList{"Second", "First"}));
    EXPECT_EQ(window->noteList()->currentRow(), 0);
    EXPECT_EQ(child<QLineEdit>("noteTitleField")->text(), QStringLiteral("Second"));
    EXPECT_EQ(storedTitles(), (QStringList{"Second", "First"}));

    // Deleting the last note selects the one above it.
    clickRow(1);
    click(child<QToolButton>("deleteNoteButton"));
    ASSERT_TRUE(answerDeleteConfirmation(true));
    EXPECT_EQ(rowTitles(), QStringList{QStringLiteral("Second")});
    EXPECT_EQ(window->noteList()->currentRow(), 0);

    // Deleting the only note leaves the placeholder with its create button; delete and export
    // are off.
    click(child<QToolButton>("deleteNoteButton"));
    ASSERT_TRUE(answerDeleteConfirmation(true));
    EXPECT_EQ(window->noteList()->count(), 0);
    EXPECT_TRUE(window->placeholder()->isVisible());
    EXPECT_EQ(child<QLabel>("placeholderMessage")->text(),
              QStringLiteral("Click the + button above to create a new note"));
    // With no note there is nothing to delete or export.
    EXPECT_FALSE(child<QToolButton>("deleteNoteButton")->isEnabled());
    EXPECT_FALSE(child<QToolButton>("exportNoteButton")->isEnabled());
    EXPECT_EQ(storedTitles(), QStringList{});

    click(child<QPushButton>("placeholderCreateButton"));
    EXPECT_EQ(window->noteList()->count(), 1);
    EXPECT_FALSE(window->placeholder()->isVisible());
    EXPECT_TRUE(window->editor()->isVisible());
    EXPECT_TRUE(child<QToolButton>("deleteNoteButton")->isEnabled());
}

TEST_F(MainWindowViewTest, DeselectedRowShowsSelectANoteAndResetsRightPanel) {
    click(child<QToolButton>("createNoteButton"));
    typeInto(child<QLineEdit>("noteTitleField"), QStringLiteral("Kept"));
    state->workspace().setShowTranscriptionView(true);

    // A Control click on the selected row clears the selection.
    clickRow(0, Qt::ControlModifier);
    EXPECT_FALSE(state->notes().selectedSession());
    EXPECT_TRUE(window->noteList()->selectedItems().isEmpty());
    EXPECT_TRUE(window->placeholder()->isVisible());
    EXPECT_EQ(child<QLabel>("placeholderMessage")->text(), QStringLiteral("Select a note"));
    EXPECT_FALSE(child<QPushButton>("placeholderCreateButton")->isVisible());
    EXPECT_FALSE(child<QToolButton>("deleteNoteButton")->isEnabled());
    EXPECT_FALSE(state->workspace().showTranscriptionView());
    // The first note was left empty when "Kept" was created: it is gone.
    EXPECT_EQ(storedTitles(), (QStringList{"Kept"}));

    clickRow(0);
    EXPECT_EQ(child<QLineEdit>("noteTitleField")->text(), QStringLiteral("Kept"));
    EXPECT_TRUE(window->editor()->isVisible());
}

TEST_F(MainWindowViewTest, NotesComeBackAfterRestartNewestFirstWithFirstSelected) {
    const QStringList titles{"Budget meeting", "Physics lecture", "Standup"};
    // The first title goes into the note that exists from the start; the others each get a new
    // one.
    for (int i = 0; i < titles.size(); ++i) {
        if (i > 0)
            click(child<QToolButton>("createNoteButton"));
        typeInto(child<QLineEdit>("noteTitleField"), titles[i]);
        typeInto(child<QTextEdit>("noteBodyEditor"), QStringLiteral("Body of ") + titles[i]);
    }
    // Newest first, so row 1 is "Physics lecture", the middle note.
    clickRow(1);
    EXPECT_EQ(child<QLineEdit>("noteTitleField")->text(), QStringLiteral("Physics lecture"));
    click(child<QToolButton>("deleteNoteButton"));
    ASSERT_TRUE(answerDeleteConfirmation(true));

    close();
    open();

    // Order, selection, preview and editor contents all come back from the stored file.
    EXPECT_EQ(rowTitles(), (QStringList{"Standup", "Budget meeting"}));
    EXPECT_EQ(window->noteList()->currentRow(), 0);
    EXPECT_EQ(window->noteList()->rowView(0)->previewText(), QStringLiteral("Body of Standup"));
    EXPECT_EQ(child<QLineEdit>("noteTitleField")->text(), QStringLiteral("Standup"));
    EXPECT_EQ(child<QTextEdit>("noteBodyEditor")->toPlainText(), QStringLiteral("Body of Standup"));
}

TEST_F(MainWindowViewTest, TranscriptionToolbarEditsAndCopies) {
    // A second note with a stored transcription, opened from the list.
    const SessionPtr plain = state->notes().selectedSession();
    plain->setTitle(QStringLiteral("Plain")); // an empty note would go when left
    // The new note is selected, so talk is the new one.
    state->notes().createNewSession();
    const SessionPtr talk = state->notes().selectedSession();
    // Stored with an HTML entity; the editor below shows it decoded as "Fish & chips".
    talk->setTranscriptionContent(QStringLiteral("Fish &amp; chips"));
    talk->setHasTranscription(true);
    // Selected through the list, away and back, so the panel is built as it is when a user opens
    // the note.
    clickRow(1);
    clickRow(0);

    auto* edit = child<QToolButton>("editTranscriptionButton");
    auto* copy = child<QToolButton>("copyTranscriptionButton");
    auto* save = child<QPushButton>("saveEditButton");
    auto* cancel = child<QPushButton>("cancelEditButton");
    QPlainTextEdit* editor = window->transcriptionPanel()->transcriptionEditor();
    EXPECT_EQ(window->transcriptionPanel()->currentPage(), TranscriptionPanelView::Page::tabPanel);
    EXPECT_TRUE(edit->isVisible() && copy->isVisible());
    EXPECT_FALSE(save->isVisible() || cancel->isVisible());
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("Fish & chips"));
    EXPECT_TRUE(editor->isReadOnly());

    // The pencil is off on the summary tab.
    TranscriptionTabBar* tabs = window->transcriptionPanel()->tabBar();
    // Switching to the summary tab turns the pencil off; switching back turns it on again.
    click(tabs->button(TranscriptionViewSegment::aiSummary));
    EXPECT_FALSE(edit->isEnabled());
    click(tabs->button(TranscriptionViewSegment::transcription));
    EXPECT_TRUE(edit->isEnabled());

    click(copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Fish & chips"));

    click(edit);
    EXPECT_TRUE(save->isVisible() && cancel->isVisible());
    EXPECT_FALSE(edit->isVisible());
    EXPECT_FALSE(editor->isReadOnly());
    // The cursor goes to the end so the typed text is appended.
    editor->moveCursor(QTextCursor::End);
    typeInto(editor, QStringLiteral(" & peas"));
    click(save);
    // Saved as plain text, so the ampersands stay literal instead of becoming entities.
    EXPECT_EQ(talk->transcriptionContent(), QStringLiteral("Fish & chips & peas"));
    EXPECT_TRUE(editor->isReadOnly());
    EXPECT_TRUE(edit->isVisible());

    click(edit);
    typeInto(editor, QStringLiteral("discarded"));
    // Cancel drops the typed text and restores the saved content in the editor.
    click(cancel);
    EXPECT_EQ(talk->transcriptionContent(), QStringLiteral("Fish & chips & peas"));
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("Fish & chips & peas"));

    // A note without a transcription opens on the start panel, without those buttons.
    clickRow(1);
    EXPECT_EQ(state->notes().selectedSession(), plain);
    EXPECT_EQ(window->transcriptionPanel()->currentPage(), TranscriptionPanelView::Page::startPanel);
    EXPECT_FALSE(edit->isVisible() || copy->isVisible() || save->isVisible());
}

TEST_F(MainWindowViewTest, ErrorAlertShowsMessageAndOkDismisses) {
    // The angle brackets would read as markup if the label used rich text.
    state->presentError(QStringLiteral("The model <base> could not be loaded."));
    QMessageBox* alert = window->errorAlert();
    ASSERT_NE(alert, nullptr);
    ASSERT_TRUE(alert->isVisible());
    EXPECT_TRUE(alert->text().contains(QStringLiteral("Error")));
    // Shown literally: the message is plain text, whatever it looks like.
    const auto* message = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_EQ(message->text(), QStringLiteral("The model <base> could not be loaded."));
    click(alert->findChild<QPushButton*>(QStringLiteral("errorOkButton")));
    EXPECT_FALSE(state->showErrorAlert());
}

TEST_F(MainWindowViewTest, ErrorAlertWrapsALongPathInsteadOfCuttingItOff) {
    // A 60-character run of x and the file name contain no spaces, so the label has no ordinary
    // place to break them.
    const QString path = QStringLiteral("/home/somebody/Recordings/2026/lectures/") + QString(60, u'x') +
                         QStringLiteral("/a-very-long-recording-name-without-any-spaces.mp3");
    state->presentError(QStringLiteral("File selection error: ") + path +
                        QStringLiteral(" could not be read"));
    QMessageBox* alert = window->errorAlert();
    ASSERT_NE(alert, nullptr);
    ASSERT_TRUE(alert->isVisible());
    const auto* message = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(message, nullptr);
    QString shown = message->text();
    // Zero-width spaces, which give the label places to break, are removed before the text is
    // compared with the message.
    shown.remove(QChar(0x200B));
    EXPECT_EQ(shown, state->errorMessage()) << "every character is still there";
    const QFontMetrics metrics(message->font());
    // Narrower than the message on one line, yet at least three lines tall: the text wraps.
    EXPECT_LT(message->width(), metrics.horizontalAdvance(state->errorMessage()));
    EXPECT_GE(message->heightForWidth(message->width()), 3 * metrics.height()) << "it wraps";
    // The alert must also fit the screen's available width.
    EXPECT_LE(alert->frameGeometry().width(), alert->screen()->availableGeometry().width());
    click(alert->findChild<QPushButton*>(QStringLiteral("errorOkButton")));
}

TEST_F(MainWindowViewTest, WindowKeepsItsMinimumSizes) {
    // Asked for less than the minimum, the window and its three panes keep their minimum sizes.
    window->resize(800, 500);
    EXPECT_GE(window->width(), 1200);
    EXPECT_GE(window->height(), 700);
    EXPECT_GE(window->noteList()->width(), 200);
    EXPECT_GE(window->editor()->width(), 650);
    EXPECT_GE(window->transcriptionPanel()->width(), 300);
    EXPECT_EQ(child<QLabel>("profileSummaryName")->text(), QStringLiteral("Not signed in"));
}

TEST_F(MainWindowViewTest, SubtitleExportsOnlyForATimestampedTranscription) {
    QMenu* menu = child<QToolButton>("exportNoteButton")->menu();
    ASSERT_TRUE(menu);
    // Emitting aboutToShow lets the menu update its actions as when it opens; the enabled,
    // non-separator texts are joined with commas.
    const auto enabledLabels = [menu] {
        emit menu->aboutToShow();
        QStringList labels;
        for (QAction* action : menu->actions())
            if (action->isEnabled() && !action->isSeparator())
                labels.append(action->text());
        return labels.join(u',');
    };
    const SessionPtr note = state->notes().selectedSession();
    const struct {
        const char* name;
        QString transcription;
        QString expected;
    } cases[] = {
        {"none", QString(), QStringLiteral("PDF,DOC,TXT,RTF,ODT,DOCX,Markdown")},
        {"without timestamps", QStringLiteral("Hello.\nBonjour."),
         QStringLiteral("PDF,DOC,TXT,RTF,ODT,DOCX,Markdown")},
        {"with timestamps", QStringLiteral("[00:00:00.000 --> 00:00:01.500] Hello.\nBonjour."),
         QStringLiteral("PDF,DOC,TXT,RTF,ODT,DOCX,Markdown,SRT,VTT")},
    };
    for (const auto& c : cases) {
        note->setTranscriptionContent(c.transcription);
        EXPECT_EQ(enabledLabels(), c.expected) << c.name;
    }
}

TEST_F(MainWindowViewTest, InterfaceLanguageChangeRedrawsTexts) {
    // Edited a day after it was made: the row shows the date the list is sorted by, its creation.
    const SessionPtr note = state->notes().selectedSession();
    // A later update time makes the check below show which date the row uses.
    note->setUpdatedAt(note->createdAt().addDays(1));
    // Changing the stored language redraws the texts without a restart; localizedText gives the
    // German text to compare with.
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    EXPECT_EQ(window->noteList()->rowView(0)->titleText(), localizedText(QStringLiteral("Untitled")));
    EXPECT_NE(window->noteList()->rowView(0)->titleText(), QStringLiteral("Untitled"));
    EXPECT_EQ(window->noteList()->rowView(0)->dateText(),
              formatSessionTimestamp(note->createdAt(), QLocale(QStringLiteral("de"))));
    EXPECT_EQ(child<QLabel>("profileSummaryName")->text(), localizedText(QStringLiteral("Not signed in")));
}

TEST_F(MainWindowViewTest, TheWindowTitleNamesTheOpenNote) {
    const SessionPtr note = state->notes().selectedSession();
    ASSERT_TRUE(note);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Untitled — Quorvel"));
    auto* title = child<QLineEdit>("noteTitleField");
    title->setFocus();
    // The title follows each keystroke into the window title.
    QTest::keyClicks(title, QStringLiteral("Lecture: Physics 101"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Lecture: Physics 101 — Quorvel"));
    // Another note, another title; the window's icon is the application's.
    click(child<QToolButton>("createNoteButton"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Untitled — Quorvel"));
}

// Light and dark: the parts of the window we colour ourselves take the palette's roles.
TEST_F(MainWindowViewTest, DarkSchemeDarkensTheLiveViewAndKeepsTranslationsReadable) {
    ApplicationLook look(*qApp);
    EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
    // Runs dark and then light, with settle after each switch so the widgets pick up the new
    // palette.
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        look.setDark(dark);
        settle();
        EXPECT_EQ(isDarkPalette(QApplication::palette()), dark);
        auto* live = window->findChild<QWidget*>(QStringLiteral("liveTranscriptionView"));
        ASSERT_NE(live, nullptr);
        const QColor ground = live->palette().color(live->backgroundRole());
        // A lightness under 128 counts as dark.
        EXPECT_EQ(ground.lightness() < 128, dark) << ground.name().toStdString();
        ChatBubbleView translation(ChatMessagePtr::create(QStringLiteral("Hola."), false));
        // Parented to the live view so it takes that view's palette, as a real bubble would.
        translation.setParent(live);
        const QColor text = translation.findChild<QLabel*>()->palette().color(QPalette::WindowText);
        // Enough contrast with the ground either way.
        EXPECT_GT(std::abs(text.lightness() - ground.lightness()), 60)
            << text.name().toStdString() << " on " << ground.name().toStdString();
        // Detached before it is destroyed at the end of the iteration.
        translation.setParent(nullptr);
    }
}

TEST(ChatBubbleViewTest, TranslationFadesUntilItsTextArrives) {
    auto translation = ChatMessagePtr::create(QString(), false);
    ChatBubbleView translated(translation);
    // Half opacity while the translation has no text, full once text arrives; the shown text is
    // trimmed of surrounding whitespace.
    EXPECT_DOUBLE_EQ(translated.textOpacity(), 0.5);
    translation->setText(QStringLiteral("  Hola, mundo.\n"));
    EXPECT_EQ(translated.shownText(), QStringLiteral("Hola, mundo."));
    EXPECT_DOUBLE_EQ(translated.textOpacity(), 1.0);

    ChatBubbleView sentence(ChatMessagePtr::create(QStringLiteral("\n Hello, world. "), true));
    EXPECT_EQ(sentence.shownText(), QStringLiteral("Hello, world."));
    EXPECT_DOUBLE_EQ(sentence.textOpacity(), 1.0);
}

TEST(ChatBubbleViewTest, AFailedTranslationShowsItsReasonGreyed) {
    auto translation = ChatMessagePtr::create(QString(), false);
    ChatBubbleView bubble(translation);
    const QColor pending = bubble.findChild<QLabel*>()->palette().color(QPalette::WindowText);
    // Rich-text markup in a reason is shown as it stands.
    translation->setFailureReason(QStringLiteral("Translation failed (HTTP 502) <b>gateway</b>"));
    EXPECT_TRUE(bubble.showsFailure());
    EXPECT_EQ(bubble.shownText(), QStringLiteral("Translation failed (HTTP 502) <b>gateway</b>"));
    EXPECT_EQ(bubble.findChild<QLabel*>()->textFormat(), Qt::PlainText);
    // The failure colour differs from the one used while the translation was pending.
    EXPECT_NE(bubble.findChild<QLabel*>()->palette().color(QPalette::WindowText), pending);
    EXPECT_TRUE(translation->text().isEmpty()) << "the reason never becomes transcript text";

    // A sentence's own bubble never shows a failure.
    auto sentence = ChatMessagePtr::create(QStringLiteral("Hello."), true);
    // A reason set on a sentence, which is created with true, is never shown.
    sentence->setFailureReason(QStringLiteral("x"));
    EXPECT_FALSE(ChatBubbleView(sentence).showsFailure());
}

} // namespace

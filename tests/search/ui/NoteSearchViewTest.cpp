// The search field, its results and the find bar in the real main window over a real settings file.
#include "search/ui/NoteSearchView.h"
#include "app/MainContentViewMacOS.h"
#include "app/ui/MainWindowView.h"
#include "base/SettingsStore.h"
#include "notes/NoteStore.h"
#include "notes/ui/NoteListView.h"
#include "notes/ui/SessionContentEditorView.h"
#include "search/NoteSearch.h"
#include "search/SearchIndex.h"
#include "search/SearchResultsModel.h"
#include "search/ui/NoteFindBar.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"
#include "transcription/ui/TranscriptionPanelView.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// Same hour on day n of one month, so a larger n is a later change, and newest-first results
// follow n.
QDateTime day(int n) {
    return QDateTime(QDate(2026, 3, n), QTime(10, 0), Qt::UTC);
}

// Typed key by key, also letters QTest has no key code for.
void type(QWidget* widget, const QString& text) {
    // Key_unknown with the character as the event text, so the widget inserts letters such as É
    // that have no key code.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Builds the real main window over a settings file in a temporary data directory. The settings
// store comes first, then the English interface, the content state and the window that is built on
// that state.
class NoteSearchViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dataDir.isValid());
        settings = std::make_unique<SettingsStore>(dataDir.settingsPath());
        localization = test::englishInterface(settings.get());
        state = std::make_unique<MainContentViewMacOS>(*settings);
        window = std::make_unique<MainWindowView>(*state);
        window->resize(1200, 700);
        window->show();
        QCoreApplication::processEvents();
        // Keyboard focus and mouse clicks in the tests need a window that is actually exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        // The window goes before the state it refers to, and the localization after both; the
        // settings store and the data directory are released later with the fixture members.
        window.reset();
        state.reset();
        localization.reset();
    }

    NoteStore& store() { return state->notes(); }
    NoteSearch& search() { return state->search(); }
    NoteSearchView& view() { return *window->search(); }

    // A note with a body typed into the editor, as a user writes it.
    SessionPtr typedNote(const QString& title, const QString& body) {
        // The new note becomes the selected one, so the editor body typed into next belongs to it.
        store().createNewSession();
        const SessionPtr note = store().selectedSession();
        note->setTitle(title);
        type(window->editor()->body(), body);
        store().saveSessions();
        return note;
    }

    SessionPtr transcribedNote(const QString& title, const QString& transcription) {
        store().createNewSession();
        const SessionPtr note = store().selectedSession();
        note->setTitle(title);
        // The transcription is set directly and its flag too, without going through the editor.
        note->setTranscriptionContent(transcription);
        note->setHasTranscription(true);
        store().saveSessions();
        return note;
    }

    // Fixed change times (leaving a note in the editor marks it changed), then the index is
    // brought up to date.
    void dateNotes(const QList<std::pair<SessionPtr, int>>& days) {
        // The change times are set after all typing, because leaving a note in the editor marks it
        // changed again.
        for (const auto& [note, dayOfMonth] : days)
            note->setUpdatedAt(day(dayOfMonth));
        store().saveSessions();
        // The flush and the delivery of posted events hand the saved notes to the index; waiting
        // on settled() then keeps the queries from seeing older content.
        ASSERT_TRUE(settings->flush());
        QCoreApplication::sendPostedEvents();
        state->searchIndex().settled().waitForFinished();
    }

    // Waits for the answer to the standing query (the index thread answers through the event loop).
    bool waitForAnswer() {
        // The spy exists before the status is checked, so a change between the check and the wait
        // is still counted.
        QSignalSpy spy(&search(), &NoteSearch::statusChanged);
        while (search().status() == NoteSearch::Status::searching ||
               search().status() == NoteSearch::Status::indexing) {
            // Each status change may take up to 10 seconds; a timeout gives false, which the tests
            // assert on.
            if (!spy.wait(10000))
                return false;
        }
        return true;
    }

    QStringList resultTitles() const {
        QStringList titles;
        const SearchResultsModel* model = window->search()->model();
        // Rows are read in model order, which is the order the results are shown.
        for (int row = 0; row < model->rowCount(); ++row)
            titles.append(model->session(row)->title());
        return titles;
    }

    void clickResult(int row) {
        QListView* list = view().resultList();
        // The click goes to the middle of the row's rectangle on the viewport, where a mouse click
        // would land.
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }

    static QStringList marked(const QList<QTextEdit::ExtraSelection>& marks) {
        QStringList texts;
        for (const QTextEdit::ExtraSelection& mark : marks)
            texts.append(mark.cursor.selectedText());
        return texts;
    }

    test::TemporaryDataDir dataDir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    std::unique_ptr<MainContentViewMacOS> state;
    std::unique_ptr<MainWindowView> window;
};

TEST_F(NoteSearchViewTest, TheFieldFindsNotesAndEscapeBringsTheListBack) {
    const SessionPtr budget =
        typedNote(QStringLiteral("Budget meeting"), QStringLiteral("We discussed the Café budget."));
    const SessionPtr standup =
        transcribedNote(QStringLiteral("Standup"), QStringLiteral("The cafe opens at nine."));
    const SessionPtr other = typedNote(QStringLiteral("Other"), QStringLiteral("Nothing to see."));
    // Days 2, 3 and 4: of the two matching notes, Standup is newer and so comes first; Other never
    // matches.
    dateNotes({{budget, 2}, {standup, 3}, {other, 4}});

    // Ctrl+F from the note list goes to the search field.
    window->noteList()->setFocus();
    // Ctrl+F outside the editor body goes to the search field and does not open the find bar.
    QTest::keyClick(window->noteList(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(view().field()->hasFocus());
    EXPECT_FALSE(window->findBar()->isVisible());

    type(view().field(), QStringLiteral("cafe"));
    ASSERT_TRUE(waitForAnswer());
    EXPECT_TRUE(view().showsResults());
    EXPECT_FALSE(window->noteList()->isVisible());
    // "cafe" finds the "Café" typed in the body through accent folding, and the transcription's
    // "cafe".
    EXPECT_EQ(resultTitles(), (QStringList{QStringLiteral("Standup"), QStringLiteral("Budget meeting")}));

    // Appending " zzz" makes both words required, and no note has both.
    type(view().field(), QStringLiteral(" zzz"));
    ASSERT_TRUE(waitForAnswer());
    EXPECT_TRUE(resultTitles().isEmpty());
    EXPECT_TRUE(view().statusLabel()->isVisible());
    EXPECT_EQ(view().statusLabel()->text(), QStringLiteral("No notes found"));

    // Escape clears the field, ends the search and brings back the full note list.
    QTest::keyClick(view().field(), Qt::Key_Escape);
    EXPECT_TRUE(view().field()->text().isEmpty());
    EXPECT_FALSE(search().isActive());
    EXPECT_FALSE(view().showsResults());
    EXPECT_TRUE(window->noteList()->isVisible());
    EXPECT_EQ(window->noteList()->count(), store().count());
}

TEST_F(NoteSearchViewTest, ChoosingAResultOpensTheNoteWithTheMatchMarked) {
    const SessionPtr budget =
        typedNote(QStringLiteral("Budget meeting"), QStringLiteral("We discussed the Café budget."));
    const SessionPtr standup =
        transcribedNote(QStringLiteral("Standup"), QStringLiteral("Agenda.\nThe cafe opens at nine."));
    const SessionPtr other = typedNote(QStringLiteral("Other"), QStringLiteral("Nothing to see."));
    dateNotes({{budget, 2}, {standup, 3}, {other, 4}});

    view().focusField();
    // An uppercase, accented query still matches both notes.
    type(view().field(), QStringLiteral("CAFÉ"));
    ASSERT_TRUE(waitForAnswer());
    ASSERT_EQ(resultTitles().size(), 2);

    QSignalSpy requested(&search(), &NoteSearch::matchRequested);
    // Row 1 is the older Budget meeting.
    clickResult(1);
    EXPECT_EQ(store().selectedSession(), budget);
    ASSERT_EQ(requested.size(), 1);
    // The second signal argument names the field that holds the match; here it is the body.
    EXPECT_EQ(requested.at(0).at(1).value<NoteSearch::MatchField>(), NoteSearch::MatchField::body);
    EXPECT_EQ(marked(window->editor()->body()->extraSelections()), QStringList{QStringLiteral("Café")});
    // The cursor lands at the start of the match: "We discussed the " is 17 characters.
    EXPECT_EQ(window->editor()->body()->textCursor().position(), QStringLiteral("We discussed the ").size());

    // Standup's match is in its transcription, so the transcription editor is marked and the marks
    // on the body are cleared.
    clickResult(0);
    EXPECT_EQ(store().selectedSession(), standup);
    // The results stay while the query stands; the body of the other note is no longer marked.
    EXPECT_TRUE(view().showsResults());
    EXPECT_TRUE(window->editor()->body()->extraSelections().isEmpty());
    EXPECT_EQ(marked(window->transcriptionPanel()->transcriptionEditor()->extraSelections()),
              QStringList{QStringLiteral("cafe")});
    // The list's current row follows the note that was opened.
    EXPECT_EQ(view().model()->session(view().resultList()->currentIndex().row()), standup);
}

TEST_F(NoteSearchViewTest, CtrlFInTheBodyFindsInThisNote) {
    // The title also contains "Budget", but the find bar searches the body only; the prefix rule
    // also makes "budgets" a match.
    typedNote(QStringLiteral("Budget"), QStringLiteral("Budget one. Other words. budgets two."));
    QTextEdit* body = window->editor()->body();
    body->setFocus();
    QTest::keyClick(body, Qt::Key_F, Qt::ControlModifier);
    NoteFindBar* bar = window->findBar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->field()->hasFocus());
    EXPECT_FALSE(view().field()->hasFocus());

    type(bar->field(), QStringLiteral("budget"));
    EXPECT_EQ(marked(body->extraSelections()),
              (QStringList{QStringLiteral("Budget"), QStringLiteral("budgets")}));
    // The counter is one-based, while currentMatch() is zero-based, so Return moves it from 0 to
    // 1.
    EXPECT_EQ(bar->countLabel()->text(), QStringLiteral("1 of 2"));
    QTest::keyClick(bar->field(), Qt::Key_Return);
    EXPECT_EQ(bar->currentMatch(), 1);
    EXPECT_EQ(body->textCursor().selectedText(), QStringLiteral("budgets"));

    // Escape hides the bar and removes its marks, and the note search was never started.
    QTest::keyClick(bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(body->extraSelections().isEmpty());
    EXPECT_FALSE(search().isActive());
}

} // namespace

// A result's text keeps its own reading order and sits on the interface's side: in an Arabic
// interface a German passage still starts with its ellipsis and ends with its full stop.
TEST(SearchResultTextTest, ResultTextReadsInItsOwnOrderOnTheInterfacesSide) {
    // The reading order comes from each text's own script, while the placement comes from the
    // interface direction.
    const struct {
        const char* name;
        QString text;
        Qt::LayoutDirection interface;
        bool readsRightToLeft;
    } cases[] = {
        {"German passage, Arabic interface", QStringLiteral("…beginnt um neun Uhr im Café am Markt."),
         Qt::RightToLeft, false},
        {"German passage, English interface", QStringLiteral("…beginnt um neun Uhr im Café am Markt."),
         Qt::LeftToRight, false},
        {"Arabic passage, Arabic interface", QStringLiteral("…اجتماع الميزانية يوم الاثنين."),
         Qt::RightToLeft, true},
        {"Arabic passage, English interface", QStringLiteral("…اجتماع الميزانية يوم الاثنين."),
         Qt::LeftToRight, true},
    };
    constexpr qreal kWidth = 600;
    for (const auto& c : cases) {
        QTextLayout layout(c.text);
        // The option is built from the text and the interface direction; the layout then shows
        // both effects.
        layout.setTextOption(searchResultTextOption(c.text, c.interface, false));
        layout.beginLayout();
        QTextLine line = layout.createLine();
        ASSERT_TRUE(line.isValid()) << c.name;
        line.setLineWidth(kWidth);
        layout.endLayout();
        // For text read right to left, position 0 lies to the right of the end position.
        const qreal start = line.cursorToX(0);
        const qreal end = line.cursorToX(int(c.text.size()));
        EXPECT_EQ(start > end, c.readsRightToLeft) << c.name << ": start " << start << ", end " << end;
        // Within one pixel: on an RTL interface the rightmost edge reaches kWidth, otherwise the
        // leftmost edge is at 0.
        if (c.interface == Qt::RightToLeft)
            EXPECT_NEAR(std::max(start, end), kWidth, 1.0) << c.name << " sits on the right";
        else
            EXPECT_NEAR(std::min(start, end), 0.0, 1.0) << c.name << " sits on the left";
    }
}

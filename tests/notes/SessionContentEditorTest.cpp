/*
 * Drives SessionContentEditor the way the UI does and checks what reaches the note and the store.
 * Each test builds a note, opens an editor on it, types through the editor's RichTextContext
 * cursor, and then waits for the bodyCommitted signal or destroys the editor. It then inspects the
 * note's content, updatedAt, rich body and the number of persist-callback calls. The editor must
 * get appear() before typing. Commits are timed by setCommitDelay, which is a pause after the last
 * key, and by setMaxCommitDelay, which is a bound during steady typing. Destroying the editor or
 * emitting the store's flushRequested forces any pending edit to be stored.
 */
#include "RichTextDump.h"

#include "base/SettingsStore.h"
#include "notes/NoteStore.h"
#include "notes/RichTextAttachments.h"
#include "notes/RtfdCodec.h"
#include "notes/SessionContentEditor.h"
#include "support/TemporaryDataDir.h"

#include <QBuffer>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QThreadPool>

#include <gtest/gtest.h>

using namespace quorvel;
using quorvel::testing::dump;

namespace {

// Evaluated once, when the binary loads, so every note and every comparison shares the same
// instant. Equality with it proves the editor left updatedAt alone, and EXPECT_GT proves it was
// touched.
const QDateTime kLastWeek = QDateTime::currentDateTimeUtc().addDays(-7);

// Both timestamps are set to kLastWeek so a touch shows up. The default empty RichText gives a
// note whose body exists only as plain content.
SessionPtr noteFromLastWeek(const QString& content, const RichText& body = {}) {
    Session::Fields f;
    f.id = QUuid::createUuid();
    f.title = QStringLiteral("old note");
    f.content = content;
    f.richContent = body;
    f.createdAt = kLastWeek;
    f.updatedAt = kLastWeek;
    return SessionPtr::create(std::move(f));
}

// Encodes a solid-colour image to PNG in memory. The same bytes are written to disk and later
// compared byte for byte with the stored attachment.
QByteArray pngBytes(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class EditorTest : public ::testing::Test {
protected:
    // The persist callback counts saves, and the context callback records the pointer the editor
    // hands out. The cursor is moved to the end after appear(), so typed text appends: "abc" plus
    // "d" gives "abcd".
    std::unique_ptr<SessionContentEditor> open(const SessionPtr& note) {
        auto editor = std::make_unique<SessionContentEditor>(
            note, [this] { ++persisted; }, [this](RichTextContext* c) { context = c; }, &codec);
        editor->appear();
        QTextCursor end = editor->context()->cursor();
        end.movePosition(QTextCursor::End);
        editor->context()->setCursor(end);
        return editor;
    }

    // Types at the cursor as a user would, in the typing format the toolbar set.
    static void type(SessionContentEditor& editor, const QString& text) {
        QTextCursor cursor = editor.context()->cursor();
        cursor.insertText(text);
        editor.context()->setCursor(cursor);
    }

    // The spy exists before waiting, so only a commit after this call counts. A 10 s timeout fails
    // the test.
    static void waitForCommit(SessionContentEditor& editor) {
        QSignalSpy committed(&editor, &SessionContentEditor::bodyCommitted);
        ASSERT_TRUE(committed.wait(10000));
    }

    // A single codec shared by the editor under test and by the decoding checks.
    const RtfdCodec codec;
    // Counts persist-callback calls. Tests expect 0 for a pure view, 1 for one commit, and fewer
    // than the keystrokes for batched typing.
    int persisted = 0;
    RichTextContext* context = nullptr;
};

// Opening, reading and spinning the event loop once must neither touch updatedAt nor persist
// anything.
TEST_F(EditorTest, ViewingANoteIsNoEdit) {
    const SessionPtr note =
        noteFromLastWeek(QStringLiteral("abc"), RichText::fromPlainText(QStringLiteral("abc")));
    {
        auto editor = open(note);
        EXPECT_EQ(context, editor->context());
        EXPECT_EQ(editor->context()->document()->toPlainText(), QStringLiteral("abc"));
        // Lets any queued or zero-delay work run, so a commit started merely by opening would show
        // here.
        QCoreApplication::processEvents();
        EXPECT_FALSE(editor->hasUncommittedEdits());
    } // closed without an edit
    EXPECT_EQ(note->updatedAt(), kLastWeek);
    EXPECT_EQ(persisted, 0);
}

// A note without a rich body still opens with its text, and its richContent already reads as that
// text before any edit.
TEST_F(EditorTest, APlainOnlyNoteOpensWithItsTextAndItsFirstEditStoresTheRichForm) {
    const SessionPtr note = noteFromLastWeek(QStringLiteral("abc"));
    auto editor = open(note);
    EXPECT_EQ(editor->context()->document()->toPlainText(), QStringLiteral("abc"));
    EXPECT_EQ(note->richContent().toPlainText(), QStringLiteral("abc"));
    EXPECT_EQ(note->updatedAt(), kLastWeek);

    type(*editor, QStringLiteral("d"));
    waitForCommit(*editor);
    EXPECT_EQ(note->content(), QStringLiteral("abcd"));
    EXPECT_GT(note->updatedAt(), kLastWeek);
    EXPECT_EQ(persisted, 1);
    // Serialised off the main thread already: the save takes the ready form.
    const std::optional<QByteArray> stored = note->richContent().storedForm(&codec);
    ASSERT_TRUE(stored);
    const auto decoded = codec.decode(QByteArray::fromBase64(*stored));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->toPlainText(), QStringLiteral("abcd"));
}

TEST_F(EditorTest, QuickEditsAreCommittedTogetherAndNothingIsLost) {
    const SessionPtr note = noteFromLastWeek(QString());
    auto editor = open(note);
    // A 50 ms pause rule means the five keys typed in a row fall inside one or a few commits.
    editor->setCommitDelay(50);
    for (QChar c : QStringLiteral("hello"))
        type(*editor, QString(c));
    waitForCommit(*editor);
    // A commit may leave later keys pending, so waiting repeats until nothing is left.
    while (editor->hasUncommittedEdits())
        waitForCommit(*editor);
    EXPECT_EQ(note->content(), QStringLiteral("hello"));
    // Fewer than five saves for five keys shows that keystrokes were batched.
    EXPECT_LT(persisted, 5);
}

TEST_F(EditorTest, ClosingStoresAnUncommittedEditOnly) {
    const SessionPtr note =
        noteFromLastWeek(QStringLiteral("x"), RichText::fromPlainText(QStringLiteral("x")));
    {
        auto editor = open(note);
        // Toggling bold with no selection changes only the typing format, so "x" stays plain and
        // the typed "y" is bold, as the dump shows.
        editor->setCommitDelay(60000); // the edit is still waiting when the note is left
        editor->context()->toggleBold();
        type(*editor, QStringLiteral("y"));
        EXPECT_TRUE(editor->hasUncommittedEdits());
    }
    // The editor was destroyed at the closing brace with the timer still waiting. That destruction
    // alone stored "xy", with exactly one persist.
    EXPECT_EQ(note->content(), QStringLiteral("xy"));
    EXPECT_GT(note->updatedAt(), kLastWeek);
    EXPECT_EQ(persisted, 1);
    ASSERT_TRUE(note->richContent().document());
    EXPECT_EQ(dump(*note->richContent().document()), "¶[]{}x{bold}y\n");
}

// Typing on while a commit is serialised on a worker, then waiting, leaving the note at once, or
// flushing with the note still open (the process is about to end): every save carries a longer
// text than the one before, the worker's older copy never lands after the flush, and the file on
// disk ends with all of it.
TEST_F(EditorTest, EditsDuringACommitAreSavedInOrderAndLeavingOrFlushingWritesThem) {
    enum class Then { wait, leave, flush };
    // Each scenario gets a fresh data directory and store, so saves from one case never leak into
    // the next.
    for (const Then then : {Then::wait, Then::leave, Then::flush}) {
        SCOPED_TRACE(int(then));
        test::TemporaryDataDir dir;
        QStringList saved;
        {
            SettingsStore settings(dir.settingsPath());
            NoteStore store(settings);
            store.createNewSession();
            const SessionPtr note = store.selectedSession();
            auto editor = std::make_unique<SessionContentEditor>(
                note,
                [&] {
                    // Records the content each save sees, so the order of saves can be checked
                    // below.
                    saved << note->content();
                    store.saveSessions();
                },
                SessionContentEditor::ContextCallback(), &store.richTextCodec());
            // Routes the store's flush request into the editor, so flushPendingSaves first makes
            // the editor commit the text now on screen.
            QObject::connect(&store, &NoteStore::flushRequested, editor.get(),
                             &SessionContentEditor::commitNow);
            editor->appear();
            // A zero delay starts the commit for "first" on the next event-loop turn. The wait
            // below holds until its worker is busy, so " second" is typed during it.
            editor->setCommitDelay(0);
            type(*editor, QStringLiteral("first"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return editor->isCommitting(); }, 10000));
            type(*editor, QStringLiteral(" second"));
            if (then == Then::wait) {
                while (editor->hasUncommittedEdits())
                    waitForCommit(*editor);
            } else if (then == Then::flush) {
                ASSERT_TRUE(store.flushPendingSaves());
                // The flushed bytes under the guest notes key already contain the full text.
                EXPECT_TRUE(dir.storedBytes(QStringLiteral("SavedNotes_Guest")).contains("first second"));
                EXPECT_FALSE(editor->hasUncommittedEdits());
                // The worker's copy of "first" finishes after the flush and must be dropped.
                QThreadPool::globalInstance()->waitForDone();
                QCoreApplication::processEvents();
                EXPECT_EQ(note->content(), QStringLiteral("first second"));
            }
            // For Then::leave, this destruction, with a commit still running, is what must store "
            // second".
            editor.reset();
            ASSERT_TRUE(settings.flush());
        }
        ASSERT_FALSE(saved.isEmpty());
        // Each save must extend the one before: "first" then "first second" passes, while "first
        // second" then "first" fails.
        for (qsizetype i = 1; i < saved.size(); ++i)
            EXPECT_TRUE(saved.at(i).startsWith(saved.at(i - 1))) << saved.join(u'|').toStdString();
        EXPECT_EQ(saved.last(), QStringLiteral("first second"));

        // Reads the store back from disk, so the check covers what was written, not just the
        // in-memory note.
        SettingsStore reopened(dir.settingsPath());
        const auto stored = decodeSessions(reopened.bytes(QStringLiteral("SavedNotes_Guest")), codec);
        ASSERT_TRUE(stored && stored->size() == 1);
        EXPECT_EQ(stored->at(0)->content(), QStringLiteral("first second"));
        EXPECT_EQ(stored->at(0)->richContent().toPlainText(), QStringLiteral("first second"));
    }
}

// Steady typing, one key per event-loop turn, never pauses long enough for the pause rule: the
// bound commits anyway, while the typing goes on.
TEST_F(EditorTest, SteadyTypingIsCommittedAtTheBound) {
    const SessionPtr note = noteFromLastWeek(QString());
    auto editor = open(note);
    // The one-hour pause rule never fires. Only the 20 ms bound can commit while a key arrives
    // every millisecond or so.
    editor->setCommitDelay(3'600'000);
    editor->setMaxCommitDelay(20);
    QSignalSpy committed(editor.get(), &SessionContentEditor::bodyCommitted);
    int keys = 0;
    // The 100000-key cap stops the loop if no commit ever comes.
    while (committed.isEmpty() && keys < 100'000) {
        type(*editor, QStringLiteral("k"));
        ++keys;
        QTest::qWait(1);
    }
    ASSERT_FALSE(committed.isEmpty()) << keys << " keys, no commit";
    // At least two keys reached the committed text, so the commit came mid-typing rather than
    // after the first key.
    EXPECT_TRUE(note->content().startsWith(QStringLiteral("kk")));
}

TEST_F(EditorTest, ToolbarActionsFormatTheSelection) {
    const SessionPtr note =
        noteFromLastWeek(QStringLiteral("word"), RichText::fromPlainText(QStringLiteral("word")));
    auto editor = open(note);
    RichTextContext* c = editor->context();
    QTextCursor all = c->cursor();
    // Every action below applies to the whole selected word rather than only to the typing format.
    all.select(QTextCursor::Document);
    c->setCursor(all);
    c->toggleBold();
    c->toggleItalic();
    c->toggleUnderline();
    c->toggleSuperscript();
    c->setTextColor(QColor(255, 0, 0));
    c->setBackgroundColor(QColor(255, 255, 0));
    c->setFontFamily(QStringLiteral("DejaVu Serif"));
    c->setFontPointSize(18);
    c->setAlignment(Qt::AlignHCenter);
    c->indent();
    c->indent();
    // Two indents and one outdent leave one indent step, which the dump shows as left=30. The
    // value align=4 is Qt::AlignHCenter.
    c->outdent();
    EXPECT_EQ(dump(*c->document()), "¶[align=4,left=30]{font=DejaVu Serif,size=18.000,bold,italic,underline,"
                                    "fg=#ffff0000,bg=#ffffff00,super}word\n");
    // Superscript is turned off before subscript is turned on. The check reads the format at the
    // cursor, not the dump.
    c->toggleSuperscript();
    c->toggleSubscript();
    EXPECT_EQ(c->currentCharFormat().verticalAlignment(), QTextCharFormat::AlignSubScript);
    // Undo goes back step by step to the loaded text, but not further (not into another note).
    while (c->document()->isUndoAvailable())
        c->document()->undo();
    EXPECT_EQ(dump(*c->document()), "¶[]{}word\n");
}

TEST_F(EditorTest, InsertedImagesKeepTheirFileAndSizeAndMoveTheCursor) {
    QTemporaryDir dir;
    const QString photo = dir.filePath(QStringLiteral("photo.png"));
    // 2000 by 1000 pixels, so the stored size can be checked against known numbers.
    const QByteArray bytes = pngBytes(2000, 1000);
    QFile file(photo);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    const QString notAnImage = dir.filePath(QStringLiteral("notes.txt"));
    QFile text(notAnImage);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("just words");
    text.close();

    const SessionPtr note =
        noteFromLastWeek(QStringLiteral("ab"), RichText::fromPlainText(QStringLiteral("ab")));
    auto editor = open(note);
    QTextCursor cursor = editor->context()->cursor();
    // Position 1 lies between "a" and "b", so the image lands in the middle.
    cursor.setPosition(1);
    editor->context()->setCursor(cursor);
    // A file that is not an image, and a missing file, are both refused with false.
    EXPECT_FALSE(editor->insertImage(notAnImage));
    EXPECT_FALSE(editor->insertImage(dir.filePath(QStringLiteral("missing.png"))));
    ASSERT_TRUE(editor->insertImage(photo));
    // The cursor moves past the inserted image from 1 to 2, so further typing follows it.
    EXPECT_EQ(editor->context()->cursor().position(), 2);
    waitForCommit(*editor);

    const QTextDocument* body = note->richContent().document();
    ASSERT_TRUE(body);
    // The image occupies one character, U+FFFC, between "a" and "b".
    EXPECT_EQ(body->toPlainText(), QStringLiteral("a\uFFFCb"));
    // QTextCursor needs a non-const document. At position 2, charFormat gives the format of the
    // character before it, which is the image.
    QTextCursor at(const_cast<QTextDocument*>(body));
    at.setPosition(2);
    const QTextImageFormat image = at.charFormat().toImageFormat();
    EXPECT_EQ(attachments::data(*body, image), bytes); // the file itself, not re-encoded
    // The size in points equals the pixel size of the file, 2000 by 1000.
    EXPECT_EQ(attachments::sizeInPoints(*body, image), QSizeF(2000, 1000));
}

} // namespace

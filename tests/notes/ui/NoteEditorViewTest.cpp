// The note editor and the export dialogs in the real main window over a real settings file.
#include "../RichTextDump.h"

#include "app/MainContentViewMacOS.h"
#include "app/ui/MainWindowView.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "notes/NoteStore.h"
#include "notes/RichTextAttachments.h"
#include "notes/RichTextContext.h"
#include "notes/RtfdCodec.h"
#include "notes/SessionContentEditor.h"
#include "notes/ui/CustomRichTextFormatToolbar.h"
#include "notes/ui/ExportDialogs.h"
#include "notes/ui/NoteListView.h"
#include "notes/ui/SessionContentEditorView.h"
#include "support/EnglishInterface.h"
#include "support/TemporaryDataDir.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFileDialog>
#include <QFontComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace quorvel;
using quorvel::testing::dump;

namespace {

// Runs the whole main window over a temporary data directory. open builds the settings, the
// English interface, the content state and the window in that order, and close tears them down in
// reverse. A close followed by an open therefore acts as a restart that must read everything back
// from the settings file.
class NoteEditorViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dataDir.isValid());
        // The data directory variable is set before anything is built, so the window's parts use
        // the temporary directory.
        qputenv("QUORVEL_DATA_DIR", dataDir.path().toUtf8());
        open();
    }
    void TearDown() override { close(); }

    void open() {
        settings = std::make_unique<SettingsStore>(dataDir.settingsPath());
        localization = test::englishInterface(settings.get());
        state = std::make_unique<MainContentViewMacOS>(*settings);
        window = std::make_unique<MainWindowView>(*state);
        window->resize(1200, 800);
        window->show();
        // Lets the shown window finish its pending layout and events before a test starts
        // clicking.
        QCoreApplication::processEvents();
    }
    void close() {
        window.reset();
        state.reset();
        localization.reset();
        settings.reset();
    }

    // Finds a widget by object name; a missing one is recorded as a failure with its name and
    // comes back as null.
    template <typename T> T* child(const char* name) const {
        T* found = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    SessionContentEditorView* editorView() const { return window->editor(); }
    QTextEdit* body() const { return editorView()->body(); }

    // Clicks the centre of a row in the note list, as a person would, instead of selecting it
    // through the model.
    void clickRow(int row) {
        NoteListView* list = window->noteList();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(row)).center());
        QCoreApplication::processEvents();
    }

    test::TemporaryDataDir dataDir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    std::unique_ptr<MainContentViewMacOS> state;
    std::unique_ptr<MainWindowView> window;
};

// Encodes a solid-colour PNG of the given size in memory, for inserting and pasting images.
QByteArray pngBytes(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 60, 20));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TEST_F(NoteEditorViewTest, FormattedTextAndAPhotoSurviveSwitchingNotesAndARestart) {
    const QString photo = dataDir.filePath(QStringLiteral("photo.png"));
    // 1600 × 900 is wider than the 1200-pixel window, so the picture must be scaled down for
    // display.
    const QByteArray photoBytes = pngBytes(1600, 900);
    {
        QFile file(photo);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(photoBytes);
    }
    EXPECT_EQ(body()->placeholderText(), QStringLiteral("Start taking notes..."));

    QLineEdit* title = child<QLineEdit>("noteTitleField");
    title->setFocus();
    QTest::keyClicks(title, QStringLiteral("Photo note"));
    body()->setFocus();
    QTest::keyClicks(body(), QStringLiteral("Plain "));
    QTest::keyClick(body(), Qt::Key_B, Qt::ControlModifier);
    QTest::keyClicks(body(), QStringLiteral("bold"));
    QTest::keyClick(body(), Qt::Key_B, Qt::ControlModifier);
    QTest::keyClicks(body(), QStringLiteral(" "));

    // The toolbar's button opens the chooser; choosing the file inserts it at the cursor.
    QTest::mouseClick(child<QToolButton>("insertImageButton"), Qt::LeftButton);
    auto* chooser = window->findChild<QFileDialog*>();
    ASSERT_NE(chooser, nullptr);
    chooser->selectFile(photo);
    QMetaObject::invokeMethod(chooser, "accept");
    QCoreApplication::processEvents();
    // The cursor sits after "Plain " (6), "bold" (4), a space (1) and the image, which takes one
    // position: 12.
    EXPECT_EQ(body()->textCursor().position(), 12); // behind the image
    const std::string edited = dump(*body()->document());
    EXPECT_NE(edited.find("{bold}bold"), std::string::npos) << edited;
    // The image keeps its own 1600 × 900 in the document even though it is shown smaller.
    EXPECT_NE(edited.find("image=1600x900"), std::string::npos) << edited;

    // Shown no wider than the editor, stored at its own size.
    const QSizeF shown = body()->document()->documentLayout()->documentSize();
    // One pixel of slack allows for rounding in the layout.
    EXPECT_LE(shown.width(), body()->viewport()->width() + 1);

    // Another note, then back, then a restart.
    QTest::mouseClick(child<QToolButton>("createNoteButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    // The new note becomes the selected, empty one at the top, so the photo note moves to row 1.
    EXPECT_TRUE(body()->document()->isEmpty());
    clickRow(1);
    EXPECT_EQ(dump(*body()->document()), edited);
    // The new note was left empty: it is gone, the photo note is the only one.
    EXPECT_EQ(state->notes().count(), 1);
    // Closing and opening again rebuilds everything from the settings file, as a restart does.
    close();
    open();
    // Only one note remains after the restart, so it is row 0.
    clickRow(0);
    EXPECT_EQ(child<QLineEdit>("noteTitleField")->text(), QStringLiteral("Photo note"));
    EXPECT_EQ(dump(*body()->document()), edited);
}

TEST_F(NoteEditorViewTest, SteadyTypingIsSavedWithinTheBoundWithoutAPause) {
    // The pause never comes: only the bound can save while the typing goes on.
    editorView()->setCommitDelays(3'600'000, 150);
    QTest::mouseClick(child<QToolButton>("createNoteButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    body()->setFocus();

    QString typed;
    QTimer typist;
    typist.setInterval(5);
    QObject::connect(&typist, &QTimer::timeout, [&] {
        // Cycles through the 14 characters of "steady typing ", one key on each 5 ms tick.
        const QChar key = QLatin1Char("steady typing "[typed.size() % 14]);
        QTest::keyClick(body(), key.toLatin1());
        typed += key;
    });
    typist.start();
    // The loop polls every 10 ms for up to 6000 rounds, about a minute, reading the stored bytes
    // straight from the data directory rather than through the open store.
    QByteArray stored;
    // Typing for a minute at most; another process reading the database sees the text meanwhile.
    for (int round = 0; round < 6000 && !stored.contains("steady typ"); ++round) {
        QTest::qWait(10);
        stored = dataDir.storedBytes(QStringLiteral("SavedNotes_Guest"));
    }
    typist.stop();
    // Seeing "steady typ" in storage needs at least ten keys saved while the timer was still
    // typing.
    EXPECT_TRUE(stored.contains("steady typ")) << typed.size() << " keys typed, nothing saved";
    EXPECT_GT(typed.size(), 10);
}

TEST_F(NoteEditorViewTest, ClickingThroughNotesChangesNothing) {
    // Two notes with bodies, stored a week ago.
    const QDateTime lastWeek = QDateTime::currentDateTimeUtc().addDays(-7);
    SessionList notes;
    for (const char* text : {"first body", "second body"}) {
        Session::Fields f;
        f.id = QUuid::createUuid();
        f.title = QString::fromLatin1(text);
        f.content = QString::fromLatin1(text);
        f.richContent = RichText::fromPlainText(f.content);
        // A creation and change time a week old makes any rewrite of the change time caused by
        // selecting a note show up as a different time.
        f.createdAt = lastWeek;
        f.updatedAt = lastWeek;
        notes.append(SessionPtr::create(std::move(f)));
    }
    // The window is closed while the notes are written, so on opening the stored list is the only
    // thing it reads.
    close();
    {
        SettingsStore store(dataDir.settingsPath());
        // The list is written under the key the typing test reads, encoded with the codec the
        // notes use, and flushed to disk before the window opens.
        store.setBytes(QStringLiteral("SavedNotes_Guest"), encodeSessions(notes, RtfdCodec()));
        store.flush();
    }
    open();
    clickRow(1);
    clickRow(0);
    clickRow(1);
    close();
    open();
    // After clicking back and forth and restarting, each note must still carry the week-old change
    // time, compared in whole seconds.
    for (const SessionPtr& note : state->notes().sessions())
        EXPECT_EQ(note->updatedAt().toSecsSinceEpoch(), lastWeek.toSecsSinceEpoch())
            << note->title().toStdString();
}

TEST_F(NoteEditorViewTest, ExportReportsSuccessAndFailureAndRefusesAnEmptyNote) {
    // The dialogs are built over the window; their finished signal carries the success of each
    // export as its first argument.
    ExportDialogs dialogs(window.get(), state->settings());
    QSignalSpy finished(&dialogs, &ExportDialogs::finished);

    // An empty note: warning, nothing written.
    dialogs.exportSelectedNote(state->notes().selectedSession(), state->currentEditorContext(),
                               ExportFormat::txt);
    // The freshly opened window has a selected note with nothing in it, so the export is refused
    // with a warning and nothing is written.
    auto* warning = window->findChild<QMessageBox*>(QStringLiteral("exportFailedAlert"));
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->text(), QStringLiteral("Export Failed"));
    EXPECT_EQ(warning->informativeText(),
              QStringLiteral("Cannot export empty note. Please add some content first."));
    EXPECT_EQ(warning->icon(), QMessageBox::Warning);
    warning->accept();
    // Posted deletions are run so the dismissed box is really gone, and a later search by the same
    // object name does not find it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A folder nobody may write to (for root, whose rights pass any folder, a path under a file).
    const QString folder = dataDir.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QString target = folder + QStringLiteral("/note.pdf");
    // Root may write into a folder without write permission, so for root the target is placed
    // under an ordinary file instead, a path no user can create.
    if (geteuid() == 0) {
        QFile file(folder + QStringLiteral("/plain-file"));
        QFile::setPermissions(folder,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        target = folder + QStringLiteral("/plain-file/note.pdf");
    }
    // The folder's entries are listed first so the test can show that the failed export left
    // nothing behind.
    const QStringList before = QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    qsizetype reportsBefore = finished.size();
    dialogs.writeAndReport(RichText::fromPlainText(QStringLiteral("body")), ExportFormat::pdf, target);
    // Writing is reported through the signal, so the test waits up to 20 s for one more report
    // than before.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() > reportsBefore; }, 20000));
    EXPECT_FALSE(finished.last().at(0).toBool());
    auto* alert = window->findChild<QMessageBox*>(QStringLiteral("exportFailedAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->icon(), QMessageBox::Critical);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(alert->informativeText().startsWith(QStringLiteral("Failed to export file: ")))
        << alert->informativeText().toStdString();
    // The message must carry a reason after its prefix, not the prefix alone.
    EXPECT_GT(alert->informativeText().size(), QStringLiteral("Failed to export file: ").size());
    EXPECT_EQ(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), before);
    alert->accept();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The owner gets write access back once the failing case is done.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Success: a notification (here, without a notification service, inside the window).
    const QString written = dataDir.filePath(QStringLiteral("note.txt"));
    reportsBefore = finished.size();
    dialogs.writeAndReport(RichText::fromPlainText(QStringLiteral("body")), ExportFormat::txt, written);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() > reportsBefore; }, 20000));
    EXPECT_TRUE(finished.last().at(0).toBool());
    EXPECT_TRUE(QFile::exists(written));
    // A success raises no failure alert, and the earlier one was deleted above, so none is found.
    EXPECT_EQ(window->findChild<QMessageBox*>(QStringLiteral("exportFailedAlert")), nullptr);
}

TEST_F(NoteEditorViewTest, SubtitleExportNeedsTimestampsAndWritesTheCues) {
    ExportDialogs dialogs(window.get(), state->settings());
    QSignalSpy finished(&dialogs, &ExportDialogs::finished);
    const SessionPtr note = state->notes().selectedSession();

    // Plain text without any bracketed time range gives a subtitle export nothing to write.
    note->setTranscriptionContent(QStringLiteral("No times in here."));
    dialogs.exportSelectedNote(note, state->currentEditorContext(), ExportFormat::srt);
    auto* warning = window->findChild<QMessageBox*>(QStringLiteral("exportFailedAlert"));
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->informativeText(), QStringLiteral("This note has no transcription with timestamps."));
    EXPECT_EQ(window->findChild<QFileDialog*>(QStringLiteral("exportSavePanel")), nullptr);
    // The refusal is still reported once through the signal, as a failure.
    ASSERT_EQ(finished.size(), 1);
    EXPECT_FALSE(finished.last().at(0).toBool());
    warning->accept();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // With timestamps the save panel opens for the subtitle file, even for a note without a body.
    const QString timed = QStringLiteral("[00:00:02.000 --> 00:00:04.500] Hi");
    // One timed line, 2.0 s to 4.5 s, is enough; the note has no body.
    note->setTranscriptionContent(timed);
    dialogs.exportSelectedNote(note, state->currentEditorContext(), ExportFormat::vtt);
    auto* panel = window->findChild<QFileDialog*>(QStringLiteral("exportSavePanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Export as VTT"));
    EXPECT_TRUE(panel->selectedFiles().value(0).endsWith(QStringLiteral(".vtt")))
        << panel->selectedFiles().value(0).toStdString();
    // The panel is only checked and rejected; the writing is driven directly below with a known
    // path.
    panel->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const QString written = dataDir.filePath(QStringLiteral("talk.vtt"));
    const qsizetype reportsBefore = finished.size();
    dialogs.writeSubtitlesAndReport(timed, ExportFormat::vtt, written);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() > reportsBefore; }, 20000));
    EXPECT_TRUE(finished.last().at(0).toBool());
    QFile file(written);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file starts with the WEBVTT header and a blank line; the cue keeps the times without
    // brackets and puts the text on the next line.
    EXPECT_EQ(file.readAll(), QByteArray("WEBVTT\n\n00:00:02.000 --> 00:00:04.500\nHi\n"));
}

// A note of three paragraphs: bold 20 pt left-aligned, italic right-aligned in the default size,
// and a centred one mixing 24 pt red and 10 pt text.
void writeToolbarFixture(RichTextContext& context) {
    // Positions: "Bold heading" is 0–11, the block break 12, "italic words" 13–24, the break 25,
    // "big" 26–28 and "small" 29–33; the cursor cases below rely on them.
    QTextCursor cursor(context.document());
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    bold.setFontPointSize(20);
    cursor.insertText(QStringLiteral("Bold heading"), bold);
    QTextBlockFormat right;
    right.setAlignment(Qt::AlignRight);
    cursor.insertBlock(right, QTextCharFormat());
    QTextCharFormat italic;
    italic.setFontItalic(true);
    cursor.insertText(QStringLiteral("italic words"), italic);
    QTextBlockFormat centre;
    centre.setAlignment(Qt::AlignHCenter);
    cursor.insertBlock(centre, QTextCharFormat());
    QTextCharFormat big;
    big.setFontPointSize(24);
    big.setForeground(QColor(Qt::red));
    cursor.insertText(QStringLiteral("big"), big);
    QTextCharFormat small;
    small.setFontPointSize(10);
    cursor.insertText(QStringLiteral("small"), small);
}

TEST_F(NoteEditorViewTest, TheToolbarShowsTheFormatAtTheCursorOrSelection) {
    // The document is filled through the editor context rather than by typing, so the exact
    // formats are known.
    auto* context = qobject_cast<RichTextContext*>(state->currentEditorContext());
    ASSERT_NE(context, nullptr);
    writeToolbarFixture(*context);
    QCoreApplication::processEvents();
    auto* fonts = child<QFontComboBox>("fontPicker");
    auto* size = child<QComboBox>("fontSizePicker");
    const QString defaultFamily = QFontInfo(body()->document()->defaultFont()).family();
    // Each case sets a cursor or selection and lists what the toolbar must show; an empty
    // alignment, size or family means the selection mixes values and the control shows none.
    const struct {
        const char* name;
        int anchor;
        int position;
        bool bold, italic;
        const char* alignment; // "left", "center", "right" or "" for mixed
        QString size;          // "" for mixed
        QString family;        // "" for mixed
    } cases[] = {
        {"inside the bold heading", 3, 3, true, false, "left", QStringLiteral("20"), defaultFamily},
        {"inside the italic line", 17, 17, false, true, "right", QStringLiteral("12"), defaultFamily},
        {"inside the 24 pt word", 27, 27, false, false, "center", QStringLiteral("24"), defaultFamily},
        {"bold and italic lines selected", 2, 18, false, false, "", QString(), defaultFamily},
        {"24 and 10 pt selected", 27, 31, false, false, "center", QString(), defaultFamily},
        {"italic words only", 14, 24, false, true, "right", QStringLiteral("12"), defaultFamily},
    };
    // Case 4 spans the bold 20 pt line and the italic line, so weight, italic, alignment and size
    // are mixed; case 5 covers "ig" in 24 pt and "sm" in 10 pt within one centred block; the
    // italic run sets no size and shows as 12.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTextCursor cursor(body()->document());
        cursor.setPosition(c.anchor);
        cursor.setPosition(c.position, QTextCursor::KeepAnchor);
        body()->setTextCursor(cursor);
        QCoreApplication::processEvents();
        EXPECT_EQ(child<QToolButton>("boldButton")->isChecked(), c.bold);
        EXPECT_EQ(child<QToolButton>("italicButton")->isChecked(), c.italic);
        const std::string alignment = c.alignment;
        EXPECT_EQ(child<QToolButton>("alignLeftButton")->isChecked(), alignment == "left");
        EXPECT_EQ(child<QToolButton>("alignCenterButton")->isChecked(), alignment == "center");
        EXPECT_EQ(child<QToolButton>("alignRightButton")->isChecked(), alignment == "right");
        EXPECT_EQ(size->currentText(), c.size);
        EXPECT_EQ(fonts->currentText(), c.family);
    }

    // The size shown is the size stored: choosing one stores exactly it.
    QTextCursor word(body()->document());
    // Selects positions 17–24, "ic word" inside the italic line, and types 15 into the size box.
    word.setPosition(17);
    word.setPosition(24, QTextCursor::KeepAnchor);
    body()->setTextCursor(word);
    size->setFocus();
    size->lineEdit()->selectAll();
    QTest::keyClicks(size, QStringLiteral("15"));
    QTest::keyClick(size, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(size->currentText(), QStringLiteral("15"));
    QTextCursor inside(body()->document());
    // A cursor at 20 takes the format of the character before it, at 19, which lies inside the
    // resized selection.
    inside.setPosition(20);
    EXPECT_EQ(inside.charFormat().fontPointSize(), 15);
}

TEST_F(NoteEditorViewTest, OnlyInstalledFontFamiliesCanBeChosen) {
    auto* fonts = child<QFontComboBox>("fontPicker");
    body()->setFocus();
    QTest::keyClicks(body(), QStringLiteral("abc"));
    fonts->setFocus();
    // Whatever the font box makes of the typed "x", every family stored on the text typed before
    // and after must be an installed one.
    QTest::keyClicks(fonts, QStringLiteral("x"));
    QTest::keyClick(fonts, Qt::Key_Return);
    body()->setFocus();
    QTest::keyClicks(body(), QStringLiteral("def"));
    QCoreApplication::processEvents();
    const QStringList installed = QFontDatabase::families();
    // Every fragment of every block is checked, so a family applied to any run counts.
    for (QTextBlock block = body()->document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            for (const QString& family : it.fragment().charFormat().fontFamilies().toStringList())
                EXPECT_TRUE(installed.contains(family)) << family.toStdString();
}

TEST_F(NoteEditorViewTest, TheColourDialogOpensOnTheColourAtTheCursor) {
    auto* context = qobject_cast<RichTextContext*>(state->currentEditorContext());
    ASSERT_NE(context, nullptr);
    writeToolbarFixture(*context);
    const struct {
        const char* name;
        int position;
        QColor expected;
    } cases[] = {
        {"red text", 27, QColor(Qt::red)},
        {"text in the palette's colour", 5, body()->palette().color(QPalette::Text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTextCursor cursor(body()->document());
        // A cursor takes the format of the character before it: at 27 that is the red "b", at 5 a
        // bold character with no colour of its own.
        cursor.setPosition(c.position);
        body()->setTextCursor(cursor);
        QTest::mouseClick(child<QToolButton>("textColorButton"), Qt::LeftButton);
        auto* dialog = window->findChild<QColorDialog*>(QStringLiteral("textColorDialog"));
        ASSERT_NE(dialog, nullptr);
        // Compared as RGB values, so the spec in which each colour was made does not affect the
        // result.
        EXPECT_EQ(dialog->currentColor().rgb(), c.expected.rgb());
        dialog->reject();
        // Deletes the rejected dialog so the next case finds the new one by its name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(NoteEditorViewTest, EnterInTheTitleGoesOnInTheBodyAndTabFollowsTheSameWay) {
    QLineEdit* title = child<QLineEdit>("noteTitleField");
    title->setFocus();
    QTest::keyClicks(title, QStringLiteral("Lecture"));
    // Return in the title moves focus into the body without adding a line to either field.
    QTest::keyClick(title, Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), body());
    QTest::keyClicks(body(), QStringLiteral("first line"));
    EXPECT_EQ(title->text(), QStringLiteral("Lecture"));
    EXPECT_EQ(body()->toPlainText(), QStringLiteral("first line"));

    EXPECT_EQ(title->nextInFocusChain(), body()) << "Tab from the title reaches the body";
    QWidget* afterBody = body()->nextInFocusChain();
    // Widgets that do not take focus by Tab are skipped, so the first one found is where Tab goes
    // next from the body.
    while (afterBody && !(afterBody->focusPolicy() & Qt::TabFocus))
        afterBody = afterBody->nextInFocusChain();
    EXPECT_EQ(afterBody, child<QFontComboBox>("fontPicker")) << "then the formatting toolbar";
}

TEST_F(NoteEditorViewTest, CopyAndPasteBetweenNotesKeepsFormattingAndImages) {
    auto* context = qobject_cast<RichTextContext*>(state->currentEditorContext());
    ASSERT_NE(context, nullptr);
    writeToolbarFixture(*context);
    QTextCursor image(body()->document());
    image.movePosition(QTextCursor::End);
    // The image goes in at the very end, after "small", so the copy holds text, formats and an
    // image.
    context->setCursor(image);
    ASSERT_TRUE(context->pasteImage(pngBytes(30, 10), image.position(), true));
    body()->selectAll();
    body()->copy();
    // The dump of the source note is the reference that the pasted note must match exactly.
    const std::string copied = dump(*body()->document());

    QTest::mouseClick(child<QToolButton>("createNoteButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    ASSERT_TRUE(body()->document()->isEmpty());
    body()->setFocus();
    QTest::keyClick(body(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(dump(*body()->document()), copied);
    // Typing goes on behind the paste, and is laid out and stored.
    QSignalSpy committed(editorView()->editor(), &SessionContentEditor::bodyCommitted);
    QTest::keyClicks(body(), QStringLiteral(" after"));
    EXPECT_TRUE(body()->toPlainText().endsWith(QStringLiteral(" after")));
    const QTextBlock last = body()->document()->lastBlock();
    // A positive height shows that the last block was laid out after the paste.
    EXPECT_GT(body()->document()->documentLayout()->blockBoundingRect(last).height(), 0);
    // Up to 10 s is allowed for the editor to commit the body to the note.
    ASSERT_TRUE(committed.wait(10000));
    EXPECT_TRUE(state->notes().selectedSession()->content().endsWith(QStringLiteral(" after")));

    // Ctrl+Shift+V: the same clipboard as characters only.
    QTest::keyClick(body(), Qt::Key_Return);
    // The plain paste starts on a new block, and every fragment from that block on is checked for
    // formats.
    const int from = body()->textCursor().position();
    QTest::keyClick(body(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(body()->toPlainText().endsWith(QStringLiteral("Bold heading\nitalic words\nbigsmall")))
        << body()->toPlainText().toStdString();
    for (QTextBlock block = body()->document()->findBlock(from); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            // Demi-bold or heavier counts as bold here.
            EXPECT_FALSE(f.fontItalic() || f.fontWeight() >= QFont::DemiBold || f.isImageFormat())
                << it.fragment().text().toStdString();
        }
}

TEST_F(NoteEditorViewTest, ListsFromTypingTabAndTheToolbarAreStoredWithTheNote) {
    body()->setFocus();
    // A leading "- " typed at the start of a line turns the block into a bullet list item, and the
    // dash is not kept in the text.
    QTest::keyClicks(body(), QStringLiteral("- milk"));
    QTest::keyClick(body(), Qt::Key_Return);
    QTest::keyClicks(body(), QStringLiteral("oat"));
    QTest::keyClick(body(), Qt::Key_Tab);
    QCoreApplication::processEvents();
    QTextDocument* document = body()->document();
    // Two blocks, "milk" and "oat", both list items.
    ASSERT_EQ(document->blockCount(), 2);
    ASSERT_NE(document->firstBlock().textList(), nullptr);
    ASSERT_NE(document->lastBlock().textList(), nullptr);
    EXPECT_EQ(document->firstBlock().text(), QStringLiteral("milk"));
    EXPECT_EQ(document->lastBlock().textList()->format().indent(), 2) << "Tab nests the item";
    EXPECT_TRUE(child<QToolButton>("bulletListButton")->isChecked());
    QTest::keyClick(body(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(document->lastBlock().textList()->format().indent(), 1);

    // The toolbar turns the item into a task; a click on its box ticks it.
    QTest::mouseClick(child<QToolButton>("checkListButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(document->lastBlock().blockFormat().marker(), QTextBlockFormat::MarkerType::Unchecked);
    EXPECT_TRUE(child<QToolButton>("checkListButton")->isChecked());
    const QRectF item = document->documentLayout()->blockBoundingRect(document->lastBlock());
    ASSERT_GT(item.height(), 0) << "the list is laid out";
    QPointF box;
    // Searches along the item's vertical centre, from 40 px left of the block to 20 px into it,
    // for the point where the layout reports a marker, which is the task's box.
    for (double x = item.left() - 40; x < item.left() + 20 && box.isNull(); x += 1)
        if (document->documentLayout()->blockWithMarkerAt(QPointF(x, item.center().y())).isValid())
            box = QPointF(x, item.center().y());
    ASSERT_FALSE(box.isNull()) << "the task's box is drawn";
    QTest::mouseClick(body()->viewport(), Qt::LeftButton, {}, box.toPoint());
    // A click on the box flips the marker from unchecked to checked.
    EXPECT_EQ(document->lastBlock().blockFormat().marker(), QTextBlockFormat::MarkerType::Checked);

    // Stored with the note: after switching notes and back the list is the same.
    const std::string shown = dump(*document);
    QTest::mouseClick(child<QToolButton>("createNoteButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    // The new note takes row 0, so the list note is row 1.
    clickRow(1);
    EXPECT_EQ(dump(*body()->document()), shown);
    EXPECT_EQ(body()->document()->lastBlock().blockFormat().marker(), QTextBlockFormat::MarkerType::Checked);
}

TEST_F(NoteEditorViewTest, TheSavePanelProposesTheSanitizedTitle) {
    ExportDialogs dialogs(window.get(), state->settings());
    ExportContent content;
    // The slash and the colon are each replaced by an underscore in the proposed file name.
    content.title = QStringLiteral("a/b:c");
    content.body = RichText::fromPlainText(QStringLiteral("x"));
    dialogs.exportNote(content, ExportFormat::pdf);
    auto* panel = window->findChild<QFileDialog*>(QStringLiteral("exportSavePanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Export as PDF"));
    EXPECT_TRUE(panel->selectedFiles().value(0).endsWith(QStringLiteral("/a_b_c.pdf")))
        << panel->selectedFiles().value(0).toStdString();
    auto* message = panel->findChild<QLabel*>(QStringLiteral("exportMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), QStringLiteral("Choose a location to save your PDF file"));

    // What to include: what the note has can be picked, the body is the default, and the last
    // section with content cannot be unticked.
    auto box = [&](ExportSection section) {
        // Each box's object name ends in its section's number, so a box is found by that name.
        return panel->findChild<QCheckBox*>(QStringLiteral("exportSection%1").arg(int(section)));
    };
    ASSERT_NE(box(ExportSection::body), nullptr);
    EXPECT_TRUE(box(ExportSection::body)->isChecked());
    EXPECT_TRUE(box(ExportSection::title)->isEnabled());
    // The note has no transcription or summary, so those boxes are disabled.
    EXPECT_FALSE(box(ExportSection::transcription)->isEnabled());
    EXPECT_FALSE(box(ExportSection::summary)->isEnabled());
    box(ExportSection::body)->click();
    EXPECT_TRUE(box(ExportSection::body)->isChecked());
    auto* paper = panel->findChild<QComboBox*>(QStringLiteral("exportPaperSize"));
    ASSERT_NE(paper, nullptr);
    EXPECT_EQ(paper->count(), 2);
    // The added rows are laid out as the panel's own: labels in the label column, the choices
    // under the file name field, whatever the labels' length in a language.
    panel->resize(900, 560);
    panel->layout()->activate();
    // Measures a widget's left edge in the panel's coordinates, so widgets in different nested
    // layouts can be compared.
    const auto left = [panel](const QWidget* widget) { return widget->mapTo(panel, QPoint(0, 0)).x(); };
    auto* fileName = panel->findChild<QWidget*>(QStringLiteral("fileNameEdit"));
    auto* fileNameLabel = panel->findChild<QWidget*>(QStringLiteral("fileNameLabel"));
    ASSERT_TRUE(fileName && fileNameLabel);
    for (const QWidget* choice :
         {static_cast<QWidget*>(box(ExportSection::title)), static_cast<QWidget*>(paper)})
        EXPECT_EQ(left(choice), left(fileName)) << choice->objectName().toStdString();
    for (const QString& text : {QStringLiteral("Include:"), QStringLiteral("Paper Size:")}) {
        const QList<QLabel*> labels = panel->findChildren<QLabel*>();
        const auto found =
            std::find_if(labels.cbegin(), labels.cend(), [&text](QLabel* l) { return l->text() == text; });
        ASSERT_NE(found, labels.cend()) << text.toStdString();
        EXPECT_EQ(left(*found), left(fileNameLabel)) << text.toStdString();
    }
    // When the variable names a directory (anything but empty or "1"), a picture of the panel is
    // saved there for inspection.
    if (const QString keep = qEnvironmentVariable("QUORVEL_KEEP_EXPORTS"); !keep.isEmpty() && keep != u"1") {
        panel->grab().save(keep + QStringLiteral("/save-panel.png"));
    }
    panel->reject();
}

} // namespace

// The note editor and the export dialogs in the real main window over a real settings file.
#include "../RichTextDump.h"

#include "app/MainContentViewMacOS.h"
#include "app/ui/MainWindowView.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "notes/NoteStore.h"
#include "notes/RichTextAttachments.h"
#include "notes/RtfdCodec.h"
#include "notes/SessionContentEditor.h"
#include "notes/ui/CustomRichTextFormatToolbar.h"
#include "notes/ui/ExportDialogs.h"
#include "notes/ui/NoteListView.h"
#include "notes/ui/SessionContentEditorView.h"
#include "support/EnglishInterface.h"
#include "support/TemporaryDataDir.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace quorvel;
using quorvel::testing::dump;

namespace {

class NoteEditorViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dataDir.isValid());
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
        QCoreApplication::processEvents();
    }
    void close() {
        window.reset();
        state.reset();
        localization.reset();
        settings.reset();
    }

    template <typename T> T* child(const char* name) const {
        T* found = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    SessionContentEditorView* editorView() const { return window->editor(); }
    QTextEdit* body() const { return editorView()->body(); }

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
    EXPECT_EQ(body()->textCursor().position(), 12); // behind the image
    const std::string edited = dump(*body()->document());
    EXPECT_NE(edited.find("{bold}bold"), std::string::npos) << edited;
    EXPECT_NE(edited.find("image=1600x900"), std::string::npos) << edited;

    // Shown no wider than the editor, stored at its own size.
    const QSizeF shown = body()->document()->documentLayout()->documentSize();
    EXPECT_LE(shown.width(), body()->viewport()->width() + 1);

    // Another note, then back, then a restart.
    QTest::mouseClick(child<QToolButton>("createNoteButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(body()->document()->isEmpty());
    clickRow(1);
    EXPECT_EQ(dump(*body()->document()), edited);
    close();
    open();
    clickRow(1);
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
        const QChar key = QLatin1Char("steady typing "[typed.size() % 14]);
        QTest::keyClick(body(), key.toLatin1());
        typed += key;
    });
    typist.start();
    QByteArray stored;
    // Typing for a minute at most; another process reading the database sees the text meanwhile.
    for (int round = 0; round < 6000 && !stored.contains("steady typ"); ++round) {
        QTest::qWait(10);
        stored = dataDir.storedBytes(QStringLiteral("SavedNotes_Guest"));
    }
    typist.stop();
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
        f.createdAt = lastWeek;
        f.updatedAt = lastWeek;
        notes.append(SessionPtr::create(std::move(f)));
    }
    close();
    {
        SettingsStore store(dataDir.settingsPath());
        store.setBytes(QStringLiteral("SavedNotes_Guest"), encodeSessions(notes, RtfdCodec()));
        store.flush();
    }
    open();
    clickRow(1);
    clickRow(0);
    clickRow(1);
    close();
    open();
    for (const SessionPtr& note : state->notes().sessions())
        EXPECT_EQ(note->updatedAt().toSecsSinceEpoch(), lastWeek.toSecsSinceEpoch())
            << note->title().toStdString();
}

TEST_F(NoteEditorViewTest, ExportReportsSuccessAndFailureAndRefusesAnEmptyNote) {
    ExportDialogs dialogs(window.get());
    QSignalSpy finished(&dialogs, &ExportDialogs::finished);

    // An empty note: warning, nothing written.
    dialogs.exportSelectedNote(state->notes().selectedSession(), state->currentEditorContext(),
                               ExportFormat::txt);
    auto* warning = window->findChild<QMessageBox*>(QStringLiteral("exportFailedAlert"));
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->text(), QStringLiteral("Export Failed"));
    EXPECT_EQ(warning->informativeText(),
              QStringLiteral("Cannot export empty note. Please add some content first."));
    EXPECT_EQ(warning->icon(), QMessageBox::Warning);
    warning->accept();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A folder nobody may write to (for root, whose rights pass any folder, a path under a file).
    const QString folder = dataDir.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QString target = folder + QStringLiteral("/note.pdf");
    if (geteuid() == 0) {
        QFile file(folder + QStringLiteral("/plain-file"));
        QFile::setPermissions(folder,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        target = folder + QStringLiteral("/plain-file/note.pdf");
    }
    const QStringList before = QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    qsizetype reportsBefore = finished.size();
    dialogs.writeAndReport(RichText::fromPlainText(QStringLiteral("body")), ExportFormat::pdf, target);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() > reportsBefore; }, 20000));
    EXPECT_FALSE(finished.last().at(0).toBool());
    auto* alert = window->findChild<QMessageBox*>(QStringLiteral("exportFailedAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->icon(), QMessageBox::Critical);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(alert->informativeText().startsWith(QStringLiteral("Failed to export file: ")))
        << alert->informativeText().toStdString();
    EXPECT_GT(alert->informativeText().size(), QStringLiteral("Failed to export file: ").size());
    EXPECT_EQ(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), before);
    alert->accept();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Success: a notification (here, without a notification service, inside the window).
    const QString written = dataDir.filePath(QStringLiteral("note.txt"));
    reportsBefore = finished.size();
    dialogs.writeAndReport(RichText::fromPlainText(QStringLiteral("body")), ExportFormat::txt, written);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() > reportsBefore; }, 20000));
    EXPECT_TRUE(finished.last().at(0).toBool());
    EXPECT_TRUE(QFile::exists(written));
    EXPECT_EQ(window->findChild<QMessageBox*>(QStringLiteral("exportFailedAlert")), nullptr);
}

TEST_F(NoteEditorViewTest, SubtitleExportNeedsTimestampsAndWritesTheCues) {
    ExportDialogs dialogs(window.get());
    QSignalSpy finished(&dialogs, &ExportDialogs::finished);
    const SessionPtr note = state->notes().selectedSession();

    note->setTranscriptionContent(QStringLiteral("No times in here."));
    dialogs.exportSelectedNote(note, state->currentEditorContext(), ExportFormat::srt);
    auto* warning = window->findChild<QMessageBox*>(QStringLiteral("exportFailedAlert"));
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->informativeText(), QStringLiteral("This note has no transcription with timestamps."));
    EXPECT_EQ(window->findChild<QFileDialog*>(QStringLiteral("exportSavePanel")), nullptr);
    ASSERT_EQ(finished.size(), 1);
    EXPECT_FALSE(finished.last().at(0).toBool());
    warning->accept();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // With timestamps the save panel opens for the subtitle file, even for a note without a body.
    const QString timed = QStringLiteral("[00:00:02.000 --> 00:00:04.500] Hi");
    note->setTranscriptionContent(timed);
    dialogs.exportSelectedNote(note, state->currentEditorContext(), ExportFormat::vtt);
    auto* panel = window->findChild<QFileDialog*>(QStringLiteral("exportSavePanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Export as VTT"));
    EXPECT_TRUE(panel->selectedFiles().value(0).endsWith(QStringLiteral(".vtt")))
        << panel->selectedFiles().value(0).toStdString();
    panel->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const QString written = dataDir.filePath(QStringLiteral("talk.vtt"));
    const qsizetype reportsBefore = finished.size();
    dialogs.writeSubtitlesAndReport(timed, ExportFormat::vtt, written);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() > reportsBefore; }, 20000));
    EXPECT_TRUE(finished.last().at(0).toBool());
    QFile file(written);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("WEBVTT\n\n00:00:02.000 --> 00:00:04.500\nHi\n"));
}

TEST_F(NoteEditorViewTest, TheSavePanelProposesTheSanitizedTitle) {
    ExportDialogs dialogs(window.get());
    dialogs.exportNote(RichText::fromPlainText(QStringLiteral("x")), QStringLiteral("a/b:c"),
                       ExportFormat::pdf);
    auto* panel = window->findChild<QFileDialog*>(QStringLiteral("exportSavePanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Export as PDF"));
    EXPECT_TRUE(panel->selectedFiles().value(0).endsWith(QStringLiteral("/a_b_c.pdf")))
        << panel->selectedFiles().value(0).toStdString();
    auto* message = panel->findChild<QLabel*>(QStringLiteral("exportMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), QStringLiteral("Choose a location to save your PDF file"));
    panel->reject();
}

} // namespace

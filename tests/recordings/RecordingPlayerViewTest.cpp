// The player under the transcription: the line played is highlighted in the transcript, a click
// on a line plays from it, and a damaged recording shows "Recording unavailable" instead.
#include "engine/TestSupport.h"

#include "base/SettingsStore.h"
#include "recordings/RecordingPlayer.h"
#include "recordings/RecordingStore.h"
#include "recordings/ScriptedPlayback.h"
#include "recordings/ui/RecordingPlayerView.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSlider>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace quorvel;
using quorvel::engine::test::resultOf;
using quorvel::engine::test::waitUntil;

namespace {

// Each test starts with an 8-second recording in a fresh store, a player over scripted playback,
// and a read-only transcript whose three sentences sit in blocks 0, 2 and 4 with empty blocks
// between them.
class RecordingPlayerViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        localization = test::englishInterface(settings.get());
        store = std::make_unique<RecordingStore>(dir.filePath(QStringLiteral("recordings")));
        store->beginRecording(id);
        // Eight seconds of samples at the writer's rate, filled with a tone whose formula divides
        // by 16000.
        std::vector<float> audio(size_t(8 * OpusRecordingWriter::kSampleRate));
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] = 0.2f * float(std::sin(2.0 * std::numbers::pi * 330.0 * double(i) / 16000.0));
        store->captureSink()(audio);
        // An empty string from endRecording means the recording was written without error.
        ASSERT_EQ(resultOf(store->endRecording()), QString());

        // The raw pointer is taken before ownership moves into the player. It stays valid for as
        // long as the player lives, and it lets the test report positions and read back the seeks.
        auto owned = std::make_unique<test::ScriptedPlayback>();
        playback = owned.get();
        player = std::make_unique<RecordingPlayer>(*store, std::move(owned));
        transcript.setReadOnly(true);
        // Blank lines make five blocks: "First sentence here.", empty, "Second one.", empty,
        // "Third and last.". This is why block number 2 is the second sentence.
        transcript.setPlainText(QStringLiteral("First sentence here.\n\nSecond one.\n\nThird and last.\n"));
        transcript.resize(400, 300);
        view = std::make_unique<RecordingPlayerView>(*player, &transcript);
        Session::Fields fields;
        fields.id = id;
        // The note carries only an id. The player loads its recording asynchronously, so the
        // status is polled until it leaves loading.
        player->setNote(SessionPtr::create(fields));
        ASSERT_TRUE(waitUntil([&] { return player->status() != RecordingPlayer::Status::loading; }));
        // Times are in seconds and leave gaps of 2.5–3.0 and 4.5–5.0. Each position checked below
        // falls inside one range: 1200 ms in the first, 3500 in the second, 6900 in the third.
        player->setLines({{QStringLiteral("First sentence here."), {0.0, 2.5}, {}},
                          {QStringLiteral("Second one."), {3.0, 4.5}, {}},
                          {QStringLiteral("Third and last."), {5.0, 7.5}, {}}});
        transcript.show();
        view->show();
    }

    // Returns the text under the view's highlight, or an empty string when the span's position is
    // negative because nothing is highlighted.
    QString highlighted() const {
        const TextSpan span = view->highlightedSpan();
        return span.position < 0 ? QString() : transcript.toPlainText().mid(span.position, span.length);
    }

    // The members are destroyed in reverse order. The view goes before the player, the player
    // before the store it refers to, and the localization before the settings it was given.
    test::TemporaryDataDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    std::unique_ptr<RecordingStore> store;
    const QUuid id = QUuid::createUuid();
    test::ScriptedPlayback* playback = nullptr;
    std::unique_ptr<RecordingPlayer> player;
    QPlainTextEdit transcript;
    std::unique_ptr<RecordingPlayerView> view;
};

TEST_F(RecordingPlayerViewTest, TheLinePlayedIsHighlightedAndAClickPlaysFromALine) {
    ASSERT_EQ(player->status(), RecordingPlayer::Status::available);
    EXPECT_TRUE(view->isVisible());
    EXPECT_FALSE(view->unavailableLabel()->isVisible());
    const struct {
        qint64 ms;
        const char* line;
    } cases[] = {{1200, "First sentence here."}, {3500, "Second one."}, {6900, "Third and last."}};
    for (const auto& c : cases) {
        playback->moveTo(c.ms);
        EXPECT_EQ(highlighted(), QString::fromUtf8(c.line)) << c.ms;
        // The highlight is the transcript's only extra selection, so a stale one left over from an
        // earlier position would make the count 2.
        ASSERT_EQ(transcript.extraSelections().size(), 1);
        EXPECT_EQ(transcript.extraSelections().first().cursor.selectedText(), QString::fromUtf8(c.line));
    }
    // After the last case the position is 6900 ms, and the label shows whole seconds: 0:06 of an
    // 8-second recording.
    EXPECT_EQ(view->timeLabel()->text(), QStringLiteral("0:06 / 0:08"));

    // A click on the second line.
    const QTextBlock second = transcript.document()->findBlockByNumber(2);
    QTextCursor cursor(second);
    // Moving three characters into the block puts the click point inside the text of "Second one."
    // and not on its first character's edge.
    cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 3);
    const QPoint inside = transcript.cursorRect(cursor).center();
    QTest::mouseClick(transcript.viewport(), Qt::LeftButton, {}, inside);
    // The clicked line starts at 3.0 s, so the player seeks to 3000 ms and starts playing.
    EXPECT_EQ(playback->seeks.last(), 3000);
    EXPECT_TRUE(playback->playing);
    EXPECT_EQ(highlighted(), QStringLiteral("Second one."));

    // Back from 3 s stops at the start, where the first sentence begins.
    QTest::mouseClick(view->backButton(), Qt::LeftButton);
    // The skip back is clamped at 0 ms. The first sentence starts at 0.0 s, so it is highlighted
    // there.
    EXPECT_EQ(playback->seeks.last(), 0);
    EXPECT_EQ(highlighted(), QStringLiteral("First sentence here."));
    QTest::mouseClick(view->forwardButton(), Qt::LeftButton);
    // Forward 10 s from the start of an 8 s recording: its end, in the last sentence.
    EXPECT_EQ(playback->seeks.last(), player->duration());
    // 8000 ms lies past the last line's end of 7.5 s, yet the last line stays highlighted after
    // the end.
    EXPECT_EQ(highlighted(), QStringLiteral("Third and last."));
}

TEST_F(RecordingPlayerViewTest, ADamagedRecordingShowsRecordingUnavailable) {
    QFile file(store->pathFor(id));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The file is overwritten outside the store, so the store itself sends no change.
    file.write("not audio at all");
    file.close();
    // The player reloads when the store signals a change for its note, so the signal is emitted by
    // hand.
    emit store->recordingChanged(id);
    ASSERT_TRUE(waitUntil([&] { return player->status() != RecordingPlayer::Status::loading; }));
    EXPECT_TRUE(view->isVisible());
    EXPECT_TRUE(view->unavailableLabel()->isVisible());
    EXPECT_EQ(view->unavailableLabel()->text(), QStringLiteral("Recording unavailable"));
    EXPECT_FALSE(view->playButton()->isVisible());
    // The transcript stays readable and a click on it does nothing.
    playback->moveTo(3500);
    // While the recording is unavailable, positions reported by the device highlight nothing.
    EXPECT_EQ(highlighted(), QString());
    QTest::mouseClick(transcript.viewport(), Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_FALSE(playback->playing);
}

} // namespace

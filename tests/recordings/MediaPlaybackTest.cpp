// The player on the real media backend: the position it reports moves on while playing, also after
// a start from pause and after a jump, so the line played follows the recording.
#include "engine/TestSupport.h"

#include "recordings/AudioPlayback.h"
#include "recordings/RecordingPlayer.h"
#include "recordings/RecordingStore.h"
#include "support/Printers.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace quorvel;
using quorvel::engine::test::resultOf;
using quorvel::engine::test::waitUntil;

namespace {

constexpr int kRate = OpusRecordingWriter::kSampleRate;
// Generous: the backend decides how fast it starts; a passing run waits far less.
constexpr int kGuardMs = 30000;

TEST(MediaPlaybackTest, ThePositionMovesOnAfterAStartFromPauseAndAfterJumps) {
    preferMediaBackend();
    // The backend's clock runs on the audio output; without one (a machine with no sound server)
    // there is nothing real to follow.
    if (QMediaDevices::audioOutputs().isEmpty())
        GTEST_SKIP() << "no audio output";
    QTemporaryDir dir;
    RecordingStore store(dir.filePath(QStringLiteral("recordings")));
    const QUuid id = QUuid::createUuid();
    store.beginRecording(id);
    std::vector<float> audio(size_t(12 * kRate));
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.3f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / kRate));
    store.captureSink()(audio);
    ASSERT_EQ(resultOf(store.endRecording()), QString());

    auto owned = std::make_unique<MediaAudioPlayback>();
    MediaAudioPlayback& playback = *owned;
    RecordingPlayer player(store, std::move(owned));
    Session::Fields fields;
    fields.id = id;
    player.setNote(SessionPtr::create(fields));
    ASSERT_TRUE(waitUntil([&] { return player.status() != RecordingPlayer::Status::loading; }));
    ASSERT_EQ(player.status(), RecordingPlayer::Status::available);
    player.setLines({{QStringLiteral("One."), {0.0, 1.5}, {}},
                     {QStringLiteral("Two."), {1.5, 6.0}, {}},
                     {QStringLiteral("Three."), {6.0, 12.0}, {}}});
    // Played the way a person does: once the file has loaded, not at the moment it is opened.
    ASSERT_TRUE(waitUntil([&] { return playback.duration() > 0; }, kGuardMs));

    // Each step starts playing from a place and must see the backend's own position reach the next
    // line (the positions come from the backend only: nothing here moves them).
    const struct {
        const char* how;
        std::function<void()> start;
        int reaches;
    } steps[] = {
        {"play after loading", [&] { player.togglePlayPause(); }, 1},
        {"jump back to the first line while playing",
         [&] {
             player.play(ClickTarget{0, -1});
         },
         1},
        {"jump ahead while playing", [&] { player.seek(4000); }, 2},
        {"pause, jump back and play again",
         [&] {
             player.pause();
             ASSERT_TRUE(waitUntil([&] { return !player.isPlaying(); }, kGuardMs));
             player.seek(500);
             player.togglePlayPause();
         },
         1},
    };
    for (const auto& step : steps) {
        step.start();
        EXPECT_TRUE(
            waitUntil([&] { return player.isPlaying() && player.currentLine() == step.reaches; }, kGuardMs))
            << step.how << ": stopped at " << player.position() << " ms";
    }
    player.pause();
}

} // namespace

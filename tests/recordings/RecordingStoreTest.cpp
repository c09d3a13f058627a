// The files kept with notes: where they go, what survives a crash, what a damaged file shows, what
// deleting a note does, and the player following the transcript over a real recording.
#include "engine/TestSupport.h"

#include "app/MainContentViewMacOS.h"
#include "base/SettingsStore.h"
#include "engine/audio/AudioFileLoader.h"
#include "recordings/RecordingPlayer.h"
#include "recordings/RecordingStore.h"
#include "recordings/ScriptedPlayback.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace quorvel;
using quorvel::engine::test::resultOf;
using quorvel::engine::test::waitUntil;

namespace {

// The writer's sample rate, used both to size tones and to check the rate of the WAV export.
constexpr int kRate = OpusRecordingWriter::kSampleRate;

// The number of samples is truncated from seconds times kRate; for example 2.5 s gives 2.5 × kRate
// samples of a 440 Hz tone at 0.3.
std::vector<float> tone(double seconds) {
    std::vector<float> out(size_t(seconds * kRate));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.3f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / kRate));
    return out;
}

// One full begin, capture and end cycle, with all samples handed to the capture sink in a single
// call.
void record(RecordingStore& store, const QUuid& note, double seconds) {
    store.beginRecording(note);
    const std::vector<float> audio = tone(seconds);
    store.captureSink()(audio);
    EXPECT_EQ(resultOf(store.endRecording()), QString());
}

class RecordingStoreTest : public ::testing::Test {
protected:
    // Every test gets its own temporary directory, and the store works in its "recordings"
    // subfolder.
    QTemporaryDir dir;
    QString folder() const { return dir.filePath(QStringLiteral("recordings")); }
};

TEST_F(RecordingStoreTest, ARecordingIsNamedAfterTheNoteAndProbesAsAvailable) {
    RecordingStore store(folder());
    const QUuid note = QUuid::createUuid();
    // A note that has never been recorded probes as none, not as unavailable.
    EXPECT_EQ(resultOf(store.probe(note)).status, RecordingInfo::Status::none);
    // The spy is attached before recording, so it counts exactly the change reported when the
    // recording ends.
    QSignalSpy changed(&store, &RecordingStore::recordingChanged);
    record(store, note, 3.0);
    EXPECT_EQ(changed.count(), 1);
    // The file is named after the note's id, uppercased and without braces, with an .opus
    // extension.
    EXPECT_EQ(store.pathFor(note), QDir(folder()).filePath(note.toString(QUuid::WithoutBraces).toUpper() +
                                                           QStringLiteral(".opus")));
    // The .part file is gone once the recording has ended.
    EXPECT_FALSE(QFile::exists(store.pathFor(note) + QStringLiteral(".part")));
    // The folder must grant no read or search permission to group or others.
    EXPECT_FALSE(QFileInfo(folder()).permissions() &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther));
    const RecordingInfo info = resultOf(store.probe(note));
    EXPECT_EQ(info.status, RecordingInfo::Status::available);
    EXPECT_NEAR(info.seconds, 3.0, 0.5);
    // About 24 kbit/s: three seconds are some kilobytes, not the 96 kB of the samples.
    const qint64 bytes = resultOf(store.bytesUsed({note, QUuid::createUuid()}));
    // At 24 kbit/s, three seconds come to 3 × 24000 / 8 = 9000 bytes, so the bounds are 4500 and
    // 18000. The second id has no file.
    EXPECT_GT(bytes, 3 * 24000 / 8 / 2);
    EXPECT_LT(bytes, 3 * 24000 / 8 * 2);
}

TEST_F(RecordingStoreTest, ARecordingWithoutAudioKeepsTheNotesEarlierOne) {
    RecordingStore store(folder());
    const QUuid note = QUuid::createUuid();
    record(store, note, 2.0);
    // A recording started and ended with no audio captured leaves the earlier 2-second file in
    // place.
    store.beginRecording(note);
    EXPECT_EQ(resultOf(store.endRecording()), QString());
    EXPECT_NEAR(resultOf(store.probe(note)).seconds, 2.0, 0.5);
}

TEST_F(RecordingStoreTest, DamagedOrForeignFilesAreUnavailable) {
    RecordingStore store(folder());
    // The folder is made here because the files below are written straight into it before the
    // store has recorded anything.
    QDir().mkpath(folder());
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty", QByteArray()},
        {"noise", QByteArray(4000, '\x5a')},
        {"ogg header only", QByteArray("OggS") + QByteArray(60, '\0')},
    };
    for (const auto& c : cases) {
        const QUuid note = QUuid::createUuid();
        QFile file(store.pathFor(note));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.bytes);
        file.close();
        EXPECT_EQ(resultOf(store.probe(note)).status, RecordingInfo::Status::unavailable) << c.name;
    }
    // The start of a real recording cut off mid-page still plays what it holds.
    const QUuid whole = QUuid::createUuid();
    record(store, whole, 4.0);
    QFile cut(store.pathFor(whole));
    ASSERT_TRUE(cut.open(QIODevice::ReadWrite));
    // The file is cut to two thirds of its size, which ends it partway through the stream.
    cut.resize(cut.size() * 2 / 3);
    cut.close();
    EXPECT_EQ(resultOf(store.probe(whole)).status, RecordingInfo::Status::available);
}

TEST_F(RecordingStoreTest, APartFileLeftByACrashBecomesTheRecording) {
    const QUuid note = QUuid::createUuid();
    {
        // The first store lives in its own scope, so it is gone before the second one opens the
        // same folder.
        RecordingStore first(folder());
        record(first, note, 1.0);
    }
    // What a killed process leaves: the finished file of an earlier recording and a part file.
    RecordingStore store(folder());
    {
        // A finished 5-second stream is written at the .part path, next to the 1-second file left
        // by the earlier recording.
        OpusRecordingWriter writer(store.pathFor(note) + QStringLiteral(".part"));
        writer.append(tone(5.0));
        EXPECT_EQ(resultOf(writer.finish()), QString());
    }
    // Probing takes the .part file as the recording: the result is 5 seconds, not 1, and the .part
    // file is removed.
    const RecordingInfo info = resultOf(store.probe(note));
    EXPECT_EQ(info.status, RecordingInfo::Status::available);
    EXPECT_NEAR(info.seconds, 5.0, 0.5);
    EXPECT_FALSE(QFile::exists(store.pathFor(note) + QStringLiteral(".part")));
}

TEST_F(RecordingStoreTest, AnImportedFileIsKeptDecodedAsOpus) {
    RecordingStore store(folder());
    const QUuid note = QUuid::createUuid();
    const QString wav = dir.filePath(QStringLiteral("exported.wav"));
    record(store, note, 2.5);
    ASSERT_EQ(resultOf(store.exportAudio(note, wav, RecordingStore::AudioExportFormat::wav)), QString());
    // The WAV export is plain PCM at 16 kHz of the recording's length.
    const auto exported = engine::decodeAudioFile(wav, engine::DecodeTarget{0, 0});
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->sampleRate, kRate);
    EXPECT_NEAR(double(exported->samples.size()) / kRate, 2.5, 0.5);

    const QUuid other = QUuid::createUuid();
    // Two results come back: written holds the error string, and sourceRead tracks the reading of
    // the source. sourceRead is already finished once written has resolved.
    RecordingStore::ImportKeeping keeping = store.keepImportedAudio(other, wav);
    EXPECT_EQ(resultOf(keeping.written), QString());
    EXPECT_TRUE(keeping.sourceRead.isFinished());
    EXPECT_NEAR(resultOf(store.probe(other)).seconds, 2.5, 0.5);

    const QString opus = dir.filePath(QStringLiteral("copy.opus"));
    ASSERT_EQ(resultOf(store.exportAudio(other, opus, RecordingStore::AudioExportFormat::opus)), QString());
    // The Opus export has exactly the size of the stored file.
    EXPECT_EQ(QFileInfo(opus).size(), QFileInfo(store.pathFor(other)).size());
}

TEST_F(RecordingStoreTest, ThePlayerFollowsTheTranscriptAndADamagedFileIsUnavailable) {
    RecordingStore store(folder());
    const QUuid id = QUuid::createUuid();
    record(store, id, 6.0);
    auto owned = std::make_unique<test::ScriptedPlayback>();
    // A reference is kept before ownership moves into the player.
    test::ScriptedPlayback& playback = *owned;
    RecordingPlayer player(store, std::move(owned));
    Session::Fields fields;
    fields.id = id;
    player.setNote(SessionPtr::create(fields));
    ASSERT_TRUE(waitUntil([&] { return player.status() != RecordingPlayer::Status::loading; }));
    ASSERT_EQ(player.status(), RecordingPlayer::Status::available);
    // The player hands the store's path for the note to the playback device.
    EXPECT_EQ(playback.source, store.pathFor(id));
    EXPECT_NEAR(double(player.duration()) / 1000.0, 6.0, 0.5);
    player.setLines({{QStringLiteral("One."), {0.2, 1.8}, {}},
                     {QStringLiteral("Two."), {2.0, 3.9}, {}},
                     {QStringLiteral("Three."), {4.0, 5.8}, {}}});

    QSignalSpy lineChanges(&player, &RecordingPlayer::currentLineChanged);
    // The device reports positions as it plays.
    const struct {
        qint64 ms;
        int line;
    } positions[] = {{1000, 0}, {2500, 1}, {5000, 2}};
    for (const auto& p : positions) {
        playback.moveTo(p.ms);
        EXPECT_EQ(player.currentLine(), p.line) << p.ms << " ms";
    }
    // Every move changed the line, so the signal fired once per move.
    EXPECT_EQ(lineChanges.count(), 3);

    // A click on the last line plays from its start; skips stay inside the recording.
    player.play(ClickTarget{2, -1});
    EXPECT_TRUE(playback.playing);
    EXPECT_EQ(playback.seeks.last(), 4000);
    EXPECT_EQ(player.currentLine(), 2);
    player.skip(-RecordingPlayer::kSkipMilliseconds);
    // One skip back from 4000 ms is clamped at 0. The first line starts at 0.2 s, so no line is
    // current there.
    EXPECT_EQ(playback.seeks.last(), 0);
    EXPECT_EQ(player.currentLine(), -1);
    player.skip(3 * RecordingPlayer::kSkipMilliseconds);
    // Three skips forward from 0 reach past the end and are clamped to the duration.
    EXPECT_EQ(playback.seeks.last(), player.duration());
    player.setRate(3.0);
    // Requested rates are clamped into the range from kMinimumRate to kMaximumRate: 3.0 ends at
    // the maximum and 0.5 at the minimum.
    EXPECT_DOUBLE_EQ(playback.rate, RecordingPlayer::kMaximumRate);
    player.setRate(0.5);
    EXPECT_DOUBLE_EQ(playback.rate, RecordingPlayer::kMinimumRate);

    // The file is damaged behind the player's back: the next look finds it unavailable, and the
    // playback device failing on a file says the same.
    QFile file(store.pathFor(id));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(2000, '\x13'));
    file.close();
    emit store.recordingChanged(id);
    ASSERT_TRUE(waitUntil([&] { return player.status() != RecordingPlayer::Status::loading; }));
    EXPECT_EQ(player.status(), RecordingPlayer::Status::unavailable);
    // An unavailable recording clears the device's source, and the scripted device then stops at
    // 0.
    EXPECT_TRUE(playback.source.isEmpty());
    player.togglePlayPause();
    // Toggling while the recording is unavailable does not start playback.
    EXPECT_FALSE(playback.playing);
}

TEST_F(RecordingStoreTest, DeletingANoteRemovesItsRecording) {
    test::TemporaryDataDir data;
    SettingsStore settings(data.settingsPath());
    auto localization = test::englishInterface(&settings);
    AppConfig config = AppConfig::defaults();
    config.dataDirectory = data.path();
    MainContentViewMacOS::TranscriptionEnvironment environment =
        MainContentViewMacOS::defaultTranscriptionEnvironment(config);
    // The full application state runs over its own data directory, with scripted playback in place
    // of a real audio device.
    environment.createPlayback = [] { return std::make_unique<test::ScriptedPlayback>(); };
    MainContentViewMacOS state(
        settings, [] { return std::optional<QString>(); }, environment, config);
    state.handleAppear();
    // A note left empty is removed when another is made: this one has a title.
    ASSERT_TRUE(state.notes().selectedSession());
    state.notes().selectedSession()->setTitle(QStringLiteral("Kept"));
    state.notes().createNewSession();
    ASSERT_EQ(state.notes().count(), 2);
    const SessionPtr kept = state.notes().sessionAt(1);
    const SessionPtr deleted = state.notes().selectedSession();
    // This check makes sure that index 1 and the newly selected note are two different notes.
    ASSERT_NE(kept, deleted);
    record(state.recordings(), kept->id(), 1.0);
    record(state.recordings(), deleted->id(), 1.0);
    const QString deletedFile = state.recordings().pathFor(deleted->id());
    EXPECT_TRUE(deletedFile.startsWith(data.path()));
    ASSERT_TRUE(QFile::exists(deletedFile));

    QSignalSpy removed(&state.recordings(), &RecordingStore::recordingChanged);
    state.notes().deleteSelectedSession();
    // The recording is removed asynchronously, so the test waits for the store's change signal
    // before checking the file.
    ASSERT_TRUE(waitUntil([&] { return removed.count() > 0; }));
    EXPECT_FALSE(QFile::exists(deletedFile));
    EXPECT_TRUE(QFile::exists(state.recordings().pathFor(kept->id())));
    // The kept note's recording still counts toward the bytes used.
    EXPECT_GT(resultOf(state.recordingsBytes()), 0);
}

} // namespace

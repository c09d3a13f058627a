// The Opus writer: what it writes decodes to the audio it was given, through the fake microphone as
// during a recording, and after the writing process is killed in the middle.
#include "engine/TestSupport.h"

#include "engine/audio/AudioFileLoader.h"
#include "engine/audio/AudioProcessor.h"
#include "recordings/OpusRecordingWriter.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <signal.h>

using namespace quorvel;
using quorvel::engine::test::resultOf;
using quorvel::engine::test::waitUntil;

namespace {

constexpr int kRate = OpusRecordingWriter::kSampleRate;

// Amplitude 0.3 keeps samples well inside [-1, 1]; tone(kRate) is one second of the given
// frequency.
std::vector<float> tone(int64_t samples, double frequency = 440.0) {
    std::vector<float> out(static_cast<size_t>(samples));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.3f * float(std::sin(2.0 * std::numbers::pi * frequency * double(i) / kRate));
    return out;
}

// 16-bit mono PCM WAV at 16 kHz, for the fake microphone.
void writeWav(const QString& path, const std::vector<float>& samples) {
    QByteArray data;
    auto put32 = [&](quint32 v) { data.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](quint16 v) { data.append(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = quint32(samples.size() * 2);
    data.append("RIFF");
    // The RIFF size is the file length minus its first 8 bytes: 36 more header bytes plus the
    // data.
    put32(36 + bytes);
    data.append("WAVEfmt ");
    // The fmt chunk: 16 bytes long, format 1 (PCM), one channel, the rate, a byte rate of two
    // bytes per sample, block align 2, 16 bits.
    put32(16);
    put16(1);
    put16(1);
    put32(kRate);
    put32(kRate * 2);
    put16(2);
    put16(16);
    data.append("data");
    put32(bytes);
    for (float s : samples)
        put16(quint16(qint16(std::lround(s * 32767.0f))));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

std::vector<float> decoded(const QString& path) {
    // Decodes at the writer's rate in mono; a failure is a non-fatal expectation and gives an
    // empty vector, so the caller's length checks fail as well.
    auto audio = engine::decodeAudioFile(path, engine::DecodeTarget{kRate, 1});
    EXPECT_TRUE(audio) << (audio ? std::string() : audio.error().message.toStdString());
    return audio ? std::move(audio->samples) : std::vector<float>{};
}

// Sign changes per second over / 2: the frequency of a pure tone.
double toneFrequency(std::span<const float> samples) {
    // A sine crosses zero twice per cycle: half a second of 440 Hz gives about 440 sign changes,
    // and 440 / 2 / 0.5 is 440.
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0.0f) != (samples[i] < 0.0f);
    return crossings / 2.0 / (double(samples.size()) / kRate);
}

double seconds(int64_t samples) {
    return double(samples) / kRate;
}

TEST(OpusRecordingWriterTest, WhatIsAppendedDecodesToTheSameLengthAndTone) {
    QTemporaryDir dir;
    // Shorter than one Opus frame, a few pages, and not a whole number of frames or pages.
    for (const int64_t length : {int64_t(kRate / 100), int64_t(kRate), int64_t(kRate * 73 / 10)}) {
        SCOPED_TRACE(length);
        const QString path = dir.filePath(QStringLiteral("tone-%1.opus").arg(length));
        {
            OpusRecordingWriter writer(path);
            const std::vector<float> audio = tone(length);
            // Uneven pieces, as a device delivers them.
            for (size_t at = 0; at < audio.size(); at += 1234)
                writer.append(std::span(audio).subspan(at, std::min<size_t>(1234, audio.size() - at)));
            // Every sample handed over is counted at once, but all of them count as durable only
            // after finish.
            EXPECT_EQ(writer.appendedSamples(), length);
            EXPECT_EQ(resultOf(writer.finish()), QString());
            EXPECT_EQ(writer.durableSamples(), length);
        }
        const std::vector<float> back = decoded(path);
        // The decoded length is only required to be within half a second of what was appended.
        EXPECT_NEAR(seconds(int64_t(back.size())), seconds(length), 0.5);
        // Only lengths of a second or more are checked for pitch, over half a second starting a
        // tenth of a second in.
        if (length >= kRate) {
            EXPECT_NEAR(toneFrequency(std::span(back).subspan(kRate / 10, kRate / 2)), 440.0, 10.0);
        }
    }
}

TEST(OpusRecordingWriterTest, AFileThatCannotBeWrittenIsReportedAndAppendsAreDropped) {
    QTemporaryDir dir;
    // The parent folder does not exist, so the failure is reported by finish and no sample becomes
    // durable.
    OpusRecordingWriter writer(dir.filePath(QStringLiteral("missing-folder/x.opus")));
    writer.append(tone(kRate));
    const QString error = resultOf(writer.finish());
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(writer.durableSamples(), 0);
}

TEST(OpusRecordingWriterTest, ARecordingFromTheFakeMicrophoneDecodesToItsLength) {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("mic.wav"));
    writeWav(wav, tone(2 * kRate, 300.0));
    // The file, then the quiet room after it: a recording longer than the file.
    engine::AudioProcessor processor(engine::FakeMicrophone{wav, 20.0});
    const QString path = dir.filePath(QStringLiteral("recording.opus"));
    OpusRecordingWriter writer(path);
    // Atomic because the capture callback adds to it while the waiting loop below reads it.
    std::atomic<int64_t> delivered{0};
    auto started = resultOf(processor.startLiveCapture(std::nullopt, [&](const std::vector<float>& buffer) {
        writer.append(buffer);
        delivered += int64_t(buffer.size());
    }));
    ASSERT_TRUE(started) << started.error().message.toStdString();
    // Three seconds is more than the two-second file, so the recording goes on into the quiet
    // after it.
    ASSERT_TRUE(waitUntil([&] { return delivered.load() >= 3 * kRate; }));
    processor.stopCapture();
    ASSERT_TRUE(waitUntil([&] { return !processor.isCapturing(); }));
    EXPECT_EQ(resultOf(writer.finish()), QString());

    const std::vector<float> back = decoded(path);
    EXPECT_EQ(writer.appendedSamples(), delivered.load());
    EXPECT_NEAR(seconds(int64_t(back.size())), seconds(delivered.load()), 0.5);
    ASSERT_GT(back.size(), size_t(2 * kRate));
    // Half a second to a second and a half lies inside the 300 Hz part of the recording.
    EXPECT_NEAR(toneFrequency(std::span(back).subspan(kRate / 2, kRate)), 300.0, 10.0);
}

TEST(OpusRecordingWriterTest, WhatWasWrittenBeforeTheProcessIsKilledDecodes) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("killed.opus"));
    QProcess harness;
    // The harness gets the output path and 6; the decoded length is later bounded by 6 seconds.
    harness.start(QStringLiteral(QUORVEL_RECORDING_CRASH_HARNESS), {path, QStringLiteral("6")});
    ASSERT_TRUE(harness.waitForStarted());
    ASSERT_TRUE(harness.waitForReadyRead(60000)) << harness.readAllStandardError().toStdString();
    bool parsed = false;
    // The first line the harness prints is read as a sample count already durable before the kill.
    const qint64 durable = harness.readLine().trimmed().toLongLong(&parsed);
    ASSERT_TRUE(parsed);
    ::kill(pid_t(harness.processId()), SIGKILL);
    // The harness was stopped with SIGKILL, so it could not finish the writer and ends as a crash.
    ASSERT_TRUE(harness.waitForFinished());
    EXPECT_EQ(harness.exitStatus(), QProcess::CrashExit);

    // No trailer was written: the pages on disk are the recording.
    const std::vector<float> back = decoded(path);
    // What decodes must reach the reported durable length and stay within 6 seconds, each bound
    // with 50 ms of slack.
    EXPECT_GE(seconds(int64_t(back.size())), seconds(durable) - 0.05);
    EXPECT_LE(seconds(int64_t(back.size())), 6.0 + 0.05);
    EXPECT_GE(seconds(durable), 4.5);
    EXPECT_NEAR(toneFrequency(std::span(back).subspan(kRate, kRate)), 440.0, 10.0);
}

} // namespace

// Audio files of every kind the application accepts, decoded to 16 kHz mono, plus the inputs that
// must fail with a clear error. Fixtures are made with ffmpeg and sox when the suite starts.
#include "TestSupport.h"

#include "engine/audio/AudioFileLoader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <memory>

using namespace quorvel::engine;
using namespace quorvel::engine::test;

namespace {

// Every fixture holds 2 s of a 440 Hz sine at amplitude 1/8.
constexpr double kSeconds = 2.0;
// The ffmpeg fixtures pass no volume, while the sox fixture sets vol 0.125 explicitly. A sine of
// amplitude A has an RMS of A/√2, so 0.125 gives about 0.0884; the format test checks that value.
constexpr double kAmplitude = 0.125;

// Builds every fixture once per suite in one shared temporary directory, and skips each test when
// a tool is absent. The tests then decode those files and compare length, pitch, level or error
// kind against what was written.
class AudioFileTest : public ::testing::Test {
protected:
    // When either tool is missing this returns before m_dir is made, so m_dir stays null. SetUp
    // turns that into a skip for every test, which also keeps path() from dereferencing a null
    // directory.
    static void SetUpTestSuite() {
        if (!haveTool(QStringLiteral("ffmpeg")) || !haveTool(QStringLiteral("sox"))) {
            return;
        }
        // The directory and every file in it last until TearDownTestSuite resets the pointer.
        m_dir = std::make_unique<QTemporaryDir>();
        // The source runs at 44.1 kHz, so every ffmpeg fixture must be resampled down to 16 kHz.
        // The sox file at 8 kHz must be resampled up.
        const QString sine = QStringLiteral("sine=frequency=440:sample_rate=44100:duration=2");
        const QString lavfi = QStringLiteral("lavfi");
        // Assembles one ffmpeg call from the lavfi sine input, the pan filter, the codec arguments
        // and the output path. The container comes from the file extension.
        auto make = [&](const QString& name, QStringList codec) {
            // Two identical full-level channels: a down-mix that adds instead of averaging is heard.
            ffmpeg(QStringList{QStringLiteral("-f"), lavfi, QStringLiteral("-i"), sine, QStringLiteral("-af"),
                               QStringLiteral("pan=stereo|c0=c0|c1=c0")} +
                   codec + QStringList{path(name)});
        };
        // An empty codec list leaves the choice to ffmpeg's default for a .wav output, which is
        // PCM.
        make(QStringLiteral("tone.wav"), {});
        make(QStringLiteral("tone.mp3"), {QStringLiteral("-c:a"), QStringLiteral("libmp3lame")});
        make(QStringLiteral("tone.m4a"), {QStringLiteral("-c:a"), QStringLiteral("aac")});
        make(QStringLiteral("tone.ogg"), {QStringLiteral("-c:a"), QStringLiteral("libopus")});
        make(QStringLiteral("tone.flac"), {QStringLiteral("-c:a"), QStringLiteral("flac")});
        // A video stream plus an AAC audio stream. -shortest ends the file with the shorter
        // stream, and both streams last 2 s here.
        ffmpeg({QStringLiteral("-f"), lavfi, QStringLiteral("-i"),
                QStringLiteral("testsrc=size=160x120:rate=10:duration=2"), QStringLiteral("-f"), lavfi,
                QStringLiteral("-i"), sine, QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
                QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-shortest"),
                path(QStringLiteral("clip.mp4"))});
        // A video-only file with no audio stream at all. It is the noAudioStream case in the
        // bad-input test.
        ffmpeg({QStringLiteral("-f"), lavfi, QStringLiteral("-i"),
                QStringLiteral("testsrc=size=160x120:rate=10:duration=1"), QStringLiteral("-c:v"),
                QStringLiteral("mpeg4"), path(QStringLiteral("silent-video.mp4"))});
        // A mono 8 kHz file made with sox instead of ffmpeg: 2 s of a 440 Hz sine at volume 0.125.
        // It needs no down-mix but does need upsampling.
        runTool(QStringLiteral("sox"),
                {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("8000"), QStringLiteral("-c"),
                 QStringLiteral("1"), path(QStringLiteral("tone-8k.wav")), QStringLiteral("synth"),
                 QStringLiteral("2"), QStringLiteral("sine"), QStringLiteral("440"), QStringLiteral("vol"),
                 QStringLiteral("0.125")});

        // The temporary QFile creates a zero-byte file and closes it at the end of the statement.
        QFile(path(QStringLiteral("empty.wav"))).open(QIODevice::WriteOnly);
        // The .wav name on a text file makes the loader reject the file by its content, not its
        // extension; corruptAudio is expected.
        QFile text(path(QStringLiteral("notes.wav")));
        text.open(QIODevice::WriteOnly);
        text.write("These are meeting notes, not audio.\n");
        // A 71-byte WAV whose INFO list claims almost 2 GB (found by the fuzz target).
        QFile huge(path(QStringLiteral("huge-chunk.wav")));
        huge.open(QIODevice::WriteOnly);
        huge.write(QByteArray::fromBase64(
            "UklGRvQzAABXQVZFZm10IBAAAAABAAEAIlYAAESsAAACABAATElTVBoAAH5JTkZPAAAAHGZ0eXBp"
            "c29tAACLEiKL228AAEw="));
        // Sample rates below the floor, however few samples they hold; 1000 Hz is the floor itself.
        writeWav(path(QStringLiteral("8hz-hostile.wav")), 8, 1'000'000);
        // 1000 samples at 8 Hz declare 125 s in a 2000-byte data chunk.
        writeWav(path(QStringLiteral("8hz.wav")), 8, 1000);
        // 2000 samples at 999 Hz last about 2.002 s, one hertz under the floor.
        writeWav(path(QStringLiteral("999hz.wav")), 999, 2000);
        writeWav(path(QStringLiteral("1000hz.wav")), 1000, 2000);
        // Neither open is checked. A missing tone.m4a would only show up later, as a wrong error
        // kind for truncated.m4a.
        QFile whole(path(QStringLiteral("tone.m4a")));
        whole.open(QIODevice::ReadOnly);
        QFile cut(path(QStringLiteral("truncated.m4a")));
        cut.open(QIODevice::WriteOnly);
        // Half of tone.m4a, so this file keeps the audio data but loses the index that the decoder
        // needs.
        cut.write(whole.read(whole.size() / 2)); // the index of the file sits at its end
    }
    // Resetting the pointer deletes the directory together with every fixture in it.
    static void TearDownTestSuite() { m_dir.reset(); }

    // GTEST_SKIP inside SetUp stops the test before its body runs.
    void SetUp() override {
        if (!m_dir) {
            GTEST_SKIP() << "ffmpeg and sox are needed to make the fixtures";
        }
    }

    // Joins a file name under the shared directory. It must only be called after SetUpTestSuite
    // has made m_dir.
    static QString path(const QString& name) { return m_dir->filePath(name); }

    // A 16-bit mono PCM WAV of a quiet square wave.
    static void writeWav(const QString& file, quint32 rate, quint32 samples) {
        // Two bytes per 16-bit sample, with the size computed as qsizetype. The hostile file's
        // 1,000,000 samples give 2,000,000 bytes.
        QByteArray data(static_cast<qsizetype>(samples) * 2, Qt::Uninitialized);
        for (quint32 i = 0; i < samples; ++i) {
            // The sign flips every 4 samples, so one period is 8 samples. ±1000 is about 3% of the
            // 16-bit range.
            const qint16 v = (i / 4) % 2 ? 1000 : -1000;
            std::memcpy(data.data() + i * 2, &v, 2);
        }
        auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
        auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
        // RIFF size = 36 + data bytes, which covers "WAVE", the 24-byte fmt chunk and the 8-byte
        // data header. The fmt fields are PCM (1), mono (1), rate, byte rate rate×2, block align 2
        // and 16 bits. For 8 Hz with 1,000,000 samples: a RIFF size of 2,000,036 and a byte rate
        // of 16.
        QByteArray wav = "RIFF" + le32(36 + static_cast<quint32>(data.size())) + "WAVEfmt " + le32(16) +
                         le16(1) + le16(1) + le32(rate) + le32(rate * 2) + le16(2) + le16(16) + "data" +
                         le32(static_cast<quint32>(data.size())) + data;
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write(wav);
    }

    // Null when a tool is missing; otherwise shared by every test in the suite.
    static std::unique_ptr<QTemporaryDir> m_dir;
};

std::unique_ptr<QTemporaryDir> AudioFileTest::m_dir;

// Root mean square over the half-open range [from, to); to must exceed from. A sine of amplitude A
// gives A/√2.
double rms(const std::vector<float>& samples, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Counts a crossing when a negative sample is followed by one at or above zero, which happens once
// per period. One second of 440 Hz gives 440.
int risingZeroCrossings(const std::vector<float>& samples, size_t from, size_t to) {
    int count = 0;
    for (size_t i = from + 1; i < to; ++i) {
        count += samples[i - 1] < 0.0f && samples[i] >= 0.0f;
    }
    return count;
}

TEST_F(AudioFileTest, EveryFormatDecodesToTheSameSixteenKilohertzMonoSignal) {
    struct Row {
        const char* file;
        double durationTolerance; // encoders add priming and padding
    };
    // Tolerance on decoded length, in seconds. It is 1 ms for PCM and FLAC, and up to 120 ms for
    // the lossy and video inputs.
    const Row rows[] = {
        {"tone.wav", 0.001}, {"tone-8k.wav", 0.001}, {"tone.mp3", 0.08}, {"tone.m4a", 0.08},
        {"tone.ogg", 0.03},  {"tone.flac", 0.001},   {"clip.mp4", 0.12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // The default DecodeTarget yields 16 kHz mono, as the next two assertions require.
        const auto decoded = decodeAudioFile(path(QString::fromLatin1(row.file)));
        ASSERT_TRUE(decoded) << decoded.error().message.toStdString();
        EXPECT_EQ(decoded->sampleRate, 16000);
        EXPECT_EQ(decoded->channels, 1);
        const std::vector<float>& s = decoded->samples;
        // An exact decode is 32,000 samples, that is 32,000 / 16,000 = 2 s.
        EXPECT_NEAR(static_cast<double>(s.size()) / 16000.0, kSeconds, row.durationTolerance);
        // Guards the indexing below: the window ends at sample 24,000, which is 1.5 s.
        ASSERT_GT(s.size(), 24000u);
        // The middle second: a resampler that drops or repeats samples shifts the pitch, a wrong
        // down-mix changes the level.
        EXPECT_NEAR(risingZeroCrossings(s, 8000, 24000), 440, 2);
        // The expected RMS is 0.125/√2 ≈ 0.0884. Summing the two identical channels instead of
        // averaging would give about 0.177, far outside ±0.006.
        EXPECT_NEAR(rms(s, 8000, 24000), kAmplitude / std::sqrt(2.0), 0.006);
    }
}

TEST_F(AudioFileTest, LoadingOnAWorkerGivesTheSameSamples) {
    const auto direct = decodeAudioFile(path(QStringLiteral("tone.flac")));
    ASSERT_TRUE(direct);
    // The loaded value is a bare sample vector. It must equal the direct decode exactly, not
    // within a tolerance.
    auto loaded = resultOf(loadAudioFile(path(QStringLiteral("tone.flac"))));
    ASSERT_TRUE(loaded) << loaded.error().message.toStdString();
    EXPECT_EQ(*loaded, direct->samples);
}

TEST_F(AudioFileTest, BadInputsFailWithTheirOwnError) {
    struct Row {
        QString file;
        EngineErrorKind kind;
    };
    // A directory passed as the file counts as not found. Every error message must contain the
    // path it was given.
    const Row rows[] = {
        {path(QStringLiteral("missing.mp3")), EngineErrorKind::audioFileNotFound},
        {m_dir->path(), EngineErrorKind::audioFileNotFound},
        {path(QStringLiteral("empty.wav")), EngineErrorKind::corruptAudio},
        {path(QStringLiteral("notes.wav")), EngineErrorKind::corruptAudio},
        {path(QStringLiteral("truncated.m4a")), EngineErrorKind::corruptAudio},
        {path(QStringLiteral("silent-video.mp4")), EngineErrorKind::noAudioStream},
        {path(QStringLiteral("huge-chunk.wav")), EngineErrorKind::corruptAudio},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file.toStdString());
        const auto decoded = resultOf(loadAudioFile(row.file));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, row.kind) << decoded.error().message.toStdString();
        EXPECT_TRUE(decoded.error().message.contains(row.file)) << decoded.error().message.toStdString();
    }
}

TEST_F(AudioFileTest, RatesBelowTheFloorAndAudioBeyondTheLimitAreRefused) {
    struct Row {
        const char* file;
        double maxSeconds;
        std::optional<EngineErrorKind> refusal;
        const char* why;
    };
    // Each row runs through both decodeAudioFile with DecodeTarget::maxSeconds and loadAudioFile
    // with its limit argument; the two must agree on success and on error kind. The hostile row is
    // 1,000,000 samples at 8 Hz = 125,000 s, about 35 h.
    const Row rows[] = {
        {"8hz-hostile.wav", kDefaultMaxAudioFileSeconds, EngineErrorKind::corruptAudio,
         "2 MB that would convert into 35 h of samples"},
        {"8hz.wav", kDefaultMaxAudioFileSeconds, EngineErrorKind::corruptAudio, "a few samples at 8 Hz"},
        {"999hz.wav", kDefaultMaxAudioFileSeconds, EngineErrorKind::corruptAudio, "just below the floor"},
        {"1000hz.wav", kDefaultMaxAudioFileSeconds, std::nullopt, "the floor itself"},
        {"tone.flac", 1.5, EngineErrorKind::audioTooLong, "2 s against a limit of 1.5 s"},
        {"tone.mp3", 1.5, EngineErrorKind::audioTooLong, "the limit holds for compressed audio too"},
        {"tone.flac", 2.5, std::nullopt, "2 s within a limit of 2.5 s"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const QString file = path(QString::fromLatin1(row.file));
        DecodeTarget target;
        target.maxSeconds = row.maxSeconds;
        const auto direct = decodeAudioFile(file, target);
        const auto loaded = resultOf(loadAudioFile(file, nullptr, row.maxSeconds));
        // Success must match exactly the rows that expect no refusal.
        ASSERT_EQ(static_cast<bool>(direct), !row.refusal.has_value());
        ASSERT_EQ(static_cast<bool>(loaded), !row.refusal.has_value());
        if (row.refusal) {
            EXPECT_EQ(direct.error().kind, *row.refusal) << direct.error().message.toStdString();
            EXPECT_EQ(loaded.error().kind, *row.refusal);
            // Only the direct decode's message is checked for the path.
            EXPECT_TRUE(direct.error().message.contains(file)) << direct.error().message.toStdString();
        } else {
            EXPECT_GT(direct->samples.size(), 0u);
        }
    }
    // 999hz.wav lasts about 2 s, over this 1 s limit, yet the expected message is the rate
    // refusal. The rate check therefore has to win over the length check.
    DecodeTarget oneSecond;
    oneSecond.maxSeconds = 1.0;
    EXPECT_EQ(decodeAudioFile(path(QStringLiteral("999hz.wav")), oneSecond).error().message,
              QStringLiteral("The audio file declares a sample rate of 999 Hz; below 1000 Hz it cannot be "
                             "speech: %1")
                  .arg(path(QStringLiteral("999hz.wav"))));
    // A 1.0 s limit must print as "1 s", and tone.wav's 2 s exceeds it.
    EXPECT_EQ(decodeAudioFile(path(QStringLiteral("tone.wav")), oneSecond).error().message,
              QStringLiteral("The audio file is longer than 1 s, the longest accepted: %1")
                  .arg(path(QStringLiteral("tone.wav"))));
}

TEST_F(AudioFileTest, CancelledDecodingStopsWithoutAResult) {
    // The flag is already set before the call, so decoding must stop with cancelled instead of
    // returning samples.
    std::atomic<bool> cancel{true};
    const auto decoded = decodeAudioFile(path(QStringLiteral("tone.mp3")), DecodeTarget{}, &cancel);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, EngineErrorKind::cancelled);
}

TEST_F(AudioFileTest, NativeTargetKeepsRateAndChannels) {
    // Zero rate and zero channels keep the file as stored: 44.1 kHz stereo.
    const auto decoded = decodeAudioFile(path(QStringLiteral("tone.wav")), DecodeTarget{0, 0});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sampleRate, 44100);
    EXPECT_EQ(decoded->channels, 2);
    // The count covers every channel: 44,100 × 2 channels × 2 s = 176,400.
    EXPECT_EQ(decoded->samples.size(), static_cast<size_t>(44100 * 2 * kSeconds));
}

} // namespace

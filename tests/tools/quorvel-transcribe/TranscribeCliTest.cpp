// quorvel-transcribe run as a separate process on a small generated model and audio made at test time.

#include "engine/whisper/DecoderState.h"
#include "engine/whisper/Encoder.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/Model.h"
#include "engine/whisper/ModelWriter.h"
#include "engine/whisper/Tokenizer.h"
#include "support/GoldenData.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

using namespace quorvel::whisper;

// Sample rate declared by writeWav. knownSamples uses it to make 1.5 s of audio (24000 samples).
constexpr int kSampleRate = 16000;
// Every generated model uses this seed, so models written from the same config are identical in
// every run and every fixture.
constexpr std::uint64_t kModelSeed = 3;

// An unset variable and an empty one both yield the fallback.
QString envOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return QString::fromLocal8Bit(value && *value ? value : fallback);
}

// The binary under test. QUORVEL_TRANSCRIBE_BIN, when set and non-empty, replaces the build-time
// default.
QString transcribeBin() {
    return envOr("QUORVEL_TRANSCRIBE_BIN", QUORVEL_TRANSCRIBE_BIN_DEFAULT);
}

struct ProcessResult {
    int exitCode = -1; // -1 also when the process crashed
    QByteArray out;
    QByteArray err;
};

// Waits with no timeout (-1) for start and for exit, then reads both output streams. If the
// program cannot start, the result has exit code -1 and an error message naming the program.
ProcessResult run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    ProcessResult r;
    if (!process.waitForStarted(-1)) {
        r.err = ("cannot start " + program).toUtf8();
        return r;
    }
    process.waitForFinished(-1);
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    // A crash leaves exitCode at -1, a value no test expects from a normal run.
    if (process.exitStatus() == QProcess::NormalExit)
        r.exitCode = process.exitCode();
    return r;
}

// Files made once per test process, on first use.
class Fixtures {
public:
    // A function-local static: built on first use and shared by all tests in the process, so each
    // fixture file is generated at most once per run.
    static Fixtures& get() {
        static Fixtures instance;
        return instance;
    }

    // Holds every failure since the process started. TearDown fails each later test while it is
    // non-empty, even a test that did not use the broken fixture.
    const QString& error() const { return m_error; }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // The creator always reports success. A writeRandomModel failure is only noticed if it throws,
    // and make then records the exception text.
    QString model() {
        return make("model.bin", [](const QString& p) {
            writeRandomModel(p.toStdString(), TestModelConfig::small(false), kModelSeed);
            return true;
        });
    }

    // An English-only model with header values changed by `change`.
    QString modelWith(const QString& name, const std::function<void(TestModelConfig&)>& change) {
        // The file name is the cache key, so a second call with the same name returns the first
        // file whatever its change does. The two text1.bin rows below pass the same change.
        return make(name, [change](const QString& p) {
            TestModelConfig config = TestModelConfig::small(false);
            change(config);
            writeRandomModel(p.toStdString(), config, kModelSeed);
            return true;
        });
    }

    QString multilingualModel() {
        return make("multilingual.bin", [](const QString& p) {
            writeRandomModel(p.toStdString(), TestModelConfig::small(true), kModelSeed);
            return true;
        });
    }

    QString speechWav() {
        return make("speech.wav", [this](const QString& p) {
            // espeak-ng writes the raw speech, and sox converts it to a 16 kHz mono signed 16-bit
            // WAV. The && chain stops at the first tool that fails, and tool records its error.
            const QString raw = path("espeak.wav");
            return tool("espeak-ng",
                        {"-v", "en-us", "-w", raw, "The quick brown fox jumps over the lazy dog."}) &&
                   tool("sox", {raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", p});
        });
    }

    // Two voices one after the other: a low US male voice for about 6 s, 0.6 s of silence, then a high
    // British female voice. Returns the path; `change` gets the time the second voice starts.
    QString twoVoices(double* change = nullptr) {
        // The silence is made as 22050 Hz mono so that all three inputs share one format for sox
        // to join them. The conversion to 16 kHz happens on the joined result.
        const QString p = make("two-voices.wav", [this](const QString& out) {
            const QString a = path("voice-a.wav"), b = path("voice-b.wav"), gap = path("gap.wav");
            return tool("espeak-ng", {"-v", "en-us+m3", "-p", "25", "-w", a,
                                      "Please send the minutes to everyone by Friday and keep a copy of the "
                                      "budget for the board meeting next week."}) &&
                   tool("espeak-ng", {"-v", "en-gb+f2", "-p", "85", "-w", b,
                                      "Thank you, I will do that in the morning and call the printer after "
                                      "lunch about the new brochures."}) &&
                   tool("sox", {"-n", "-r", "22050", "-c", "1", gap, "trim", "0", "0.6"}) &&
                   tool("sox",
                        {a, gap, b, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", out});
        });
        // Measured on every call, even when the file was already made: the first voice's length
        // from soxi -D plus the 0.6 s gap. For example, a 6.1 s first voice gives 6.7 s. If soxi
        // fails, the value is 0.6.
        if (change) {
            const ProcessResult r = run("soxi", {"-D", path("voice-a.wav")});
            *change = r.out.trimmed().toDouble() + 0.6;
        }
        return p;
    }

    // The speech clip re-encoded by ffmpeg with the given output options.
    QString encoded(const QString& name, const QStringList& options) {
        return make(name, [this, options](const QString& p) {
            // speechWav() is called inside the creator. Because make caches by name, the source
            // clip is generated only once, however many encodings are requested.
            return tool("ffmpeg", QStringList{"-loglevel", "error", "-y", "-i", speechWav()} + options +
                                      QStringList{p});
        });
    }

    // A 16 kHz mono 16-bit WAV whose samples the test knows: a sweep with noise, and both extremes.
    const std::vector<std::int16_t>& knownSamples() {
        if (m_known.empty()) {
            std::uint32_t state = 12345;
            // 1.5 s of samples. The linear congruential generator starts from a fixed seed, so the
            // noise is identical in every run. The top 24 bits of each state become a value in
            // [-0.5, 0.5), scaled to ±0.1.
            for (int i = 0; i < kSampleRate * 3 / 2; ++i) {
                state = state * 1664525u + 1013904223u;
                const double t = static_cast<double>(i) / kSampleRate;
                // A chirp whose frequency rises from 200 Hz, at amplitude 0.4. Adding the noise
                // keeps every sample within ±0.5 of full scale (about ±16384), so only the two
                // forced samples reach the int16 limits.
                const double sweep = 0.4 * std::sin(2.0 * M_PI * (200.0 + 900.0 * t) * t);
                const double noise = (static_cast<double>(state >> 8) / (1u << 24) - 0.5) * 0.2;
                m_known.push_back(static_cast<std::int16_t>(std::lround((sweep + noise) * 32767.0)));
            }
            // Two samples set to the int16 extremes check that the full range reaches the model
            // unchanged, including -32768, which has no positive counterpart.
            m_known[100] = -32768;
            m_known[101] = 32767;
        }
        return m_known;
    }

    QString knownWav() {
        return make("known.wav", [this](const QString& p) { return writeWav(p, knownSamples()); });
    }

    QString videoWithoutAudio() {
        return make("video.mp4", [this](const QString& p) {
            return tool("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=blue:s=32x32:d=1", "-c:v", "mpeg4", p});
        });
    }

    // A file of `size` bytes cut from the start of `source`, or of seeded noise when source is empty.
    QString cut(const QString& name, const QString& source, qint64 size) {
        // The noise uses its own fixed-seed generator and keeps the top byte of each state, so the
        // file is identical in every run. A source shorter than size gives a shorter file without
        // failing.
        return make(name, [source, size](const QString& p) {
            QByteArray bytes;
            if (source.isEmpty()) {
                std::uint32_t state = 99;
                for (qint64 i = 0; i < size; ++i) {
                    state = state * 1664525u + 1013904223u;
                    bytes.append(static_cast<char>(state >> 24));
                }
            } else {
                QFile in(source);
                if (!in.open(QIODevice::ReadOnly))
                    return false;
                bytes = in.read(size);
            }
            QFile out(p);
            // Fails unless the whole buffer was written.
            return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
        });
    }

private:
    // A failure to create the folder is kept in m_error, so TearDown reports it on every test
    // instead of each fixture failing for no visible reason.
    Fixtures() {
        if (!m_dir.isValid())
            m_error = "cannot create a temporary folder";
    }

    // Each name is attempted once. The outcome, success or failure, is remembered, and the path is
    // returned either way, so later calls neither retry nor repeat the message. Exceptions from
    // create are recorded instead of propagating into the test.
    QString make(const QString& name, const std::function<bool(const QString&)>& create) {
        const QString p = path(name);
        if (m_made.count(name) == 0) {
            bool ok = false;
            try {
                ok = create(p);
            } catch (const std::exception& e) {
                m_error += QString::fromUtf8(e.what()) + "\n";
            }
            if (!ok)
                m_error += "could not make the fixture " + name + "\n";
            m_made[name] = ok;
        }
        return p;
    }

    // A crash and a program that cannot start both count as failures, because both leave exitCode
    // at -1. The tool's stderr is kept for the TearDown report.
    bool tool(const QString& program, const QStringList& arguments) {
        const ProcessResult r = run(program, arguments);
        if (r.exitCode != 0)
            m_error += program + " failed: " + QString::fromUtf8(r.err) + "\n";
        return r.exitCode == 0;
    }

    // Writes the 44-byte canonical RIFF/WAVE header, then little-endian samples. For 24000
    // samples, dataBytes is 48000 and the RIFF size field is 36 + 48000 = 48036.
    static bool writeWav(const QString& p, const std::vector<std::int16_t>& samples) {
        QByteArray bytes;
        auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                bytes.append(static_cast<char>(v >> (8 * i)));
        };
        auto u16 = [&](std::uint16_t v) {
            bytes.append(static_cast<char>(v & 0xff));
            bytes.append(static_cast<char>(v >> 8));
        };
        const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
        bytes.append("RIFF");
        u32(36 + dataBytes);
        bytes.append("WAVEfmt ");
        u32(16);
        u16(1); // PCM
        // After the PCM tag come, in order: 1 channel, the sample rate, the byte rate (rate × 2
        // bytes per frame), a block align of 2 and 16 bits per sample.
        u16(1);
        u32(kSampleRate);
        u32(kSampleRate * 2);
        u16(2);
        u16(16);
        bytes.append("data");
        u32(dataBytes);
        for (std::int16_t s : samples)
            u16(static_cast<std::uint16_t>(s));
        QFile out(p);
        return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
    }

    QTemporaryDir m_dir;
    QString m_error;
    std::map<QString, bool> m_made;
    std::vector<std::int16_t> m_known;
};

// Decoding flags that keep every run small and deterministic.
const QStringList kQuick = {"--temperature", "0", "--no-fallback", "--threads", "2"};

class TranscribeCli : public ::testing::Test {
protected:
    // Every test instance refers to the one process-wide Fixtures object.
    Fixtures& files = Fixtures::get();

    // Runs after each test, so a fixture that could not be made shows up as a failure carrying the
    // collected tool and exception messages.
    void TearDown() override { EXPECT_TRUE(files.error().isEmpty()) << files.error().toStdString(); }

    ProcessResult transcribe(const QString& audio, const QStringList& flags) {
        // Every run through this helper uses the small English-only model. Tests needing another
        // model call run() directly.
        return run(transcribeBin(), QStringList{"--model", files.model(), "--audio", audio} + flags);
    }

    // Runs with --json and returns the parsed object (empty, with a test failure, when the run failed).
    QJsonObject transcribeJson(const QString& audio, const QStringList& flags) {
        // Failures are reported with EXPECT rather than ASSERT, so the helper still returns, and
        // callers assert on the possibly empty object.
        const ProcessResult r = transcribe(audio, flags + QStringList{"--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(r.out, &parseError);
        EXPECT_EQ(parseError.error, QJsonParseError::NoError) << r.out.toStdString();
        return doc.object();
    }
};

// An entry that is not an integer becomes -1, which then fails the token range checks.
std::vector<int> ints(const QJsonValue& array) {
    std::vector<int> out;
    for (const auto& v : array.toArray())
        out.push_back(v.toInt(-1));
    return out;
}

// Greedy in-order matching: each element of part must appear in whole in the same order, not
// necessarily next to one another. For example, {5,7} is in {5,6,7} but {7,5} is not. An empty
// part always matches.
bool isSubsequence(const std::vector<int>& part, const std::vector<int>& whole) {
    std::size_t j = 0;
    for (int t : whole)
        if (j < part.size() && part[j] == t)
            ++j;
    return j == part.size();
}

// Reads raw floats in host byte order. Trailing bytes short of a whole float are dropped, and a
// file that cannot be opened gives an empty vector.
std::vector<float> readFloats(const QString& path) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = in.readAll();
    std::vector<float> out(static_cast<std::size_t>(bytes.size()) / sizeof(float));
    std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(float));
    return out;
}

// Segment times as formatted by --timestamps: rounded to the millisecond.
QString clock(double seconds) {
    // The seconds pass through float precision before rounding to milliseconds. For example,
    // 3725.5 s gives 3725500 ms, which prints as 01:02:05.500.
    const long long ms = std::llround(static_cast<double>(static_cast<float>(seconds)) * 1000.0);
    return QString::asprintf("%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                             ms % 1000);
}

// One run with both timestamp flags checks the JSON shape of every segment and word. A second run
// without word timestamps must leave out the words yet decode the same tokens.
TEST_F(TranscribeCli, JsonHoldsTextLanguageSegmentsWordsAndTimings) {
    const QJsonObject result =
        transcribeJson(files.speechWav(), kQuick + QStringList{"--timestamps", "--word-timestamps"});
    ASSERT_FALSE(result.isEmpty());
    EXPECT_EQ(result["language"].toString(), "en");

    const QJsonArray segments = result["segments"].toArray();
    ASSERT_FALSE(segments.isEmpty());
    QString joined;
    std::size_t wordCount = 0;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const QJsonObject s = segments[i].toObject();
        // Segment ids must count up from 0 in array order.
        EXPECT_EQ(s["id"].toInt(-1), i);
        EXPECT_GE(s["seek"].toInt(-1), 0);
        const double start = s["start"].toDouble(-1);
        const double end = s["end"].toDouble(-1);
        EXPECT_GE(start, 0.0);
        EXPECT_LE(start, end);
        const std::vector<int> tokens = ints(s["tokens"]);
        ASSERT_FALSE(tokens.empty());
        for (int t : tokens) {
            EXPECT_GE(t, 0);
            // Each token must lie inside the vocabulary of the model the fixture wrote.
            EXPECT_LT(t, TestModelConfig::small(false).dims.nVocab);
        }
        const QJsonArray logprobs = s["token_logprobs"].toArray();
        EXPECT_EQ(static_cast<std::size_t>(logprobs.size()), tokens.size());
        // Log-probabilities are at most 0. A missing or non-numeric value defaults to 1.0 and so
        // fails.
        for (const auto& lp : logprobs)
            EXPECT_LE(lp.toDouble(1.0), 0.0);
        EXPECT_EQ(s["temperature"].toDouble(-1), 0.0);
        EXPECT_TRUE(s["avg_logprob"].isDouble());
        EXPECT_GT(s["compression_ratio"].toDouble(-1), 0.0);
        const double noSpeech = s["no_speech_prob"].toDouble(-1);
        EXPECT_TRUE(noSpeech >= 0.0 && noSpeech <= 1.0) << noSpeech;
        joined += s["text"].toString();

        // Words lie in order inside their segment, spell its text and carry its tokens.
        ASSERT_TRUE(s["words"].isArray());
        QString spelled;
        std::vector<int> wordTokens;
        double previousEnd = start;
        for (const auto& wv : s["words"].toArray()) {
            const QJsonObject w = wv.toObject();
            const double ws = w["start"].toDouble(-1);
            const double we = w["end"].toDouble(-1);
            EXPECT_GE(ws, start) << w["word"].toString().toStdString();
            EXPECT_LE(we, end) << w["word"].toString().toStdString();
            EXPECT_LE(ws, we);
            EXPECT_GE(we, previousEnd);
            previousEnd = we;
            const double p = w["probability"].toDouble(-1);
            // The 1e-6 slack allows a probability computed in float to round just above 1.
            EXPECT_TRUE(p > 0.0 && p <= 1.0 + 1e-6) << p;
            spelled += w["word"].toString();
            const std::vector<int> wt = ints(w["tokens"]);
            EXPECT_FALSE(wt.empty());
            wordTokens.insert(wordTokens.end(), wt.begin(), wt.end());
            ++wordCount;
        }
        EXPECT_EQ(spelled, s["text"].toString());
        // The word tokens, joined in order, must appear in order within the segment's tokens. The
        // segment may hold tokens that belong to no word.
        EXPECT_TRUE(isSubsequence(wordTokens, tokens));
    }
    EXPECT_GT(wordCount, 0u);
    EXPECT_EQ(result["text"].toString(), joined);

    const QJsonObject timings = result["timings"].toObject();
    for (const char* key : {"mel_ms", "encoder_ms", "decoder_ms", "total_ms"}) {
        ASSERT_TRUE(timings[key].isDouble()) << key;
        EXPECT_GT(timings[key].toDouble(), 0.0) << key;
    }
    EXPECT_GE(timings["total_ms"].toDouble(), timings["encoder_ms"].toDouble());
    EXPECT_GE(timings["total_ms"].toDouble(), timings["decoder_ms"].toDouble());
    EXPECT_GT(timings["decoded_tokens"].toInt(-1), 0);
    // The speech clip fits in a single decoding window, and with --no-fallback no window may be
    // retried.
    EXPECT_EQ(timings["windows"].toInt(-1), 1);
    EXPECT_EQ(timings["fallbacks"].toInt(-1), 0);

    // Words are listed only when asked for, and asking does not change the decoding.
    const QJsonObject plain = transcribeJson(files.speechWav(), kQuick + QStringList{"--timestamps"});
    const QJsonArray plainSegments = plain["segments"].toArray();
    ASSERT_EQ(plainSegments.size(), segments.size());
    for (qsizetype i = 0; i < segments.size(); ++i) {
        EXPECT_FALSE(plainSegments[i].toObject().contains("words"));
        EXPECT_EQ(ints(plainSegments[i].toObject()["tokens"]), ints(segments[i].toObject()["tokens"]));
    }
}

TEST_F(TranscribeCli, TextOutputsAgreeWithTheJsonResult) {
    // With --timestamps: one "[HH:MM:SS.mmm --> HH:MM:SS.mmm] text" line per segment.
    const QJsonObject json = transcribeJson(files.speechWav(), kQuick + QStringList{"--timestamps"});
    const QJsonArray segments = json["segments"].toArray();
    ASSERT_FALSE(segments.isEmpty());
    // The text run uses the same flags as the JSON run, so with temperature 0 both must produce
    // the same segments. That is what lets rows be compared by index.
    const ProcessResult lines = transcribe(files.speechWav(), kQuick + QStringList{"--timestamps"});
    ASSERT_EQ(lines.exitCode, 0) << lines.err.toStdString();
    const QStringList rows = QString::fromUtf8(lines.out).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), segments.size()) << lines.out.toStdString();
    const QRegularExpression form(R"(^\[(\d\d:\d\d:\d\d\.\d{3}) --> (\d\d:\d\d:\d\d\.\d{3})\] ?(.*)$)");
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const auto match = form.match(rows[i]);
        ASSERT_TRUE(match.hasMatch()) << rows[i].toStdString();
        const QJsonObject s = segments[i].toObject();
        EXPECT_EQ(match.captured(1), clock(s["start"].toDouble()));
        EXPECT_EQ(match.captured(2), clock(s["end"].toDouble()));
        EXPECT_EQ(match.captured(3), s["text"].toString().trimmed());
    }

    // Without --timestamps: the text alone, as the JSON of the same decoding has it.
    const QJsonObject untimed = transcribeJson(files.speechWav(), kQuick);
    const ProcessResult text = transcribe(files.speechWav(), kQuick);
    ASSERT_EQ(text.exitCode, 0) << text.err.toStdString();
    ASSERT_FALSE(untimed["text"].toString().isEmpty());
    // Without timestamps, standard output is exactly the JSON text followed by one newline, and
    // nothing else.
    EXPECT_EQ(QString::fromUtf8(text.out), untimed["text"].toString() + "\n");
}

TEST_F(TranscribeCli, DumpsHoldTheMelAndFirstLogitsOfTheFileSamples) {
    const QString melFile = files.path("mel.f32");
    const QString logitsFile = files.path("logits.f32");
    const ProcessResult r = transcribe(
        files.knownWav(), kQuick + QStringList{"--dump-mel", melFile, "--dump-first-logits", logitsFile});
    // The dumps are written by the same run that reads the known WAV, so any change to the samples
    // between file and model would show in both files.
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    // The same numbers computed here from the samples written into the WAV (int16 / 32768): the file
    // reaches the model unchanged.
    const auto model = Model::load(files.model().toStdString());
    std::vector<float> samples;
    for (std::int16_t s : files.knownSamples())
        samples.push_back(static_cast<float>(s) / 32768.0f);
    // Two threads match the --threads 2 in kQuick, so the reference mel is computed the same way
    // as the one the CLI dumps.
    const LogMel mel = computeLogMel(samples, *model, 2);
    const std::vector<float> window = melWindow(mel, 0);

    const std::vector<float> dumpedMel = readFloats(melFile);
    // The dump is one window of nMels rows by 3000 frames. It is compared for exact equality, not
    // within a tolerance.
    ASSERT_EQ(dumpedMel.size(), static_cast<std::size_t>(model->hparams().nMels) * 3000);
    ASSERT_EQ(window.size(), dumpedMel.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < window.size(); ++i)
        differing += window[i] != dumpedMel[i];
    EXPECT_EQ(differing, 0u);

    const Tokenizer tokenizer(model->vocabulary(), model->hparams().nVocab);
    // The reference logits come from decoding only the start-of-transcript and no-timestamps
    // tokens, the prompt of a run without --timestamps.
    const std::vector<std::int32_t> prompt = {tokenizer.sot(), tokenizer.noTimestamps()};
    Encoder encoder(model, 2);
    DecoderState decoder(model, 2);
    decoder.setEncoderOutput(encoder.encode(mel, 0));
    const std::span<const float> expected = decoder.decode(prompt);

    const std::vector<float> dumpedLogits = readFloats(logitsFile);
    ASSERT_EQ(dumpedLogits.size(), static_cast<std::size_t>(model->hparams().nVocab));
    // Unlike the mel, the logits are allowed a difference of up to 1e-3, and every dumped value
    // must be finite.
    float largest = 0.0f;
    for (std::size_t i = 0; i < dumpedLogits.size(); ++i) {
        ASSERT_TRUE(std::isfinite(dumpedLogits[i])) << i;
        largest = std::max(largest, std::fabs(expected[i] - dumpedLogits[i]));
    }
    EXPECT_LE(largest, 1e-3f);
}

// First checks that --no-fallback keeps every segment at temperature 0 with no fallbacks recorded.
// Then, because the clip gives a window whose compression ratio exceeds 2.4, a run without the
// flag must record at least one fallback.
TEST_F(TranscribeCli, NoFallbackKeepsEveryWindowAtTheFirstTemperature) {
    const QJsonObject once = transcribeJson(files.speechWav(), kQuick + QStringList{"--timestamps"});
    const QJsonArray segments = once["segments"].toArray();
    ASSERT_FALSE(segments.isEmpty());
    double worstRatio = 0.0;
    for (const auto& s : segments) {
        EXPECT_EQ(s.toObject()["temperature"].toDouble(-1), 0.0);
        worstRatio = std::max(worstRatio, s.toObject()["compression_ratio"].toDouble());
    }
    EXPECT_EQ(once["timings"].toObject()["fallbacks"].toInt(-1), 0);
    // The random model repeats itself on this clip, so without the flag the window is retried warmer.
    ASSERT_GT(worstRatio, 2.4) << "the fixture no longer yields a repetitive window";
    const QJsonObject retried =
        transcribeJson(files.speechWav(), {"--temperature", "0", "--threads", "2", "--timestamps"});
    EXPECT_GT(retried["timings"].toObject()["fallbacks"].toInt(-1), 0);
}

TEST_F(TranscribeCli, OtherFormatsOfTheClipGiveTheSameSegments) {
    struct Row {
        const char* name;
        QStringList ffmpegOptions;
        bool lossless; // same samples: same tokens
    };
    // Only the FLAC row is lossless, and it must reproduce the text and every token. The lossy and
    // resampled copies only have to match the language, the window count and the segment count.
    const Row rows[] = {
        {"speech.flac", {"-c:a", "flac"}, true},
        {"speech.mp3", {"-c:a", "libmp3lame", "-b:a", "96k"}, false},
        {"speech.ogg", {"-c:a", "libvorbis", "-q:a", "6"}, false},
        {"speech-44k-stereo.wav", {"-ar", "44100", "-ac", "2"}, false},
    };
    const QStringList flags = kQuick + QStringList{"--timestamps"};
    const QJsonObject wav = transcribeJson(files.speechWav(), flags);
    const QJsonArray wavSegments = wav["segments"].toArray();
    ASSERT_FALSE(wavSegments.isEmpty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QJsonObject other = transcribeJson(files.encoded(row.name, row.ffmpegOptions), flags);
        EXPECT_EQ(other["language"], wav["language"]);
        EXPECT_EQ(other["timings"].toObject()["windows"], wav["timings"].toObject()["windows"]);
        const QJsonArray segments = other["segments"].toArray();
        ASSERT_EQ(segments.size(), wavSegments.size());
        if (row.lossless) {
            EXPECT_EQ(other["text"], wav["text"]);
            for (qsizetype i = 0; i < segments.size(); ++i)
                EXPECT_EQ(ints(segments[i].toObject()["tokens"]), ints(wavSegments[i].toObject()["tokens"]));
        }
    }
}

// Exit code 1 marks problems found while running (files, models, languages, outputs), and 2 marks
// a bad command line. Every listed fragment must appear in stderr, ignoring case, and stdout must
// stay empty.
TEST_F(TranscribeCli, BadInputFailsWithAMessageNamingTheProblem) {
    const QString model = files.model();
    const QString speech = files.speechWav();
    struct Row {
        const char* what;
        QStringList arguments;
        int exitCode;
        QStringList messageParts; // each must appear in stderr (case-insensitive)
    };
    // All fixtures are made while this table is built, before any row runs. The two text1.bin rows
    // share one file, and the noise and truncated files are cut by size.
    const std::vector<Row> rows = {
        {"missing audio",
         {"--model", model, "--audio", files.path("absent.wav")},
         1,
         {"not found", "absent.wav"}},
        {"file without audio",
         {"--model", model, "--audio", files.videoWithoutAudio()},
         1,
         {"no audio", "video.mp4"}},
        {"noise named mp3",
         {"--model", model, "--audio", files.cut("noise.mp3", {}, 4000)},
         1,
         {"could not be decoded"}},
        {"WAV cut inside its header",
         {"--model", model, "--audio", files.cut("cut.wav", speech, 30)},
         1,
         {"could not be decoded", "cut.wav"}},
        {"missing model",
         {"--model", files.path("absent.bin"), "--audio", speech},
         1,
         {"absent.bin", "cannot open"}},
        {"truncated model",
         {"--model", files.cut("truncated.bin", model, 100000), "--audio", speech},
         1,
         {"truncated.bin", "truncated"}},
        {"audio given as model", {"--model", speech, "--audio", speech}, 1, {"speech.wav", "not a ggml"}},
        {"audio context the engine cannot run",
         {"--model", files.modelWith("ctx4000.bin", [](TestModelConfig& c) { c.dims.nAudioCtx = 4000; }),
          "--audio", speech},
         1,
         {"ctx4000.bin", "n_audio_ctx = 4000 is not supported"}},
        {"text context of one position",
         {"--model", files.modelWith("text1.bin", [](TestModelConfig& c) { c.dims.nTextCtx = 1; }), "--audio",
          speech},
         1,
         {"2 positions exceed the text context of 1"}},
        {"text context of one position, with timestamps",
         {"--model", files.modelWith("text1.bin", [](TestModelConfig& c) { c.dims.nTextCtx = 1; }), "--audio",
          speech, "--timestamps"},
         1,
         {"2 positions exceed the text context of 1"}},
        {"unwritable dump",
         {"--model", model, "--audio", speech, "--dump-mel", files.path("absent/mel.f32")},
         1,
         {"cannot write", "mel.f32"}},
        {"unknown language",
         {"--model", files.multilingualModel(), "--audio", speech, "--language", "xx"},
         1,
         {"unknown language", "xx"}},
        {"other language on an English-only model",
         {"--model", model, "--audio", speech, "--language", "de"},
         1,
         {"English-only", "de"}},
        {"unknown flag",
         {"--model", model, "--audio", speech, "--frobnicate"},
         2,
         {"unknown option --frobnicate"}},
        {"no audio flag", {"--model", model}, 2, {"--audio", "required"}},
        {"flag without value", {"--audio", speech, "--model"}, 2, {"--model needs a value"}},
        {"bad thread count", {"--model", model, "--audio", speech, "--threads", "0"}, 2, {"--threads"}},
        {"unknown processor level",
         {"--model", model, "--audio", speech, "--cpu", "avx9"},
         2,
         {"--cpu takes generic, avx2 or avx512"}},
        {"speaker count out of range",
         {"--model", model, "--audio", speech, "--speakers", "9"},
         2,
         {"--speakers takes auto or a count from 1 to 8"}},
        {"speaker count missing",
         {"--audio", speech, "--speakers-only", "--speakers"},
         2,
         {"--speakers needs a value"}},
        {"speakers without audio", {"--speakers-only"}, 2, {"--audio", "required"}},
        {"speakers of a missing file",
         {"--speakers-only", "--audio", files.path("absent.wav")},
         1,
         {"not found", "absent.wav"}},
        {"bad temperature",
         {"--model", model, "--audio", speech, "--temperature", "warm"},
         2,
         {"--temperature"}},
        {"beam size above 8", {"--model", model, "--audio", speech, "--beam-size", "9"}, 2, {"--beam-size"}},
        {"best-of of none", {"--model", model, "--audio", speech, "--best-of", "0"}, 2, {"--best-of"}},
        {"unknown task",
         {"--model", model, "--audio", speech, "--task", "sing"},
         2,
         {"--task takes transcribe or translate"}},
        {"unknown output format",
         {"--model", model, "--audio", speech, "--output", "docx"},
         2,
         {"--output takes txt, srt, vtt or json"}},
        {"output folder without a format",
         {"--model", model, "--audio", speech, "--output-dir", files.path("out")},
         2,
         {"--output-dir needs --output"}},
        {"translation with an English-only model",
         {"--model", model, "--audio", speech, "--task", "translate"},
         1,
         {"English-only", "cannot translate"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row calls run() directly rather than transcribe(), so a row can leave out, repeat
        // or replace --model and --audio.
        const ProcessResult r = run(transcribeBin(), row.arguments);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        const QString err = QString::fromUtf8(r.err);
        for (const QString& part : row.messageParts)
            EXPECT_TRUE(err.contains(part, Qt::CaseInsensitive))
                << "missing \"" << part.toStdString() << "\" in " << err.toStdString();
    }
}

TEST_F(TranscribeCli, HelpDescribesEveryOption) {
    const ProcessResult r = run(transcribeBin(), {"--help"});
    ASSERT_EQ(r.exitCode, 0);
    const QString help = QString::fromUtf8(r.out);
    for (const char* option : {"--model",
                               "--audio",
                               "--language",
                               "--timestamps",
                               "--word-timestamps",
                               "--temperature",
                               "--no-fallback",
                               "--threads",
                               "--json",
                               "--dump-mel",
                               "--dump-first-logits",
                               "--help",
                               "--task",
                               "--prompt",
                               "--beam-size",
                               "--best-of",
                               "--output",
                               "--output-dir",
                               "--max-line-length",
                               "--speakers",
                               "--speakers-only"}) {
        // Listed in the description block, not only in the synopsis.
        const QRegularExpression described("^\\s+(-h, )?" + QRegularExpression::escape(option) + "\\b.*\\S",
                                           QRegularExpression::MultilineOption);
        // An option counts as described only when it starts an indented line followed by more
        // text. The optional "-h, " allows a short alias in front of the long name.
        EXPECT_TRUE(described.match(help).hasMatch()) << option;
    }
}

// The change of voice is known from the fixture, and speaker labels must follow it. The loop tries
// the default count, "auto" and an explicit 2, and each run must produce only turns, without a
// model.
TEST_F(TranscribeCli, SpeakersOnlyNeedsNoModelAndFindsTheChangeOfVoice) {
    double change = 0.0;
    const QString audio = files.twoVoices(&change);
    // A value of 1 s or less means soxi failed or the first voice is missing, and the checks below
    // would be meaningless.
    ASSERT_GT(change, 1.0);
    for (const QStringList& count :
         {QStringList{}, QStringList{"--speakers", "auto"}, QStringList{"--speakers", "2"}}) {
        SCOPED_TRACE(count.join(' ').toStdString());
        const ProcessResult r =
            run(transcribeBin(), QStringList{"--speakers-only", "--audio", audio} + count);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QJsonObject result = QJsonDocument::fromJson(r.out).object();
        // With --speakers-only, the JSON must hold exactly one key, the list of turns.
        ASSERT_EQ(result.keys(), QStringList{"turns"}) << r.out.toStdString();
        const QJsonArray turns = result["turns"].toArray();
        ASSERT_GE(turns.size(), 2);
        // First voice, then the other, changing at the pause (within the pause and a word).
        double previousEnd = 0.0, firstOfSecond = -1.0;
        for (const QJsonValue& v : turns) {
            const QJsonObject t = v.toObject();
            // Turns must come in time order and must not overlap.
            EXPECT_GE(t["start"].toDouble(), previousEnd);
            EXPECT_GT(t["end"].toDouble(), t["start"].toDouble());
            previousEnd = t["end"].toDouble();
            const int speaker = t["speaker"].toInt(-1);
            EXPECT_TRUE(speaker == 0 || speaker == 1) << speaker;
            if (speaker == 1 && firstOfSecond < 0.0)
                firstOfSecond = t["start"].toDouble();
            // A turn starting within 0.3 s before the change may already belong to the second
            // voice. With a change at 6.7 s, a turn starting at 6.5 s must be speaker 1 and one at
            // 6.3 s speaker 0.
            EXPECT_EQ(speaker, t["start"].toDouble() + 0.3 < change ? 0 : 1) << t["start"].toDouble();
        }
        // The second voice's first turn must start within 0.6 s of the change, the length of the
        // pause.
        EXPECT_NEAR(firstOfSecond, change, 0.6);
    }
}

TEST_F(TranscribeCli, SpeakersLabelEverySegmentInJsonAndText) {
    const QString audio = files.twoVoices();
    const QJsonObject result = transcribeJson(audio, kQuick + QStringList{"--timestamps", "--speakers", "2"});
    const QJsonArray segments = result["segments"].toArray();
    ASSERT_FALSE(segments.isEmpty());
    for (const QJsonValue& v : segments) {
        // A missing speaker reads as -2 and fails. The JSON numbers speakers 0 and 1, while the
        // text lines below label them 1 or 2.
        const int speaker = v.toObject()["speaker"].toInt(-2);
        EXPECT_TRUE(speaker == 0 || speaker == 1) << speaker;
    }
    const ProcessResult text = transcribe(audio, kQuick + QStringList{"--timestamps", "--speakers", "2"});
    ASSERT_EQ(text.exitCode, 0) << text.err.toStdString();
    const QStringList lines = QString::fromUtf8(text.out).split('\n', Qt::SkipEmptyParts);
    // One text line per JSON segment, each with the timestamp prefix followed by a speaker label.
    ASSERT_EQ(lines.size(), segments.size());
    const QRegularExpression labelled("^\\[[0-9:.]+ --> [0-9:.]+\\] Speaker [12]: ");
    for (const QString& line : lines)
        EXPECT_TRUE(labelled.match(line).hasMatch()) << line.toStdString();
}

// Skipped when the golden reference is absent. Otherwise the joined segment texts and the segment
// count of a run with the same settings must equal the reference.
TEST_F(TranscribeCli, GoldenSentenceGivesTheReferenceText) {
    const std::filesystem::path golden = ::quorvel::test::goldenDir();
    const std::filesystem::path reference = golden / "tiny-en/cli/a_sentence_8s.greedy.json";
    if (!std::filesystem::exists(reference))
        GTEST_SKIP() << "no golden data at " << golden;
    QFile file(QString::fromStdString(reference.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString expected;
    int expectedSegments = 0;
    for (const auto& s : QJsonDocument::fromJson(file.readAll())["transcription"].toArray()) {
        expected += s.toObject()["text"].toString();
        ++expectedSegments;
    }
    ASSERT_FALSE(expected.isEmpty());

    // The reference run: greedy with timestamps, language en, 2 threads, no fallback.
    const ProcessResult r =
        run(transcribeBin(),
            {"--model", QString::fromStdString((golden / "random-tiny-en.ggml.bin").string()), "--audio",
             QString::fromStdString((golden / "audio/a_sentence_8s.wav").string()), "--language", "en",
             "--timestamps", "--temperature", "0", "--no-fallback", "--threads", "2", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Only the text and the segment count are compared. Timings and tokens may differ from the
    // reference.
    const QJsonObject ours = QJsonDocument::fromJson(r.out).object();
    EXPECT_EQ(ours["text"].toString(), expected);
    EXPECT_EQ(ours["segments"].toArray().size(), expectedSegments);
}

// The output formats on the golden sentence, whose segments the reference program also finds (greedy and
// with 5 beams alike): 0.76-4.96 s " ycg rugbevy ydv" and 4.96-19.10 s " bbkfuqcbaog ptk".
TEST_F(TranscribeCli, SubtitlesAndTextOfTheGoldenSentence) {
    const std::filesystem::path golden = ::quorvel::test::goldenDir();
    if (!std::filesystem::exists(golden / "random-tiny-en.ggml.bin"))
        GTEST_SKIP() << "no golden data at " << golden;
    const QString model = QString::fromStdString((golden / "random-tiny-en.ggml.bin").string());
    const QString sentence = QString::fromStdString((golden / "audio/a_sentence_8s.wav").string());
    // The copy and the results folder live here and are removed when the test ends.
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    // The same clip under a second name: each result is named after its own audio file.
    const QString copy = out.filePath("second take.wav");
    ASSERT_TRUE(QFile::copy(sentence, copy));
    const QString folder = out.filePath("results");

    // Expected SubRip: numbered cues, a comma before the milliseconds, and the segment text
    // without its leading space.
    const QString srt = "1\n00:00:00,760 --> 00:00:04,960\nycg rugbevy ydv\n\n"
                        "2\n00:00:04,960 --> 00:00:19,100\nbbkfuqcbaog ptk\n\n";
    struct Row {
        const char* what;
        QStringList flags;
        QString stdoutText;                 // expected standard output
        std::map<QString, QString> written; // expected files in `folder`
    };
    // In the VTT row, lines break at spaces, so a word longer than 10 characters keeps a line to
    // itself. The folder row writes nothing to stdout, and its txt files hold no timestamps even
    // with --timestamps.
    const std::vector<Row> rows = {
        {"SubRip on standard output", {"--output", "srt"}, srt, {}},
        {"SubRip with 5 beams", {"--output", "srt", "--beam-size", "5"}, srt, {}},
        {"WebVTT wrapped at 10 characters",
         {"--output", "vtt", "--max-line-length", "10"},
         "WEBVTT\n\n00:00:00.760 --> 00:00:04.960\nycg\nrugbevy\nydv\n\n"
         "00:00:04.960 --> 00:00:19.100\nbbkfuqcbaog\nptk\n\n",
         {}},
        {"text of two files into a folder",
         {"--output", "txt", "--timestamps", "--audio", copy, "--output-dir", folder},
         "",
         {{"a_sentence_8s.txt", "ycg rugbevy ydv\nbbkfuqcbaog ptk\n"},
          {"second take.txt", "ycg rugbevy ydv\nbbkfuqcbaog ptk\n"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Row flags come last, so the folder row's second --audio adds the copied clip as another
        // input, and each input produces its own file.
        const ProcessResult r =
            run(transcribeBin(),
                QStringList{"--model", model, "--audio", sentence, "--language", "en"} + kQuick + row.flags);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out.toStdString(), row.stdoutText.toStdString());
        EXPECT_TRUE(r.err.isEmpty()) << "no progress lines when standard error is not a terminal: "
                                     << r.err.toStdString();
        // Each expected file is looked up by name in the results folder and compared byte for
        // byte.
        for (const auto& [name, expected] : row.written) {
            QFile file(QDir(folder).filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
            EXPECT_EQ(file.readAll().toStdString(), expected.toStdString()) << name.toStdString();
        }
    }
}

} // namespace

// Agreement with an independent implementation's outputs on the golden model and recordings.

#include "GoldenModels.h"
#include "WordChecks.h"

#include "support/GoldenData.h"

#include "engine/whisper/Transcriber.h"
#include "engine/whisper/VadChunking.h"
#include "engine/whisper/WhisperBackend.h"
#include "engine/whisper/WindowDecoder.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace quorvel::whisper;

namespace {

// Returns an empty object when the file cannot be opened, and also when its contents are not valid
// JSON, since fromJson then gives a null document. Callers assert that the result is not empty, so
// a missing or broken golden file fails the test instead of comparing against nothing.
QJsonObject readJson(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// 16-bit PCM WAV samples as int16 / 32768 (the golden files have a 44-byte header).
std::vector<float> readWav(const std::filesystem::path& path) {
    // A missing file leaves the stream empty, so no samples come back.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    // Reading starts after the 44-byte header. The i + 1 bound drops a trailing odd byte rather
    // than reading past the end.
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        int16_t v;
        // memcpy copies the two bytes without an unaligned int16 read. The value takes the host's
        // byte order, which matches the little-endian WAV samples on little-endian machines.
        std::memcpy(&v, bytes.data() + i, 2);
        // Dividing by 32768 maps the int16 range onto [-1, 1); for example 16384 becomes 0.5 and
        // -32768 becomes -1.0.
        samples.push_back(static_cast<float>(v) / 32768.0f);
    }
    return samples;
}

// Fixture for the parity tests. It skips every test when the golden folder is not found, and
// otherwise hands each test the tiny-en backend.
class GoldenParity : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = ::quorvel::test::goldenDir();
        if (m_dir.empty())
            GTEST_SKIP() << "golden data not found (set QUORVEL_SHARED_DIR to the folder holding golden/)";
        // The function-local static loads the model once per process, and every test of the
        // fixture shares it. It is only reached after the skip check, so a missing folder never
        // triggers a load.
        static std::shared_ptr<WhisperBackend> shared =
            WhisperBackend::load((m_dir / "random-tiny-en.ggml.bin").string());
        m_backend = shared;
    }

    // The reference run's settings: greedy, suppress blank, no fallback, language "en".
    static DecodingOptions referenceOptions() {
        DecodingOptions options;
        options.language = "en";
        options.suppressBlank = true;
        options.temperatureFallbackCount = 0;
        // Clearing the threshold means no window is judged by its first token's log-probability.
        // With a fallback count of 0, each window is decoded once.
        options.firstTokenLogProbThreshold.reset();
        return options;
    }

    std::filesystem::path m_dir;
    std::shared_ptr<WhisperBackend> m_backend;
};

} // namespace

TEST_F(GoldenParity, GreedyTokensOfTheFirstSteps) {
    const QJsonObject golden = readJson(m_dir / "tiny-en/a_sentence_8s.greedy20.json");
    ASSERT_FALSE(golden.isEmpty());
    Transcriber transcriber(m_backend);
    transcriber.setThreads(2);

    DecodingOptions options = referenceOptions();
    // No timestamps and at most 20 sampled tokens, to match the reference's greedy20 file.
    options.withoutTimestamps = true;
    options.sampleLength = 20;
    // The decoder is built here only to read its prompt, which with no previous text ({}) must
    // equal the reference's prompt token ids.
    WindowDecoder decoder(transcriber.tokenizer(), *m_backend->newSource(1), options, "en", 448);
    std::vector<int> expectedPrompt;
    for (const auto& v : golden["prompt"].toArray())
        expectedPrompt.push_back(v.toInt());
    EXPECT_EQ(decoder.prompt({}), expectedPrompt);

    // front() takes the first of the returned results, the one for the whole clip.
    const auto result = transcriber.transcribe(readWav(m_dir / "audio/a_sentence_8s.wav"), options).front();
    std::vector<int> expected;
    for (const auto& v : golden["greedy_tokens"].toArray())
        expected.push_back(v.toInt());
    std::vector<int> ours;
    // The segments' tokens are joined into one list, because the reference gives a single flat
    // greedy token list.
    for (const auto& segment : result.segments)
        ours.insert(ours.end(), segment.tokens.begin(), segment.tokens.end());
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(result.text, golden["greedy_text"].toString().toStdString());
}

TEST_F(GoldenParity, SegmentsTokensAndTimesOfTheCommandLineRuns) {
    // Reference runs stored next to this test; the path comes from a build-time macro.
    const std::filesystem::path ownData = QUORVEL_REFERENCE_RUNS_DIR;
    struct Row {
        const char* model; // "tiny-en", or a model made from the golden recipes
        std::filesystem::path json;
        const char* clip;
        std::size_t comparedTokens; // the rest of clip b hangs on a near-tie (p 0.460 / 0.463)
        double probabilityTolerance;
        int beamSize = 1;
        DecodingTask task = DecodingTask::transcribe;
    };
    // beamSize and task keep their defaults (1, transcribe) in rows that leave them out.
    const Row rows[] = {
        {"tiny-en", m_dir / "tiny-en/cli/a_sentence_8s.greedy.json", "a_sentence_8s", SIZE_MAX, 0.02},
        {"tiny-en", m_dir / "tiny-en/cli/c_silence_3s.greedy.json", "c_silence_3s", SIZE_MAX, 0.02},
        {"tiny-en", m_dir / "tiny-en/cli/b_paragraph_35s.greedy.json", "b_paragraph_35s", 100, 0.02},
        // The 128-bin layout with 51 866 tokens: multilingual prompt, 100 languages.
        {"v3-tiny-f16", m_dir / "v3-tiny/a_sentence_8s.greedy.json", "a_sentence_8s", SIZE_MAX, 0.02},
        // Beam search (5 beams) and the translate task: runs of the reference kept beside this test.
        {"tiny-en", ownData / "tiny-en.a_sentence_8s.beam5.json", "a_sentence_8s", SIZE_MAX, 0.02, 5},
        // The first window's beams all run to the token limit after a timestamp pair: the second window
        // starts at its second timestamp and continues the text up to it.
        {"tiny-en", ownData / "tiny-en.b_paragraph_35s.beam5.json", "b_paragraph_35s", SIZE_MAX, 0.02, 5},
        {"tiny-en", ownData / "tiny-en.c_silence_3s.beam5.json", "c_silence_3s", SIZE_MAX, 0.02, 5},
        {"v3-tiny-f16", ownData / "v3-tiny.a_sentence_8s.beam5.json", "a_sentence_8s", SIZE_MAX, 0.02, 5},
        {"v3-tiny-f16", ownData / "v3-tiny.a_sentence_8s.translate.json", "a_sentence_8s", SIZE_MAX, 0.02, 1,
         DecodingTask::translate},
        {"v3-tiny-f16", ownData / "v3-tiny.a_sentence_8s.translate-beam5.json", "a_sentence_8s", SIZE_MAX,
         0.02, 5, DecodingTask::translate},
    };
    // Collects the models that could not be built. Their rows are passed over, the other rows are
    // still checked, and the skip is reported only at the end.
    std::string skipped;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.model) + " " + row.clip);
        std::shared_ptr<WhisperBackend> rowBackend = m_backend;
        // Only tiny-en uses the fixture's shared backend. Every other model is built from the
        // golden recipes and loaded again for each row that names it.
        if (std::string(row.model) != "tiny-en") {
            const auto made = quorvel::whisper::testing::goldenModel(m_dir, row.model);
            if (made.path.empty()) {
                skipped += std::string(row.model) + ": " + made.skipReason + "\n";
                continue;
            }
            rowBackend = WhisperBackend::load(made.path);
        }
        Transcriber transcriber(rowBackend);
        transcriber.setThreads(2);
        const QJsonObject golden = readJson(row.json);
        ASSERT_FALSE(golden.isEmpty()) << row.json;
        DecodingOptions options = referenceOptions();
        options.beamSize = row.beamSize;
        options.task = row.task;
        const auto result =
            transcriber.transcribe(readWav(m_dir / "audio" / (std::string(row.clip) + ".wav")), options)
                .front();

        // The reference lists each segment's tokens after its opening timestamp.
        struct Token {
            int id;
            // A probability, not a log-probability, as the reference lists it.
            double p;
            std::size_t segment;
        };
        std::vector<Token> ours;
        std::vector<std::pair<long, long>> ourOffsets;
        for (std::size_t s = 0; s < result.segments.size(); ++s) {
            const auto& seg = result.segments[s];
            // Drops the segment's opening timestamp so that our list lines up with the reference.
            // For example, [ts(0), a, b, ts(1)] contributes a, b and ts(1).
            const std::size_t first =
                !seg.tokens.empty() && transcriber.tokenizer().isTimestamp(seg.tokens[0]) ? 1 : 0;
            for (std::size_t i = first; i < seg.tokens.size(); ++i)
                ours.push_back({seg.tokens[i], std::exp(seg.tokenLogProbs[i]), s});
            // Converts seconds to whole milliseconds so they compare exactly with the reference's
            // integer offsets; for example, 1.2345 s becomes 1235.
            ourOffsets.emplace_back(std::lround(seg.start * 1000.0), std::lround(seg.end * 1000.0));
        }
        std::vector<Token> theirs;
        std::vector<std::pair<long, long>> theirOffsets;
        const QJsonArray segments = golden["transcription"].toArray();
        for (qsizetype s = 0; s < segments.size(); ++s) {
            const QJsonObject seg = segments[s].toObject();
            for (const auto& t : seg["tokens"].toArray())
                theirs.push_back(
                    {t.toObject()["id"].toInt(), t.toObject()["p"].toDouble(), static_cast<std::size_t>(s)});
            theirOffsets.emplace_back(seg["offsets"].toObject()["from"].toInteger(),
                                      seg["offsets"].toObject()["to"].toInteger());
        }
        // With SIZE_MAX every reference token is compared. Clip b stops at 100 tokens, and our run
        // may then hold more or fewer tokens beyond that point.
        const std::size_t n = std::min(row.comparedTokens, theirs.size());
        ASSERT_GE(ours.size(), n);
        if (row.comparedTokens == SIZE_MAX) {
            EXPECT_EQ(ours.size(), theirs.size());
        }
        std::size_t completeSegments = 0;
        // ASSERT on id and segment stops at the first mismatch, so later tokens are never compared
        // out of step. Probabilities only need to agree within the row's tolerance.
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(ours[i].id, theirs[i].id) << "token " << i;
            EXPECT_NEAR(ours[i].p, theirs[i].p, row.probabilityTolerance) << "token " << i;
            ASSERT_EQ(ours[i].segment, theirs[i].segment) << "token " << i;
            // A reference segment counts as complete once its last token has been compared. For
            // example, if the compared tokens end partway through segment 3, completeSegments
            // stays 3, and that segment's offsets are not checked.
            if (i + 1 == theirs.size() || theirs[i + 1].segment != theirs[i].segment)
                completeSegments = theirs[i].segment + 1;
        }
        // At least one whole segment must have been compared, otherwise no offsets would be
        // checked at all.
        ASSERT_GT(completeSegments, 0u);
        for (std::size_t s = 0; s < completeSegments; ++s)
            EXPECT_EQ(ourOffsets[s], theirOffsets[s]) << "segment " << s;
    }
    // Skipping after the loop still keeps any failures recorded by earlier rows.
    if (!skipped.empty())
        GTEST_SKIP() << "not checked:\n" << skipped;
}

TEST_F(GoldenParity, ParallelPiecesDecodeWhatOnePassDecodesFromTheSameAudio) {
    // Sentence, 25 s of silence, paragraph: two pieces for two workers.
    std::vector<float> samples = readWav(m_dir / "audio/a_sentence_8s.wav");
    // Samples are at 16000 per second, so this is the sentence's length in seconds, where the
    // silence begins.
    const double pauseBegin = static_cast<double>(samples.size()) / 16000.0;
    samples.resize(samples.size() + 25 * 16000, 0.0f);
    const double pauseEnd = static_cast<double>(samples.size()) / 16000.0;
    const std::vector<float> paragraph = readWav(m_dir / "audio/b_paragraph_35s.wav");
    samples.insert(samples.end(), paragraph.begin(), paragraph.end());

    const auto chunks =
        splitAtPauses(samples, pieceCountFor(static_cast<double>(samples.size()) / 16000.0, 2));
    ASSERT_EQ(chunks.size(), 2u);
    const std::size_t cut = chunks[1].begin;
    // The cut must fall more than one second inside the pause at both ends, so that neither piece
    // starts or ends in speech.
    EXPECT_GT(cut / 16000.0, pauseBegin + 1.0) << "the cut lies in the pause, not in speech";
    EXPECT_LT(cut / 16000.0, pauseEnd - 1.0) << "the cut lies in the pause, not in speech";

    Transcriber transcriber(m_backend);
    transcriber.setThreads(2);
    const DecodingOptions options = referenceOptions();
    DecodingOptions parallel = options;
    parallel.chunkingStrategy = ChunkingStrategy::vad;
    parallel.concurrentWorkerCount = 2;
    // One plain pass over everything, and one VAD-chunked run that returns one result per piece.
    const TranscriptionResult whole = transcriber.transcribe(samples, options).front();
    const std::vector<TranscriptionResult> pieces = transcriber.transcribe(samples, parallel);
    ASSERT_EQ(pieces.size(), 2u);

    auto expectSame = [](const TranscriptionSegment& ours, const TranscriptionSegment& expected,
                         float shift) {
        EXPECT_EQ(ours.tokens, expected.tokens);
        EXPECT_EQ(ours.text, expected.text);
        EXPECT_NEAR(ours.start, expected.start + shift, 1e-3);
        EXPECT_NEAR(ours.end, expected.end + shift, 1e-3);
        // seek moves in 10 ms frames, so a shift of s seconds adds s × 100 frames; for example, a
        // cut at 20 s adds 2000.
        EXPECT_EQ(ours.seek, expected.seek + std::lround(shift * 100.0f));
    };
    // The first window of the first piece sees the sentence and the silence after it, as the first
    // window of one pass does: the same segments, as long as the pass stays in that window.
    std::vector<TranscriptionSegment> firstWindow;
    // Segments with seek 0 come from the single pass's first window, the only part that piece 0 is
    // expected to reproduce.
    for (const auto& segment : whole.segments)
        if (segment.seek == 0)
            firstWindow.push_back(segment);
    ASSERT_FALSE(firstWindow.empty());
    // Piece 0 may go on past that window, so it needs at least as many segments as the first
    // window, not exactly as many.
    ASSERT_GE(pieces[0].segments.size(), firstWindow.size());
    for (std::size_t i = 0; i < firstWindow.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        expectSame(pieces[0].segments[i], firstWindow[i], 0.0f);
    }
    // The second piece holds the same samples as a file cut at the same place. The paragraph is the
    // loudest part of the file, so that file's log-mel is normalised like the whole one.
    const float shift = static_cast<float>(cut) / 16000.0f;
    const TranscriptionResult tail =
        transcriber.transcribe(std::span<const float>(samples).subspan(cut), options).front();
    ASSERT_EQ(pieces[1].segments.size(), tail.segments.size());
    ASSERT_FALSE(tail.segments.empty());
    for (std::size_t i = 0; i < tail.segments.size(); ++i) {
        SCOPED_TRACE("tail segment " + std::to_string(i));
        expectSame(pieces[1].segments[i], tail.segments[i], shift);
    }
}

TEST_F(GoldenParity, WordTimingsOfARealModelAreOrderedInsideTheirSegments) {
    Transcriber transcriber(m_backend);
    transcriber.setThreads(2);
    DecodingOptions options = referenceOptions();
    options.wordTimestamps = true;
    const auto result = transcriber.transcribe(readWav(m_dir / "audio/a_sentence_8s.wav"), options).front();
    ASSERT_FALSE(result.segments.empty());
    // Every segment's words must be in order, inside the segment, and must rebuild its text.
    for (const auto& segment : result.segments)
        quorvel::whisper::testing::expectWordsOrderedInside(segment);
    // The words of the reference's two segments for this clip, split at their spaces.
    std::vector<std::string> words;
    for (const auto& word : result.allWords())
        words.push_back(word.word);
    // Compared literally with the words the reference run produced for this model and clip.
    EXPECT_EQ(words, (std::vector<std::string>{"ycg", " rugbevy", " ydv", " bbkfuqcbaog", " ptk"}));
}

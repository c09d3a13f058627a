/*
 * Tests the speaker-diarization stage end to end and in parts. The suite setup asks an external
 * Python generator (using espeak-ng and sox) for a 90 s two-speaker and a 40 s one-speaker
 * conversation in a temporary directory that all tests share. Each conversation comes with
 * reference turns read from an RTTM file, and diarizationErrorRate scores the output against them.
 * Tests that need a conversation skip when the tools are absent. Change-point detection is checked
 * on synthetic Gaussian feature frames, and clustering on noisy embeddings around known
 * directions.
 */
#include "engine/diarization/Diarizer.h"
#include "engine/diarization/ChangePoints.h"
#include "engine/diarization/Clustering.h"
#include "engine/diarization/ErrorRate.h"

#include "engine/audio/AudioFileLoader.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace quorvel::diarization;

namespace {

struct Conversation {
    std::vector<float> samples;
    std::vector<SpeakerTurn> reference;
};

// A conversation made by the benchmark's generator (espeak-ng voices), or nullopt without the tools.
std::optional<Conversation> generate(const QString& folder, int speakers, double seconds, int seed) {
    // A missing tool gives nullopt, which the tests turn into a skip. A failed run after the tools
    // were found instead yields an empty Conversation, so the tests run and fail rather than skip.
    for (const char* tool : {"python3", "espeak-ng", "sox"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return std::nullopt;
    const QString prefix = QStringLiteral("%1/conversation-%2").arg(folder).arg(speakers);
    QProcess p;
    // The generator is located through the QUORVEL_SOURCE_DIR environment variable. It writes
    // prefix.wav and prefix.rttm, which are read back below.
    p.start(QStringLiteral("python3"),
            {qEnvironmentVariable("QUORVEL_SOURCE_DIR") +
                 QStringLiteral("/bench/diarization/make-conversation.py"),
             QStringLiteral("--speakers"), QString::number(speakers), QStringLiteral("--seconds"),
             QString::number(seconds), QStringLiteral("--seed"), QString::number(seed),
             QStringLiteral("--out"), prefix});
    // EXPECT rather than ASSERT records the failure but still goes on to try the outputs. The run
    // is allowed five minutes.
    EXPECT_TRUE(p.waitForFinished(300000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    auto audio = quorvel::engine::decodeAudioFile(prefix + QStringLiteral(".wav"));
    QFile rttm(prefix + QStringLiteral(".rttm"));
    EXPECT_TRUE(audio && rttm.open(QIODevice::ReadOnly));
    const auto reference = readRttm(rttm.readAll().toStdString());
    EXPECT_TRUE(reference);
    // This returns an engaged optional with no samples, not nullopt.
    if (!audio || !reference)
        return Conversation{};
    return Conversation{std::move(audio.value().samples), *reference};
}

class DiarizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        m_dir = std::make_unique<QTemporaryDir>();
        // Fixed seeds are handed to the generator, so each run asks for the same conversations.
        m_two = generate(m_dir->path(), 2, 90.0, 7);
        m_one = generate(m_dir->path(), 1, 40.0, 8);
    }
    static void TearDownTestSuite() { m_dir.reset(); }

    static inline std::unique_ptr<QTemporaryDir> m_dir;
    static inline std::optional<Conversation> m_two;
    static inline std::optional<Conversation> m_one;
};

TEST_F(DiarizerTest, TwoSpeakersAreFoundAndTold) {
    if (!m_two)
        GTEST_SKIP() << "python3, espeak-ng and sox make the conversation";
    const Diarization d = diarize(m_two->samples);
    EXPECT_EQ(d.speakerCount, 2);
    const ErrorRate e = diarizationErrorRate(m_two->reference, d.turns);
    // The diarization error rate must stay under 10%. On failure the message breaks it down into
    // seconds missed, falsely detected and confused.
    EXPECT_LT(e.rate(), 0.10) << "missed " << e.missed << " s, false alarm " << e.falseAlarm
                              << " s, confusion " << e.confusion << " s of " << e.scored << " s";
    // The turns must be ordered and must not overlap: each ends no later than the next one starts.
    for (std::size_t i = 1; i < d.turns.size(); ++i)
        EXPECT_LE(d.turns[i - 1].end, d.turns[i].start);
}

TEST_F(DiarizerTest, OneVoiceIsOneSpeakerUnlessTheCountIsGiven) {
    if (!m_one)
        GTEST_SKIP() << "python3, espeak-ng and sox make the conversation";
    // Without a given count one voice yields one speaker. With speakers set to 2, two are reported
    // even though only one voice is present.
    EXPECT_EQ(diarize(m_one->samples).speakerCount, 1);
    DiarizationOptions options;
    options.speakers = 2;
    options.threads = 1;
    EXPECT_EQ(diarize(m_one->samples, options).speakerCount, 2);
}

TEST_F(DiarizerTest, SilenceHasNoTurnsAndACancelStopsTheWork) {
    // Five seconds of zeros at 16 kHz is checked before the skip, so it runs even without the
    // tools.
    EXPECT_TRUE(diarize(std::vector<float>(16000 * 5, 0.0f)).turns.empty());
    if (!m_two)
        GTEST_SKIP() << "python3, espeak-ng and sox make the conversation";
    // The flag is already set when diarize is called, so it must throw DiarizationCancelled
    // instead of returning a result.
    std::atomic<bool> cancelled{true};
    DiarizationOptions options;
    options.cancelled = &cancelled;
    EXPECT_THROW(diarize(m_two->samples, options), DiarizationCancelled);
}

// Frames drawn from one Gaussian, then from another whose mean differs by `shift` in every dimension.
FeatureMatrix twoHalves(std::size_t first, std::size_t second, float shift) {
    // The fixed seed makes the frames the same on every run.
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    FeatureMatrix m;
    m.dims = kCepstra;
    for (std::size_t f = 0; f < first + second; ++f)
        for (int d = 0; d < kCepstra; ++d)
            m.data.push_back(normal(random) + (f >= first ? shift : 0.0f));
    return m;
}

TEST(ChangePointsTest, AChangeOfDistributionIsFoundWhereItIsAndNoneInOne) {
    const std::vector<std::size_t> found = changePoints(twoHalves(230, 270, 1.0f), 0, 500);
    ASSERT_EQ(found.size(), 1u);
    // The detected change may lie up to 10 frames either side of the true boundary at frame 230.
    EXPECT_NEAR(static_cast<double>(found[0]), 230.0, 10.0);
    EXPECT_TRUE(changePoints(twoHalves(500, 0, 0.0f), 0, 500).empty());
    EXPECT_TRUE(changePoints(twoHalves(500, 0, 0.0f), 0, 60).empty()); // too short to look at
}

TEST(ClusteringTest, SeparatedGroupsAreFoundOrCutToTheGivenCount) {
    // Three groups of embeddings around different directions, in mixed order.
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.15f);
    const std::vector<std::vector<float>> centres{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 1}};
    std::vector<std::vector<float>> embeddings;
    std::vector<int> truth;
    for (int i = 0; i < 30; ++i) {
        // Because 7 leaves remainder 1 modulo 3, this equals i mod 3. The groups therefore cycle
        // 0, 1, 2, 0, ..., giving 10 members each, and no two neighbours share a group.
        const int group = (i * 7) % 3;
        std::vector<float> e = centres[static_cast<std::size_t>(group)];
        for (float& v : e)
            v += noise(random);
        embeddings.push_back(e);
        truth.push_back(group);
    }
    const std::vector<double> weights(embeddings.size(), 2.0);
    const std::vector<int> found = clusterSegments(embeddings, weights, {});
    ASSERT_EQ(found.size(), truth.size());
    // Comparing every pair checks the grouping whatever numbers the labels happen to get.
    for (std::size_t i = 0; i < found.size(); ++i)
        for (std::size_t j = 0; j < found.size(); ++j)
            EXPECT_EQ(found[i] == found[j], truth[i] == truth[j]) << i << " and " << j;

    ClusteringSettings two;
    two.speakers = 2;
    const std::vector<int> cut = clusterSegments(embeddings, weights, two);
    // A largest label of 1 shows the three groups were cut to two labels.
    EXPECT_EQ(*std::max_element(cut.begin(), cut.end()), 1);
    ClusteringSettings many;
    many.speakers = 8;
    const std::vector<int> small =
        clusterSegments(std::span(embeddings).first(5), std::span(weights).first(5), many);
    EXPECT_EQ(*std::max_element(small.begin(), small.end()), 4); // no more groups than segments
}

} // namespace

// The engine facade end to end with a generated model: download from a hub on 127.0.0.1, warm-up,
// load, an audio file, transcription; and its failures. Random weights give random words, so the
// checks are on structure, states and timings.
#include "TestSupport.h"
#include "support/GoldenData.h"
#include "support/HubServer.h"

#include "engine/EngineLog.h"
#include "engine/WhisperEngine.h"

#include "engine/whisper/ModelWriter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <latch>
#include <mutex>
#include <optional>
#include <set>

using namespace quorvel::engine;
using namespace quorvel::engine::test;
using quorvel::test::HubServer;

namespace {

// The folder name that downloadModel creates under its base and that modelFolderWith builds.
const QString kModel = QStringLiteral("openai_whisper-tiny");

// Makes one random-weight model per suite, using the small config and seed 11. When espeak-ng is
// installed it also makes a spoken sentence; tests that need it skip otherwise.
class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        m_dir = std::make_unique<QTemporaryDir>();
        m_modelFile = m_dir->filePath(QStringLiteral("generated.bin"));
        quorvel::whisper::writeRandomModel(QFile::encodeName(m_modelFile).toStdString(),
                                           quorvel::whisper::TestModelConfig::small(), 11);
        // Only this fixture depends on espeak-ng, so tests that need speech check that
        // speechPath() exists.
        if (haveTool(QStringLiteral("espeak-ng"))) {
            runTool(QStringLiteral("espeak-ng"),
                    {QStringLiteral("-w"), speechPath(),
                     QStringLiteral("Please send the minutes to everyone by Friday.")});
        }
    }
    static void TearDownTestSuite() { m_dir.reset(); }

    static QString speechPath() { return m_dir->filePath(QStringLiteral("speech.wav")); }

    // Each call builds a fresh engine on the suite directory with two threads. The debug-log test
    // looks for this compute setting in the logged options.
    static std::unique_ptr<WhisperEngine> makeEngine(LogLevel level = LogLevel::info) {
        EngineConfig config;
        config.modelFolder = m_dir->path();
        config.computeOptions.audioEncoderCompute = 1;
        config.logLevel = level;
        config.threads = 2;
        auto engine = WhisperEngine::create(config);
        // EXPECT instead of ASSERT, because a helper returning a value cannot use ASSERT. A failed
        // create returns nullptr, which callers then use.
        EXPECT_TRUE(engine);
        return engine ? std::move(engine.value()) : nullptr;
    }

    // A model folder holding `bytes` as the model file.
    static QString modelFolderWith(const QByteArray& bytes) {
        // The pre-incremented counter gives each call its own store-N folder, so rows never share
        // a model file. The last path element is kModel and the file is ggml-tiny.bin.
        const QString folder =
            QDir(m_dir->path()).filePath(QStringLiteral("store-%1/%2").arg(++m_folders).arg(kModel));
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/ggml-tiny.bin"));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return folder;
    }

    static QByteArray modelBytes() {
        QFile file(m_modelFile);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    // A whole model whose header asks for 4000 audio positions.
    static QByteArray wideAudioContextModel() {
        const QString path = m_dir->filePath(QStringLiteral("wide.bin"));
        quorvel::whisper::TestModelConfig config = quorvel::whisper::TestModelConfig::small();
        config.dims.nAudioCtx = 4000;
        quorvel::whisper::writeRandomModel(QFile::encodeName(path).toStdString(), config, 11);
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    // Shared by every test; TearDownTestSuite deletes it along with the generated models and
    // folders.
    static std::unique_ptr<QTemporaryDir> m_dir;
    static QString m_modelFile;
    // Counts the folders made by modelFolderWith so their names stay unique across the suite.
    static int m_folders;
};

std::unique_ptr<QTemporaryDir> EngineTest::m_dir;
QString EngineTest::m_modelFile;
int EngineTest::m_folders = 0;

TEST_F(EngineTest, DownloadWarmUpLoadAndTranscribeAFile) {
    if (!QFileInfo::exists(speechPath())) {
        GTEST_SKIP() << "espeak-ng is needed for the speech fixture";
    }
    // A hub on the local machine. It serves the generated model under repository test/models as
    // ggml-tiny.bin.
    HubServer hub;
    hub.publish(QStringLiteral("test/models"), QStringLiteral("ggml-tiny.bin"), modelBytes());
    QTemporaryDir base;
    auto engine = makeEngine();
    ASSERT_TRUE(engine);
    engine->setHubEndpoint(hub.endpoint());
    // A fresh engine has no model, even though its folder holds the generated file.
    EXPECT_EQ(engine->modelState(), ModelState::unloaded);

    // The work runs on other threads and may be over before the calls return, so the states are
    // checked as the notifications saw them, not by reading the state afterwards.
    std::mutex mutex;
    // Filled by the state callback in the order of notification, under the same mutex as the other
    // captures.
    std::vector<ModelState> states;
    engine->setModelStateCallback([&](ModelState state) {
        std::lock_guard lock(mutex);
        states.push_back(state);
    });
    // Each progress callback records the state it sees. The set must end up holding downloading
    // alone, so no report may arrive before or after that state.
    std::set<ModelState> statesDuringProgress;
    // Downloads into base.path() and returns the model folder, which is then set as the engine's
    // folder.
    auto downloaded = resultOf(engine->downloadModel(kModel, base.path(), QStringLiteral("test/models"),
                                                     [&](const DownloadProgress&) {
                                                         std::lock_guard lock(mutex);
                                                         statesDuringProgress.insert(engine->modelState());
                                                     }));
    ASSERT_TRUE(downloaded) << downloaded.error().message.toStdString();
    EXPECT_EQ(statesDuringProgress, std::set<ModelState>{ModelState::downloading});

    engine->setModelFolder(*downloaded);
    const auto prewarmed = resultOf(engine->prewarmModels());
    ASSERT_TRUE(prewarmed) << prewarmed.error().message.toStdString();
    const auto loaded = resultOf(engine->loadModels());
    ASSERT_TRUE(loaded) << loaded.error().message.toStdString();
    {
        std::lock_guard lock(mutex);
        // Download, warm-up and load must report exactly these six states in this order, and none
        // twice.
        EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloading, ModelState::downloaded,
                                                   ModelState::prewarming, ModelState::prewarmed,
                                                   ModelState::loading, ModelState::loaded}));
    }
    EXPECT_EQ(engine->modelState(), ModelState::loaded);
    EXPECT_TRUE(engine->textDecoderSupportsWordTimestamps());

    auto samples = resultOf(engine->loadAudioFile(speechPath()));
    ASSERT_TRUE(samples) << samples.error().message.toStdString();
    // Duration in seconds at the engine rate; each segment must start within it plus 1 s.
    const double seconds = static_cast<double>(samples->size()) / kEngineSampleRate;

    std::vector<TranscriptionSegment> discovered;
    engine->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
        std::lock_guard lock(mutex);
        discovered.insert(discovered.end(), segments.begin(), segments.end());
    });
    int progressReports = 0;
    DecodingOptions options;
    options.language = "en";
    options.wordTimestamps = true;
    options.sampleLength = 48;
    // temperatureFallbackCount is 0, so every window is decoded exactly once.
    options.temperatureFallbackCount = 0; // random weights would fail every quality check
    // This wait is longer than resultOf's default, since the transcription is slow.
    auto results = resultOf(engine->transcribeSamples(std::move(*samples), options,
                                                      [&](const TranscriptionProgress& p) {
                                                          std::lock_guard lock(mutex);
                                                          EXPECT_FALSE(p.tokens.empty());
                                                          ++progressReports;
                                                          return true;
                                                      }),
                            300000);
    ASSERT_TRUE(results) << results.error().message.toStdString();
    ASSERT_EQ(results->size(), 1u);
    const TranscriptionResult& result = results->front();
    ASSERT_FALSE(result.segments.empty());
    EXPECT_GT(result.timings.encoderMs, 0.0);
    EXPECT_GT(result.timings.totalMs, 0.0);
    EXPECT_GE(result.timings.windows, 1);
    {
        std::lock_guard lock(mutex);
        // The progress callback runs once per decoded token, so its count equals
        // timings.decodedTokens.
        EXPECT_EQ(result.timings.decodedTokens, progressReports) << "one progress report per token";
    }
    std::string joined;
    for (const TranscriptionSegment& segment : result.segments) {
        EXPECT_GE(segment.start, 0.0f);
        EXPECT_LE(segment.start, segment.end);
        EXPECT_LT(segment.start, seconds + 1.0);
        joined += segment.text;
    }
    // The result text is the segments' texts joined in order, with nothing added between them.
    EXPECT_EQ(result.text, joined);
    {
        std::lock_guard lock(mutex);
        // The discovery callback must have announced every segment, in the same order as the final
        // result.
        EXPECT_EQ(discovered, result.segments) << "every segment was announced";
    }
    TranscriptionSegment made;
    // 61.5 s is formatted as 00:01:01.500. 3723.25 s is 1 h 2 min 3.25 s, formatted as
    // 01:02:03.250.
    made.start = 61.5f;
    made.end = 3723.25f;
    made.text = " Hello there. ";
    // One line per segment, with surrounding spaces trimmed. With false, only the text is kept.
    EXPECT_EQ(formatSegments({made, made}, true),
              QStringList(2, QStringLiteral("[00:01:01.500 --> 01:02:03.250] Hello there.")));
    EXPECT_EQ(formatSegments({made}, false), QStringList{QStringLiteral("Hello there.")});
    const std::string firstText = engine->tokensText(result.segments.front().tokens);
    EXPECT_EQ(QString::fromStdString(firstText).trimmed(),
              QString::fromStdString(result.segments.front().text).trimmed())
        << "the model's vocabulary turns a segment's tokens back into its text";
    EXPECT_GT(compressionRatio(firstText), 0.0f);
}

TEST_F(EngineTest, DamagedOrMissingModelsFailWarmUpClearly) {
    const QByteArray good = modelBytes();
    struct Row {
        const char* name;
        QString folder;
        EngineErrorKind kind;
    };
    // Half of a good model, 4096 'x' bytes, a folder that does not exist, and a whole model with a
    // 4000-position audio context.
    const Row rows[] = {
        {"truncated", modelFolderWith(good.left(good.size() / 2)), EngineErrorKind::modelCorrupt},
        {"not a model", modelFolderWith(QByteArray(4096, 'x')), EngineErrorKind::modelCorrupt},
        {"no folder", QDir(m_dir->path()).filePath(QStringLiteral("nowhere")),
         EngineErrorKind::modelFolderMissing},
        {"an audio context other than 1500", modelFolderWith(wideAudioContextModel()),
         EngineErrorKind::modelCorrupt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto engine = makeEngine();
        engine->setModelFolder(row.folder);
        const auto prewarmed = resultOf(engine->prewarmModels());
        ASSERT_FALSE(prewarmed);
        EXPECT_EQ(prewarmed.error().kind, row.kind) << prewarmed.error().message.toStdString();
        // A failed warm-up leaves the state unloaded. A later loadModels on the same folder must
        // also fail and stay unloaded.
        EXPECT_EQ(engine->modelState(), ModelState::unloaded);
        const auto loaded = resultOf(engine->loadModels());
        EXPECT_FALSE(loaded);
        EXPECT_EQ(engine->modelState(), ModelState::unloaded);
    }
}

TEST_F(EngineTest, TranscriptionNeedsALoadedModelAndCanBeCancelled) {
    auto engine = makeEngine();
    // One second of silence, sent before any load, must be refused with modelNotLoaded.
    const auto early = resultOf(engine->transcribeSamples(std::vector<float>(16000), {}, {}));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, EngineErrorKind::modelNotLoaded);

    engine->setModelFolder(modelFolderWith(modelBytes()));
    ASSERT_TRUE(resultOf(engine->loadModels()));
    // Cancel from the first decoded token on: the pass stops instead of running to its end.
    auto holder = std::make_shared<QFuture<Expected<std::vector<TranscriptionResult>>>>();
    std::atomic<int> tokensAfterCancel{0};
    std::atomic<bool> cancelled{false};
    // The callback waits here until the future has been stored in holder. Without it,
    // holder->cancel() could run on an empty future.
    std::latch assigned(1); // the worker may reach its first token before the future is stored
    DecodingOptions options;
    // Twenty seconds of a constant 0.01 signal.
    options.language = "en";
    *holder = engine->transcribeSamples(std::vector<float>(16000 * 20, 0.01f), options,
                                        [&](const TranscriptionProgress&) {
                                            assigned.wait();
                                            // The first token sees false and cancels; every later
                                            // token is counted as running after the cancel.
                                            if (cancelled.exchange(true)) {
                                                ++tokensAfterCancel;
                                            } else {
                                                holder->cancel();
                                            }
                                            return true;
                                        });
    assigned.count_down();
    ASSERT_TRUE(waitFor(*holder, 120000));
    EXPECT_TRUE(holder->isCanceled());
    // At most one token may still be decoded after the cancel.
    EXPECT_LE(tokensAfterCancel.load(), 1);
}

TEST_F(EngineTest, AFileIsTranscribedFromTheConfiguredModelFileLikeItsSamples) {
    if (!QFileInfo::exists(speechPath())) {
        GTEST_SKIP() << "espeak-ng is needed for the speech fixture";
    }
    EngineConfig config;
    // Only modelFile is set, so loadModels must read that file directly.
    config.modelFile = m_modelFile; // no model folder at all
    config.threads = 2;
    config.logLevel = LogLevel::none;
    auto created = WhisperEngine::create(config);
    ASSERT_TRUE(created);
    WhisperEngine& engine = **created;
    const auto loaded = resultOf(engine.loadModels());
    ASSERT_TRUE(loaded) << loaded.error().message.toStdString();

    DecodingOptions options;
    options.language = "en";
    options.sampleLength = 48;
    options.temperatureFallbackCount = 0;
    // transcribeFile yields one result, while transcribeSamples yields a list. Both must give the
    // same segments, text and window count from the same speech.
    const auto fromFile = resultOf(engine.transcribeFile(speechPath(), options, {}), 300000);
    ASSERT_TRUE(fromFile) << fromFile.error().message.toStdString();
    auto samples = resultOf(engine.loadAudioFile(speechPath()));
    ASSERT_TRUE(samples);
    const auto fromSamples = resultOf(engine.transcribeSamples(std::move(*samples), options, {}), 300000);
    ASSERT_TRUE(fromSamples);
    ASSERT_EQ(fromSamples->size(), 1u);
    ASSERT_FALSE(fromFile->segments.empty());
    EXPECT_EQ(fromFile->segments, fromSamples->front().segments);
    EXPECT_EQ(fromFile->text, fromSamples->front().text);
    EXPECT_EQ(fromFile->timings.windows, fromSamples->front().timings.windows);

    struct Row {
        const char* name;
        QString path;
        std::optional<std::string> language;
        EngineErrorKind kind;
    };
    // An English-only model refuses de, and an unknown code is refused as well. The model file
    // itself stands in for something that is not audio.
    const Row rows[] = {
        {"another language on an English-only model", speechPath(), "de", EngineErrorKind::invalidArgument},
        {"an unknown language code", speechPath(), "xx", EngineErrorKind::invalidArgument},
        {"no such file", m_dir->filePath(QStringLiteral("missing.wav")), "en",
         EngineErrorKind::audioFileNotFound},
        {"not audio", m_modelFile, "en", EngineErrorKind::corruptAudio},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DecodingOptions refused = options;
        refused.language = row.language;
        const auto outcome = resultOf(engine.transcribeFile(row.path, refused, {}));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, row.kind) << outcome.error().message.toStdString();
    }
    DecodingOptions german = options;
    german.language = "de";
    // The language check applies to samples just as it does to files.
    const auto samplesRefused = resultOf(engine.transcribeSamples(std::vector<float>(16000), german, {}));
    ASSERT_FALSE(samplesRefused);
    EXPECT_EQ(samplesRefused.error().kind, EngineErrorKind::invalidArgument);

    // Create still succeeds with a missing model file. Loading reports modelFolderMissing, and
    // transcribing reports modelNotLoaded.
    config.modelFile = m_dir->filePath(QStringLiteral("nowhere.bin"));
    auto missing = WhisperEngine::create(config);
    ASSERT_TRUE(missing);
    const auto notLoaded = resultOf((*missing)->loadModels());
    ASSERT_FALSE(notLoaded);
    EXPECT_EQ(notLoaded.error().kind, EngineErrorKind::modelFolderMissing);
    const auto nothingToUse = resultOf((*missing)->transcribeFile(speechPath(), options, {}));
    ASSERT_FALSE(nothingToUse);
    EXPECT_EQ(nothingToUse.error().kind, EngineErrorKind::modelNotLoaded);
}

TEST_F(EngineTest, AFileReportsTheShareDoneOverItsPiecesAndStopsWhenCancelled) {
    QUORVEL_REQUIRE_GOLDEN(golden);
    // 70 s of speech: two pieces of at least 30 s each, decoded at the same time.
    const QString paragraph = QString::fromStdString((golden / "audio" / "b_paragraph_35s.wav").string());
    // The concat filter joins two audio inputs into one audio-only stream, about 70 s of speech.
    const QString twice = m_dir->filePath(QStringLiteral("paragraph-twice.wav"));
    ASSERT_TRUE(
        ffmpeg({QStringLiteral("-i"), paragraph, QStringLiteral("-i"), paragraph,
                QStringLiteral("-filter_complex"), QStringLiteral("[0:a][1:a]concat=n=2:v=0:a=1"), twice}));
    auto engine = makeEngine(LogLevel::none);
    engine->setModelFolder(modelFolderWith(modelBytes()));
    ASSERT_TRUE(resultOf(engine->loadModels()));
    DecodingOptions options;
    options.language = "en";
    options.sampleLength = 24; // random weights never end a window on their own
    options.temperatureFallbackCount = 0;
    // VAD chunking cuts the file into pieces, which concurrentWorkerCount decodes at the same
    // time.
    options.chunkingStrategy = quorvel::whisper::ChunkingStrategy::vad;

    struct Row {
        const char* name;
        QString path;
        int workers;
    };
    const Row rows[] = {
        {"one stretch of windows", paragraph, 1},
        {"pieces in parallel", twice, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One worker on 35 s, then two workers on the doubled file.
        options.concurrentWorkerCount = row.workers;
        std::mutex mutex;
        std::vector<double> shares;
        const auto whole = resultOf(engine->transcribeFile(row.path, options,
                                                           [&](const TranscriptionProgress& p) {
                                                               std::lock_guard lock(mutex);
                                                               shares.push_back(p.fractionDone);
                                                               return true;
                                                           }),
                                    300000);
        ASSERT_TRUE(whole) << whole.error().message.toStdString();
        ASSERT_FALSE(shares.empty());
        // The reported share must never decrease, even when two pieces report in any interleaving.
        EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << "the share never goes back";
        EXPECT_GT(shares.front(), 0.0);
        EXPECT_LE(shares.back(), 1.0);
        EXPECT_LT(shares.front(), shares.back()) << "the share rises as windows finish";
        EXPECT_GT(shares.back(), 0.5) << "the last window lies in the second half";
    }

    // Cancelled at the first token: the file's pieces stop instead of running to their end.
    options.concurrentWorkerCount = 2;
    // The same latch-and-holder pattern as the samples test, here with two workers.
    auto holder = std::make_shared<QFuture<Expected<TranscriptionResult>>>();
    std::atomic<int> tokensAfterCancel{0};
    std::atomic<bool> cancelled{false};
    std::latch assigned(1);
    *holder = engine->transcribeFile(twice, options, [&](const TranscriptionProgress&) {
        assigned.wait();
        if (cancelled.exchange(true))
            ++tokensAfterCancel;
        else
            holder->cancel();
        return true;
    });
    assigned.count_down();
    ASSERT_TRUE(waitFor(*holder, 120000));
    EXPECT_TRUE(cancelled.load());
    EXPECT_TRUE(holder->isCanceled());
    // Each of the two workers may finish one more token after the cancel, so at most two.
    EXPECT_LE(tokensAfterCancel.load(), 2) << "at most one more token per worker";
}

TEST_F(EngineTest, AudioFilesBeyondTheConfiguredLengthAreRefused) {
    if (!QFileInfo::exists(speechPath())) {
        GTEST_SKIP() << "espeak-ng is needed for the speech fixture";
    }
    EngineConfig config;
    config.modelFolder = m_dir->path();
    // A limit far below the sentence's length.
    config.maxAudioFileSeconds = 0.5; // the sentence lasts about 3 s
    auto engine = WhisperEngine::create(config);
    ASSERT_TRUE(engine);
    const auto refused = resultOf((*engine)->loadAudioFile(speechPath()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EngineErrorKind::audioTooLong) << refused.error().message.toStdString();
    // An engine with the default limit loads the same file.
    EXPECT_TRUE(resultOf(makeEngine()->loadAudioFile(speechPath()))) << "the default limit is a day";

    // create itself must refuse a limit of zero, a negative one or NaN.
    for (double invalid : {0.0, -1.0, std::nan("")}) {
        config.maxAudioFileSeconds = invalid;
        const auto refusedConfig = WhisperEngine::create(config);
        ASSERT_FALSE(refusedConfig) << invalid;
        EXPECT_EQ(refusedConfig.error().kind, EngineErrorKind::invalidArgument);
    }
}

TEST_F(EngineTest, DebugLinesFollowTheLogLevelAndTheSink) {
    std::mutex mutex;
    QStringList lines;
    // The sink is process-wide. It is cleared before the captured list goes out of scope so later
    // tests do not write into it.
    setLogSink([&](LogLevel, const QString& line) {
        std::lock_guard lock(mutex);
        lines.append(line);
    });
    // Each temporary engine is destroyed at the end of its statement. Only the engine at debug
    // level lets debugLog through.
    makeEngine(LogLevel::info)->debugLog(QStringLiteral("hidden"));
    makeEngine(LogLevel::debug)->debugLog(QStringLiteral("shown"));
    setLogSink({});
    std::lock_guard lock(mutex);
    EXPECT_FALSE(lines.contains(QStringLiteral("hidden")));
    EXPECT_TRUE(lines.contains(QStringLiteral("shown")));
    // At least one line must carry the audio encoder compute option together with the CPU name.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
        return l.contains(QLatin1String("audio encoder cpuAndGPU")) && l.contains(QLatin1String("CPU"));
    })) << "the compute options are kept and logged";
}

TEST_F(EngineTest, LanguagesAndMachine) {
    auto engine = makeEngine();
    const LanguageTable table = languageTable();
    EXPECT_EQ(table.defaultCode, QStringLiteral("en"));
    EXPECT_EQ(table.codes.value(QStringLiteral("english")), QStringLiteral("en"));
    EXPECT_EQ(table.codes.value(QStringLiteral("german")), QStringLiteral("de"));
    // The table maps at least 99 names to codes, with en as the default.
    EXPECT_GE(table.codes.size(), 99);
    EXPECT_FALSE(engine->deviceName().isEmpty());
    // With the name of this machine's device, the recommendation is base with nothing disabled.
    const ModelSupport support = recommendedModels(engine->deviceName());
    EXPECT_EQ(support.defaultModel, QStringLiteral("openai_whisper-base"));
    EXPECT_TRUE(support.disabled.isEmpty());
}

} // namespace

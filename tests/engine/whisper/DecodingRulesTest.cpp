#include "FakeModel.h"

#include "engine/whisper/Transcriber.h"
#include "engine/whisper/VadChunking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace quorvel::whisper;
using namespace quorvel::whisper::testing;

namespace {

// Window w samples plans[w] token by token (strongly), then the end of text.
Script planned(std::vector<std::vector<int>> plans) {
    return [plans](const ScriptState& state, std::vector<float>& logits) {
        const std::size_t k = sampledCount(state, englishTokenizer());
        const auto& plan =
            state.window < static_cast<int>(plans.size()) ? plans[state.window] : std::vector<int>{};
        logits[k < plan.size() ? plan[k] : englishTokenizer().eot()] = 30.0f;
    };
}

// The window starting at frame f samples plans[f], other windows end at once.
Script plannedAt(std::map<int, std::vector<int>> plans) {
    return [plans](const ScriptState& state, std::vector<float>& logits) {
        const std::size_t k = sampledCount(state, englishTokenizer());
        const auto it = plans.find(static_cast<int>(state.firstMelValue));
        const std::vector<int> none;
        const auto& plan = it != plans.end() ? it->second : none;
        logits[k < plan.size() ? plan[k] : englishTokenizer().eot()] = 30.0f;
    };
}

// Printable characters in a scrambled order that does not repeat within 90 tokens: text that does not
// compress.
void endlessWords(const ScriptState& state, std::vector<float>& logits) {
    logits[33 + static_cast<int>(state.sequence.size() * 37 % 90)] = 30.0f;
}

DecodingOptions plainOptions() {
    DecodingOptions options;
    options.withoutTimestamps = true;
    options.firstTokenLogProbThreshold.reset();
    return options;
}

std::vector<float> silence(float seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * 16000));
}

} // namespace

TEST(Decoding, TimestampPairsBecomeSegmentsAndSeekFollowsTheLastTimestamp) {
    auto backend = std::make_shared<FakeBackend>(
        planned({{ts(0.4f), kOne, kTwo, ts(1.0f), ts(1.6f), kThree, ts(2.5f), ts(2.6f)}}));
    Transcriber transcriber(backend);
    DecodingOptions options;
    std::vector<std::vector<TranscriptionSegment>> discovered;
    const auto results = transcriber.transcribe(
        silence(10.0f), options, {}, [&](const auto& segments) { discovered.push_back(segments); });
    ASSERT_EQ(results.size(), 1u);
    const auto& segments = results[0].segments;
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, " one two");
    EXPECT_FLOAT_EQ(segments[0].start, 0.4f);
    EXPECT_FLOAT_EQ(segments[0].end, 1.0f);
    EXPECT_EQ(segments[0].tokens, (std::vector<int>{ts(0.4f), kOne, kTwo, ts(1.0f)}));
    EXPECT_EQ(segments[0].tokenLogProbs.size(), segments[0].tokens.size());
    EXPECT_EQ(segments[1].text, " three");
    EXPECT_FLOAT_EQ(segments[1].start, 1.0f); // a window's segments follow on from each other
    EXPECT_FLOAT_EQ(segments[1].end, 2.5f);
    EXPECT_EQ(segments[1].id, 1);
    EXPECT_EQ(results[0].text, " one two three");
    // The text ends on a timestamp pair: the second window starts at its last timestamp (2.6 s) and finds
    // nothing more.
    ASSERT_EQ(backend->firstMelValues.size(), 2u);
    EXPECT_FLOAT_EQ(backend->firstMelValues[1], 260.0f);
    ASSERT_EQ(discovered.size(), 1u);
    EXPECT_EQ(discovered[0], segments);
}

TEST(Decoding, RepetitiveWindowFallsBackToHigherTemperatures) {
    auto repetitive = std::make_shared<FakeBackend>([](const ScriptState&, std::vector<float>& logits) {
        logits[kOne] = 10.0f;
        logits[kTwo] = 9.5f;
    });
    Transcriber transcriber(repetitive);
    DecodingOptions options = plainOptions();
    options.sampleLength = 60;
    const auto result = transcriber.transcribe(silence(5.0f), options).front();
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.timings.totalDecodingFallbacks, 5);
    EXPECT_NEAR(result.segments[0].temperature, 1.0f, 1e-5f);
    EXPECT_GT(result.segments[0].compressionRatio, 2.4f);

    Transcriber varied(std::make_shared<FakeBackend>(endlessWords));
    const auto fine = varied.transcribe(silence(5.0f), options).front();
    EXPECT_EQ(fine.timings.totalDecodingFallbacks, 0);
    EXPECT_EQ(fine.segments.at(0).temperature, 0.0f);
    EXPECT_EQ(fine.segments[0].tokens.size(), 60u);
}

TEST(Decoding, ProgressCallbackStopsTheWindowAndSeesEachToken) {
    Transcriber transcriber(std::make_shared<FakeBackend>(endlessWords));
    std::vector<TranscriptionProgress> seen;
    const auto result = transcriber
                            .transcribe(silence(40.0f), plainOptions(),
                                        [&](const TranscriptionProgress& p) {
                                            seen.push_back(p);
                                            return p.tokens.size() < 3;
                                        })
                            .front();
    ASSERT_EQ(result.segments.size(), 2u); // two windows, each stopped after three tokens
    for (const auto& segment : result.segments)
        EXPECT_EQ(segment.tokens.size(), 3u);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].windowId, 0);
    EXPECT_EQ(seen[5].windowId, 1);
    EXPECT_EQ(seen[2].text, result.segments[0].text);
    EXPECT_EQ(seen[2].tokens, result.segments[0].tokens);
    ASSERT_TRUE(seen[2].avgLogProb.has_value());
    EXPECT_GT(*seen[2].avgLogProb, -0.01f);
    EXPECT_EQ(seen[5].timings.decodedTokens, 6);
    EXPECT_GT(seen[5].timings.encoderMs, 0.0); // both windows encoded by then
}

TEST(Decoding, CancellationIsCheckedAtEveryToken) {
    Transcriber transcriber(std::make_shared<FakeBackend>(endlessWords));
    std::atomic<bool> cancel{false};
    int calls = 0;
    EXPECT_THROW(transcriber.transcribe(
                     silence(5.0f), plainOptions(),
                     [&](const TranscriptionProgress&) {
                         cancel = ++calls == 2;
                         return true;
                     },
                     {}, &cancel),
                 TranscriptionCancelled);
    EXPECT_EQ(calls, 2);
}

TEST(Decoding, EachWindowIsPromptedWithThePreviousWindowsText) {
    struct Row {
        bool condition;
        // Of the first window's decoding; above 0.5 its text is too unsure to prompt with.
        float temperature;
        std::vector<int> secondPrompt;
        // The first window repeats itself at every temperature, so it falls back from the one
        // above up to 1.0, the temperature its kept text was decoded at.
        bool fallsBack = false;
    };
    const Tokenizer& tok = englishTokenizer();
    const Row rows[] = {
        {true, 0.0f, {tok.prev(), kOne, kTwo, tok.sot(), tok.noTimestamps()}},
        {false, 0.0f, {tok.sot(), tok.noTimestamps()}},
        {true, 0.4f, {tok.prev(), kOne, kTwo, tok.sot(), tok.noTimestamps()}},
        {true, 0.6f, {tok.sot(), tok.noTimestamps()}},
        {true, 0.0f, {tok.sot(), tok.noTimestamps()}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.condition ? "conditioned on the previous text" : "not conditioned");
        SCOPED_TRACE(row.temperature);
        SCOPED_TRACE(row.fallsBack ? "falls back" : "decoded at its first temperature");
        std::vector<std::vector<int>> prompts; // what each window was prompted with
        auto backend =
            std::make_shared<FakeBackend>([&](const ScriptState& state, std::vector<float>& logits) {
                const std::size_t k = sampledCount(state, tok);
                if (k == 0) { // the prompt's last position is the one that samples: keep the longest
                    if (static_cast<int>(prompts.size()) == state.window)
                        prompts.emplace_back();
                    prompts.back() = state.sequence;
                }
                if (row.fallsBack && state.window == 0) {
                    logits[kOne] = 10.0f;
                    logits[kTwo] = 9.5f;
                    return;
                }
                const std::vector<int> plan =
                    state.window == 0 ? std::vector<int>{kOne, kTwo} : std::vector<int>{kThree};
                logits[k < plan.size() ? plan[k] : tok.eot()] = 30.0f;
            });
        Transcriber transcriber(backend);
        DecodingOptions options = plainOptions();
        options.conditionOnPreviousText = row.condition;
        // The planned tokens stand 30 above the rest: sampling at these temperatures still
        // picks them.
        options.temperature = row.temperature;
        options.sampleLength = 60;
        const auto result = transcriber.transcribe(silence(40.0f), options).front();
        if (row.fallsBack) {
            ASSERT_EQ(result.segments.size(), 2u);
            EXPECT_NEAR(result.segments[0].temperature, 1.0f, 1e-5f);
            EXPECT_EQ(result.segments[1].text, " three");
        } else {
            EXPECT_EQ(result.text, " one two three");
        }
        ASSERT_EQ(prompts.size(), 2u);
        EXPECT_EQ(prompts[0], (std::vector<int>{tok.sot(), tok.noTimestamps()}));
        EXPECT_EQ(prompts[1], row.secondPrompt);
    }
}

TEST(Decoding, ClipTimestampsChooseWhereWindowsStart) {
    auto backend = std::make_shared<FakeBackend>(
        plannedAt({{200, {ts(0.0f), kOne, ts(1.0f)}}, {1200, {ts(0.0f), kTwo, ts(1.0f)}}}));
    Transcriber transcriber(backend);
    DecodingOptions options;
    options.clipTimestamps = {2.0f, 5.0f, 12.0f};
    const auto result = transcriber.transcribe(silence(20.0f), options).front();
    ASSERT_GE(backend->firstMelValues.size(), 2u);
    EXPECT_FLOAT_EQ(backend->firstMelValues[0], 200.0f);
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_FLOAT_EQ(result.segments[0].start, 2.0f);
    EXPECT_FLOAT_EQ(result.segments[0].end, 3.0f);
    EXPECT_EQ(result.segments[0].seek, 200);
    // The first clip ends at 5 s: its window stops there, and the next clip starts at 12 s.
    EXPECT_TRUE(std::find(backend->firstMelValues.begin(), backend->firstMelValues.end(), 1200.0f) !=
                backend->firstMelValues.end());
    EXPECT_FLOAT_EQ(result.segments[1].start, 12.0f);
    EXPECT_EQ(result.segments[1].text, " two");

    options.clipTimestamps = {-1.0f};
    EXPECT_THROW(transcriber.transcribe(silence(1.0f), options), std::invalid_argument);
}

TEST(Decoding, PrefixTokensAreForcedAfterThePrompt) {
    std::vector<int> fed;
    auto backend = std::make_shared<FakeBackend>([&](const ScriptState& state, std::vector<float>& logits) {
        fed = state.sequence;
        logits[state.sequence.back() == kTwo ? kThree : englishTokenizer().eot()] = 30.0f;
    });
    Transcriber transcriber(backend);
    DecodingOptions options = plainOptions();
    options.prefixTokens = {kOne, kTwo};
    const auto result = transcriber.transcribe(silence(3.0f), options).front();
    EXPECT_EQ(result.text, " one two three");
    EXPECT_EQ(fed, (std::vector<int>{englishTokenizer().sot(), englishTokenizer().noTimestamps(), kOne, kTwo,
                                     kThree}));

    options.prefixTokens = {kOne, kEnglishVocab};
    EXPECT_THROW(transcriber.transcribe(silence(3.0f), options), std::invalid_argument);
}

TEST(Decoding, NoSpeechWindowsAreSkipped) {
    Script flat = [](const ScriptState& state, std::vector<float>& logits) {
        if (state.sequence.back() == englishTokenizer().sot())
            logits[englishTokenizer().noSpeech()] = 30.0f;
        logits[1000 + static_cast<int>(state.sequence.size())] =
            0.5f; // barely preferred: low log-probability
    };
    Transcriber transcriber(std::make_shared<FakeBackend>(flat));
    DecodingOptions options = plainOptions();
    options.sampleLength = 5;
    EXPECT_TRUE(transcriber.transcribe(silence(5.0f), options).front().segments.empty());
    options.noSpeechThreshold.reset();
    EXPECT_EQ(transcriber.transcribe(silence(5.0f), options).front().segments.size(), 1u);
}

TEST(Decoding, MultilingualModelsDetectTheLanguageAndPromptWithIt) {
    std::vector<int> prompt;
    auto backend = std::make_shared<FakeBackend>(
        [&](const ScriptState& state, std::vector<float>& logits) {
            static const Tokenizer tok(fakeVocabulary(50257), 51865);
            if (state.sequence.size() == 1)
                logits[tok.languageToken("de")] = 10.0f;
            else
                prompt = state.sequence;
            logits[tok.eot()] = 30.0f;
        },
        51865);
    Transcriber transcriber(backend);
    const auto result = transcriber.transcribe(silence(3.0f), plainOptions()).front();
    EXPECT_EQ(result.language, "de");
    const Tokenizer& tok = transcriber.tokenizer();
    EXPECT_EQ(prompt,
              (std::vector<int>{tok.sot(), tok.languageToken("de"), tok.transcribe(), tok.noTimestamps()}));

    DecodingOptions unknown = plainOptions();
    unknown.language = "xx";
    EXPECT_THROW(transcriber.transcribe(silence(1.0f), unknown), std::invalid_argument);
}

namespace {

// A tone with stretches at other levels: {start s, length s, level (0 = silence)}.
struct Stretch {
    float start = 0.0f;
    float length = 0.0f;
    float level = 0.0f;
};

std::vector<float> toneWith(float seconds, const std::vector<Stretch>& stretches) {
    std::vector<float> audio(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        float level = 1.0f;
        for (const Stretch& s : stretches)
            if (t >= s.start && t < s.start + s.length)
                level = s.level;
        audio[i] = level * 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    }
    return audio;
}

} // namespace

TEST(Decoding, PieceCountFollowsTheWorkersWithinTheShortestAndLongestPiece) {
    const struct {
        double seconds;
        int workers;
        int pieces;
    } cases[] = {
        {10.0, 4, 1},   // shorter than two windows: one piece
        {65.0, 2, 2},   //
        {65.0, 8, 2},   // no piece shorter than a window
        {3600.0, 2, 6}, // no piece longer than ten minutes
        {100.0, 0, 1},  // no workers count as one
        {0.0, 2, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pieceCountFor(c.seconds, c.workers), c.pieces)
            << c.seconds << " s, " << c.workers << " workers";
}

TEST(Decoding, CutsFallIntoTheLongestPauseNearTheirEvenPlace) {
    const struct {
        const char* name;
        float seconds;
        int pieces;
        std::vector<Stretch> stretches;
        std::vector<float> cuts; // expected, within 10 ms
    } cases[] = {
        {"the longer of two pauses, though farther from the middle",
         60.0f,
         2,
         {{29.5f, 0.2f, 0.0f}, {25.0f, 0.8f, 0.0f}},
         {25.4f}},
        {"a pause beyond a quarter piece is no cut",
         60.0f,
         2,
         {{10.0f, 2.0f, 0.0f}, {35.0f, 0.4f, 0.0f}},
         {35.2f}},
        {"a long pause is cut in its middle", 60.0f, 2, {{24.0f, 16.0f, 0.0f}}, {32.0f}},
        {"no pause: the quietest place", 60.0f, 2, {{33.0f, 0.1f, 0.1f}}, {33.05f}},
        {"every cut of three pieces",
         100.0f,
         3,
         {{30.7f, 0.6f, 0.0f}, {40.0f, 0.2f, 0.0f}, {68.5f, 1.0f, 0.0f}},
         {31.0f, 69.0f}},
        {"one piece is the whole audio", 60.0f, 1, {{30.0f, 1.0f, 0.0f}}, {}},
    };
    for (const auto& c : cases) {
        const std::vector<float> audio = toneWith(c.seconds, c.stretches);
        const auto chunks = splitAtPauses(audio, c.pieces);
        ASSERT_EQ(chunks.size(), c.cuts.size() + 1) << c.name;
        EXPECT_EQ(chunks.front().begin, 0u) << c.name;
        EXPECT_EQ(chunks.back().end, audio.size()) << c.name;
        for (std::size_t i = 0; i < c.cuts.size(); ++i) {
            EXPECT_EQ(chunks[i].end, chunks[i + 1].begin) << c.name;
            EXPECT_NEAR(chunks[i].end / 16000.0, c.cuts[i], 0.011) << c.name << ", cut " << i;
        }
    }
}

TEST(Decoding, VadChunkingDecodesPiecesInParallelAtTheirPlaceInTheAudio) {
    // 70 s of tone with pauses around 29 s and 40 s: two pieces for two workers, cut in the longer pause.
    const std::vector<float> audio = toneWith(70.0f, {{28.8f, 1.0f, 0.0f}, {39.9f, 0.6f, 0.0f}});
    const auto chunks = splitAtPauses(audio, pieceCountFor(70.0, 2));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_NEAR(chunks[0].end / 16000.0, 29.3, 0.011);

    // Two workers, each asking for its own source before it takes a piece: seen once the call
    // returns, so a transcriber that decodes the pieces one after another on one thread fails
    // here at once instead of in the wait below.
    {
        auto plain = std::make_shared<FakeBackend>([](const ScriptState& state, std::vector<float>& logits) {
            logits[sampledCount(state, englishTokenizer()) == 0 ? kOne : englishTokenizer().eot()] = 30.0f;
        });
        DecodingOptions options = plainOptions();
        options.chunkingStrategy = ChunkingStrategy::vad;
        options.concurrentWorkerCount = 2;
        ASSERT_EQ(Transcriber(plain).transcribe(audio, options).size(), 2u);
        ASSERT_EQ(plain->sourceThreads().size(), 2u) << "one worker decoded both pieces";
    }

    // The first step of every piece waits until two threads are decoding pieces at once: with two
    // workers that always happens (each holds a piece); workers that exist but run one after the
    // other never meet, and the wait gives up once after a minute so the check below fails
    // instead of the test hanging.
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable arrived;
        std::set<std::thread::id> threads;
        bool met = false;
        bool gaveUp = false;
    } meeting;
    auto backend = std::make_shared<FakeBackend>([&](const ScriptState& state, std::vector<float>& logits) {
        const std::size_t k = sampledCount(state, englishTokenizer());
        if (k == 0) {
            std::unique_lock lock(meeting.mutex);
            meeting.threads.insert(std::this_thread::get_id());
            meeting.arrived.notify_all();
            if (!meeting.arrived.wait_for(lock, std::chrono::minutes(1), [&] {
                    return meeting.met || meeting.gaveUp || meeting.threads.size() >= 2;
                }))
                meeting.gaveUp = true;
            else
                meeting.met = meeting.met || meeting.threads.size() >= 2;
        }
        logits[k == 0 ? kOne : englishTokenizer().eot()] = 30.0f;
    });
    Transcriber transcriber(backend);
    DecodingOptions options = plainOptions();
    options.chunkingStrategy = ChunkingStrategy::vad;
    options.concurrentWorkerCount = 2;
    std::set<int> windowIds;
    const auto results = transcriber.transcribe(audio, options, [&](const TranscriptionProgress& p) {
        windowIds.insert(p.windowId);
        return true;
    });
    // The second piece is longer than a window: it is decoded window after window like a whole file.
    ASSERT_EQ(results.size(), 2u);
    ASSERT_EQ(results[0].segments.size(), 1u);
    ASSERT_EQ(results[1].segments.size(), 2u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_NEAR(results[i].segments[0].start, chunks[i].begin / 16000.0, 1e-3) << i;
        for (const auto& segment : results[i].segments)
            EXPECT_EQ(segment.text, " one") << i;
    }
    EXPECT_NEAR(results[1].segments[1].start, chunks[1].begin / 16000.0 + 30.0, 1e-3);
    // Every window reads the log-mel of the whole audio (the fake's holds frame indices) from its own place.
    const float second = static_cast<float>(chunks[1].begin / 160);
    EXPECT_EQ(std::multiset<float>(backend->firstMelValues.begin(), backend->firstMelValues.end()),
              (std::multiset<float>{0.0f, second, second + 3000.0f}));
    EXPECT_EQ(windowIds, (std::set<int>{0, 1}));
    EXPECT_TRUE(meeting.met) << "two workers decoded pieces at the same time";
    EXPECT_EQ(meeting.threads.size(), 2u);
}

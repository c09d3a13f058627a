// The live loop, eager mode and the save step, driven by a scripted engine. Every wait of the loop is
// an injected zero interval and every engine future is ready at once, so nothing depends on time.
#include "FakeSpeechEngine.h"

#include "support/Printers.h"
#include "transcription/FileTranscription.h"
#include "transcription/LiveTranscription.h"

#include "base/SettingsStore.h"
#include "notes/NoteStore.h"

#include "engine/audio/AudioFileLoader.h"
#include "engine/diarization/ErrorRate.h"
#include "engine/diarization/SegmentSpeakers.h"

#include <QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <numeric>
#include <thread>

using namespace quorvel;
using namespace quorvel::test;
namespace Keys = TranscriptionSettingKeys;

namespace {

// Runs a task to its end on the event loop.
template <typename T> T finish(QCoro::Task<T>&& task) {
    // Drives the event loop until the task's continuation stores its value. If the task already
    // finished when then() attached the continuation, out is set at once; a quit() issued before
    // exec() would not end a later exec(), so the loop is entered only while out is still empty.
    QEventLoop loop;
    std::optional<T> out;
    task.then([&](T value) {
        out = std::move(value);
        loop.quit();
    });
    if (!out)
        loop.exec();
    // Only reached once the continuation has run, so out always holds a value here and is moved
    // out to the caller.
    return std::move(*out);
}

// Same pattern as the value-returning overload, with a flag in place of the optional: the loop
// runs only if the continuation has not already set done.
inline void finish(QCoro::Task<>&& task) {
    QEventLoop loop;
    bool done = false;
    task.then([&] {
        done = true;
        loop.quit();
    });
    if (!done)
        loop.exec();
}

// Fixture shared by every test below. It builds a real settings store, note store and
// LiveTranscription around the scripted engine and captures what the host would show. The fields
// at its end record view switches and errors for the tests to check.
class LiveTranscriptionTest : public ::testing::Test {
protected:
    // Order matters: the store must exist before the settings and note store that take it by
    // reference, and LiveTranscription is built last because it keeps references to state,
    // settings and notes.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<SettingsStore>(dir.filePath(QStringLiteral("settings.sqlite")));
        settings = std::make_unique<TranscriptionSettings>(
            *store, TranscriptionSettings::Defaults{QStringLiteral("openai_whisper-base"), QString(), 2});
        notes = std::make_unique<NoteStore>(*store);
        // Starts with one selected note, the one a recording writes into unless a test selects or
        // creates another.
        notes->createNewSession();
        engine = std::make_shared<FakeSpeechEngine>();
        // The engine is shared between the state, which the code under test uses, and the tests,
        // which script it and read its counters.
        state.speechEngine = engine;
        state.audioDevices = engine->devices;
        // Names the input to record from; the microphone tests change it to one missing from the
        // device list.
        store->setString(Keys::selectedAudioInput, QStringLiteral("Built-in Microphone"));
        // The host callbacks stand in for the window: the two view switches land in showLive and
        // showTabs, and each presented error is appended to errors so tests can compare the exact
        // messages.
        TranscriptionHost host;
        host.isRecordMode = [] { return true; };
        host.setShowTranscriptionView = [this](bool show) { showLive = show; };
        host.setShowTranscriptionShowEditView = [this](bool show) { showTabs = show; };
        host.presentError = [this](const QString& message) { errors.append(message); };
        host.locale = [] { return QLocale(QLocale::English, QLocale::UnitedStates); };
        live = std::make_unique<LiveTranscription>(state, *settings, *notes, host);
        // As the window wires it: the note a recording writes into stays while it is being filled.
        notes->setHooks({{}, {}, {}, [this](const SessionPtr& note) {
                             const std::optional<LiveTranscription::Target> target = live->target();
                             return (state.isRecording || live->isFinishing()) && target &&
                                    target->noteId == note->id();
                         }});
        live->setIntervals({std::chrono::milliseconds(0)});
    }

    // Renders the chat as "T:" for messages marked as from the user, which the tests use for
    // transcribed sentences, and "A:" for the rest, such as translation placeholders. Tests
    // compare whole lists, so the order and count of messages matter as much as their text.
    QStringList messages() const {
        QStringList texts;
        for (const ChatMessagePtr& m : state.chatMessages)
            texts.append((m->isFromUser() ? QStringLiteral("T:") : QStringLiteral("A:")) + m->text());
        return texts;
    }

    // Sets isRecording before the call and checks it afterwards. The ASSERT inside this void
    // helper only returns from the helper, so a failed start is reported but the calling test goes
    // on.
    void startRecording() {
        state.isRecording = true;
        finish(live->startRecording());
        ASSERT_TRUE(state.isRecording);
        // The loop started by startRecording keeps running; the tests drive passes themselves.
        state.isTranscribing = false;
        // Count only the purges of closed sentences, not the one that starts every recording.
        engine->drops = 0;
    }

    // Declared first, so it is destroyed last: members go in reverse order, so live is destroyed
    // before the state, notes, settings and store it refers to, and the temporary folder outlives
    // the SQLite file inside it.
    QTemporaryDir dir;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<TranscriptionSettings> settings;
    std::unique_ptr<NoteStore> notes;
    std::shared_ptr<FakeSpeechEngine> engine;
    TranscriptionState state;
    std::unique_ptr<LiveTranscription> live;
    // Starts true so a test can see a successful stop switch the live view off; showTabs starts
    // false for the opposite reason.
    bool showLive = true;
    bool showTabs = false;
    QStringList errors;
};

// The delay passed to transcribeCurrentBuffer is compared with the audio not yet read. One second
// of audio against a delay of 1.0 s runs no pass, and one more sample does.
TEST_F(LiveTranscriptionTest, APassRunsOnlyWithMoreNewAudioThanTheDelay) {
    engine->passes.push_back(passOf({segment(" Hello.", 0, 1)}));
    // As the later tests show (1.5 s gives 24000 samples), setAudio fills the buffer at 16 kHz, so
    // this is 16000 samples.
    engine->setAudio(1.0, 0.9);
    finish(live->transcribeCurrentBuffer(1.0f));
    EXPECT_TRUE(engine->passOptions.empty()) << "exactly the delay is not enough";

    // 16000 + 1 = 16001 samples, now more than 1.0 s × 16000, so the pass runs and records the
    // whole buffer as read.
    engine->samples.push_back(0.1f);
    finish(live->transcribeCurrentBuffer(1.0f));
    ASSERT_EQ(engine->passOptions.size(), 1u);
    EXPECT_EQ(state.lastBufferSize, 16001);
    // A first pass reads from the start of the buffer, so its clip time is 0.
    EXPECT_EQ(engine->passOptions[0].clipTimestamps, std::vector<float>{0.0f});

    // Only new audio counts: the same buffer again is no reason for a pass.
    finish(live->transcribeCurrentBuffer(1.0f));
    EXPECT_EQ(engine->passOptions.size(), 1u);
}

// With four segments needed for confirmation, a pass of five confirms all but its last four. Here
// only " a" is confirmed, and its end, 1.0 s, becomes the confirmed end.
TEST_F(LiveTranscriptionTest, SegmentsAreConfirmedOnceEnoughLaterOnesFollow) {
    state.requiredSegmentsForConfirmation = 4;
    state.isRecording = true;
    const auto five = std::vector{segment(" a", 0, 1), segment(" b", 1, 2), segment(" c", 2, 3),
                                  segment(" d", 3, 4), segment(" e", 4, 5)};
    // passOf wraps segments into an engine result list; value().front() takes its first and only
    // result.
    live->processTranscriptionResult(passOf(five).value().front());
    ASSERT_EQ(state.confirmedSegments.size(), 1u);
    EXPECT_EQ(state.confirmedSegments[0].text, " a");
    EXPECT_EQ(state.unconfirmedSegments.size(), 4u);
    EXPECT_FLOAT_EQ(state.lastConfirmedSegmentEndSeconds, 1.0f);
    // One message shows confirmed and unconfirmed text together, each segment's leading space
    // turned into a single separator.
    EXPECT_EQ(messages(), QStringList{QStringLiteral("T:a b c d e")});

    // Four segments confirm nothing; the unconfirmed list is replaced.
    const auto four =
        std::vector{segment(" b", 1, 2), segment(" c", 2, 3), segment(" d", 3, 4), segment(" f", 4, 5)};
    live->processTranscriptionResult(passOf(four).value().front());
    EXPECT_EQ(state.confirmedSegments.size(), 1u);
    EXPECT_EQ(state.unconfirmedSegments.back().text, " f");

    // A confirmable segment ending before the last confirmed end confirms nothing.
    state.lastConfirmedSegmentEndSeconds = 10;
    live->processTranscriptionResult(passOf(five).value().front());
    EXPECT_EQ(state.confirmedSegments.size(), 1u);
    EXPECT_EQ(state.unconfirmedSegments.size(), 4u);
    EXPECT_FLOAT_EQ(state.lastConfirmedSegmentEndSeconds, 10.0f);
}

// The third segment argument (0.2) and the fourth (-0.7) mark " hot" and " unlikely" as below the
// filter's bar, while the two segments with default values pass and make up the shown text.
TEST_F(LiveTranscriptionTest, QualityFilterDropsHotOrUnlikelySegmentsUnlessNoneRemain) {
    state.isRecording = true;
    state.requiredSegmentsForConfirmation = 4;
    live->processTranscriptionResult(passOf({segment(" good", 0, 1), segment(" hot", 1, 2, 0.2f),
                                             segment(" unlikely", 2, 3, 0.0f, -0.7f), segment(" fine", 3, 4)})
                                         .value()
                                         .front());
    EXPECT_EQ(messages(), QStringList{QStringLiteral("T:good fine")});

    // Both segments of this pass fall below the bar. Rather than show nothing, the filter keeps
    // them all, and the message of the open sentence is replaced by the new text.
    live->processTranscriptionResult(
        passOf({segment(" only", 0, 1, 0.4f), segment(" bad", 1, 2, 0.0f, -2.0f)}).value().front());
    EXPECT_EQ(messages(), QStringList{QStringLiteral("T:only bad")}) << "all dropped: all are kept";
}

// The last shown sentence is "We meet on Friday". Text that is only a bracketed or parenthesised
// marker, only blanks, or contained in that sentence regardless of case and surrounding spaces is
// dropped. Text that extends it survives, and surviving text is trimmed.
TEST_F(LiveTranscriptionTest, DuplicatesAndMarkersAreNeverShown) {
    state.lastCurrentTranscription = QStringLiteral("We meet on Friday");
    struct Row {
        const char* in;
        const char* out;
    };
    for (const Row& row : {Row{" [BLANK_AUDIO]", ""}, Row{"(wind blowing)", ""}, Row{"   ", ""},
                           Row{" friday ", ""}, Row{"Friday", ""}, Row{"We meet on Friday", ""},
                           Row{"We meet on Friday and Monday", "We meet on Friday and Monday"},
                           Row{" Hello there. ", "Hello there."}}) {
        // Each row's input is streamed with a failure, so a failing row names itself.
        EXPECT_EQ(live->filterDuplicate(QString::fromUtf8(row.in)).toStdString(), row.out) << row.in;
    }
}

// A first pass of 1.5 s speech opens a message. Then 20000 silent samples (1.25 s) and zero
// energies follow, and the next check closes the sentence instead of running another pass.
TEST_F(LiveTranscriptionTest, SilenceClosesTheSentenceAndEmptiesTheBuffer) {
    startRecording();
    engine->passes.push_back(passOf({segment(" First sentence.", 0, 1.5)}));
    engine->setAudio(1.5, 0.9);
    finish(live->transcribeCurrentBuffer(1.0f));
    EXPECT_EQ(messages(), QStringList{QStringLiteral("T:First sentence.")});

    // 20000 samples at 16 kHz are 1.25 s of silence after the sentence.
    engine->samples.resize(engine->samples.size() + 20000, 0.0f);
    engine->energy.assign(engine->energy.size() + 13, 0.0f);
    finish(live->transcribeCurrentBuffer(1.0f));
    EXPECT_EQ(messages(), QStringList{QStringLiteral("T:First sentence.")});
    // Closing clears the current message pointer. The closed text is kept as the last
    // transcription, so a repeat of it is filtered, and the buffer is purged once (drops was reset
    // in startRecording) with the read mark back at 0.
    EXPECT_FALSE(state.currentTranscriptionMessage) << "the next pass starts a new message";
    EXPECT_EQ(state.lastCurrentTranscription, QStringLiteral("First sentence."));
    EXPECT_EQ(engine->drops, 1);
    EXPECT_TRUE(engine->samples.empty());
    EXPECT_EQ(state.lastBufferSize, 0);
    EXPECT_TRUE(state.confirmedSegments.empty() && state.unconfirmedSegments.empty());
}

// Five seconds at the quiet energy level are dropped without any pass. The later 1.5 s of speech
// is then read as exactly 24000 samples, not 6.5 s.
TEST_F(LiveTranscriptionTest, APauseWithoutWordsDoesNotPileUpInFrontOfTheNextSentence) {
    startRecording();
    engine->setAudio(5.0, 0.02);
    finish(live->transcribeCurrentBuffer(1.0f));
    EXPECT_TRUE(engine->passSampleCounts.empty());
    EXPECT_TRUE(engine->samples.empty()) << "a pause no pass needs to read goes";
    // Either outcome is accepted: a start leaves an empty "T:" message waiting for words, or no
    // message at all. The join shows what was actually there.
    EXPECT_TRUE(messages() == QStringList{QStringLiteral("T:")} || messages().isEmpty())
        << messages().join(QLatin1Char('|')).toStdString();

    engine->passes.push_back(passOf({segment(" Hello.", 0, 1.5)}));
    engine->setAudio(1.5, 0.9);
    finish(live->transcribeCurrentBuffer(1.0f));
    EXPECT_EQ(engine->passSampleCounts, std::vector<std::size_t>{24000}) << "the pass reads the speech alone";
}

// A speaker reading numbered sentences into the fake engine, 0.1 s at a time: the samples of
// sentence n all hold the value n (0 in pauses), and the fake engine "recognises" them as " Sn."
// (" Sn" when the audio stops inside the sentence). Each pass lets passSeconds of audio arrive,
// as a real pass slower than real time would.
struct Speaker {
    // One scripted sentence: seconds of voice followed by seconds of silence.
    struct Sentence {
        double speech;
        double pause;
    };

    // Turns the sentences into a tape of 0.1 s steps. Each step holds the sentence number during
    // speech and 0 during the pause, so {3.0, 1.5} as the second sentence gives 30 entries of 2
    // then 15 zeros. The engine's hooks capture this, so the Speaker must outlive every pass run
    // while it is installed.
    Speaker(FakeSpeechEngine& e, const std::vector<Sentence>& sentences, double passSeconds)
        : engine(e) {
        int number = 0;
        for (const Sentence& sentence : sentences) {
            ++number;
            // lround turns seconds into whole 0.1 s steps, so 0.5 s gives 5 entries.
            script.insert(script.end(), std::size_t(std::lround(sentence.speech * 10)), float(number));
            script.insert(script.end(), std::size_t(std::lround(sentence.pause * 10)), 0.0f);
        }
        engine.transcriber = &Speaker::recognise;
        engine.whilePassRuns = [this, passSeconds] { capture(passSeconds); };
    }

    // Plays up to seconds × 10 steps of the tape. Each step becomes one engine buffer filled with
    // the step's value, plus one energy: 0.8 for speech and 0.02 for pauses. It stops early when
    // the tape ends, and records the largest buffer seen for the bound checks.
    void capture(double seconds) {
        for (long i = 0; i < std::lround(seconds * 10) && at < script.size(); ++i, ++at) {
            engine.samples.insert(engine.samples.end(), engine::kEnergyBufferSamples, script[at]);
            engine.energy.push_back(script[at] > 0 ? 0.8f : 0.02f);
        }
        largestBuffer = std::max(largestBuffer, engine.samples.size());
    }
    bool done() const { return at >= script.size(); }

    // Reads from the pass's clip time, converted to whole buffers by truncation. It walks runs of
    // buffers with the same value; each nonzero run becomes one segment " Sn" timed by its sample
    // positions at 16 kHz. The trailing period appears only when the run ends before the audio
    // does, so a sentence cut off by the end of the buffer reads " Sn" and stays open.
    static FakeSpeechEngine::Results recognise(const std::vector<float>& audio,
                                               const engine::DecodingOptions& options) {
        const std::size_t block = engine::kEnergyBufferSamples;
        const float clip = options.clipTimestamps.empty() ? 0.0f : options.clipTimestamps.front();
        std::vector<engine::TranscriptionSegment> segments;
        for (std::size_t i = std::size_t(clip * 10) * block; i < audio.size();) {
            std::size_t j = i;
            // Only the first sample of each buffer is compared, which works because capture fills
            // every buffer with a single value.
            while (j < audio.size() && audio[j] == audio[i])
                j += block;
            if (audio[i] > 0)
                segments.push_back(
                    segment(" S" + std::to_string(int(audio[i])) + (j < audio.size() ? "." : ""),
                            float(i) / 16000.0f, float(j) / 16000.0f));
            i = j;
        }
        return passOf(std::move(segments));
    }

    FakeSpeechEngine& engine;
    std::vector<float> script;
    std::size_t at = 0;
    std::size_t largestBuffer = 0;
};

// The sentence numbers in the order a text holds them.
std::vector<int> sentenceNumbers(const QString& text) {
    std::vector<int> numbers;
    static const QRegularExpression number(QStringLiteral("S(\\d+)"));
    for (const QRegularExpressionMatch& match : number.globalMatch(text))
        numbers.push_back(match.captured(1).toInt());
    return numbers;
}

// Runs the loop while the speaker talks; a check that starts no pass waited one poll, in which
// 0.1 s of audio arrives.
void speakUntilDone(LiveTranscription& live, FakeSpeechEngine& engine, Speaker& speaker) {
    // Capped at 2000 checks so a loop that stops consuming audio ends the test instead of hanging.
    // A call that ran no pass models one poll wait, during which 0.1 s of tape arrives; a pass
    // brings its own audio through whilePassRuns.
    int checks = 0;
    while (!speaker.done() && ++checks < 2000) {
        const std::size_t passes = engine.passSampleCounts.size();
        finish(live.transcribeCurrentBuffer(1.0f));
        if (engine.passSampleCounts.size() == passes)
            speaker.capture(0.1);
    }
}

// Stops the recording; the saved transcript holds sentences 1…count, each once and in order.
void stopAndExpectEverySentenceOnce(LiveTranscription& live, NoteStore& notes, std::size_t count) {
    // The expected list is 1…count from iota; comparing the numbers found in the saved text
    // catches lost, repeated or reordered sentences at once.
    finish(live.stopRecording());
    std::vector<int> expected(count);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(sentenceNumbers(notes.selectedSession()->transcriptionContent()), expected)
        << notes.selectedSession()->transcriptionContent().toStdString();
}

TEST_F(LiveTranscriptionTest, SlowPassesStillCloseSentencesAndKeepEveryWord) {
    // Each pass takes 4 s while sentences of 3 s are 1.5 s apart: the audio new after a pass is
    // mostly speech even when a pause lies in it.
    std::vector<Speaker::Sentence> sentences(12, Speaker::Sentence{3.0, 1.5});
    Speaker speaker(*engine, sentences, 4.0);
    startRecording();
    speakUntilDone(*live, *engine, speaker);
    ASSERT_TRUE(speaker.done());
    // Counts messages that are closed, meaning not the current one, and hold text. The bool of
    // each test adds 0 or 1.
    qsizetype closed = 0;
    for (const ChatMessagePtr& m : state.chatMessages)
        closed += m != state.currentTranscriptionMessage && !m->text().isEmpty();
    // Every sentence but the last stands on its own, closed on the pause after it.
    EXPECT_EQ(closed, qsizetype(sentences.size()) - 1) << messages().join(QLatin1Char('|')).toStdString();
    // Never more than a pass and a sentence with its pause piles up.
    EXPECT_LE(speaker.largestBuffer, std::size_t((4.0 + 4.5 + 4.5) * 16000));

    stopAndExpectEverySentenceOnce(*live, *notes, sentences.size());
}

// Every 0.5 s word has its own number here, so a sentence whose end is never read shows as missing
// words. Whatever the pass takes, the words spoken during the pass before a pause are read before the
// sentence closes on that pause.
TEST_F(LiveTranscriptionTest, WordsSpokenDuringThePassBeforeAPauseAreReadBeforeTheSentenceCloses) {
    // Each pass duration is run on a fresh tape. The loop ends by clearing the pass counts, chat
    // and note text, so each round's check sees only its own words; startRecording resets the
    // purge counter.
    for (const double passSeconds : {1.2, 2.0, 2.5, 3.5}) {
        SCOPED_TRACE(passSeconds);
        std::vector<Speaker::Sentence> words;
        // Six sentences of six 0.5 s words, the last word of each followed by a 1.6 s pause, so 36
        // numbered words in all.
        for (int sentence = 0; sentence < 6; ++sentence) {
            words.insert(words.end(), 5, Speaker::Sentence{0.5, 0.0});
            words.push_back(Speaker::Sentence{0.5, 1.6});
        }
        Speaker speaker(*engine, words, passSeconds);
        startRecording();
        speakUntilDone(*live, *engine, speaker);
        ASSERT_TRUE(speaker.done());
        stopAndExpectEverySentenceOnce(*live, *notes, words.size());
        engine->passSampleCounts.clear();
        state.chatMessages.clear();
        notes->selectedSession()->setTranscriptionContent(QString());
    }
}

// The engine needs 40 s for a pass, longer than the audio it reads: it cannot keep up, but no
// pass grows past one window and no word is lost.
TEST_F(LiveTranscriptionTest, AnEngineSlowerThanRealTimeReadsOneWindowAtATimeAndLosesNothing) {
    // Sixteen sentences, 72 s of tape, while each pass lets 40 s arrive.
    std::vector<Speaker::Sentence> sentences(16, Speaker::Sentence{3.0, 1.5});
    Speaker speaker(*engine, sentences, 40.0);
    startRecording();
    speakUntilDone(*live, *engine, speaker);
    ASSERT_TRUE(speaker.done());
    // However far behind the engine falls, no pass reads more than the open-sentence limit in
    // seconds at 16 kHz.
    for (std::size_t count : engine->passSampleCounts)
        EXPECT_LE(count, std::size_t(LiveTranscription::kMaxOpenSentenceSeconds * 16000));
    // What piled up is read after the speaker stopped, a window at a time, before Stop.
    engine->whilePassRuns = {};
    for (int i = 0; i < 20; ++i)
        finish(live->transcribeCurrentBuffer(1.0f));
    EXPECT_TRUE(engine->samples.empty());

    stopAndExpectEverySentenceOnce(*live, *notes, sentences.size());
}

TEST_F(LiveTranscriptionTest, SpeechWithoutPausesClosesAtConfirmedWordsAndKeepsTheBufferBounded) {
    // Thirty 2 s sentences with no pause between them, 60 s of continuous speech, with 3 s
    // arriving per pass.
    std::vector<Speaker::Sentence> sentences(30, Speaker::Sentence{2.0, 0.0});
    Speaker speaker(*engine, sentences, 3.0);
    startRecording();
    speakUntilDone(*live, *engine, speaker);
    ASSERT_TRUE(speaker.done());
    // Without pauses the buffer may hold the open-sentence limit plus two passes of audio, and one
    // pass reads at most the limit plus one pass.
    EXPECT_LE(speaker.largestBuffer,
              std::size_t((LiveTranscription::kMaxOpenSentenceSeconds + 2 * 3.0) * 16000));
    for (std::size_t count : engine->passSampleCounts)
        EXPECT_LE(count, std::size_t((LiveTranscription::kMaxOpenSentenceSeconds + 3.0) * 16000));
    // At least three messages show that sentences were closed while speech went on, not only at
    // Stop.
    EXPECT_GE(state.chatMessages.size(), 3);

    stopAndExpectEverySentenceOnce(*live, *notes, sentences.size());
}

// The capture thread may add a buffer at any moment, also right after the loop read how much
// audio there is. Every 0.1 s buffer of the tape holds its own number (1, 2, …), so what is left
// after the check shows exactly where the sentence was cut and that nothing behind the cut went.
TEST_F(LiveTranscriptionTest, ABufferLandingAfterTheCheckReadTheBufferNeitherShiftsNorLosesTheCut) {
    // One case of the race between the capture thread and the loop, described by its tape and by
    // what earlier passes found.
    struct Row {
        const char* name;
        std::vector<float> energies; // the tape, one energy per buffer
        std::size_t newBuffers;      // of them, new since the last pass
        float landingEnergy;
        std::vector<engine::TranscriptionSegment> confirmed, unconfirmed; // found by earlier passes
        float confirmedEnd;
        float firstKept; // number of the oldest buffer left after the check
    };
    // Expands (count, energy) pairs into one energy per buffer; {{15, 0.8f}, {12, 0.02f}} gives 15
    // loud buffers followed by 12 quiet ones.
    const auto run = [](std::initializer_list<std::pair<std::size_t, float>> parts) {
        std::vector<float> energies;
        for (const auto& [count, energy] : parts)
            energies.insert(energies.end(), count, energy);
        return energies;
    };
    // First row: 15 speech, 12 quiet and 6 speech buffers, all new; the cut falls at the end of
    // the pause, so buffer 15 + 12 + 1 = 28 is the oldest kept. Second row: 21 s of speech with a
    // confirmed sentence ending at 12 s; the cut drops 120 buffers and keeps from 121. Third row:
    // 18 quiet buffers then 2 quiet-voiced ones; the voice begins the next sentence, so buffer 19
    // is kept.
    const Row rows[] = {
        {"a pause inside the new audio: the sentence ends where the pause does",
         run({{15, 0.8f}, {12, 0.02f}, {6, 0.8f}}),
         33,
         0.02f,
         {},
         {},
         0.0f,
         28},
        {"speech past the open-sentence limit: the sentence ends at its confirmed words",
         run({{210, 0.8f}}),
         15,
         0.8f,
         {segment(" Confirmed.", 0, 12)},
         {},
         12.0f,
         121},
        {"voice at the end of a pause: it begins the next sentence and stays",
         run({{18, 0.02f}, {2, 0.4f}}),
         20,
         0.4f,
         {},
         {segment(" Done.", 0, 1)},
         0.0f,
         19},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared before the start, since the hook of the previous row still refers to that row
        // and its counter.
        engine->afterCountRead = {};
        startRecording();
        // Starting from an empty buffer makes the tape the whole buffer and its numbering line up
        // with positions.
        engine->samples.clear();
        engine->energy.clear();
        float number = 0;
        for (float energy : row.energies)
            engine->appendBuffer(++number, energy);
        // Marks every buffer but the new ones as already read; in the second row that is 210 − 15
        // = 195 buffers.
        state.lastBufferSize = qint64((row.energies.size() - row.newBuffers) * engine::kEnergyBufferSamples);
        state.confirmedSegments = row.confirmed;
        state.unconfirmedSegments = row.unconfirmed;
        state.lastConfirmedSegmentEndSeconds = row.confirmedEnd;
        engine->passes.push_back(passOf({segment(" Sentence.", 0, 1.5)}));
        // Appends one more numbered buffer just after the loop read the buffer size, which is the
        // moment the race concerns. It captures number by reference so the landing buffer
        // continues the numbering.
        engine->afterCountRead = [this, &number, &row] { engine->appendBuffer(++number, row.landingEnergy); };

        finish(live->transcribeCurrentBuffer(1.0f));
        engine->afterCountRead = {};
        // Exactly one purge per check: the cut happened once and at one place.
        EXPECT_EQ(engine->drops, 1);
        // A cut that is not on a buffer boundary would leave a partial buffer, and the number
        // check below would read the wrong samples.
        ASSERT_EQ(engine->samples.size() % engine::kEnergyBufferSamples, 0u);
        std::vector<float> kept, expected;
        for (std::size_t i = 0; i < engine->samples.size(); i += engine::kEnergyBufferSamples)
            kept.push_back(engine->samples[i]);
        // Everything from the oldest kept buffer through the landing buffer must remain, in order
        // and without gaps.
        for (float n = row.firstKept; n <= number; ++n)
            expected.push_back(n);
        EXPECT_EQ(kept, expected);
        // Ends the recording so the next row starts fresh.
        finish(live->stopRecording());
    }
}

// Records what the code under test asks of a translator and keeps its result and failure handlers,
// so tests can answer requests in any order and at any time, and count starts, stops and finishes.
class RecordingTranslator : public SentenceTranslator {
public:
    void startProcessing(ResultHandler h) override {
        handler = std::move(h);
        ++starts;
    }
    void enqueue(quint64 id, const QString& text, const QString& source, const QString& target) override {
        requests.append({id, text, source, target});
    }
    void stop() override { ++stops; }
    void finish() override { ++finishes; }
    void setFailureHandler(FailureHandler h) override { failureHandler = std::move(h); }
    // One enqueued sentence: the id answers are matched by, the text and the two language codes.
    struct Request {
        quint64 id;
        QString text, source, target;
    };
    QList<Request> requests;
    ResultHandler handler;
    FailureHandler failureHandler;
    int starts = 0, stops = 0, finishes = 0;
};

// Translation from German to French. Each committed sentence gets a transcribed message and an
// empty "A:" placeholder, and answers are routed to placeholders by request id.
TEST_F(LiveTranscriptionTest, TranslationsFillThePlaceholderOfTheirOwnSentence) {
    RecordingTranslator translator;
    live->setTranslator(&translator);
    store->setBool(Keys::enableTranslation, true);
    store->setString(Keys::selectedLanguage, QStringLiteral("german"));
    store->setString(Keys::targetLanguage, QStringLiteral("french"));
    startRecording();
    EXPECT_EQ(translator.starts, 1);

    live->commitCurrentSentence(QStringLiteral("Erster Satz."));
    live->commitCurrentSentence(QStringLiteral("Zweiter Satz."));
    ASSERT_EQ(translator.requests.size(), 2);
    // The setting values "german" and "french" reach the translator as the codes "de" and "fr".
    EXPECT_EQ(translator.requests[0].source, QStringLiteral("de"));
    EXPECT_EQ(translator.requests[0].target, QStringLiteral("fr"));
    EXPECT_EQ(messages(), (QStringList{"T:Erster Satz.", "A:", "T:Zweiter Satz.", "A:"}));

    // The second answer arrives first; each fills its own placeholder.
    translator.handler(translator.requests[1].id, QStringLiteral("Deuxi&#232;me phrase."));
    // The answer carries HTML character references; the shown text has them decoded, as the
    // expectation with "è" shows.
    translator.handler(translator.requests[0].id, QStringLiteral("Premi&#232;re phrase."));
    EXPECT_EQ(messages(),
              (QStringList{"T:Erster Satz.", "A:Première phrase.", "T:Zweiter Satz.", "A:Deuxième phrase."}));

    // After a reset, a late answer fills nothing of the next recording.
    live->commitCurrentSentence(QStringLiteral("Dritter Satz."));
    // The id of the third sentence, whose answer comes only after the state was reset and a new
    // recording began.
    const quint64 late = translator.requests.last().id;
    state.resetToIdle();
    startRecording();
    live->commitCurrentSentence(QStringLiteral("Neu."));
    translator.handler(late, QStringLiteral("Troisième phrase."));
    EXPECT_EQ(messages(), (QStringList{"T:Neu.", "A:"}));
}

// Sentences closed before Stop keep their translations: each that arrives later goes into the note
// the recording was saved into, also once the window shows another note.
TEST_F(LiveTranscriptionTest, TranslationsStillOnTheirWayAtStopReachTheSavedNote) {
    RecordingTranslator translator;
    live->setTranslator(&translator);
    store->setBool(Keys::enableTranslation, true);
    const SessionPtr recorded = notes->selectedSession();
    startRecording();
    live->commitCurrentSentence(QStringLiteral("First."));
    live->commitCurrentSentence(QStringLiteral("Second."));
    live->commitCurrentSentence(QStringLiteral("Third."));
    ASSERT_EQ(translator.requests.size(), 3);
    translator.handler(translator.requests[0].id, QStringLiteral("Erste."));
    finish(live->stopRecording());
    // Stop asks the translator to finish once and never to stop, so pending requests are still
    // sent; the saved text has each translation on a "Translation:" line after its sentence.
    EXPECT_EQ(translator.finishes, 1);
    EXPECT_EQ(translator.stops, 0) << "what waits is still sent";
    EXPECT_EQ(recorded->transcriptionContent(),
              QStringLiteral("First.\nTranslation: Erste.\nSecond.\nThird."));

    // After the window moves to a fresh note, the remaining answers still go to the recorded note.
    // A failure leaves its line without translation, while a success is appended and attached to
    // its line.
    live->resetForNewTask();
    notes->createNewSession();
    ASSERT_NE(notes->selectedSession(), recorded);
    EXPECT_EQ(translator.stops, 0);
    translator.failureHandler(translator.requests[1].id, QStringLiteral("Translation request timed out"));
    translator.handler(translator.requests[2].id, QStringLiteral("Dritte."));
    EXPECT_EQ(recorded->transcriptionContent(),
              QStringLiteral("First.\nTranslation: Erste.\nSecond.\nThird.\nTranslation: Dritte."));
    ASSERT_EQ(recorded->transcript().lines.size(), 3);
    EXPECT_TRUE(recorded->transcript().lines[1].translation.isEmpty());
    EXPECT_EQ(recorded->transcript().lines[2].translation, QStringLiteral("Dritte."));
    // The new note stays empty and the live chat was cleared by the reset, so late answers touch
    // only the saved note.
    EXPECT_TRUE(notes->selectedSession()->transcriptionContent().isEmpty());
    EXPECT_TRUE(state.chatMessages.isEmpty()) << "the live view moved on";
}

// A translation that arrives while the final pass runs is saved, and so is the final pass's sentence.
TEST_F(LiveTranscriptionTest, ATranslationDuringTheFinalPassKeepsTheFinalSentence) {
    RecordingTranslator translator;
    live->setTranslator(&translator);
    store->setBool(Keys::enableTranslation, true);
    const SessionPtr recorded = notes->selectedSession();
    startRecording();
    live->commitCurrentSentence(QStringLiteral("First."));
    engine->setAudio(1.0, 0.9);
    // Held passes stay pending until the test finishes them through heldPasses.
    engine->holdPasses = true;
    QEventLoop loop;
    QObject::connect(live.get(), &LiveTranscription::stopFinished, &loop, &QEventLoop::quit);
    // The returned task is not awaited; completion is observed through stopFinished instead.
    live->stopRecording();
    ASSERT_TRUE(live->isFinishing());
    ASSERT_EQ(engine->heldPasses.size(), 1u);
    // Arrives during the final pass and is already in the saved note before the pass completes.
    translator.handler(translator.requests[0].id, QStringLiteral("Erste."));
    EXPECT_EQ(recorded->transcriptionContent(), QStringLiteral("First.\nTranslation: Erste."));
    engine->heldPasses[0]->addResult(passOf({segment(" Last words.", 0, 1.0)}));
    engine->heldPasses[0]->finish();
    // stopFinished may already have been emitted during finish(), in which case isFinishing is
    // false and the loop is not entered.
    if (live->isFinishing())
        loop.exec();
    EXPECT_EQ(recorded->transcriptionContent(), QStringLiteral("First.\nTranslation: Erste.\nLast words."));

    // The sentence the final pass closed is translated too.
    ASSERT_EQ(translator.requests.size(), 2);
    EXPECT_EQ(translator.requests[1].text, QStringLiteral("Last words."));
    translator.handler(translator.requests[1].id, QStringLiteral("Letzte Worte."));
    EXPECT_EQ(recorded->transcriptionContent(),
              QStringLiteral("First.\nTranslation: Erste.\nLast words.\nTranslation: Letzte Worte."));
}

// Without a final pass, the open sentence the stop closes is translated as it was shown.
TEST_F(LiveTranscriptionTest, TheSentenceTheStopClosesIsTranslatedToo) {
    // A sentence only shown, never committed, sends no request while open. Stop closes it without
    // a final pass, since no audio is buffered, saves it, then sends it for translation and shows
    // a waiting placeholder.
    RecordingTranslator translator;
    live->setTranslator(&translator);
    store->setBool(Keys::enableTranslation, true);
    const SessionPtr recorded = notes->selectedSession();
    startRecording();
    TranscriptionResult open;
    open.segments = {segment(" Still open.", 0.0f, 1.0f)};
    live->processTranscriptionResult(open);
    EXPECT_TRUE(translator.requests.isEmpty());
    finish(live->stopRecording());
    EXPECT_FALSE(live->isFinishing());
    EXPECT_EQ(recorded->transcriptionContent(), QStringLiteral("Still open."));
    ASSERT_EQ(translator.requests.size(), 1);
    EXPECT_EQ(translator.requests[0].text, QStringLiteral("Still open."));
    EXPECT_EQ(messages(), (QStringList{"T:Still open.", "A:"})) << "shown as waiting for its translation";
    translator.handler(translator.requests[0].id, QStringLiteral("Noch offen."));
    EXPECT_EQ(recorded->transcriptionContent(), QStringLiteral("Still open.\nTranslation: Noch offen."));
}

// A new recording drops what the last one still waits for: a late answer fills nothing of it.
TEST_F(LiveTranscriptionTest, ANewRecordingDropsTheLastOnesLateTranslations) {
    // The first recording ends with its one sentence unanswered; the id is kept to answer it late.
    RecordingTranslator translator;
    live->setTranslator(&translator);
    store->setBool(Keys::enableTranslation, true);
    const SessionPtr recorded = notes->selectedSession();
    startRecording();
    live->commitCurrentSentence(QStringLiteral("Old."));
    finish(live->stopRecording());
    const quint64 late = translator.requests.last().id;

    live->resetForNewTask();
    notes->createNewSession();
    const SessionPtr next = notes->selectedSession();
    startRecording();
    // Starting the next recording stops the translator once, discarding what the previous
    // recording still waited for.
    EXPECT_EQ(translator.stops, 1);
    live->commitCurrentSentence(QStringLiteral("New."));
    // The late answer reaches neither the new chat nor the old note.
    translator.handler(late, QStringLiteral("Alt."));
    EXPECT_EQ(messages(), (QStringList{"T:New.", "A:"}));
    EXPECT_EQ(recorded->transcriptionContent(), QStringLiteral("Old."));
    finish(live->stopRecording());
    EXPECT_EQ(next->transcriptionContent(), QStringLiteral("New."));

    // Sign-out drops them as well.
    live->dropLateTranslations();
    translator.handler(translator.requests.last().id, QStringLiteral("Neu."));
    EXPECT_EQ(next->transcriptionContent(), QStringLiteral("New."));
}

// A failed translation shows its reason on its placeholder but is kept out of the saved text,
// while the other sentence's answer is saved.
TEST_F(LiveTranscriptionTest, AFailedTranslationShowsItsReasonButIsNotSaved) {
    RecordingTranslator translator;
    live->setTranslator(&translator);
    ASSERT_TRUE(translator.failureHandler);
    store->setBool(Keys::enableTranslation, true);
    startRecording();
    live->commitCurrentSentence(QStringLiteral("First."));
    live->commitCurrentSentence(QStringLiteral("Second."));
    ASSERT_EQ(translator.requests.size(), 2);
    translator.failureHandler(translator.requests[0].id, QStringLiteral("Translation failed (HTTP 500)"));
    translator.handler(translator.requests[1].id, QStringLiteral("Segunda."));
    // Four messages: two sentences, each followed by its placeholder; index 1 is the first
    // sentence's placeholder.
    ASSERT_EQ(state.chatMessages.size(), 4);
    EXPECT_EQ(state.chatMessages[1]->failureReason(), QStringLiteral("Translation failed (HTTP 500)"));
    EXPECT_TRUE(state.chatMessages[1]->text().isEmpty());
    // Once every placeholder is filled or failed, no AI message remains current.
    EXPECT_FALSE(state.currentAIMessage);
    finish(live->stopRecording());
    EXPECT_FALSE(notes->selectedSession()->transcriptionContent().contains(QStringLiteral("HTTP 500")));
    EXPECT_TRUE(notes->selectedSession()->transcriptionContent().contains(QStringLiteral("Segunda.")));
}

// The first sentence is exactly 40 characters. The untitled note is named after its first 30, and
// the saved text joins sentences with a newline.
TEST_F(LiveTranscriptionTest, StopSavesSentencesWithSeparatorsAndTitlesAnUntitledNote) {
    startRecording();
    live->commitCurrentSentence(QStringLiteral("This first line is exactly forty chars!!"));
    live->commitCurrentSentence(QStringLiteral("Second."));
    finish(live->stopRecording());
    const SessionPtr note = notes->selectedSession();
    EXPECT_EQ(note->transcriptionContent(),
              QStringLiteral("This first line is exactly forty chars!!\nSecond."));
    EXPECT_TRUE(note->hasTranscription());
    EXPECT_EQ(note->title(), QStringLiteral("This first line is exactly for")) << "its first 30 characters";
    // A saved transcript switches from the live view to the tabbed note view, clears both
    // recording flags and stops the engine once.
    EXPECT_FALSE(showLive);
    EXPECT_TRUE(showTabs);
    EXPECT_FALSE(state.isRecording || state.isTranscribing);
    EXPECT_EQ(engine->stops, 1);
}

// With every answer in before Stop, nothing waits, so Stop stops the translator once; compare the
// test above, where pending answers make it finish instead.
TEST_F(LiveTranscriptionTest, TranslatedTranscriptsSeparateSentenceAndTranslationByOneLine) {
    RecordingTranslator translator;
    live->setTranslator(&translator);
    store->setBool(Keys::enableTranslation, true);
    startRecording();
    live->commitCurrentSentence(QStringLiteral("One."));
    translator.handler(translator.requests[0].id, QStringLiteral("Eins."));
    finish(live->stopRecording());
    EXPECT_EQ(notes->selectedSession()->transcriptionContent(), QStringLiteral("One.\nTranslation: Eins."));
    EXPECT_EQ(translator.stops, 1);
}

// The note keeps each sentence as a line with its times in the recording (the audio before a
// closed sentence counts), its translation attached to it and marked in the readable text, and
// no time past the audio recorded.
TEST_F(LiveTranscriptionTest, TheSavedTranscriptHasTimesAndEachTranslationWithItsSentence) {
    RecordingTranslator translator;
    live->setTranslator(&translator);
    store->setBool(Keys::enableTranslation, true);
    store->setBool(Keys::enableTimestamps, true);
    startRecording();
    // 40000 samples at 16 kHz are 2.5 s.
    engine->samples.assign(40000, 0.1f); // 2.5 s in the buffer, dropped when the sentence closes
    TranscriptionResult first;
    first.segments = {segment(" Good morning.", 0.5f, 2.0f)};
    live->processTranscriptionResult(first);
    live->commitCurrentSentence(QStringLiteral("Good morning."));
    translator.handler(translator.requests[0].id, QStringLiteral("Guten Morgen."));
    engine->samples.assign(16000, 0.1f);
    TranscriptionResult second;
    // Segment times are relative to the buffer after the purge, so 0.25 and 0.75 become 2.75 and
    // 3.25 s in the recording.
    second.segments = {segment(" Bye.", 0.25f, 0.75f)};
    live->processTranscriptionResult(second);
    live->commitCurrentSentence(QStringLiteral("Bye."));
    // Caps the last end: 3.25 s lies past the 3.0 s recorded, so the saved end is 3.0.
    state.recordedSeconds = 3.0; // the model's last end (3.25 s) is past the audio
    finish(live->stopRecording());

    const Transcript& transcript = notes->selectedSession()->transcript();
    ASSERT_EQ(transcript.lines.size(), 2);
    EXPECT_EQ(transcript.lines[0].text, QStringLiteral("Good morning."));
    EXPECT_DOUBLE_EQ(transcript.lines[0].start, 0.5);
    EXPECT_DOUBLE_EQ(transcript.lines[0].end, 2.0);
    EXPECT_EQ(transcript.lines[0].translation, QStringLiteral("Guten Morgen."));
    EXPECT_EQ(transcript.lines[1].text, QStringLiteral("Bye."));
    EXPECT_DOUBLE_EQ(transcript.lines[1].start, 2.75);
    EXPECT_DOUBLE_EQ(transcript.lines[1].end, 3.0);
    EXPECT_TRUE(transcript.lines[1].translation.isEmpty()) << "the translation is not yet back";
    // Readable text uses [hh:mm:ss.mmm --> hh:mm:ss.mmm] before each line, with the translation on
    // its own line after it.
    EXPECT_EQ(notes->selectedSession()->transcriptionContent(),
              QStringLiteral("[00:00:00.500 --> 00:00:02.000] Good morning.\nTranslation: Guten Morgen.\n"
                             "[00:00:02.750 --> 00:00:03.000] Bye."));
}

// A transcript of blanks counts as empty: the earlier note text and empty title stay, and the live
// view is not switched away.
TEST_F(LiveTranscriptionTest, AnEmptyTranscriptLeavesTheNoteUntouched) {
    notes->selectedSession()->setTranscriptionContent(QStringLiteral("earlier"));
    startRecording();
    live->commitCurrentSentence(QStringLiteral("   "));
    finish(live->stopRecording());
    EXPECT_EQ(notes->selectedSession()->transcriptionContent(), QStringLiteral("earlier"));
    EXPECT_TRUE(notes->selectedSession()->title().isEmpty());
    EXPECT_TRUE(showLive) << "the live view stays open";
}

// The pass before Stop heard 1.2 s. Stop runs a final pass over the whole open sentence, 1.2 s +
// 0.5 s = 1.7 s or 27200 samples, and its longer text replaces the earlier reading in the save.
TEST_F(LiveTranscriptionTest, StopTranscribesTheWordsSpokenSinceTheLastPass) {
    startRecording();
    engine->passes.push_back(passOf({segment(" Before the pass", 0, 1.2)}));
    engine->setAudio(1.2, 0.9);
    finish(live->transcribeCurrentBuffer(1.0f));
    // Half a second more speech, then Stop before the next pass.
    engine->samples.resize(engine->samples.size() + 8000, 0.1f);
    engine->passes.push_back(passOf({segment(" Before the pass and after it.", 0, 1.7)}));
    QEventLoop loop;
    bool stopped = false;
    // A flag, not isFinishing, records completion here, so a stopFinished emitted inside
    // stopRecording() is not missed before exec().
    QObject::connect(live.get(), &LiveTranscription::stopFinished, &loop, [&] {
        stopped = true;
        loop.quit();
    });
    live->stopRecording();
    if (!stopped)
        loop.exec();
    ASSERT_EQ(engine->passOptions.size(), 2u);
    EXPECT_EQ(engine->passSampleCounts[1], std::size_t(1.7 * 16000));
    EXPECT_EQ(notes->selectedSession()->transcriptionContent(),
              QStringLiteral("Before the pass and after it."));
}

// Stop before the first pass ended: the final pass alone makes the transcript and the title.
TEST_F(LiveTranscriptionTest, StopBeforeAnyPassSavesTheFinalPassAlone) {
    startRecording();
    ASSERT_EQ(messages(), QStringList{QStringLiteral("T:")}) << "the message waiting for words";
    engine->setAudio(0.8, 0.9);
    engine->passes.push_back(passOf({segment(" Said at once.", 0, 0.8)}));
    QEventLoop loop;
    QObject::connect(live.get(), &LiveTranscription::stopFinished, &loop, &QEventLoop::quit);
    live->stopRecording();
    if (live->isFinishing())
        loop.exec();
    EXPECT_EQ(notes->selectedSession()->transcriptionContent(), QStringLiteral("Said at once."));
    EXPECT_EQ(notes->selectedSession()->title(), QStringLiteral("Said at once."));
}

// The buffer outlives a recording; a second recording must not transcribe the first one's audio.
TEST_F(LiveTranscriptionTest, ANewRecordingHearsNothingOfTheLastOne) {
    startRecording();
    engine->setAudio(2.0, 0.9);
    engine->passes.push_back(passOf({segment(" First recording.", 0, 2.0)}));
    QEventLoop loop;
    QObject::connect(live.get(), &LiveTranscription::stopFinished, &loop, &QEventLoop::quit);
    live->stopRecording();
    if (live->isFinishing())
        loop.exec();
    ASSERT_EQ(notes->selectedSession()->transcriptionContent(), QStringLiteral("First recording."));

    notes->createNewSession();
    startRecording();
    // The new recording starts with no buffered seconds counted, whatever samples the engine still
    // holds.
    EXPECT_EQ(state.bufferSeconds, 0.0);
    // 1.5 s of new speech arrives after the start.
    engine->samples.insert(engine->samples.end(), 24000, 0.2f);
    engine->energy.insert(engine->energy.end(), 15, 0.9f);
    engine->passes.push_back(passOf({segment(" Second recording", 0, 1.5)}));
    const std::size_t passesBefore = engine->passSampleCounts.size();
    finish(live->transcribeCurrentBuffer(1.0f));
    ASSERT_EQ(engine->passSampleCounts.size(), passesBefore + 1);
    // 24000 samples are exactly the 1.5 s added after the start, so none of the first recording's
    // audio is read.
    EXPECT_EQ(engine->passSampleCounts.back(), 24000u);
}

// The target note is fixed when recording starts; selecting a new note before Stop does not
// redirect the save.
TEST_F(LiveTranscriptionTest, TheNoteWhereRecordingBeganReceivesTheTranscript) {
    const SessionPtr first = notes->selectedSession();
    startRecording();
    live->commitCurrentSentence(QStringLiteral("Belongs to the first note."));
    notes->createNewSession(); // selects another note
    finish(live->stopRecording());
    EXPECT_EQ(first->transcriptionContent(), QStringLiteral("Belongs to the first note."));
    EXPECT_TRUE(notes->selectedSession()->transcriptionContent().isEmpty());

    // A deleted target note is written nowhere.
    startRecording();
    live->commitCurrentSentence(QStringLiteral("Orphan."));
    // Deleting the target before Stop leaves the transcript no note to go to, so no remaining note
    // gets it.
    notes->deleteSelectedSession();
    finish(live->stopRecording());
    for (const SessionPtr& note : notes->sessions())
        EXPECT_FALSE(note->transcriptionContent().contains(QStringLiteral("Orphan")));
}

// A file import writes into the note it began in, whatever is selected or created meanwhile, and
// its bar never moves back when pieces decoded in parallel report a smaller share after a larger.
TEST_F(LiveTranscriptionTest, AnImportWritesIntoItsFirstNoteAndItsBarOnlyMovesForward) {
    // File imports write their copies below the imports folder in the temporary dir.
    FileTranscription files(*live, dir.filePath(QStringLiteral("imports")));
    const QString talk = dir.filePath(QStringLiteral("talk.wav"));
    {
        QFile file(talk);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file only needs to exist; the scripted engine decides what it contains.
        file.write("RIFF");
    }
    const SessionPtr first = notes->selectedSession();
    // Titled, so that leaving it does not remove it as an empty note.
    first->setTitle(QStringLiteral("Lecture"));
    // Shares are reported as 0.6, 0.3 and 0.9; the bar must show 0.6, never fall to 0.3, and end
    // at 1.0 when the import completes.
    for (const double share : {0.6, 0.3, 0.9}) {
        engine::TranscriptionProgress p;
        p.fractionDone = share;
        engine->progress.push_back(p);
    }
    engine->passes.push_back(passOf({segment(" Imported words.", 0, 1)}));
    // Each share reaches the window before the next is reported.
    engine->afterEachProgress = [] { QCoreApplication::processEvents(); };
    std::vector<double> shown;
    // Records the shown share only while an import runs and has one, so the values before the
    // start and after the end do not count.
    QObject::connect(&files, &FileTranscription::progressChanged, &files, [&] {
        if (files.isRunning() && files.progress())
            shown.push_back(*files.progress());
    });
    // Runs inside the pass: first delivers the pending shares to the window, then creates and
    // selects a new note while the import is still decoding.
    engine->whilePassRuns = [this] {
        QCoreApplication::processEvents(); // the shares reported so far reach the window
        notes->createNewSession();         // the person moves on while the file is decoded
    };
    QEventLoop loop;
    QObject::connect(&files, &FileTranscription::finished, &loop, &QEventLoop::quit);
    files.handleImportedFile({talk});
    if (files.isRunning())
        loop.exec();

    // Any error reported through the host fails here before the other checks and is printed.
    ASSERT_TRUE(errors.isEmpty()) << errors.join(u'\n').toStdString();
    EXPECT_NE(notes->selectedSession(), first);
    EXPECT_TRUE(first->transcriptionContent().contains(QStringLiteral("Imported words.")))
        << first->transcriptionContent().toStdString();
    EXPECT_TRUE(notes->selectedSession()->transcriptionContent().isEmpty());
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[0], 0.6);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << "the bar moved back";
    EXPECT_EQ(shown.back(), 1.0);
}

// The engine reports every token from its own threads; however many arrive while the main thread
// is busy, the window gets one update of each kind, carrying the latest text and share.
TEST_F(LiveTranscriptionTest, AFloodOfTokenReportsReachesTheWindowAsOneUpdate) {
    // The worker thread reports 5000 tokens while the main thread is blocked in join(), so every
    // report queues up. One round of event processing must turn them into a single live update and
    // a single bar update carrying the last text and share.
    FileTranscription files(*live, dir.filePath(QStringLiteral("imports")));
    const QString talk = dir.filePath(QStringLiteral("talk.wav"));
    {
        QFile file(talk);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("RIFF");
    }
    notes->selectedSession()->setTitle(QStringLiteral("Lecture"));
    constexpr int reports = 5000;
    // reports is constexpr, so the lambda can read it without capturing anything.
    engine->reporter = [](const engine::DecodingProgressCallback& callback) {
        // The main thread waits for the worker, so it handles none of the reports meanwhile.
        std::thread worker([&callback] {
            engine::TranscriptionProgress p;
            for (int i = 1; i <= reports; ++i) {
                p.text += " w";
                p.tokens.push_back(i % 50);
                // The last report gives 0.9 × 5000 / 5000 = 0.9, the share expected below.
                p.fractionDone = 0.9 * i / reports;
                callback(p);
            }
        });
        worker.join();
    };
    int liveUpdates = 0;
    int barUpdates = 0;
    QString textSeen;
    std::optional<double> shareSeen;
    // Counts updates only during this one processEvents call; the connections are removed right
    // after, so later updates are not counted.
    engine->whilePassRuns = [&] {
        const QMetaObject::Connection a =
            QObject::connect(live.get(), &LiveTranscription::changed, [&] { ++liveUpdates; });
        const QMetaObject::Connection b =
            QObject::connect(&files, &FileTranscription::progressChanged, [&] { ++barUpdates; });
        QCoreApplication::processEvents();
        QObject::disconnect(a);
        QObject::disconnect(b);
        textSeen = state.currentText;
        shareSeen = files.progress();
    };
    engine->passes.push_back(passOf({segment(" Imported words.", 0, 1)}));
    QEventLoop loop;
    QObject::connect(&files, &FileTranscription::finished, &loop, &QEventLoop::quit);
    files.handleImportedFile({talk});
    if (files.isRunning())
        loop.exec();

    ASSERT_TRUE(errors.isEmpty()) << errors.join(u'\n').toStdString();
    EXPECT_EQ(liveUpdates, 1) << "partial text updates for " << reports << " token reports";
    EXPECT_EQ(barUpdates, 1) << "bar updates for " << reports << " token reports";
    EXPECT_EQ(textSeen, QString(QStringLiteral(" w")).repeated(reports));
    ASSERT_TRUE(shareSeen.has_value());
    EXPECT_DOUBLE_EQ(*shareSeen, 0.9);
}

// Files left in the imports folder from an earlier run, one in a subfolder and one loose, must be
// removed when FileTranscription starts, while an import begun at once keeps its own copy.
TEST_F(LiveTranscriptionTest, CopiesLeftByACrashedImportAreClearedAtStart) {
    // What a run killed during imports leaves: an import's folder with its copy, and a lone file.
    const QDir imports(dir.filePath(QStringLiteral("imports")));
    const QString leftFolder = imports.filePath(QStringLiteral("0b7a3c5e-left-by-a-crash"));
    ASSERT_TRUE(QDir().mkpath(leftFolder));
    const QStringList leftovers{QDir(leftFolder).filePath(QStringLiteral("LECTURE.wav")),
                                imports.filePath(QStringLiteral("talk.m4a"))};
    for (const QString& path : leftovers) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("RIFF");
    }

    // Constructing FileTranscription begins the leftover cleanup, which is waited for below
    // through leftoversCleared().
    FileTranscription files(*live, imports.path());
    // An import begun at once keeps its own copy while the leftovers go.
    const QString talk = dir.filePath(QStringLiteral("talk.wav"));
    {
        QFile file(talk);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("RIFF");
    }
    engine->passes.push_back(passOf({segment(" Still here.", 0, 1)}));
    QEventLoop loop;
    QObject::connect(&files, &FileTranscription::finished, &loop, &QEventLoop::quit);
    files.handleImportedFile({talk});
    // Waits for the cleanup so the checks below do not race with it; the import itself is then
    // awaited through finished.
    files.leftoversCleared().waitForFinished();
    if (files.isRunning())
        loop.exec();

    ASSERT_TRUE(errors.isEmpty()) << errors.join(u'\n').toStdString();
    EXPECT_TRUE(notes->selectedSession()->transcriptionContent().contains(QStringLiteral("Still here.")));
    for (const QString& path : leftovers)
        EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(leftFolder));
    // Only the contents go; the imports folder itself remains for later imports.
    EXPECT_TRUE(imports.exists());
}

// Each row breaks one step of starting capture: permission, device lookup or the capture start.
// The recording must end with exactly that row's message.
TEST_F(LiveTranscriptionTest, MicrophoneFailuresStopRecordingAndAreShown) {
    struct Row {
        const char* name;
        std::function<void()> script;
        const char* error;
    };
    const Row rows[] = {
        {"permission", [&] { engine->permission = false; }, "Microphone access was not granted."},
        {"no device",
         [&] {
             store->setString(Keys::selectedAudioInput, QStringLiteral("Gone USB mic"));
             state.audioDevices = QList<engine::AudioDevice>{};
         },
         "No available microphone to record or stream"},
        {"capture",
         [&] {
             engine->startResult =
                 engine::makeError(engine::EngineErrorKind::captureFailed, QStringLiteral("device busy"));
         },
         "device busy"},
    };
    // Every row first restores a working setup, so each row fails only in its own way.
    for (const Row& row : rows) {
        engine->permission = true;
        engine->startResult = {};
        state.audioDevices = engine->devices;
        store->setString(Keys::selectedAudioInput, QStringLiteral("Built-in Microphone"));
        errors.clear();
        row.script();
        // toggleRecording is not awaited. If no error arrived yet, the loop runs until a change
        // comes with one.
        live->toggleRecording();
        QEventLoop loop;
        if (errors.isEmpty()) {
            QObject::connect(live.get(), &LiveTranscription::changed, &loop, [&] {
                if (!errors.isEmpty())
                    loop.quit();
            });
            loop.exec();
        }
        EXPECT_FALSE(state.isRecording) << row.name;
        EXPECT_EQ(errors, QStringList{QString::fromUtf8(row.error)}) << row.name;
    }
}

// A chosen microphone that is unplugged stays the choice; meanwhile the first input records, and
// once the chosen one is back it records again.
TEST_F(LiveTranscriptionTest, AnUnpluggedMicrophoneStaysChosenWhileTheDefaultInputRecords) {
    store->setString(Keys::selectedAudioInput, QStringLiteral("USB Headset"));
    state.audioDevices =
        QList<engine::AudioDevice>{{QStringLiteral("mic-1"), QStringLiteral("Built-in Microphone")},
                                   {QStringLiteral("mic-2"), QStringLiteral("Webcam")}};
    startRecording();
    EXPECT_EQ(engine->startedDevice, std::optional<QString>(QStringLiteral("mic-1")));
    EXPECT_TRUE(errors.isEmpty());
    finish(live->stopRecording());
    EXPECT_EQ(settings->selectedAudioInput(), QStringLiteral("USB Headset"));

    // Once a device with the chosen name appears, its id, usb-7, is the one started.
    state.audioDevices->append({QStringLiteral("usb-7"), QStringLiteral("USB Headset")});
    startRecording();
    EXPECT_EQ(engine->startedDevice, std::optional<QString>(QStringLiteral("usb-7")));
    finish(live->stopRecording());
}

// Muting pauses capture once and blocks passes even with 3 s of speech buffered. A failed resume
// unmutes, ends recording, shows the reason after a fixed prefix, and still saves what was
// committed before.
TEST_F(LiveTranscriptionTest, MuteAndAFailedResume) {
    startRecording();
    finish(live->toggleMicrophoneMute());
    EXPECT_TRUE(state.isMicrophoneMuted);
    EXPECT_EQ(engine->pauses, 1);
    engine->setAudio(3.0, 0.9);
    finish(live->transcribeCurrentBuffer(1.0f));
    EXPECT_TRUE(engine->passOptions.empty()) << "no pass while muted";

    live->commitCurrentSentence(QStringLiteral("Said before muting."));
    engine->resumeResult =
        engine::makeError(engine::EngineErrorKind::captureFailed, QStringLiteral("unplugged"));
    finish(live->toggleMicrophoneMute());
    EXPECT_FALSE(state.isMicrophoneMuted);
    EXPECT_FALSE(state.isRecording) << "capture is not running";
    EXPECT_EQ(errors, QStringList{QStringLiteral("Error resuming recording: unplugged")});
    EXPECT_EQ(notes->selectedSession()->transcriptionContent(), QStringLiteral("Said before muting."));
}

// decodingProgress returns false to end decoding early. Sixty-one tokens of one value exceed the
// 60-token window; an average of -1.5 lies below the -1.0 passed last while -0.3 does not; and
// exactly 60 repeated tokens go on.
TEST_F(LiveTranscriptionTest, EarlyStopOnRepetitionOrLowLikelihood) {
    engine::TranscriptionProgress repeating;
    repeating.tokens.assign(61, 7); // 61 tokens > the 60-token window, one repeated word
    engine::TranscriptionProgress unlikely;
    unlikely.tokens = {1, 2, 3};
    unlikely.avgLogProb = -1.5f;
    engine::TranscriptionProgress fine;
    fine.tokens = {1, 2, 3};
    fine.avgLogProb = -0.3f;
    EXPECT_FALSE(live->decodingProgress(repeating, true, 60, 2.4f, -1.0f));
    EXPECT_FALSE(live->decodingProgress(unlikely, true, 60, 2.4f, -1.0f));
    EXPECT_TRUE(live->decodingProgress(fine, true, 60, 2.4f, -1.0f));
    repeating.tokens.resize(60);
    EXPECT_TRUE(live->decodingProgress(repeating, true, 60, 2.4f, -1.0f))
        << "only more than the window counts";
}

// Partial text from decodingProgress reaches the state only after events are processed. After Stop
// it is cleared, and reports that still arrive from the abandoned pass leave text and chunks
// empty.
TEST_F(LiveTranscriptionTest, PartialTextFollowsTheRunningPassAndGoesWithTheStop) {
    startRecording();
    state.isTranscribing = true;
    engine::TranscriptionProgress progress;
    progress.text = " Hello there";
    progress.tokens = {1, 2};
    live->decodingProgress(progress, true, 60, 2.4f, -1.0f);
    QCoreApplication::processEvents();
    EXPECT_EQ(state.currentText, QStringLiteral(" Hello there"));

    finish(live->stopRecording());
    EXPECT_TRUE(state.currentText.isEmpty()) << "a stopped recording shows no half-decoded words";
    // Tokens of the abandoned pass still queued from the engine's thread change nothing.
    progress.text = " Hello there again";
    live->decodingProgress(progress, true, 60, 2.4f, -1.0f);
    QCoreApplication::processEvents();
    EXPECT_TRUE(state.currentText.isEmpty());
    EXPECT_TRUE(state.currentChunks.isEmpty());
}

// Builds a timed word lasting 0.4 s from its start.
engine::WordTiming word(const char* text, float start, std::vector<int> tokens) {
    engine::WordTiming w;
    w.word = text;
    w.start = start;
    w.end = start + 0.4f;
    w.tokens = std::move(tokens);
    return w;
}

// Wraps the words into a single-segment result whose text is the words joined as given.
engine::TranscriptionResult wordsResult(std::vector<engine::WordTiming> words) {
    engine::TranscriptionSegment s;
    for (const auto& w : words)
        s.text += w.word;
    s.words = std::move(words);
    engine::TranscriptionResult r;
    r.text = s.text;
    r.segments = {s};
    return r;
}

// Eager mode compares consecutive passes word by word. The first pass only becomes the hypothesis.
// When the second agrees on " one two three", " one" is confirmed, the last two agreed words are
// kept with the start of " two" (0.5 s) as the anchor, and the rest is the new hypothesis.
TEST_F(LiveTranscriptionTest, EagerPassesConfirmTheWordsTwoPassesAgreeOn) {
    store->setBool(Keys::enableEagerDecoding, true);
    startRecording();
    engine->passes.push_back(
        std::vector{wordsResult({word(" one", 0.0f, {11}), word(" two", 0.5f, {12}),
                                 word(" three", 1.0f, {13}), word(" four", 1.5f, {14})})});
    engine->passes.push_back(
        std::vector{wordsResult({word(" one", 0.0f, {11}), word(" two", 0.5f, {12}),
                                 word(" three", 1.0f, {13}), word(" five", 1.5f, {15})})});
    engine->setAudio(2.0, 0.9);
    finish(live->transcribeCurrentBuffer(1.0f));
    EXPECT_TRUE(state.confirmedWords.empty()) << "the first pass only records itself";
    EXPECT_EQ(state.hypothesisText, QStringLiteral(" one two three four"));

    // 20000 samples (1.25 s) of new audio let the second scripted pass run.
    engine->samples.resize(engine->samples.size() + 20000, 0.1f);
    finish(live->transcribeCurrentBuffer(1.0f));
    ASSERT_EQ(state.lastAgreedWords.size(), 2u);
    EXPECT_EQ(state.lastAgreedWords[0].word, " two");
    EXPECT_EQ(state.lastAgreedWords[1].word, " three");
    EXPECT_FLOAT_EQ(state.lastAgreedSeconds, 0.5f);
    EXPECT_EQ(state.confirmedText, QStringLiteral(" one"));
    EXPECT_EQ(state.hypothesisText, QStringLiteral(" two three five"));
    EXPECT_EQ(state.eagerResults.size(), 2u);

    // The next pass starts at the anchor with its tokens forced.
    engine->samples.resize(engine->samples.size() + 20000, 0.1f);
    // This pass agrees with the last one only on " two", fewer words than before, so the anchor
    // and confirmed text stay where they were.
    engine->passes.push_back(std::vector{wordsResult({word(" two", 0.5f, {12}), word(" six", 1.0f, {16})})});
    finish(live->transcribeCurrentBuffer(1.0f));
    // The third pass starts at the anchor time, with the tokens of the two agreed words given as
    // its prefix.
    EXPECT_EQ(engine->passOptions[2].clipTimestamps, std::vector<float>{0.5f});
    EXPECT_EQ(engine->passOptions[2].prefixTokens, (std::vector<int>{12, 13}));
    EXPECT_EQ(state.eagerResults.size(), 2u) << "a shorter agreement leaves the anchor";
    EXPECT_EQ(state.confirmedText, QStringLiteral(" one"));

    // Silence closes the eager sentence and frees its audio; the save holds it once.
    engine->energy.assign(engine->energy.size() + 20, 0.0f);
    engine->samples.resize(engine->samples.size() + 20000, 0.0f);
    finish(live->transcribeCurrentBuffer(1.0f));
    EXPECT_EQ(engine->drops, 1);
    EXPECT_TRUE(state.confirmedWords.empty());
    finish(live->stopRecording());
    EXPECT_EQ(notes->selectedSession()->transcriptionContent(), QStringLiteral("one two three six"));
}

// Eager passes of a speaker who never pauses: each 0.5 s word n of the tape reads " Sn", with its
// time in the audio; a pass starts at its clip time, as the engine does.
FakeSpeechEngine::Results recogniseWords(const std::vector<float>& audio,
                                         const engine::DecodingOptions& options) {
    const std::size_t block = engine::kEnergyBufferSamples;
    const float clip = options.clipTimestamps.empty() ? 0.0f : options.clipTimestamps.front();
    std::vector<engine::WordTiming> words;
    for (std::size_t i = std::size_t(std::lround(clip * 10)) * block; i < audio.size();) {
        std::size_t j = i;
        while (j < audio.size() && audio[j] == audio[i])
            j += block;
        if (audio[i] > 0) {
            const int n = int(audio[i]);
            words.push_back(word((" S" + std::to_string(n)).c_str(), float(i) / 16000.0f, {n}));
            // The word ends where its run ends, not 0.4 s after its start as the helper would set.
            words.back().end = float(j) / 16000.0f;
        }
        i = j;
    }
    return std::vector{wordsResult(std::move(words))};
}

// Ninety 0.5 s words without a pause, 45 s, are followed by one 3 s pause on which the last
// sentence closes.
TEST_F(LiveTranscriptionTest, EagerSpeechWithoutPausesClosesAtAgreedWordsAndKeepsTheBufferBounded) {
    store->setBool(Keys::enableEagerDecoding, true);
    // 45 s of words without a pause, then a pause the last sentence closes on.
    std::vector<Speaker::Sentence> words(90, Speaker::Sentence{0.5, 0.0});
    words.back().pause = 3.0;
    Speaker speaker(*engine, words, 3.0);
    // Set after the Speaker, whose constructor installs its own sentence recogniser.
    engine->transcriber = recogniseWords;
    startRecording();
    speakUntilDone(*live, *engine, speaker);
    ASSERT_TRUE(speaker.done());
    EXPECT_LE(speaker.largestBuffer,
              std::size_t((LiveTranscription::kMaxOpenSentenceSeconds + 2 * 3.0) * 16000));
    for (std::size_t count : engine->passSampleCounts)
        EXPECT_LE(count, std::size_t((LiveTranscription::kMaxOpenSentenceSeconds + 3.0) * 16000));
    EXPECT_GE(state.chatMessages.size(), 3) << "sentences closed while the speaker went on";

    stopAndExpectEverySentenceOnce(*live, *notes, words.size());
}

// Without word timings, eager mode explains itself in the confirmed text, naming the model from
// the fixture defaults. It runs no pass and saves nothing.
TEST_F(LiveTranscriptionTest, EagerModeWithoutWordTimingsExplainsAndSavesNothing) {
    store->setBool(Keys::enableEagerDecoding, true);
    engine->wordTimestamps = false;
    startRecording();
    engine->setAudio(2.0, 0.9);
    finish(live->transcribeCurrentBuffer(1.0f));
    EXPECT_EQ(state.confirmedText,
              QStringLiteral("Eager mode requires word timestamps, which are not supported by "
                             "the current model: openai_whisper-base."));
    EXPECT_TRUE(engine->passOptions.empty());
    finish(live->stopRecording());
    EXPECT_TRUE(notes->selectedSession()->transcriptionContent().isEmpty());
}

} // namespace

// Stop in eager mode: the open sentence is heard once more, whole, and saved — also when Stop comes
// before the first eager pass has answered. Without an answer, or with nothing new since the last
// pass, the words on screen are saved.
struct EagerStopCase {
    const char* name;
    bool passesAnswered;                  // two eager passes (" … four", " … five") finished before Stop
    double newSeconds;                    // audio after the last pass
    std::optional<const char*> finalPass; // its text, or it fails; nullopt when none may run
    // The note text expected after Stop; a final pass's answer is saved as given, trimmed, while
    // words taken from the screen appear as shown there.
    const char* saved;
};

// Reuses the fixture so each case starts from the same recording setup.
class EagerStopTest : public LiveTranscriptionTest, public ::testing::WithParamInterface<EagerStopCase> {};

// Either two eager passes have answered before Stop, leaving " one two three five" on screen, or
// the first pass is still held open. Then new audio is added and Stop runs, with a final pass if
// one may run.
TEST_P(EagerStopTest, StopSavesTheOpenSentence) {
    const EagerStopCase& c = GetParam();
    store->setBool(Keys::enableEagerDecoding, true);
    startRecording();
    engine->setAudio(2.0, 0.9);
    // Keeps the held first pass's task alive until the end of the test, since its pass is finished
    // only after the checks.
    std::optional<QCoro::Task<>> running;
    if (c.passesAnswered) {
        engine->passes.push_back(
            std::vector{wordsResult({word(" one", 0.0f, {11}), word(" two", 0.5f, {12}),
                                     word(" three", 1.0f, {13}), word(" four", 1.5f, {14})})});
        engine->passes.push_back(
            std::vector{wordsResult({word(" one", 0.0f, {11}), word(" two", 0.5f, {12}),
                                     word(" three", 1.0f, {13}), word(" five", 1.5f, {15})})});
        finish(live->transcribeCurrentBuffer(1.0f));
        engine->samples.resize(engine->samples.size() + 20000, 0.1f);
        finish(live->transcribeCurrentBuffer(1.0f));
        ASSERT_EQ(state.confirmedText + state.hypothesisText, QStringLiteral(" one two three five"));
    } else {
        engine->holdPasses = true;
        running.emplace(live->transcribeCurrentBuffer(1.0f));
        ASSERT_EQ(engine->heldPasses.size(), 1u);
        // Only the first pass is held; the final pass Stop starts must answer at once.
        engine->holdPasses = false;
    }
    engine->samples.resize(engine->samples.size() + std::size_t(c.newSeconds * 16000), 0.1f);
    const std::size_t captured = engine->samples.size();
    const std::size_t passesBefore = engine->passSampleCounts.size();
    // A text queues a successful final pass; nullptr or nullopt queue a failing one, which in the
    // nullopt case must never be asked for.
    if (c.finalPass && *c.finalPass)
        engine->passes.push_back(passOf({segment(*c.finalPass, 0, 2.0)}));
    else
        engine->passes.push_back(
            engine::makeError(engine::EngineErrorKind::transcriptionFailed, QStringLiteral("x")));
    QEventLoop loop;
    QObject::connect(live.get(), &LiveTranscription::stopFinished, &loop, &QEventLoop::quit);
    live->stopRecording();
    if (live->isFinishing())
        loop.exec();
    if (c.finalPass) {
        ASSERT_EQ(engine->passSampleCounts.size(), passesBefore + 1);
        // The final pass reads every captured sample, not only the audio after the last pass.
        EXPECT_EQ(engine->passSampleCounts.back(), captured)
            << "the final pass hears the whole open sentence";
    } else {
        EXPECT_EQ(engine->passSampleCounts.size(), passesBefore);
    }
    EXPECT_EQ(notes->selectedSession()->transcriptionContent(), QString::fromUtf8(c.saved));
    // Releases the held pass and lets its continuation run, so the abandoned task ends before the
    // fixture is torn down.
    for (const auto& held : engine->heldPasses)
        held->finish();
    QCoreApplication::processEvents();
}

// Four cases: Stop before any answer, after agreement with new audio, a failing final pass, and
// nothing new since the last pass; the last two save the words on screen.
INSTANTIATE_TEST_SUITE_P(
    Cases, EagerStopTest,
    ::testing::Values(
        EagerStopCase{"BeforeTheFirstAnswer", false, 0.0, " One two three six.", "One two three six."},
        EagerStopCase{"AfterAgreement", true, 0.5, " One two three six.", "One two three six."},
        EagerStopCase{"FinalPassFails", true, 0.5, nullptr, "one two three five"},
        EagerStopCase{"NothingNewSinceTheLastPass", true, 0.0, std::nullopt, "one two three five"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// Runs a command line tool; false when it is missing or fails.
bool runTool(const QString& program, const QStringList& arguments) {
    // False when the program cannot start, runs past 120 s, crashes or exits with a nonzero code.
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace

// Builds a real two-voice recording with espeak-ng and sox, but scripts the recogniser to return
// one 11 s segment of 22 words every 0.5 s. Only the speaker labels can split it, and the split
// must fall near the pause.
TEST_F(LiveTranscriptionTest, AnImportWithSpeakersOnLabelsItsLinesAndSplitsOneAtTheChange) {
    // A low male voice, 0.6 s of silence, a high female voice; the two sentences come back as one
    // segment with a word every 0.5 s, so only the diarisation can split it.
    const QString a = dir.filePath(QStringLiteral("a.wav")), b = dir.filePath(QStringLiteral("b.wav"));
    const QString gap = dir.filePath(QStringLiteral("gap.wav")),
                  both = dir.filePath(QStringLiteral("both.wav"));
    // Two voices at different pitches, 0.6 s of mono silence at 22050 Hz, then all three joined
    // and resampled to 16 kHz; if any tool fails the test is skipped.
    if (!runTool(QStringLiteral("espeak-ng"),
                 {QStringLiteral("-v"), QStringLiteral("en-us+m3"), QStringLiteral("-p"),
                  QStringLiteral("25"), QStringLiteral("-w"), a,
                  QStringLiteral(
                      "Please send the minutes to everyone by Friday and keep a copy of the budget.")}) ||
        !runTool(
            QStringLiteral("espeak-ng"),
            {QStringLiteral("-v"), QStringLiteral("en-gb+f2"), QStringLiteral("-p"), QStringLiteral("85"),
             QStringLiteral("-w"), b,
             QStringLiteral("Thank you, I will do that in the morning and call the printer after lunch.")}) ||
        !runTool(QStringLiteral("sox"),
                 {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("22050"), QStringLiteral("-c"),
                  QStringLiteral("1"), gap, QStringLiteral("trim"), QStringLiteral("0"),
                  QStringLiteral("0.6")}) ||
        !runTool(QStringLiteral("sox"), {a, gap, b, QStringLiteral("-r"), QStringLiteral("16000"), both}))
        GTEST_SKIP() << "espeak-ng and sox make the conversation";
    QProcess length;
    length.start(QStringLiteral("soxi"), {QStringLiteral("-D"), a});
    ASSERT_TRUE(length.waitForFinished());
    // soxi -D gives the first voice's length in seconds; adding 0.3 puts the change in the middle
    // of the 0.6 s gap.
    const double change = length.readAllStandardOutput().trimmed().toDouble() + 0.3; // middle of the pause

    engine::TranscriptionSegment whole = segment("", 0.0f, 11.0f);
    whole.words.emplace();
    for (int i = 0; i < 22; ++i) {
        const std::string word = " w" + std::to_string(i);
        whole.text += word;
        // Word i spans 0.5 i to 0.5 i + 0.4 s with token i + 1; word 3, for example, spans 1.5 to
        // 1.9 s.
        whole.words->push_back({word, {i + 1}, 0.5f * float(i), 0.5f * float(i) + 0.4f, 0.9f});
    }
    engine->passes.push_back(passOf({whole}));
    settings->setEnableSpeakers(true);
    settings->setSpeakerCount(0);
    // transcribeFile is called directly, so the target is set by hand to the selected note.
    live->setTarget(live->selectedNoteTarget());
    FileTranscription files(*live, dir.filePath(QStringLiteral("imports")));
    finish(files.transcribeFile(both, QString()));

    ASSERT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    const SessionPtr note = notes->selectedSession();
    const Transcript& t = note->transcript();
    ASSERT_EQ(t.lines.size(), 2) << note->transcriptionContent().toStdString();
    EXPECT_EQ(t.lines[0].speaker, 0);
    EXPECT_EQ(t.lines[1].speaker, 1);
    // Split after the word whose end is nearest the change: the boundary within 0.25 s of it.
    const double boundary = 0.5 * (t.lines[0].end + t.lines[1].start);
    // The split is placed at the line boundary, taken as the midpoint between the first line's end
    // and the second's start, and must lie within 0.5 s of the change.
    EXPECT_NEAR(boundary, change, 0.5);
    EXPECT_EQ(t.lines[0].words.size() + t.lines[1].words.size(), 22);
    EXPECT_EQ(note->transcriptionContent().trimmed(), transcriptText(t));
    // Speaker 0 is shown as "Speaker 1", so labels in the text are counted from one.
    EXPECT_TRUE(note->transcriptionContent().startsWith(QStringLiteral("Speaker 1: w0 w1")));
}

namespace {

// A conversation from the benchmark's generator: its audio at 16 kHz and who speaks when.
struct Conversation {
    // The audio at 16 kHz and the generator's true turns, read from its RTTM file.
    std::vector<float> samples;
    std::vector<diarization::SpeakerTurn> truth;
};

// Runs the benchmark's generator script from the source dir named by QUORVEL_SOURCE_DIR, then
// decodes its WAV and parses its RTTM. Any failure gives nullopt, which the caller turns into a
// skipped test.
std::optional<Conversation> generatedConversation(const QString& folder, int speakers, double seconds,
                                                  int seed) {
    const QString prefix = folder + QStringLiteral("/conversation");
    if (!runTool(QStringLiteral("python3"),
                 {qEnvironmentVariable("QUORVEL_SOURCE_DIR") +
                      QStringLiteral("/bench/diarization/make-conversation.py"),
                  QStringLiteral("--speakers"), QString::number(speakers), QStringLiteral("--seconds"),
                  QString::number(seconds), QStringLiteral("--seed"), QString::number(seed),
                  QStringLiteral("--out"), prefix}))
        return std::nullopt;
    auto audio = engine::decodeAudioFile(prefix + QStringLiteral(".wav"));
    QFile rttm(prefix + QStringLiteral(".rttm"));
    if (!audio || !rttm.open(QIODevice::ReadOnly))
        return std::nullopt;
    auto truth = diarization::readRttm(rttm.readAll().toStdString());
    if (!truth)
        return std::nullopt;
    return Conversation{std::move(audio.value().samples), std::move(*truth)};
}

// The fake microphone: plays audio 0.1 s at a time into the scripted engine's buffer and through
// the capture callback, as the engine's capture does. The engine hears each stretch of voice in a
// pass as one segment (a speech model here would give no meaningful times).
struct Microphone {
    // Plays real audio whole buffers at a time; the recogniser and the per-pass audio hook are
    // installed by the constructor, so the Microphone must outlive every pass while installed.
    Microphone(FakeSpeechEngine& e, std::vector<float> audio, double passSeconds)
        : engine(e)
        , script(std::move(audio)) {
        engine.transcriber = &Microphone::recognise;
        engine.whilePassRuns = [this, passSeconds] { capture(passSeconds); };
    }

    // Each buffer goes into the engine's samples, yields one relative energy from the meter, and
    // is handed to the engine's capture callback. A trailing partial buffer is never played.
    void capture(double seconds) {
        const std::size_t block = engine::kEnergyBufferSamples;
        for (long i = 0; i < std::lround(seconds * 10) && at + block <= script.size(); ++i, at += block) {
            const std::vector<float> buffer(script.begin() + std::ptrdiff_t(at),
                                            script.begin() + std::ptrdiff_t(at + block));
            engine.samples.insert(engine.samples.end(), buffer.begin(), buffer.end());
            engine.energy.push_back(meter.push(buffer));
            engine.bufferCallback(buffer);
        }
    }
    // Done once less than one whole buffer is left.
    bool done() const { return at + engine::kEnergyBufferSamples > script.size(); }

    // A buffer is voiced above -45 dB. A stretch runs on through up to two quiet buffers and ends
    // at the third in a row; voiced, quiet, quiet, voiced forms one stretch. It is named by its
    // rounded summed magnitude, so different stretches read as different sentences.
    static FakeSpeechEngine::Results recognise(const std::vector<float>& audio,
                                               const engine::DecodingOptions&) {
        const std::size_t block = engine::kEnergyBufferSamples;
        const auto voiced = [&](std::size_t i) {
            // The last buffer may be partial; min keeps the span inside the audio.
            return engine::levelDb({audio.data() + i, std::min(block, audio.size() - i)}) > -45.0f;
        };
        std::vector<engine::TranscriptionSegment> segments;
        for (std::size_t i = 0; i < audio.size();) {
            if (!voiced(i)) {
                i += block;
                continue;
            }
            // A stretch of voice with gaps under 0.3 s, named after its sound.
            std::size_t end = i + block, quiet = 0;
            for (std::size_t j = end; j < audio.size() && quiet < 3; j += block)
                if (voiced(j)) {
                    end = j + block;
                    quiet = 0;
                } else {
                    ++quiet;
                }
            end = std::min(end, audio.size());
            double sum = 0;
            for (std::size_t j = i; j < end; ++j)
                sum += std::abs(audio[j]);
            segments.push_back(segment(" v" + std::to_string(std::lround(sum)) + ".", float(i) / 16000.0f,
                                       float(end) / 16000.0f));
            i = end;
        }
        return passOf(std::move(segments));
    }

    FakeSpeechEngine& engine;
    std::vector<float> script;
    std::size_t at = 0;
    engine::RelativeEnergyMeter meter;
};

} // namespace

// Two speakers over 90 s, seed 11, arrive 0.5 s per pass. Labels must appear on closed sentences
// while recording, and after Stop every line is labelled with one of two speakers, scored against
// the truth.
TEST_F(LiveTranscriptionTest, ARecordingWithSpeakersOnLabelsSentencesAsTheyCloseAndRevisesThemAtStop) {
    const std::optional<Conversation> conversation = generatedConversation(dir.path(), 2, 90.0, 11);
    if (!conversation)
        GTEST_SKIP() << "python3, espeak-ng and sox make the conversation";
    settings->setEnableSpeakers(true);
    settings->setSpeakerCount(0);
    startRecording();
    Microphone microphone(*engine, conversation->samples, 0.5);
    std::vector<std::pair<int, int>> shownDuringRecording; // (sentences labelled, speakers among them)
    bool labelled = false;
    // Runs for each labelling: records how many messages carry a speaker and how many distinct
    // speakers, and checks that it came during the recording.
    QObject::connect(live.get(), &LiveTranscription::speakersLabelled, live.get(), [&] {
        labelled = true;
        QSet<int> speakers;
        int count = 0;
        for (const ChatMessagePtr& m : state.chatMessages)
            if (m->speaker() >= 0) {
                ++count;
                speakers.insert(m->speaker());
            }
        shownDuringRecording.emplace_back(count, int(speakers.size()));
        EXPECT_TRUE(state.isRecording);
    });
    int checks = 0;
    // Same driving loop as speakUntilDone, with more checks for the longer conversation.
    while (!microphone.done() && ++checks < 5000) {
        const std::size_t passes = engine->passSampleCounts.size();
        finish(live->transcribeCurrentBuffer(1.0f));
        if (engine->passSampleCounts.size() == passes)
            microphone.capture(0.1);
    }
    ASSERT_TRUE(microphone.done());
    // The last run started during the recording may still be going: its labels come before Stop.
    if (!labelled) {
        QSignalSpy spy(live.get(), &LiveTranscription::speakersLabelled);
        ASSERT_TRUE(spy.wait(120000)) << "no sentence was labelled while recording";
    }
    ASSERT_FALSE(shownDuringRecording.empty());
    EXPECT_GT(shownDuringRecording.back().first, 0) << "labels shown before Stop";

    finish(live->stopRecording());
    EXPECT_FALSE(live->isFinishing());
    const SessionPtr note = notes->selectedSession();
    const Transcript& t = note->transcript();
    ASSERT_GT(t.lines.size(), 5) << note->transcriptionContent().toStdString();
    std::vector<diarization::SpeakerTurn> hypothesis;
    QSet<int> speakers;
    for (const TranscriptLine& line : t.lines) {
        EXPECT_GE(line.speaker, 0) << line.text.toStdString() << " at " << line.start;
        hypothesis.push_back({line.start, line.end, line.speaker});
        speakers.insert(line.speaker);
    }
    EXPECT_EQ(speakers.size(), 2);
    // Whole sentences are labelled, and a sentence may run over a change of speaker: the labels are
    // measured against the best any labelling of these sentences could do, the truth's own speaker
    // for each of them.
    std::vector<diarization::SpeakerTurn> best = hypothesis;
    for (diarization::SpeakerTurn& turn : best)
        turn.speaker = diarization::speakerOf(conversation->truth, turn.start, turn.end);
    const diarization::ErrorRate error = diarization::diarizationErrorRate(conversation->truth, hypothesis);
    const diarization::ErrorRate floor = diarization::diarizationErrorRate(conversation->truth, best);
    EXPECT_LT(error.rate(), floor.rate() + 0.05)
        << "missed " << error.missed << " s, false alarm " << error.falseAlarm << " s, confusion "
        << error.confusion << " s of " << error.scored << " s; the truth's labels " << floor.rate();
    EXPECT_LT(error.rate(), 0.3);
    EXPECT_TRUE(note->transcriptionContent().startsWith(QStringLiteral("Speaker ")))
        << note->transcriptionContent().toStdString();
}

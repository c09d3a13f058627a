/*
 * Drives a live recording: it opens capture, repeatedly runs engine passes over the captured
 * buffer, turns results into chat messages one sentence at a time, and at Stop saves those
 * messages as a transcript into the note the recording began in. realtimeLoop calls
 * transcribeCurrentBuffer, which judges the new audio by its energy; closeSentence drops closed
 * audio from the engine's buffer, so sample positions count from the last cut and m_droppedSeconds
 * adds the dropped time back. m_generation rises at stop, reset and a failed resume; coroutines
 * compare it after each await and give up once it moved. Late translations and a whole-recording
 * diarisation are written into the saved note only while its text is unchanged.
 */
#include "transcription/LiveTranscription.h"

#include "transcription/AudioInputNames.h"

#include "base/DebugLog.h"
#include "base/TextHelpers.h"
#include "notes/NoteStore.h"

#include "engine/audio/RelativeEnergyMeter.h"
#include "engine/diarization/SegmentSpeakers.h"

#include "transcription/FutureAwait.h"
#include "transcription/SilenceRule.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDateTime>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

// Seconds are sample counts divided by this rate throughout.
constexpr double kSampleRate = engine::kEngineSampleRate;
// Less audio than this after the last pass is not worth a final pass.
constexpr double kFinalPassMinimumSeconds = 0.3;

QString qText(const std::string& text) {
    return QString::fromStdString(text);
}

// Both the live and the eager passes log what the engine announces, the same way.
void logDiscoveredSegments(const std::vector<TranscriptionSegment>& segments) {
    // Used as the engine's segment discovery callback by both kinds of pass; it only writes to the
    // debug log.
    for (const TranscriptionSegment& s : segments)
        debugLog(QStringLiteral("Discovered segment: %1 (%2)): %3 -> %4 %5")
                     .arg(s.id)
                     .arg(s.seek)
                     .arg(double(s.start))
                     .arg(double(s.end))
                     .arg(qText(s.text)));
}

// Word texts are joined as they are, with nothing added between them.
QString wordsText(const std::vector<WordTiming>& words) {
    std::string joined;
    for (const WordTiming& word : words)
        joined += word.word;
    return qText(joined);
}

QString trimmed(const QString& text) {
    return text.trimmed();
}

} // namespace

LiveTranscription::LiveTranscription(TranscriptionState& state, TranscriptionSettings& settings,
                                     NoteStore& notes, TranscriptionHost host, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_settings(settings)
    , m_notes(notes)
    , m_host(std::move(host)) {
    // The relay carries partial texts from the engine's threads to the main thread. The QPointer
    // makes a delivery after this object is gone do nothing.
    m_partialTexts = LatestValue<PartialTexts>::create(
        [self = QPointer<LiveTranscription>(this)](PartialTexts texts) {
            if (self)
                self->showPartialTexts(texts);
        },
        [](PartialTexts& pending, PartialTexts incoming) {
            // Folds texts not yet shown by chunk: a newer text for a chunk replaces the older one,
            // other chunks keep theirs.
            for (auto it = incoming.cbegin(); it != incoming.cend(); ++it)
                pending.insert(it.key(), it.value());
        });
}

// Cancels the running pass and any diarisation; workers still running keep their own shared
// references.
LiveTranscription::~LiveTranscription() {
    ++m_generation;
    m_runningPass.cancel();
    if (m_speakers)
        m_speakers->cancel();
}

void LiveTranscription::fail(const QString& key, const QString& detail) {
    // With no detail the text is used unformatted, so a key meant for a detail keeps its "%1".
    // Example: "Error: %1" with "disk full" gives "Error: disk full".
    const auto fill = [&detail](QString text) { return detail.isNull() ? text : text.arg(detail); };
    debugLog(fill(key));
    // The log gets the untranslated key; only the error shown to the person goes through
    // localizedText.
    if (m_host.presentError)
        m_host.presentError(fill(localizedText(key)));
}

QCoro::Task<> LiveTranscription::wait() {
    QPointer<LiveTranscription> self(this);
    // Sleeps one poll interval; every check of the loop that finds nothing to do ends here.
    QCoro::Task<> sleeping = QCoro::sleepFor(m_intervals.poll);
    co_await sleeping;
    Q_UNUSED(self);
}

std::optional<LiveTranscription::Target> LiveTranscription::selectedNoteTarget() const {
    const SessionPtr note = m_notes.selectedSession();
    if (!note)
        return std::nullopt;
    // The store's save key is kept with the note id so later lookups can tell whether the same set
    // of notes is still loaded.
    return Target{note->id(), m_notes.saveKey()};
}

// Without a target, the selected note; with one, null when another store is loaded or the note id
// is no longer found.
SessionPtr LiveTranscription::targetNote(const std::optional<Target>& target) const {
    if (!target)
        return m_notes.selectedSession();
    // Another user's notes are loaded, or the note was deleted: the transcript has no home.
    if (m_notes.saveKey() != target->storageKey)
        return {};
    const int index = m_notes.indexOf(target->noteId);
    return index < 0 ? SessionPtr() : m_notes.sessionAt(index);
}

std::optional<QString> LiveTranscription::selectedDeviceId() const {
    // Nothing when the devices are not known yet or recordingInput finds no device for the stored
    // choice.
    if (!m_state.audioDevices)
        return std::nullopt;
    const std::optional<AudioDevice> device =
        recordingInput(*m_state.audioDevices, m_settings.selectedAudioInput());
    if (!device)
        return std::nullopt;
    return device->id;
}

// The callback runs on the capture thread, so everything it needs is copied by value now, when it
// is made.
engine::BufferCallback LiveTranscription::bufferCallback() {
    QPointer<LiveTranscription> self(this);
    std::weak_ptr<engine::SpeechEngine> weakEngine = m_state.speechEngine;
    const std::function<void(const std::vector<float>&)> keep = m_host.audioCaptured;
    const std::shared_ptr<LiveSpeakers> speakers = m_speakers;
    // Captured so that buffers of this callback stop adding to recordedSeconds once a stop or
    // reset has moved the generation.
    const quint64 generation = m_generation;
    return [self, weakEngine, keep, speakers, generation](const std::vector<float>& buffer) {
        if (keep)
            keep(buffer);
        if (speakers)
            speakers->append(buffer);
        const double seconds = double(buffer.size()) / kSampleRate;
        // The capture thread never touches the object: it may be going away on the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, weakEngine, seconds, generation] {
                if (!self)
                    return;
                const auto engine = weakEngine.lock();
                // bufferSeconds is recomputed from the engine's current count each time, not
                // summed, so it also falls after a cut.
                self->m_state.bufferSeconds =
                    engine ? double(engine->capturedSampleCount()) / kSampleRate : 0.0;
                // Every buffer is audio of this recording: paused, none arrive. A buffer still on
                // its way after a stop belongs to no recording.
                if (generation == self->m_generation && self->m_state.isRecording)
                    self->m_state.recordedSeconds += seconds;
                emit self->changed();
            },
            Qt::QueuedConnection);
    };
}

void LiveTranscription::toggleRecording() {
    // A new recording would mix its words into the note still being finished.
    if (m_starting || m_finishing)
        return;
    if (m_state.isRecording) {
        stopRecording();
        return;
    }
    // Set before the asynchronous start so the view shows recording at once; startRecording clears
    // it again on any refusal.
    m_state.isRecording = true;
    emit changed();
    // Not awaited: the coroutine runs to its first suspension and then continues on its own.
    startRecording();
}

// Checks the engine, permission and device, clears the buffer and the state of the last recording,
// then opens the device. After that await it checks that no stop or reset came in between.
QCoro::Task<> LiveTranscription::startRecording() {
    const std::shared_ptr<engine::SpeechEngine> engine = m_state.speechEngine;
    if (!engine) {
        m_state.isRecording = false;
        emit changed();
        co_return;
    }
    QPointer<LiveTranscription> self(this);
    // Every refusal clears the recording flag, tells the view, then shows the error.
    const auto refuse = [&](const QString& key, const QString& detail = QString()) {
        m_state.isRecording = false;
        emit changed();
        fail(key, detail);
    };
    if (!engine->requestRecordPermission()) {
        refuse(QStringLiteral("Microphone access was not granted."));
        co_return;
    }
    const std::optional<QString> deviceId = selectedDeviceId();
    if (!deviceId) {
        refuse(engine::kMicrophoneUnavailableMessage);
        co_return;
    }
    // The capture buffer outlives a recording: without this the first pass of a new recording would
    // transcribe the last one's audio again, into whichever note is now selected.
    engine->dropSamples(engine::kAllSamples);
    m_state.lastBufferSize = 0;
    m_state.bufferSeconds = 0;
    m_state.recordedSeconds = 0;
    m_state.lastConfirmedSegmentEndSeconds = 0;
    m_state.confirmedSegments.clear();
    m_state.unconfirmedSegments.clear();
    resetEagerWords();
    // Keeps toggleRecording from acting until the device has answered; cleared right after the
    // await.
    m_starting = true;
    const quint64 generation = m_generation;
    // Before the device opens: the kept audio starts with the first buffer, where the times of the
    // transcript start.
    if (const std::optional<Target> keeping = selectedNoteTarget(); keeping && m_host.recordingStarted)
        m_host.recordingStarted(keeping->noteId);
    // The last recording's diarisation is cancelled before its LiveSpeakers is replaced; its
    // worker may run on until it checks the flag.
    if (m_speakers)
        m_speakers->cancel();
    m_speakers =
        m_settings.enableSpeakers() ? std::make_shared<LiveSpeakers>(m_settings.speakerCount()) : nullptr;
    m_labelling = false;
    m_labelledSamples = 0;
    // bufferCallback is built after the new LiveSpeakers so that buffers go to it and carry this
    // recording's generation.
    QFuture<engine::Expected<void>> starting = engine->startLiveCapture(deviceId, bufferCallback());
    QCoro::Task<engine::Expected<void>> opened = awaitEngine(starting);
    const engine::Expected<void> started = co_await opened;
    if (!self)
        co_return;
    m_starting = false;
    // A stop or reset while opening bumped the generation or cleared the flag: the device is
    // closed again and nothing else starts.
    if (generation != m_generation || !m_state.isRecording) {
        // Stopped or reset while the device was opening.
        engine->stopCapture();
        if (m_host.recordingStopped)
            m_host.recordingStopped();
        co_return;
    }
    if (!started) {
        if (m_host.recordingStopped)
            m_host.recordingStopped();
        // The engine's message is passed as the detail of a bare "%1", so it is shown as the
        // engine wrote it.
        refuse(QStringLiteral("%1"), started.error().message);
        co_return;
    }
    // The target is fixed once capture runs; every save of this recording goes to that note, even
    // if another is selected later.
    m_target = selectedNoteTarget();
    m_state.isRecording = true;
    m_state.isTranscribing = true;
    m_droppedSeconds = 0;
    m_transcribedSamples = 0;
    m_untranscribedKept = false;
    m_eagerPassesRan = false;
    m_eagerUnsupported = false;
    // Clears the previous recording's late translations, and stops the translator if there were
    // any, before this recording's processing starts.
    dropLateTranslations();
    if (m_settings.enableTranslation() && m_translator)
        m_translator->startProcessing([self](quint64 id, const QString& text) {
            if (self)
                self->handleTranslationResult(id, text);
        });
    // An empty current message is placed up front for the updates to fill; stopRecording removes
    // it if it is still empty.
    appendTranscriptionMessage(QString(), true);
    emit changed();
    // Not awaited; the loop carries the generation it was started for.
    realtimeLoop(m_generation);
}

QCoro::Task<> LiveTranscription::realtimeLoop(quint64 generation) {
    QPointer<LiveTranscription> self(this);
    // Ends when the generation moves, the recording stops or transcribing ends (a failed pass).
    // Each turn either waits one poll or runs one pass.
    while (self && generation == m_generation && m_state.isRecording && m_state.isTranscribing) {
        QCoro::Task<> check = transcribeCurrentBuffer(static_cast<float>(m_settings.realtimeDelayInterval()));
        co_await check;
    }
}

// Decides, from the audio since the last pass and its energy, whether to wait, run a pass, or
// close the open sentence. Every sample position here counts from the start of the engine's
// buffer, which restarts at each cut.
QCoro::Task<> LiveTranscription::transcribeCurrentBuffer(float delaySeconds) {
    QPointer<LiveTranscription> self(this);
    const std::shared_ptr<engine::SpeechEngine> engine = m_state.speechEngine;
    if (!engine) {
        debugLog(QStringLiteral("[TRANSCRIBE] No speech engine is loaded; waiting"));
        QCoro::Task<> pause = wait();
        co_await pause;
        co_return;
    }
    if (m_state.isMicrophoneMuted) {
        debugLog(QStringLiteral("[TRANSCRIBE] Microphone is muted, skipping"));
        QCoro::Task<> pause = wait();
        co_await pause;
        co_return;
    }
    const std::size_t count = engine->capturedSampleCount();
    // lastBufferSize is where the last pass read up to, reset to 0 at every cut. Example at 16 000
    // samples a second: count 48 000 and lastBufferSize 32 000 give 1 s, and with a delay of 1 s
    // it waits, the test being "at most".
    const float newSeconds = float(qint64(count) - m_state.lastBufferSize) / float(kSampleRate);
    if (newSeconds <= delaySeconds) {
        QCoro::Task<> pause = wait();
        co_await pause;
        co_return;
    }
    // Eager decoding also needs record mode; otherwise segment passes run even with the setting
    // on.
    const bool eager = m_settings.enableEagerDecoding() && m_host.isRecordMode && m_host.isRecordMode();
    // Cuts and energies share this buffer size, so every cut falls on a buffer edge.
    const std::size_t edge = engine::kEnergyBufferSamples;
    // One window's worth of audio from the start of the buffer (a multiple of the buffer size).
    const std::size_t limit = std::size_t(kMaxOpenSentenceSeconds * kSampleRate) / edge * edge;
    std::vector<float> energy;
    NewAudioJudgement judged;
    std::size_t sentenceEnd = count; // samples the pass covers; a sentence closing after it ends there
    // Without VAD, energy stays empty and judged keeps its default, so only the window limit below
    // can close a sentence.
    if (m_settings.useVAD()) {
        energy = engine->relativeEnergy();
        judged = judgeNewAudio(energy, newSeconds, delaySeconds, m_settings.silenceThreshold(), limit / edge);
        // One energy per 0.1 s buffer from the first sample kept (cuts fall on buffer edges).
        if (judged.kind == NewAudioJudgement::Kind::silenceBefore)
            sentenceEnd = std::min(count, judged.sentenceBuffers * edge);
    }
    if (eager && judged.kind == NewAudioJudgement::Kind::silenceBefore) {
        // Eager sentences close only on the newest audio; the pause is behind it.
        judged.kind = NewAudioJudgement::Kind::voice;
        sentenceEnd = count;
    }
    bool closeAfterPass = judged.kind == NewAudioJudgement::Kind::silenceBefore;
    if (judged.kind == NewAudioJudgement::Kind::silence) {
        // Silent now, but speech no pass has read (kept from a cut, or said while the last pass ran)
        // comes before the pause: read it, then close.
        const std::size_t pauseEnd = std::min(count, judged.sentenceBuffers * edge);
        // From the first energy buffer no pass has read (lastBufferSize in buffers) up to the
        // pause's end, clamped so from is at most to and both lie within the energies.
        const std::size_t from =
            std::min(std::size_t(std::max<qint64>(0, m_state.lastBufferSize)) / edge, energy.size());
        const std::size_t to = std::clamp(pauseEnd / edge, from, energy.size());
        const double threshold = m_settings.silenceThreshold();
        const bool unreadVoice =
            std::any_of(energy.begin() + std::ptrdiff_t(from), energy.begin() + std::ptrdiff_t(to),
                        [threshold](float e) { return e > threshold; });
        // Either a cut earlier left unread speech in the buffer, or the energies show speech the
        // last pass did not reach.
        if (pauseEnd > 0 && (m_untranscribedKept || unreadVoice)) {
            judged.kind = NewAudioJudgement::Kind::voice;
            sentenceEnd = pauseEnd;
            closeAfterPass = true;
        }
    }
    // Only when the buffer holds more than one window; a voice shorter than that keeps growing the
    // open sentence.
    if (judged.kind == NewAudioJudgement::Kind::voice && count > limit) {
        // Speech without a pause that fits one window: the sentence closes at the words already
        // confirmed, or after one window's audio, so a pass (and the buffer) stays bounded.
        const auto bufferEdgeAt = [&](double seconds) {
            // Seconds to a sample, rounded down to a buffer edge: at 16 000 a second with 1
            // 600-sample buffers, 2.37 s gives 37 920, then 36 800.
            return std::min(count, std::size_t(seconds * kSampleRate)) / edge * edge;
        };
        // Segment mode closes at the end of the confirmed segments; the unconfirmed ones are
        // dropped because their audio stays for the next sentence.
        if (!eager && !m_state.confirmedSegments.empty()) {
            std::string text;
            for (const TranscriptionSegment& segment : m_state.confirmedSegments)
                text += segment.text;
            m_state.unconfirmedSegments.clear();
            closeSentence(filterDuplicate(qText(text)),
                          bufferEdgeAt(double(m_state.lastConfirmedSegmentEndSeconds)), count);
            co_return;
        }
        // Eager words are confirmed up to the agreed anchor, whose audio starts the next sentence.
        const std::size_t agreedEnd = bufferEdgeAt(double(m_state.lastAgreedSeconds));
        // An agreed end of 0 would cut nothing, so it is only taken when above 0.
        if (eager && !m_state.confirmedWords.empty() && agreedEnd > 0) {
            closeSentence(filterDuplicate(m_state.confirmedText), agreedEnd, count);
            co_return;
        }
        // Without a pause, the cut goes where the last seconds of that window are quietest.
        constexpr std::size_t kCutSearchBuffers = 30;
        // With energies, the cut goes at the quietest of the last 30 buffers before the window
        // end; without them, at the window end itself.
        sentenceEnd = energy.empty() ? limit : quietestCut(energy, limit / edge, kCutSearchBuffers) * edge;
        closeAfterPass = true;
    }
    const quint64 generation = m_generation;
    if (judged.kind != NewAudioJudgement::Kind::silence) {
        // Set before the pass so that audio arriving while it runs counts as new at the next
        // check.
        m_state.lastBufferSize = qint64(count);
        m_passRunning = true;
        // Only the sentence's samples: not the whole backlog behind them.
        std::vector<float> samples = engine->capturedSamples(sentenceEnd);
        // covered, not sentenceEnd, is what this pass counts as read and where a close after it
        // cuts.
        const std::size_t covered = samples.size();
        if (eager) {
            QCoro::Task<std::optional<TranscriptionResult>> pass = transcribeEagerly(std::move(samples));
            co_await pass;
            if (!self)
                co_return;
            // transcribeEagerly has already updated the eager texts; only the partial text view is
            // cleared.
            m_state.currentText.clear();
        } else {
            QString error;
            QCoro::Task<std::optional<TranscriptionResult>> pass =
                transcribeAudioSamples(std::move(samples), &error);
            const std::optional<TranscriptionResult> result = co_await pass;
            if (!self)
                co_return;
            // A pass that a stop or reset abandoned leaves no trace: its result and error are
            // ignored.
            if (generation == m_generation) {
                if (!error.isEmpty()) {
                    // The loop ends; the recording flags stay until the user stops.
                    m_state.isTranscribing = false;
                    // Clearing isTranscribing ends realtimeLoop after this turn; no sentence is
                    // closed on a failed pass.
                    closeAfterPass = false;
                    fail(QStringLiteral("Error: %1"), error);
                } else {
                    processTranscriptionResult(result);
                }
            }
        }
        if (generation == m_generation) {
            // stopRecording compares the buffer with this to decide whether a final pass has
            // enough new audio.
            m_transcribedSamples = covered;
            m_untranscribedKept = false;
            if (closeAfterPass) {
                // The audio after the sentence's end stays as the start of the next one.
                closeSentence(filterDuplicate(openSentenceText()), covered, count);
            }
        }
        // Cleared even when the generation moved, since no pass is running any more.
        m_passRunning = false;
        emit changed();
        emit passFinished();
        co_return;
    }
    // Silence after speech closes the sentence. Without words (a pause, markers, a repeat) its audio
    // goes all the same: every pass has read it, and a long pause would otherwise pile up in front
    // of the next sentence. Voice at the very end of the pause is that sentence beginning: it stays.
    closeSentence(filterDuplicate(openSentenceText()), std::min(count, judged.sentenceBuffers * edge), count);
    // The silence branch has already closed the sentence; it then waits one poll like an idle
    // check.
    emit changed();
    QCoro::Task<> pause = wait();
    co_await pause;
}

std::optional<std::pair<double, double>> LiveTranscription::openSentenceSpan() const {
    // The eager span needs at least one eager pass; until then segments give it, the same choice
    // openSentenceText makes.
    if (m_settings.enableEagerDecoding() && m_eagerPassesRan) {
        std::vector<WordTiming> words = m_state.confirmedWords;
        words.insert(words.end(), m_state.hypothesisWords.begin(), m_state.hypothesisWords.end());
        if (words.empty())
            return std::nullopt;
        // From the first confirmed word to the last hypothesis word, in seconds from the buffer
        // start.
        return std::pair{double(words.front().start), double(words.back().end)};
    }
    const auto& confirmed = m_state.confirmedSegments;
    const auto& unconfirmed = m_state.unconfirmedSegments;
    if (confirmed.empty() && unconfirmed.empty())
        return std::nullopt;
    const TranscriptionSegment& first = confirmed.empty() ? unconfirmed.front() : confirmed.front();
    // First confirmed segment (or first unconfirmed) to the last unconfirmed (or last confirmed).
    const TranscriptionSegment& last = unconfirmed.empty() ? confirmed.back() : unconfirmed.back();
    return std::pair{double(first.start), double(last.end)};
}

void LiveTranscription::setSpan(const ChatMessagePtr& message,
                                const std::optional<std::pair<double, double>>& span) {
    // Adds the dropped time so spans count from the recording's start, and keeps the end from
    // falling before the start. Example: 12 s dropped, span (0.4, 3.1) gives 12.4 to 15.1.
    if (message && span)
        message->setSpan(m_droppedSeconds + span->first,
                         m_droppedSeconds + std::max(span->first, span->second));
}

QString LiveTranscription::openSentenceText() const {
    if (m_settings.enableEagerDecoding() && m_eagerPassesRan)
        return m_state.confirmedText + m_state.hypothesisText;
    return segmentsText();
}

QString LiveTranscription::segmentsText() const {
    // Segment texts are joined with nothing added, confirmed ones first.
    std::string text;
    for (const TranscriptionSegment& segment : m_state.confirmedSegments)
        text += segment.text;
    for (const TranscriptionSegment& segment : m_state.unconfirmedSegments)
        text += segment.text;
    return qText(text);
}

void LiveTranscription::showPartialTexts(const PartialTexts& texts) {
    // Tokens of a pass that a stop or cancel abandoned are not shown.
    if (!m_state.isTranscribing)
        return;
    TranscriptionState& s = m_state;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        const PartialText& text = it.value();
        auto entry = s.currentChunks.find(it.key());
        if (entry != s.currentChunks.end()) {
            // A text shorter than the one shown means the chunk restarted, as after a fallback:
            // its progress is replaced. Example: "hello wor" then "hel" replaces; "hello world"
            // overwrites the last text.
            if (entry->chunkText.last().size() > text.text.size()) {
                // In record mode a shorter text with an unchanged fallback count is not logged as
                // a fallback.
                if (!(text.fallbacks == entry->fallbacks && text.recordMode))
                    debugLog(QStringLiteral("Fallback occured: %1").arg(text.fallbacks));
                *entry = ChunkProgress{{text.text}, text.fallbacks};
            } else {
                entry->chunkText.last() = text.text;
            }
        } else {
            s.currentChunks.insert(it.key(), ChunkProgress{{text.text}, text.fallbacks});
        }
    }
    QStringList lines;
    for (const ChunkProgress& progressOfChunk : s.currentChunks)
        lines.append(progressOfChunk.chunkText.last());
    // One line per chunk, in the order the chunk container iterates.
    s.currentText = lines.join(QLatin1Char('\n'));
    emit changed();
}

bool LiveTranscription::decodingProgress(const engine::TranscriptionProgress& progress, bool recordMode,
                                         int compressionWindow, float compressionThreshold,
                                         float logProbThreshold) {
    // Uses this object's relay and engine; progressOfPass itself touches no member, since it runs
    // off the main thread.
    return progressOfPass(m_partialTexts, m_state.speechEngine, progress, recordMode, compressionWindow,
                          compressionThreshold, logProbThreshold);
}

bool LiveTranscription::progressOfPass(PartialTextsRelay partial,
                                       std::weak_ptr<engine::SpeechEngine> weakEngine,
                                       const engine::TranscriptionProgress& progress, bool recordMode,
                                       int compressionWindow, float compressionThreshold,
                                       float logProbThreshold) {
    // Runs on the engine's threads: the text goes to the main thread through the relay, which
    // keeps only the latest one until the window takes it.
    const int chunk = recordMode ? 0 : progress.windowId;
    partial->report(PartialTexts{
        {chunk, PartialText{qText(progress.text), progress.timings.totalDecodingFallbacks, recordMode}}});

    const std::shared_ptr<engine::SpeechEngine> engine = weakEngine.lock();
    // Checks the last compressionWindow tokens once there are more than that; a window of 0 turns
    // the check off. Returning false asks the engine to stop the pass early.
    if (compressionWindow > 0 && progress.tokens.size() > std::size_t(compressionWindow) && engine) {
        const std::span<const int> last(progress.tokens.data() + progress.tokens.size() - compressionWindow,
                                        std::size_t(compressionWindow));
        if (engine::compressionRatio(engine->tokensText(last)) > compressionThreshold) {
            debugLog(QStringLiteral("Early stopping due to compression threshold"));
            return false;
        }
    }
    // Without an average log probability this check is skipped.
    if (progress.avgLogProb && *progress.avgLogProb < logProbThreshold) {
        debugLog(QStringLiteral("Early stopping due to logprob threshold"));
        return false;
    }
    return true;
}

QCoro::Task<std::optional<TranscriptionResult>>
LiveTranscription::transcribeAudioSamples(std::vector<float> samples, QString* error) {
    const std::shared_ptr<engine::SpeechEngine> engine = m_state.speechEngine;
    if (!engine)
        co_return std::nullopt;
    QPointer<LiveTranscription> self(this);
    const engine::DecodingOptions options =
        m_settings.decodingOptionsFor(DecodingVariant::live, m_state.lastConfirmedSegmentEndSeconds);
    engine->setSegmentDiscoveryCallback(logDiscoveredSegments);
    // Read once per pass: the callback runs per token on the engine's threads.
    const bool recordMode = m_host.isRecordMode && m_host.isRecordMode();
    const int window = m_settings.compressionCheckWindow();
    // Defaults used when the options set no threshold: 2.4 and -1.
    const float compressionThreshold = options.compressionRatioThreshold.value_or(2.4f);
    const float logProbThreshold = options.logProbThreshold.value_or(-1.0f);
    const std::weak_ptr<engine::SpeechEngine> weakEngine = engine;
    // Kept so a stop, reset or destruction can cancel the pass.
    m_runningPass = engine->transcribeSamples(
        std::move(samples), options,
        [partial = m_partialTexts, weakEngine, recordMode, window, compressionThreshold,
         logProbThreshold](const engine::TranscriptionProgress& p) {
            return progressOfPass(partial, weakEngine, p, recordMode, window, compressionThreshold,
                                  logProbThreshold);
        });
    QCoro::Task<engine::Expected<std::vector<TranscriptionResult>>> awaited = awaitEngine(m_runningPass);
    const auto results = co_await awaited;
    if (!self)
        co_return std::nullopt;
    // Cancellation gives nothing and leaves *error empty, so the loop treats it as an empty pass,
    // not a failure.
    if (!results) {
        if (error && results.error().kind != engine::EngineErrorKind::cancelled)
            *error = results.error().message;
        co_return std::nullopt;
    }
    std::vector<std::optional<TranscriptionResult>> all(results->begin(), results->end());
    // All window results are merged into one; the empty second argument gives no confirmed words.
    co_return engine::mergeResults(all, {});
}

void LiveTranscription::processTranscriptionResult(const std::optional<TranscriptionResult>& result) {
    m_state.currentText.clear();
    if (!result) {
        emit changed();
        return;
    }
    std::vector<TranscriptionSegment> segments = result->segments;
    // In record mode only segments decoded at the starting temperature with an average log
    // probability of at least -0.6 are kept; if none pass, all are kept.
    if (m_host.isRecordMode && m_host.isRecordMode()) {
        const double maxTemperature = m_settings.temperatureStart() + 0.000001;
        std::vector<TranscriptionSegment> kept;
        for (const TranscriptionSegment& segment : segments) {
            if (segment.temperature <= maxTemperature && segment.avgLogProb >= -0.6f)
                kept.push_back(segment);
        }
        if (!kept.empty())
            segments = std::move(kept);
    }
    // All but the last `required` segments are confirmed. Example: 5 segments with 2 required
    // confirm the first 3, and lastEnd is the end of the third.
    const std::size_t required = std::size_t(std::max(0, m_state.requiredSegmentsForConfirmation));
    if (segments.size() > required) {
        const std::size_t confirmCount = segments.size() - required;
        const float lastEnd = segments[confirmCount - 1].end;
        // Confirming happens only when the end moves forward; equal segments already confirmed are
        // not added twice.
        if (lastEnd > m_state.lastConfirmedSegmentEndSeconds) {
            m_state.lastConfirmedSegmentEndSeconds = lastEnd;
            debugLog(QStringLiteral("Last confirmed segment end: %1").arg(double(lastEnd)));
            for (std::size_t i = 0; i < confirmCount; ++i) {
                if (std::find(m_state.confirmedSegments.begin(), m_state.confirmedSegments.end(),
                              segments[i]) == m_state.confirmedSegments.end())
                    m_state.confirmedSegments.push_back(segments[i]);
            }
        }
        // The unconfirmed tail is replaced on every pass, even when nothing new was confirmed.
        m_state.unconfirmedSegments.assign(segments.begin() + std::ptrdiff_t(confirmCount), segments.end());
    } else {
        m_state.unconfirmedSegments = segments;
    }
    updateRealtimeTranscription();
}

void LiveTranscription::appendTranscriptionMessage(const QString& text, bool makeCurrent) {
    // true here, false for translation placeholders; messagesTranscript tells the two apart by
    // isFromUser.
    auto message = ChatMessagePtr::create(text, true);
    m_state.chatMessages.append(message);
    if (makeCurrent)
        m_state.currentTranscriptionMessage = message;
}

void LiveTranscription::updateRealtimeTranscription() {
    const QString text = segmentsText();
    debugLog(QStringLiteral("updateRealtimeTranscription: '") + text + QLatin1Char('\''));
    const QString shown = filterDuplicate(text);
    // Text that filterDuplicate drops (empty, a marker, a repeat) changes no message.
    if (shown.isEmpty()) {
        emit changed();
        return;
    }
    // With translation on, a message is created even when not recording; without it, only while
    // recording.
    if (m_settings.enableTranslation()) {
        if (!m_state.currentTranscriptionMessage) {
            debugLog(QStringLiteral("Create new message: '") + shown + QLatin1Char('\''));
            appendTranscriptionMessage(shown, true);
        } else {
            debugLog(QStringLiteral("Update existing message: '") + shown + QLatin1Char('\''));
            m_state.currentTranscriptionMessage->setText(shown);
        }
    } else if (!m_state.currentTranscriptionMessage) {
        if (m_state.isRecording)
            appendTranscriptionMessage(shown, true);
    } else {
        m_state.currentTranscriptionMessage->setText(shown);
    }
    emit changed();
}

QString LiveTranscription::filterDuplicate(const QString& text) {
    const QString x = trimmed(text);
    // Text starting with a bracket or parenthesis, such as a sound marker, counts as nothing.
    if (x.startsWith(QLatin1Char('[')) || x.startsWith(QLatin1Char('(')))
        return QString();
    if (x.isEmpty())
        return QString();
    const QString& last = m_state.lastCurrentTranscription;
    if (!last.isEmpty() && last.toLower().endsWith(x.toLower()) && last.size() >= x.size()) {
        debugLog(QStringLiteral("[Duplicate] Skipping duplicate transcription: '%1' (suffix of: '%2')")
                     .arg(x, last.right(50)));
        return QString();
    }
    return x;
}

void LiveTranscription::commitCurrentSentence(const QString& text) {
    // kAllSamples for both counts means nothing is left flagged as unread.
    closeSentence(text, engine::kAllSamples, engine::kAllSamples);
}

// closedSamples is where the engine's buffer is cut; readSamples is how far the last check saw, so
// anything between them is unread speech.
void LiveTranscription::closeSentence(const QString& text, std::size_t closedSamples,
                                      std::size_t readSamples) {
    if (text.isEmpty()) {
        // Nothing worth a message (a pause, a marker): the audio before the cut still goes.
        dropClosedAudio(closedSamples, readSamples);
        emit changed();
        return;
    }
    // Taken before dropClosedAudio, which clears the segments and words the span is built from.
    const std::optional<std::pair<double, double>> span = openSentenceSpan();
    // The translation path also finishes the current message, inside sendForTranslation.
    if (m_settings.enableTranslation() && m_translator) {
        sendForTranslation(text);
    } else if (m_state.currentTranscriptionMessage) {
        m_state.currentTranscriptionMessage->setText(text);
        m_state.currentTranscriptionMessage.reset();
    } else {
        appendTranscriptionMessage(text, false);
    }
    // The sentence just closed is the last transcription message.
    for (auto it = m_state.chatMessages.crbegin(); it != m_state.chatMessages.crend(); ++it)
        if ((*it)->isFromUser()) {
            setSpan(*it, span);
            break;
        }
    // filterDuplicate compares later texts with this one.
    m_state.lastCurrentTranscription = text;
    dropClosedAudio(closedSamples, readSamples);
    emit changed();
    // Each closed sentence may start a speaker run, if enough audio has come since the last.
    labelClosedSentences();
}

void LiveTranscription::labelClosedSentences() {
    // One run at a time, and only while recording; Stop runs its own over the whole recording.
    if (!m_speakers || m_labelling || !m_state.isRecording || !m_speakers->worthAnotherRun(m_labelledSamples))
        return;
    m_labelling = true;
    speakerLabelling(m_generation);
}

QCoro::Task<> LiveTranscription::speakerLabelling(quint64 generation) {
    QPointer<LiveTranscription> self(this);
    // A copy of the pointer keeps this LiveSpeakers alive if a reset drops m_speakers during the
    // run.
    const std::shared_ptr<LiveSpeakers> speakers = m_speakers;
    const std::size_t samples = speakers->sampleCount();
    QCoro::Task<std::optional<std::optional<diarization::Diarization>>> running =
        awaitResult(speakers->diarize(samples));
    const std::optional<std::optional<diarization::Diarization>> found = co_await running;
    // A stop or a new recording took over: Stop labels with the whole recording itself.
    if (!self || generation != m_generation)
        co_return;
    m_labelling = false;
    m_labelledSamples = samples;
    // The outer optional is empty when the future was cancelled, the inner one when the
    // diarisation was.
    if (found && *found) {
        labelMessages((*found)->turns);
        emit changed();
        emit speakersLabelled();
    }
    // Sentences that closed during the run are labelled by the next one.
    labelClosedSentences();
}

void LiveTranscription::labelMessages(const std::vector<diarization::SpeakerTurn>& turns) {
    // Skips messages without a span and the open current message, whose span is not final yet.
    for (const ChatMessagePtr& message : m_state.chatMessages)
        if (message->isFromUser() && message->startSeconds() && message->endSeconds() &&
            message != m_state.currentTranscriptionMessage)
            message->setSpeaker(
                diarization::speakerOf(turns, *message->startSeconds(), *message->endSeconds()));
}

void LiveTranscription::dropClosedAudio(std::size_t closedSamples, std::size_t readSamples) {
    // Audio that arrived after the check is new to the next one anyway; what the check saw beyond
    // the cut is speech no pass has read.
    m_untranscribedKept = closedSamples < readSamples;
    // Times of the next pass start again at the new buffer start.
    m_state.lastConfirmedSegmentEndSeconds = 0;
    if (m_state.speechEngine) {
        // Capped by the buffer's count, so kAllSamples adds only what was really held.
        m_droppedSeconds +=
            double(std::min(closedSamples, m_state.speechEngine->capturedSampleCount())) / kSampleRate;
        m_state.speechEngine->dropSamples(closedSamples);
    }
    // What is kept has not been transcribed: all of it is new to the next check.
    m_state.lastBufferSize = 0;
    m_transcribedSamples = 0;
    m_state.confirmedSegments.clear();
    m_state.unconfirmedSegments.clear();
    // An eager sentence closes too, so its audio can go and the next one starts from zero.
    resetEagerWords();
}

void LiveTranscription::resetEagerWords() {
    m_state.confirmedText.clear();
    m_state.hypothesisText.clear();
    m_state.confirmedWords.clear();
    m_state.lastAgreedWords.clear();
    m_state.prevWords.clear();
    m_state.hypothesisWords.clear();
    m_state.prevResult.reset();
    m_state.eagerResults.clear();
    // Every eager word list, result and the agreed time go back to empty or zero, so the next
    // sentence starts with no anchor.
    m_state.lastAgreedSeconds = 0;
}

void LiveTranscription::sendForTranslation(const QString& text) {
    if (text.isEmpty())
        return;
    // The sentence becomes final, and an empty placeholder (not from the user) follows it to take
    // the translation.
    if (m_state.currentTranscriptionMessage) {
        m_state.currentTranscriptionMessage->setText(text);
        m_state.currentTranscriptionMessage.reset();
    } else {
        appendTranscriptionMessage(text, false);
    }
    auto placeholder = ChatMessagePtr::create(QString(), false);
    m_state.chatMessages.append(placeholder);
    m_state.currentAIMessage = placeholder;
    // Ids only ever rise, so a result always finds its own placeholder, whether live or late.
    const quint64 id = ++m_nextTranslationId;
    m_pendingTranslations.insert(id, placeholder);
    enqueueTranslation(id, text);
    emit changed();
}

void LiveTranscription::handleTranslationResult(quint64 requestId, const QString& translatedText) {
    m_state.aiResponseText = decodeHTMLEntities(translatedText);
    // take() removes the id, so a second result for the same id fills nothing.
    const ChatMessagePtr placeholder = m_pendingTranslations.take(requestId);
    // A result for a placeholder of an earlier recording (gone with a reset) fills nothing.
    if (placeholder && m_state.chatMessages.contains(placeholder))
        placeholder->setText(m_state.aiResponseText);
    if (m_state.currentAIMessage == placeholder)
        m_state.currentAIMessage.reset();
    if (m_late) {
        // A result for a sentence closed before Stop also goes into the saved note.
        if (const ChatMessagePtr late = m_late->pending.take(requestId)) {
            late->setText(m_state.aiResponseText);
            writeLateTranslations();
        }
    }
    emit changed();
}

void LiveTranscription::writeLateTranslations() {
    const SessionPtr note = targetNote(m_late->target);
    // Writes only while the note still holds what this object last wrote, so an edit made
    // meanwhile is kept.
    if (!note || note->transcriptionContent() != m_late->writtenText)
        return;
    writeIntoNote(note, messagesTranscript(m_late->messages, m_late->audioSeconds));
    // The new text becomes the reference for the next late result.
    m_late->writtenText = note->transcriptionContent();
}

void LiveTranscription::translateLate(const ChatMessagePtr& sentence, QList<ChatMessagePtr>* shown) {
    auto placeholder = ChatMessagePtr::create(QString(), false);
    // The placeholder goes right after its sentence, in the note's messages and, when given, in
    // the shown ones.
    m_late->messages.insert(m_late->messages.indexOf(sentence) + 1, placeholder);
    if (shown)
        shown->insert(shown->indexOf(sentence) + 1, placeholder);
    const quint64 id = ++m_nextTranslationId;
    m_late->pending.insert(id, placeholder);
    enqueueTranslation(id, sentence->text());
}

void LiveTranscription::enqueueTranslation(quint64 id, const QString& text) {
    if (m_translator)
        m_translator->enqueue(id, text, TranscriptionSettings::languageCode(m_settings.selectedLanguage()),
                              TranscriptionSettings::languageCode(m_settings.targetLanguage()));
}

void LiveTranscription::dropLateTranslations() {
    if (!m_late)
        return;
    // Also clears the pending live translations, then stops the translator.
    m_late.reset();
    m_pendingTranslations.clear();
    if (m_translator)
        m_translator->stop();
}

void LiveTranscription::handleTranslationFailure(quint64 requestId, const QString& reason) {
    // The placeholder keeps its empty text and gets the failure reason to show.
    const ChatMessagePtr placeholder = m_pendingTranslations.take(requestId);
    if (placeholder && m_state.chatMessages.contains(placeholder))
        placeholder->setFailureReason(reason);
    if (placeholder && m_state.currentAIMessage == placeholder)
        m_state.currentAIMessage.reset();
    if (m_late) {
        if (const ChatMessagePtr late = m_late->pending.take(requestId))
            late->setFailureReason(reason);
    }
    emit changed();
}

void LiveTranscription::setTranslator(SentenceTranslator* translator) {
    m_translator = translator;
    if (!m_translator)
        return;
    QPointer<LiveTranscription> self(this);
    // The failure handler is installed once here; the result handler is installed at each start of
    // processing.
    m_translator->setFailureHandler([self](quint64 id, const QString& reason) {
        if (self)
            self->handleTranslationFailure(id, reason);
    });
}

void LiveTranscription::handleTranslationSwitched(bool enabled) {
    // Outside a recording a switch changes nothing here; the next start reads the setting.
    if (!m_state.isRecording || !m_translator)
        return;
    QPointer<LiveTranscription> self(this);
    if (enabled)
        m_translator->startProcessing([self](quint64 id, const QString& text) {
            if (self)
                self->handleTranslationResult(id, text);
        });
    else
        m_translator->stop();
}

QCoro::Task<> LiveTranscription::toggleMicrophoneMute() {
    const std::shared_ptr<engine::SpeechEngine> engine = m_state.speechEngine;
    QPointer<LiveTranscription> self(this);
    // Flipped before the engine check, so the view shows the change even without an engine.
    m_state.isMicrophoneMuted = !m_state.isMicrophoneMuted;
    emit changed();
    if (!engine)
        co_return;
    if (m_state.isMicrophoneMuted) {
        engine->pauseCapture();
        co_return;
    }
    // Resuming builds a fresh callback with the current generation and speakers.
    QFuture<engine::Expected<void>> resuming = engine->resumeCapture(selectedDeviceId(), bufferCallback());
    QCoro::Task<engine::Expected<void>> reopened = awaitEngine(resuming);
    const engine::Expected<void> resumed = co_await reopened;
    if (!self)
        co_return;
    if (!resumed) {
        // Capture is not running: the window must not claim it records.
        m_state.isMicrophoneMuted = false;
        m_state.isRecording = false;
        m_state.isTranscribing = false;
        // The bump ends realtimeLoop; what the passes produced is then saved like a stop without a
        // final pass.
        ++m_generation;
        emit changed();
        fail(QStringLiteral("Error resuming recording: %1"), resumed.error().message);
        if (m_host.recordingStopped)
            m_host.recordingStopped();
        saveTranscriptionToNote();
    }
}

Transcript LiveTranscription::messagesTranscript(const QList<ChatMessagePtr>& messages,
                                                 double audioSeconds) const {
    Transcript transcript;
    for (const ChatMessagePtr& message : messages) {
        // Empty messages, such as a placeholder still waiting, become no line.
        const QString text = message->text().trimmed();
        if (text.isEmpty())
            continue;
        if (message->isFromUser()) {
            TranscriptLine line;
            line.text = text;
            // -1 marks a line with no known start or end.
            line.start = message->startSeconds().value_or(-1);
            line.end = message->endSeconds().value_or(-1);
            line.speaker = message->speaker();
            transcript.lines.append(line);
        } else if (!transcript.lines.isEmpty()) {
            // A translation belongs to the sentence before it.
            transcript.lines.last().translation = text;
        }
    }
    // A length of zero or less is stored as -1, unknown.
    transcript.audioSeconds = audioSeconds > 0 ? audioSeconds : -1;
    return transcript.clampedToAudio();
}

Transcript LiveTranscription::transcript() const {
    // Eager sentences are messages too (the open one is the current message), so a file import or a
    // model without word timings never saves stale eager texts or the explanation shown instead.
    return messagesTranscript(m_state.chatMessages, m_state.recordedSeconds);
}

QString LiveTranscription::readableText(const Transcript& transcript) const {
    TranscriptTextOptions options;
    options.timestamps = m_settings.enableTimestamps();
    // Time stamps in the text follow the setting at the moment of writing.
    return transcriptText(transcript, options);
}

bool LiveTranscription::writeIntoNote(const SessionPtr& note, const Transcript& transcript) {
    note->setTranscript(transcript);
    note->setTranscriptionContent(readableText(transcript));
    note->setHasTranscription(true);
    note->setUpdatedAt(QDateTime::currentDateTimeUtc());
    // Only a note without a title gets one; a title set earlier is kept.
    if (note->title().isEmpty()) {
        // The first sentence, not the time stamps in front of it.
        QString title = transcript.lines.isEmpty()
                            ? QString()
                            : transcript.lines.first().text.section(QLatin1Char('\n'), 0, 0).left(30);
        if (title.isEmpty()) {
            const QLocale locale = m_host.locale ? m_host.locale() : QLocale();
            title = QStringLiteral("Transcription Note ") +
                    locale.toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
        }
        note->setTitle(title);
    }
    // Saves the whole store; the result is always true.
    m_notes.saveSessions();
    return true;
}

bool LiveTranscription::saveTranscriptionToNote() {
    return saveTranscript(transcript());
}

bool LiveTranscription::saveTranscript(const Transcript& transcript) {
    const SessionPtr note = targetNote(m_target);
    if (!note)
        return false;
    const QString text = readableText(transcript);
    if (const auto engine = m_state.speechEngine)
        engine->debugLog(QStringLiteral("transcriptionText: ") + text);
    // A transcript whose text is blank is not saved and leaves the note untouched.
    if (trimmed(text).isEmpty())
        return false;
    writeIntoNote(note, transcript);
    // While the final pass runs the live view stays, showing that the stop is not done yet.
    if (!m_finishing)
        showNoteTranscription(note);
    emit changed();
    return true;
}

// Stores only the structured transcript; the note's text, title and time stay as they were.
bool LiveTranscription::saveTranscriptToTarget(const Transcript& transcript) {
    const SessionPtr note = targetNote(m_target);
    if (!note)
        return false;
    note->setTranscript(transcript);
    m_notes.saveSessions();
    return true;
}

void LiveTranscription::showNoteTranscription(const SessionPtr& note) {
    // Only for the selected note: the live view closes and the note's edit view opens.
    if (note != m_notes.selectedSession())
        return;
    if (m_host.setShowTranscriptionView)
        m_host.setShowTranscriptionView(false);
    if (m_host.setShowTranscriptionShowEditView)
        m_host.setShowTranscriptionShowEditView(true);
}

void LiveTranscription::finalizeText() {
    // Moves what is still open into the confirmed text and segments, so the view keeps it after
    // the stop.
    if (!m_state.hypothesisText.isEmpty()) {
        m_state.confirmedText += m_state.hypothesisText;
        m_state.hypothesisText.clear();
    }
    if (!m_state.unconfirmedSegments.empty()) {
        m_state.confirmedSegments.insert(m_state.confirmedSegments.end(), m_state.unconfirmedSegments.begin(),
                                         m_state.unconfirmedSegments.end());
        m_state.unconfirmedSegments.clear();
    }
    emit changed();
}

void LiveTranscription::resetForNewTask() {
    // The bump comes first so coroutines still waiting give up when they resume.
    ++m_generation;
    m_runningPass.cancel();
    m_pendingTranslations.clear();
    // The stopped recording's translations keep going to its note while another one is shown.
    if (m_translator && !m_late)
        m_translator->stop();
    if (m_state.speechEngine)
        m_state.speechEngine->stopCapture();
    if (m_host.recordingStopped)
        m_host.recordingStopped();
    m_state.resetToIdle();
    m_target.reset();
    // The diarisation is cancelled as well; its labels would have nothing to go to.
    if (m_speakers)
        m_speakers->cancel();
    m_speakers.reset();
    m_labelling = false;
    m_transcribedSamples = 0;
    m_untranscribedKept = false;
    m_eagerPassesRan = false;
    m_eagerUnsupported = false;
    emit changed();
}

void LiveTranscription::stopForReset() {
    if (m_state.isRecording)
        stopRecording();
}

void LiveTranscription::leaveLiveView() {
    stopForReset();
    if (m_host.setShowTranscriptionView)
        m_host.setShowTranscriptionView(false);
}

// Stops capture, saves at once what the passes produced, then, when there is enough unread audio
// or a speaker run, finishes asynchronously: a final pass over the buffer, then speaker labels
// over the whole recording, each written only into an unchanged note.
QCoro::Task<> LiveTranscription::stopRecording() {
    const std::shared_ptr<engine::SpeechEngine> engine = m_state.speechEngine;
    m_state.isRecording = false;
    m_state.isMicrophoneMuted = false;
    m_state.isTranscribing = false;
    m_state.currentText.clear();
    m_state.currentChunks.clear();
    m_starting = false;
    // Every coroutine of this recording gives up at its next check.
    ++m_generation;
    // A pass in flight is abandoned; the final pass below covers its audio again.
    m_runningPass.cancel();
    m_passRunning = false;
    std::vector<float> remaining;
    if (engine)
        engine->stopCapture();
    // The labels are revised with the whole recording, on a worker while the final pass runs. The
    // audio stays until then: letting it go cancels the run.
    std::optional<QFuture<std::optional<diarization::Diarization>>> wholeRecording;
    // Started before anything else so it runs while the final pass does; m_speakers keeps the
    // audio until the end.
    if (m_speakers)
        wholeRecording = m_speakers->diarize(m_speakers->sampleCount());
    m_labelling = false;
    if (engine) {
        const std::size_t count = engine->capturedSampleCount();
        // Needs at least kFinalPassMinimumSeconds of unread audio, or unconfirmed segments and any
        // unread sample. Example at 16 000 a second: 40 000 read of 44 000 is 0.25 s, enough only
        // with unconfirmed segments. The pass then gets the whole buffer, not just the unread
        // part.
        if (double(count) - double(m_transcribedSamples) >= kFinalPassMinimumSeconds * kSampleRate ||
            (!m_state.unconfirmedSegments.empty() && count > m_transcribedSamples))
            remaining = engine->capturedSamples();
    }
    if (m_host.recordingStopped)
        m_host.recordingStopped();
    // Eager only when an eager pass ran; otherwise the segments give the open text.
    const bool eager = m_settings.enableEagerDecoding() && m_eagerPassesRan;

    // Save at once what the passes so far produced: the open sentence counts as closed.
    const QString open =
        filterDuplicate(eager ? m_state.confirmedText + m_state.hypothesisText : segmentsText());
    ChatMessagePtr openMessage;
    if (!open.isEmpty()) {
        if (m_state.currentTranscriptionMessage)
            m_state.currentTranscriptionMessage->setText(open);
        else
            appendTranscriptionMessage(open, false);
        // The current message, or the one just appended, which is the last message.
        openMessage = m_state.currentTranscriptionMessage ? m_state.currentTranscriptionMessage
                                                          : m_state.chatMessages.last();
        setSpan(openMessage, openSentenceSpan());
    }
    // A message still waiting for its first words is no sentence: saved, it would only put an
    // empty line (and an empty title line) in front of the transcript.
    if (m_state.currentTranscriptionMessage && m_state.currentTranscriptionMessage->text().isEmpty())
        m_state.chatMessages.removeOne(m_state.currentTranscriptionMessage);
    m_state.currentTranscriptionMessage.reset();
    // The target fixed at start, or the selected note when capture never got that far.
    const std::optional<Target> target = m_target ? m_target : selectedNoteTarget();
    m_target = target;
    // The messages without the open sentence, for the final pass to put its own after.
    QList<ChatMessagePtr> closed = m_state.chatMessages;
    // The open sentence is taken off the copy only when it is the last message, so the final pass
    // can put its own version there.
    if (!open.isEmpty() && !closed.isEmpty() && closed.last()->text() == open)
        closed.removeLast();
    // Where the open sentence starts: the final pass keeps its confirmed words in front.
    const std::optional<std::pair<double, double>> openSpan = openSentenceSpan();
    // The final pass starts after the confirmed words: they stay in front of what it finds. An
    // eager sentence keeps all its audio until it closes, so there the pass hears it whole.
    QString confirmedText;
    if (!eager) {
        for (const TranscriptionSegment& segment : m_state.confirmedSegments)
            confirmedText += qText(segment.text);
    }
    // A final pass needs an engine, audio to read and a note to write into.
    const bool finalPassRuns = engine && !remaining.empty() && target;
    const bool revising = wholeRecording && target;
    // Saved at once all the same: nothing is lost if the window closes during the final pass.
    m_finishing = finalPassRuns || revising;
    bool saved = saveTranscriptionToNote();
    const SessionPtr note = targetNote(target);
    const QString savedText = note ? note->transcriptionContent() : QString();
    // Sentences closed before Stop still get their translations, into the note just saved, and so
    // does the one the stop closes (after the final pass, which may change its words).
    m_late.reset();
    if (m_translator) {
        // Late translations exist only when the save succeeded into a target with translation on;
        // live pending requests move into them.
        if (saved && target && m_settings.enableTranslation())
            m_late = LateTranslations{*target, m_state.chatMessages, m_state.recordedSeconds, savedText,
                                      m_pendingTranslations};
        // Without a final pass the open sentence is translated now; with one, finalPass translates
        // its own version of the sentence.
        if (m_late && openMessage && !finalPassRuns)
            translateLate(openMessage, &m_state.chatMessages);
        // finish() lets queued requests complete; with nothing to wait for, the translator stops
        // and late state goes.
        if (m_late && (!m_late->pending.isEmpty() || finalPassRuns)) {
            m_translator->finish();
        } else {
            m_late.reset();
            m_translator->stop();
        }
    }
    finalizeText();
    emit changed();

    // Neither a final pass nor a speaker revision is due: the stop ends here.
    if (!m_finishing) {
        m_speakers.reset();
        emit stopFinished();
        co_return;
    }
    QPointer<LiveTranscription> self(this);
    if (finalPassRuns) {
        // finalPass reports this when it writes nothing itself, so an earlier save still counts.
        m_savedBeforeFinalPass = saved;
        const engine::DecodingOptions options =
            m_settings.decodingOptionsFor(DecodingVariant::live, m_state.lastConfirmedSegmentEndSeconds);
        // Example: 12 s dropped and an open sentence at 0.4 with confirmed words gives 12.4;
        // without confirmed words it gives 11.0, below the offset, so finalPass takes its first
        // segment's start.
        const double openStart =
            m_droppedSeconds + (openSpan && !confirmedText.isEmpty() ? openSpan->first : -1.0);
        QCoro::Task<bool> last =
            finalPass(engine, std::move(remaining), options, *target, closed, confirmedText, savedText,
                      m_droppedSeconds, openStart, m_state.recordedSeconds);
        saved = co_await last;
        if (!self)
            co_return;
    }
    if (revising) {
        QCoro::Task<bool> revision = reviseSpeakers(*wholeRecording, *target);
        const bool relabelled = co_await revision;
        if (!self)
            co_return;
        // Saved if either the final pass or the revision wrote the note.
        saved = saved || relabelled;
    }
    m_finishing = false;
    m_savedBeforeFinalPass = false;
    m_speakers.reset();
    // The note is looked up again, as it may have been deleted or another store loaded meanwhile.
    const SessionPtr finished = targetNote(target);
    if (saved && finished)
        showNoteTranscription(finished);
    emit changed();
    emit stopFinished();
}

QCoro::Task<bool> LiveTranscription::reviseSpeakers(QFuture<std::optional<diarization::Diarization>> whole,
                                                    Target target) {
    QPointer<LiveTranscription> self(this);
    // Whatever the final pass saved is what gets labelled, unless someone changes it meanwhile.
    const SessionPtr before = targetNote(target);
    const QString savedText = before ? before->transcriptionContent() : QString();
    QCoro::Task<std::optional<std::optional<diarization::Diarization>>> running =
        awaitResult(std::move(whole));
    const std::optional<std::optional<diarization::Diarization>> found = co_await running;
    if (!self)
        co_return false;
    // Failure or cancellation keeps the labels the recording already had.
    if (!found || !*found) {
        debugLog(QStringLiteral("Speaker labels failed; the recording keeps those it had"));
        co_return false;
    }
    const std::vector<diarization::SpeakerTurn>& turns = (*found)->turns;
    labelMessages(turns);
    const SessionPtr note = targetNote(target);
    if (!note || note->transcriptionContent() != savedText)
        co_return false;
    Transcript transcript = note->transcript();
    for (TranscriptLine& line : transcript.lines)
        line.speaker =
            line.start >= 0 && line.end >= 0 ? diarization::speakerOf(turns, line.start, line.end) : -1;
    // Unchanged labels cause no write.
    if (transcript == note->transcript())
        co_return false;
    co_return writeIntoNote(note, transcript);
}

QCoro::Task<bool> LiveTranscription::finalPass(std::shared_ptr<engine::SpeechEngine> engine,
                                               std::vector<float> samples, engine::DecodingOptions options,
                                               Target target, QList<ChatMessagePtr> closed,
                                               QString confirmedText, QString savedText, double offsetSeconds,
                                               double openStartSeconds, double audioSeconds) {
    QPointer<LiveTranscription> self(this);
    QFuture<engine::Expected<std::vector<TranscriptionResult>>> running =
        engine->transcribeSamples(std::move(samples), options, {});
    QCoro::Task<engine::Expected<std::vector<TranscriptionResult>>> awaited = awaitEngine(running);
    const auto results = co_await awaited;
    if (!self)
        co_return false;
    QString sentence;
    std::optional<std::pair<double, double>> span;
    if (results) {
        std::vector<std::optional<TranscriptionResult>> all(results->begin(), results->end());
        const TranscriptionResult merged = engine::mergeResults(all, {});
        std::string text;
        for (const TranscriptionSegment& segment : merged.segments)
            text += segment.text;
        // The confirmed words stay in front of what the pass found; a repeat or a marker gives an
        // empty sentence.
        sentence = filterDuplicate(confirmedText + qText(text));
        if (!merged.segments.empty())
            span =
                std::pair{openStartSeconds >= offsetSeconds ? openStartSeconds
                                                            : offsetSeconds + merged.segments.front().start,
                          offsetSeconds + merged.segments.back().end};
    } else {
        debugLog(QStringLiteral("Final pass failed: ") + results.error().message);
    }
    const SessionPtr note = targetNote(target);
    // Starts from the save made at Stop, so a pass that writes nothing still counts it.
    bool saved = m_savedBeforeFinalPass;
    // Saved again only when nobody changed the note's transcript in between (translations that
    // arrived meanwhile are in it and in closed alike).
    if (m_late)
        savedText = m_late->writtenText;
    if (!sentence.isEmpty() && note && note->transcriptionContent() == savedText) {
        const auto last = ChatMessagePtr::create(sentence, true);
        if (span)
            last->setSpan(span->first, std::max(span->first, span->second));
        closed.append(last);
        // The sentence is appended to the messages closed before Stop and the whole list is
        // written again.
        saved = writeIntoNote(note, messagesTranscript(closed, audioSeconds));
        if (m_late) {
            m_late->messages = closed;
            m_late->writtenText = note->transcriptionContent();
            // The late list now holds the new sentence, and its translation is queued last.
            translateLate(last);
        }
    }
    co_return saved;
}

QCoro::Task<std::optional<TranscriptionResult>>
LiveTranscription::transcribeEagerly(std::vector<float> samples) {
    const std::shared_ptr<engine::SpeechEngine> engine = m_state.speechEngine;
    if (!engine)
        co_return std::nullopt;
    QPointer<LiveTranscription> self(this);
    // Without word timings there is no eager pass: the explanation is shown as confirmed text and
    // nothing comes back.
    if (!engine->textDecoderSupportsWordTimestamps()) {
        m_eagerUnsupported = true;
        m_state.confirmedText =
            QStringLiteral(
                "Eager mode requires word timestamps, which are not supported by the current model: ") +
            m_settings.selectedModel() + QLatin1Char('.');
        emit changed();
        co_return std::nullopt;
    }
    m_eagerPassesRan = true;
    engine::DecodingOptions options = m_settings.decodingOptionsFor(DecodingVariant::eager, 0.0f);
    // Decoding starts at the agreed time, with the agreed words' tokens as prefix so the model
    // continues from them.
    options.clipTimestamps = {m_state.lastAgreedSeconds};
    options.prefixTokens.clear();
    for (const WordTiming& word : m_state.lastAgreedWords)
        options.prefixTokens.insert(options.prefixTokens.end(), word.tokens.begin(), word.tokens.end());
    const double seconds = double(samples.size()) / kSampleRate;
    engine->debugLog(
        QStringLiteral("[EagerMode] %1-%2 seconds").arg(double(m_state.lastAgreedSeconds)).arg(seconds));
    engine->setSegmentDiscoveryCallback(logDiscoveredSegments);
    const int window = m_settings.compressionCheckWindow();
    const std::weak_ptr<engine::SpeechEngine> weakEngine = engine;
    m_runningPass = engine->transcribeSamples(
        std::move(samples), options,
        [partial = m_partialTexts, weakEngine, window](const engine::TranscriptionProgress& p) {
            // Always record mode, with fixed thresholds of 2.4 and -1, whatever the decoding
            // options say.
            return progressOfPass(partial, weakEngine, p, true, window, 2.4f, -1.0f);
        });
    QCoro::Task<engine::Expected<std::vector<TranscriptionResult>>> awaited = awaitEngine(m_runningPass);
    const auto results = co_await awaited;
    if (!self)
        co_return std::nullopt;
    if (!results) {
        // A real error turns the open hypothesis into confirmed text; a cancellation changes
        // nothing.
        if (results.error().kind != engine::EngineErrorKind::cancelled) {
            debugLog(QStringLiteral("[EagerMode] Error: ") + results.error().message);
            finalizeText();
        }
    } else {
        // Only the first result is agreed on; an empty list counts as no result.
        agreeWords(results->empty() ? std::nullopt : std::optional<TranscriptionResult>(results->front()));
        updateEagerTexts();
    }
    // Every eager result of the sentence so far, merged with the confirmed words.
    co_return engine::mergeResults(m_state.eagerResults, m_state.confirmedWords);
}

void LiveTranscription::agreeWords(const std::optional<TranscriptionResult>& result) {
    if (!result) {
        // A pass with no result still takes a place in eagerResults but changes no words.
        m_state.eagerResults.push_back(std::nullopt);
        return;
    }
    const float since = m_state.lastAgreedSeconds;
    // Only words starting at or after the agreed time count; earlier ones are already confirmed.
    const auto wordsFrom = [since](const TranscriptionResult& r) {
        std::vector<WordTiming> words;
        for (const WordTiming& word : r.allWords()) {
            if (word.start >= since)
                words.push_back(word);
        }
        return words;
    };
    m_state.hypothesisWords = wordsFrom(*result);
    // The first result of a sentence has nothing to agree with and is only stored.
    if (m_state.prevResult) {
        m_state.prevWords = wordsFrom(*m_state.prevResult);
        const std::vector<WordTiming> common =
            engine::longestCommonPrefix(m_state.prevWords, m_state.hypothesisWords);
        const auto engine = m_state.speechEngine;
        const auto log = [&engine](const QString& line) {
            if (engine)
                engine->debugLog(line);
        };
        log(QStringLiteral("[EagerMode] Prev \"") + wordsText(m_state.prevWords) + QLatin1Char('"'));
        log(QStringLiteral("[EagerMode] Next \"") + wordsText(m_state.hypothesisWords) + QLatin1Char('"'));
        log(QStringLiteral("[EagerMode] Found common prefix \"") + wordsText(common) + QLatin1Char('"'));
        const std::size_t anchor = std::size_t(m_settings.tokenConfirmationsNeeded());
        // With N confirmations needed and common prefix a, b, c, d at N = 2: a and b are
        // confirmed, c and d become the agreed words, and the agreed time is c's start.
        if (common.size() >= anchor) {
            m_state.lastAgreedWords.assign(common.end() - std::ptrdiff_t(anchor), common.end());
            m_state.lastAgreedSeconds = m_state.lastAgreedWords.front().start;
            log(QStringLiteral("[EagerMode] Found new last agreed word \"%1\" at %2 seconds")
                    .arg(qText(m_state.lastAgreedWords.front().word))
                    .arg(double(m_state.lastAgreedSeconds)));
            m_state.confirmedWords.insert(m_state.confirmedWords.end(), common.begin(),
                                          common.end() - std::ptrdiff_t(anchor));
            log(QStringLiteral("[EagerMode] Current:  %1 -> %2 %3")
                    .arg(double(m_state.lastAgreedSeconds))
                    .arg(m_state.speechEngine
                             ? double(m_state.speechEngine->capturedSampleCount()) / kSampleRate
                             : 0.0)
                    .arg(wordsText(m_state.confirmedWords)));
        } else {
            log(QStringLiteral("[EagerMode] Using same last agreed time %1")
                    .arg(double(m_state.lastAgreedSeconds)));
            // Without enough agreement the newest result replaces the previous one but is not
            // added to eagerResults.
            m_state.prevResult = result;
            return;
        }
    }
    m_state.prevResult = result;
    m_state.eagerResults.push_back(result);
}

void LiveTranscription::updateEagerTexts() {
    m_state.confirmedText = wordsText(m_state.confirmedWords);
    std::vector<WordTiming> hypothesis = m_state.lastAgreedWords;
    // The hypothesis is the agreed words followed by where the new words differ from the previous
    // ones.
    const std::vector<WordTiming> suffix =
        engine::longestDifferentSuffix(m_state.prevWords, m_state.hypothesisWords);
    hypothesis.insert(hypothesis.end(), suffix.begin(), suffix.end());
    m_state.hypothesisText = wordsText(hypothesis);
    // The open eager sentence is shown as the current message.
    const QString shown = trimmed(m_state.confirmedText + m_state.hypothesisText);
    // The open eager sentence updates the current message, or creates one while recording.
    if (!shown.isEmpty()) {
        if (m_state.currentTranscriptionMessage)
            m_state.currentTranscriptionMessage->setText(shown);
        else if (m_state.isRecording)
            appendTranscriptionMessage(shown, true);
    }
    updateRealtimeTranscription();
}

} // namespace quorvel

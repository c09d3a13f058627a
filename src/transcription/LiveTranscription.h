#pragma once

#include "base/LatestValue.h"
#include "notes/Session.h"
#include "notes/Transcript.h"
#include "transcription/LiveSpeakers.h"
#include "transcription/SentenceTranslator.h"
#include "transcription/TranscriptionSettings.h"
#include "transcription/TranscriptionState.h"

#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QLocale>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace quorvel {

class NoteStore;

// What the transcription parts need from the window around them.
struct TranscriptionHost {
    // The chosen mode is "Record an Audio" (else file import).
    std::function<bool()> isRecordMode;
    std::function<void(bool)> setShowTranscriptionView;
    std::function<void(bool)> setShowTranscriptionShowEditView;
    // Message first, then the error alert.
    std::function<void(const QString&)> presentError;
    // Locale of the interface language (dates in generated titles).
    std::function<QLocale()> locale;
    // The audio kept with the note (unset: none is kept). recordingStarted comes before the first
    // buffer; audioCaptured is called on the capture thread and must not block.
    std::function<void(const QUuid& noteId)> recordingStarted;
    std::function<void(const std::vector<float>& samples)> audioCaptured;
    std::function<void()> recordingStopped;
    // An import succeeded: the note keeps the file's audio. The future finishes once the file
    // may be removed.
    std::function<QFuture<void>(const QUuid& noteId, const QString& path)> keepImportedAudio;
};

// The live transcription loop, its eager variant, and the step that writes a transcript into a
// note. Every state change happens on the main thread; inference runs on the engine's threads and
// is awaited.
class LiveTranscription : public QObject {
    Q_OBJECT
public:
    struct Intervals {
        // Wait between checks of the capture buffer.
        std::chrono::milliseconds poll{100};
    };
    // Audio kept for the open sentence before it closes at its confirmed words even without a
    // pause: below one 30 s window, so a pass stays one window long.
    static constexpr double kMaxOpenSentenceSeconds = 20.0;

    LiveTranscription(TranscriptionState& state, TranscriptionSettings& settings, NoteStore& notes,
                      TranscriptionHost host, QObject* parent = nullptr);
    ~LiveTranscription() override;

    void setIntervals(Intervals intervals) { m_intervals = intervals; }
    // Until set, closed sentences are not translated.
    void setTranslator(SentenceTranslator* translator);

    TranscriptionState& state() { return m_state; }
    TranscriptionSettings& settings() { return m_settings; }
    const TranscriptionHost& host() const { return m_host; }
    // Before a file import: the state back to idle, translations of the last recording dropped.
    void resetForNewTask();

    // The microphone button: starts, or stops and saves. Ignored while a start is under way.
    void toggleRecording();
    QCoro::Task<> startRecording();
    // Stops capture and the loop, saves what is transcribed into the note the recording began in,
    // then transcribes the audio after the last pass and saves again with it.
    QCoro::Task<> stopRecording();
    QCoro::Task<> toggleMicrophoneMute();
    // Stop was pressed and the words after the last pass are still being transcribed; a new
    // recording cannot start until they are saved.
    bool isFinishing() const { return m_finishing; }
    // Stops a running recording and saves it at once (before the window leaves the note).
    void stopForReset();
    // Back in the live view: a recording under way is stopped and saved first, as Stop would.
    void leaveLiveView();
    // Translation switched on or off during a recording.
    void handleTranslationSwitched(bool enabled);
    // Translations still on their way to a stopped recording's note are dropped (another user
    // signs in; a new recording does this itself).
    void dropLateTranslations();

    // One check of the buffer; a pass when enough new audio with voice exists.
    QCoro::Task<> transcribeCurrentBuffer(float delaySeconds);
    // One pass over the samples, merged into one result; nothing without an engine or on failure
    // (then error holds the cause).
    QCoro::Task<std::optional<TranscriptionResult>> transcribeAudioSamples(std::vector<float> samples,
                                                                           QString* error = nullptr);
    // Stops the pass under way at its next token; its result is dropped.
    void cancelPass() { m_runningPass.cancel(); }
    void processTranscriptionResult(const std::optional<TranscriptionResult>& result);
    void updateRealtimeTranscription();
    QString filterDuplicate(const QString& text);
    void commitCurrentSentence(const QString& text);
    // Closes the sentence with text (nothing shown when empty) and drops its audio, the oldest
    // closedSamples of the buffer; the check that decided it had read readSamples.
    void closeSentence(const QString& text, std::size_t closedSamples, std::size_t readSamples);
    void sendForTranslation(const QString& text);
    void handleTranslationResult(quint64 requestId, const QString& translatedText);
    // The sentence gets no translation: its placeholder shows why instead.
    void handleTranslationFailure(quint64 requestId, const QString& reason);
    void finalizeText();
    // Writes the transcript into the target note; false when nothing was written.
    bool saveTranscriptionToNote();
    // Stores the transcript (times, speakers) with the target note; false without one.
    bool saveTranscriptToTarget(const Transcript& transcript);
    // The same with a transcript made elsewhere (a file import).
    bool saveTranscript(const Transcript& transcript);

    // Eager mode.
    QCoro::Task<std::optional<TranscriptionResult>> transcribeEagerly(std::vector<float> samples);
    void agreeWords(const std::optional<TranscriptionResult>& result);
    void updateEagerTexts();
    // The eager pass found a model without word timings (the explanation is in confirmedText).
    bool eagerUnsupported() const { return m_eagerUnsupported; }

    // Called from the engine's threads for each decoded token; returns false to stop the window.
    bool decodingProgress(const engine::TranscriptionProgress& progress, bool recordMode,
                          int compressionWindow, float compressionThreshold, float logProbThreshold);

    // The note a recording or import writes into: its id and the store key of its user.
    struct Target {
        QUuid noteId;
        QString storageKey;
    };
    void setTarget(std::optional<Target> target) { m_target = std::move(target); }
    std::optional<Target> selectedNoteTarget() const;
    std::optional<Target> target() const { return m_target; }

    // The per-token callback of a pass (also of a file import); safe on any thread, whether or not
    // self still exists.
    struct PartialText {
        QString text;
        int fallbacks = 0;
        bool recordMode = false;
    };
    // The latest partial text of each piece of a pass, by piece.
    using PartialTexts = QMap<int, PartialText>;
    using PartialTextsRelay = std::shared_ptr<LatestValue<PartialTexts>>;
    PartialTextsRelay partialTexts() const { return m_partialTexts; }
    static bool progressOfPass(PartialTextsRelay partial, std::weak_ptr<engine::SpeechEngine> engine,
                               const engine::TranscriptionProgress& progress, bool recordMode,
                               int compressionWindow, float compressionThreshold, float logProbThreshold);

signals:
    // Any field of the state changed; views read it again.
    void changed();
    // A pass of the loop ended (the stop flow waits for it).
    void passFinished();
    // The stop flow finished its last save (also when there was nothing to save).
    void stopFinished();
    // A diarisation during the recording put speakers on the sentences closed so far.
    void speakersLabelled();

private:
    void showPartialTexts(const PartialTexts& texts);
    QCoro::Task<> realtimeLoop(quint64 generation);
    // True when it saved the note again with its sentence.
    QCoro::Task<bool> finalPass(std::shared_ptr<engine::SpeechEngine> engine, std::vector<float> samples,
                                engine::DecodingOptions options, Target target, QList<ChatMessagePtr> closed,
                                QString confirmedText, QString savedText, double offsetSeconds,
                                double openStartSeconds, double audioSeconds);
    // With speakers on: diarises the recording so far and labels the closed sentences, again
    // while sentences close and enough audio came since the last run; one run at a time.
    void labelClosedSentences();
    QCoro::Task<> speakerLabelling(quint64 generation);
    // At Stop: the note's lines labelled from the whole recording; true when it saved the note.
    QCoro::Task<bool> reviseSpeakers(QFuture<std::optional<diarization::Diarization>> whole, Target target);
    void labelMessages(const std::vector<diarization::SpeakerTurn>& turns);
    QCoro::Task<> wait();
    engine::BufferCallback bufferCallback();
    std::optional<QString> selectedDeviceId() const;
    void appendTranscriptionMessage(const QString& text, bool makeCurrent);
    QString segmentsText() const;
    // What the passes found of the open sentence: the eager words, or the segments.
    QString openSentenceText() const;
    void dropClosedAudio(std::size_t closedSamples, std::size_t readSamples);
    // Where the open sentence lies in the recording, from its segments or eager words.
    std::optional<std::pair<double, double>> openSentenceSpan() const;
    void setSpan(const ChatMessagePtr& message, const std::optional<std::pair<double, double>>& span);
    void resetEagerWords();
    // The transcript of the messages: each sentence a line with its times, its translation
    // attached; times kept within the audio recorded.
    Transcript messagesTranscript(const QList<ChatMessagePtr>& messages, double audioSeconds) const;
    Transcript transcript() const;
    // The target note when it still exists for the same user.
    SessionPtr targetNote(const std::optional<Target>& target) const;
    bool writeIntoNote(const SessionPtr& note, const Transcript& transcript);
    // The readable text a transcript is stored with (times when "Show Timestamps" is on).
    QString readableText(const Transcript& transcript) const;
    // The note's transcription tab, when the note is the one on screen.
    void showNoteTranscription(const SessionPtr& note);
    // Logs the English message and shows it in the interface language; %1 in key takes detail.
    void fail(const QString& key, const QString& detail = QString());

    TranscriptionState& m_state;
    TranscriptionSettings& m_settings;
    NoteStore& m_notes;
    TranscriptionHost m_host;
    // Tokens arrive from the engine by the thousand; the window takes the latest text once per turn.
    PartialTextsRelay m_partialTexts;
    Intervals m_intervals;
    SentenceTranslator* m_translator = nullptr;

    std::optional<Target> m_target;
    // Bumped by every stop: a loop or pass of an older generation drops what it finds.
    quint64 m_generation = 0;
    bool m_starting = false;
    bool m_finishing = false;
    bool m_savedBeforeFinalPass = false;
    bool m_passRunning = false;
    // A sentence closed at a cut and kept audio after it that no pass has read yet.
    bool m_untranscribedKept = false;
    QFuture<engine::Expected<std::vector<TranscriptionResult>>> m_runningPass;
    // Audio of this recording dropped from the front of the buffer: segment times of a pass are
    // counted from the buffer's start, this far into the recording.
    double m_droppedSeconds = 0;
    // Samples covered by the last finished pass (the final pass decides on what is left after it).
    std::size_t m_transcribedSamples = 0;
    bool m_eagerPassesRan = false;
    bool m_eagerUnsupported = false;
    quint64 m_nextTranslationId = 0;
    // The recording's audio and its diarisations, while speakers are on.
    std::shared_ptr<LiveSpeakers> m_speakers;
    bool m_labelling = false;
    // Samples the last diarisation of this recording read.
    std::size_t m_labelledSamples = 0;
    QHash<quint64, ChatMessagePtr> m_pendingTranslations;
    // A stopped recording whose translations are still on their way: each one that arrives is
    // written into its note, also once the live view shows something else.
    struct LateTranslations {
        Target target;
        QList<ChatMessagePtr> messages;
        double audioSeconds = -1;
        // What was last written into the note: a note edited since is left as the user made it.
        QString writtenText;
        QHash<quint64, ChatMessagePtr> pending;
    };
    std::optional<LateTranslations> m_late;
    void writeLateTranslations();
    // Sends a sentence of the stopped recording for translation, its placeholder after it in the
    // saved messages (and in shown, the live view's, when given).
    void translateLate(const ChatMessagePtr& sentence, QList<ChatMessagePtr>* shown = nullptr);
    void enqueueTranslation(quint64 id, const QString& text);
};

} // namespace quorvel

/*
 * Ties an AudioPlayback backend to a note's timed transcript and to the RecordingStore. setNote
 * swaps the note, rebuilds the timed lines and starts a probe; the probe's answer sets the status
 * and, when audio is available, the source, duration and rate. Position reports from the backend,
 * and seeks made here, go through updatePosition. It maps the time to a transcript line and emits
 * currentLineChanged only when that line changes, but emits changed on every call. A generation
 * counter makes a probe answer that arrives after a newer probe has started do nothing.
 */
#include "recordings/RecordingPlayer.h"

#include "base/DebugLog.h"
#include "notes/ExportService.h"
#include "recordings/AudioPlayback.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

RecordingPlayer::RecordingPlayer(RecordingStore& store, std::unique_ptr<AudioPlayback> playback,
                                 QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_playback(std::move(playback)) {
    connect(m_playback.get(), &AudioPlayback::positionChanged, this, &RecordingPlayer::updatePosition);
    // A duration of zero or less is ignored, so the length the probe measured stays in place until
    // the backend reports a real one.
    connect(m_playback.get(), &AudioPlayback::durationChanged, this, [this](qint64 duration) {
        if (duration > 0)
            m_duration = duration;
        emit changed();
    });
    connect(m_playback.get(), &AudioPlayback::playingChanged, this, &RecordingPlayer::changed);
    // Clearing the source unloads the failing file; the status stays unavailable until the next
    // probe.
    connect(m_playback.get(), &AudioPlayback::failed, this, [this](const QString& reason) {
        debugLog(QStringLiteral("[Recordings] Playback failed: ") + reason);
        m_playback->setSource(QString());
        setStatus(Status::unavailable);
    });
    // Only the note on screen is probed again, which pauses playback and resets the position to
    // zero.
    connect(&m_store, &RecordingStore::recordingChanged, this, [this](const QUuid& noteId) {
        if (m_note && m_note->id() == noteId)
            probe();
    });
}

RecordingPlayer::~RecordingPlayer() = default;

void RecordingPlayer::setNote(const SessionPtr& note) {
    if (note == m_note)
        return;
    // Removes every connection from the old note to this player, so later transcript edits of that
    // note no longer replace the lines.
    if (m_note)
        disconnect(m_note.data(), nullptr, this, nullptr);
    m_note = note;
    m_lines = m_note ? timedLinesOf(*m_note) : std::vector<TimedLine>();
    if (m_note) {
        // Either signal rebuilds all lines from the note, and setLines recomputes the current line
        // against them at the present position.
        for (const auto changed : {&Session::transcriptionContentChanged, &Session::transcriptChanged})
            connect(m_note.data(), changed, this, [this] { setLines(timedLinesOf(*m_note)); });
    }
    probe();
}

std::vector<TimedLine> RecordingPlayer::timedLinesOf(const Session& note) {
    std::vector<TimedLine> lines;
    const Transcript& transcript = note.transcript();
    if (transcript.hasTimes()) {
        for (const TranscriptLine& line : transcript.lines) {
            TimedLine timed{line.text, {line.start, line.end}, {}};
            for (const TranscriptWord& word : line.words)
                timed.words.push_back({word.text, {word.start, word.end}});
            lines.push_back(std::move(timed));
        }
        return lines;
    }
    // A note from before timed transcripts: the timestamps written into its text.
    for (const ExportService::Cue& cue : ExportService::transcriptionCues(note.transcriptionContent()))
        // The sentence; lines under it (its translation) are not timed.
        lines.push_back(
            {cue.text.section(u'\n', 0, 0), {double(cue.startMs) / 1000.0, double(cue.endMs) / 1000.0}, {}});
    return lines;
}

void RecordingPlayer::probe() {
    // Incrementing first means that every probe still pending sees an older generation in its
    // continuation and returns without effect.
    const quint64 generation = ++m_probeGeneration;
    // Stopping and unloading the old note's audio before the probe means nothing plays or seeks
    // while the status is loading; updatePosition(0) also resets the current line.
    m_playback->pause();
    m_playback->setSource(QString());
    m_position = 0;
    m_duration = 0;
    updatePosition(0);
    // A note whose recording is being written right now reports no recording, because its audio is
    // still only in the part file.
    if (!m_note || (m_store.isRecording() && m_store.recordingNoteId() == m_note->id())) {
        setStatus(Status::none);
        return;
    }
    setStatus(Status::loading);
    // The QPointer lets the continuation see that the player was destroyed while the worker was
    // still probing.
    QPointer<RecordingPlayer> self(this);
    m_store.probe(m_note->id()).then(this, [self, generation](const RecordingInfo& info) {
        if (!self || generation != self->m_probeGeneration)
            return;
        switch (info.status) {
        case RecordingInfo::Status::none:
            self->setStatus(Status::none);
            return;
        case RecordingInfo::Status::unavailable:
            self->setStatus(Status::unavailable);
            return;
        case RecordingInfo::Status::available:
            // Rounded to whole milliseconds: 62.4996 s gives 62500 ms.
            self->m_duration = qint64(std::lround(info.seconds * 1000.0));
            self->m_playback->setSource(info.path);
            // The rate is applied again because a new source has just been set.
            self->m_playback->setRate(self->m_rate);
            self->setStatus(Status::available);
            return;
        }
    });
}

void RecordingPlayer::setStatus(Status status) {
    m_status = status;
    emit changed();
}

void RecordingPlayer::setLines(std::vector<TimedLine> lines) {
    m_lines = std::move(lines);
    updatePosition(m_position);
}

bool RecordingPlayer::isPlaying() const {
    return m_playback->isPlaying();
}

void RecordingPlayer::updatePosition(qint64 milliseconds) {
    m_position = milliseconds;
    const int line = lineAtPosition(m_lines, double(milliseconds) / 1000.0);
    if (line != m_currentLine) {
        m_currentLine = line;
        emit currentLineChanged(line);
    }
    emit changed();
}

void RecordingPlayer::togglePlayPause() {
    // While the status is loading or unavailable, toggling does nothing.
    if (m_status != Status::available)
        return;
    if (m_playback->isPlaying())
        m_playback->pause();
    else
        m_playback->play();
}

void RecordingPlayer::pause() {
    m_playback->pause();
}

void RecordingPlayer::seek(qint64 milliseconds) {
    if (m_status != Status::available)
        return;
    // With an unknown duration (0), the upper bound is the target itself, so only negative targets
    // are clamped: -500 becomes 0. With a duration of 60000, a seek to 75000 becomes 60000.
    const qint64 end = m_duration > 0 ? m_duration : std::max<qint64>(milliseconds, 0);
    const qint64 target = std::clamp<qint64>(milliseconds, 0, end);
    m_playback->setPosition(target);
    // The position shows at once; the backend confirms it when it has moved.
    updatePosition(target);
}

void RecordingPlayer::skip(qint64 deltaMilliseconds) {
    // Starts from the last reported or requested position; seek keeps the result inside the
    // recording.
    seek(m_position + deltaMilliseconds);
}

void RecordingPlayer::setRate(double rate) {
    // 3.0 becomes 2.0 and 0.5 becomes 0.75; the stored value is what probe applies to the next
    // source.
    m_rate = std::clamp(rate, kMinimumRate, kMaximumRate);
    m_playback->setRate(m_rate);
    emit changed();
}

void RecordingPlayer::playFrom(double seconds) {
    // A negative start is ignored rather than clamped, so nothing plays.
    if (m_status != Status::available || seconds < 0.0)
        return;
    // 12.3456 s is rounded to 12346 ms before seek clamps it to the duration.
    seek(qint64(std::lround(seconds * 1000.0)));
    if (!m_playback->isPlaying())
        m_playback->play();
}

void RecordingPlayer::play(ClickTarget target) {
    // Goes through playFrom, so the status check and the check for negative starts also apply to
    // clicks.
    playFrom(startOf(m_lines, target));
}

} // namespace quorvel

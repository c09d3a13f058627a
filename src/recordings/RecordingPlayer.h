// The player of a note's recording, kept in step with the note's transcript: which line is being
// played, seeking to a line or word, speed and skips. Draws nothing; RecordingPlayerView does.
#pragma once

#include "notes/Session.h"
#include "recordings/RecordingStore.h"
#include "recordings/TranscriptPosition.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

namespace quorvel {

class AudioPlayback;

class RecordingPlayer : public QObject {
    Q_OBJECT
public:
    enum class Status { none, loading, available, unavailable };
    static constexpr double kMinimumRate = 0.75;
    static constexpr double kMaximumRate = 2.0;
    static constexpr qint64 kSkipMilliseconds = 10000;

    // Takes the playback (a MediaAudioPlayback in the application).
    RecordingPlayer(RecordingStore& store, std::unique_ptr<AudioPlayback> playback,
                    QObject* parent = nullptr);
    ~RecordingPlayer() override;

    // The note on screen; its recording is probed off the main thread.
    void setNote(const SessionPtr& note);
    SessionPtr note() const { return m_note; }
    // The transcript's lines with their times, in the transcript's order. setNote takes them from
    // the note and follows its changes; this replaces them until the next change.
    void setLines(std::vector<TimedLine> lines);
    // The timed lines of a note: its transcript's, else the timestamps in its transcription text.
    static std::vector<TimedLine> timedLinesOf(const Session& note);
    const std::vector<TimedLine>& lines() const { return m_lines; }

    Status status() const { return m_status; }
    bool isPlaying() const;
    qint64 position() const { return m_position; }
    qint64 duration() const { return m_duration; }
    double rate() const { return m_rate; }
    // The line being played, or -1.
    int currentLine() const { return m_currentLine; }

    void togglePlayPause();
    void pause();
    // Moves by delta milliseconds, kept inside the recording.
    void skip(qint64 deltaMilliseconds);
    void seek(qint64 milliseconds);
    // Clamped to 0.75–2.
    void setRate(double rate);
    // Plays from the start of a line, or of one of its words (word -1: the line).
    void play(ClickTarget target);

    AudioPlayback& playback() { return *m_playback; }

signals:
    void changed();
    void currentLineChanged(int line);

private:
    void probe();
    void setStatus(Status status);
    void updatePosition(qint64 milliseconds);
    void playFrom(double seconds);

    RecordingStore& m_store;
    std::unique_ptr<AudioPlayback> m_playback;
    SessionPtr m_note;
    quint64 m_probeGeneration = 0;
    Status m_status = Status::none;
    qint64 m_position = 0;
    qint64 m_duration = 0;
    double m_rate = 1.0;
    int m_currentLine = -1;
    std::vector<TimedLine> m_lines;
};

} // namespace quorvel

// Plays one audio file. The player talks to this interface, so its logic runs in tests without an
// audio device; MediaAudioPlayback is the real one (Qt Multimedia).
#pragma once

#include <QObject>
#include <QString>

class QAudioOutput;
class QMediaPlayer;

namespace quorvel {

class AudioPlayback : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void setSource(const QString& path) = 0; // empty: none
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual bool isPlaying() const = 0;
    virtual qint64 position() const = 0; // milliseconds
    virtual qint64 duration() const = 0; // milliseconds, 0 while unknown
    virtual void setPosition(qint64 milliseconds) = 0;
    virtual void setRate(double rate) = 0;

signals:
    void positionChanged(qint64 milliseconds);
    void durationChanged(qint64 milliseconds);
    void playingChanged(bool playing);
    // The file cannot be played (missing, damaged, no decoder).
    void failed(const QString& reason);
};

// Picks the FFmpeg media backend unless QT_MEDIA_BACKEND names one. Qt 6.4 defaults to GStreamer
// on Linux, whose reported position stops moving for seconds or for good after a seek or a start
// from pause while the audio keeps playing, so the transcript's highlight stood still. Must run
// before anything touches Qt Multimedia (the backend is chosen once per process).
void preferMediaBackend();

class MediaAudioPlayback : public AudioPlayback {
    Q_OBJECT
public:
    explicit MediaAudioPlayback(QObject* parent = nullptr);
    ~MediaAudioPlayback() override;

    void setSource(const QString& path) override;
    void play() override;
    void pause() override;
    bool isPlaying() const override;
    qint64 position() const override;
    qint64 duration() const override;
    void setPosition(qint64 milliseconds) override;
    void setRate(double rate) override;

private:
    // Made with the first file: a window without recordings never loads the media backend.
    QMediaPlayer* player();

    QMediaPlayer* m_player = nullptr;
    QAudioOutput* m_output = nullptr;
    double m_rate = 1.0;
};

} // namespace quorvel

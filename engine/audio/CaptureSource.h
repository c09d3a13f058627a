// Where live audio comes from: a Qt Multimedia input device, or an audio file played as if it were
// one (QUORVEL_FAKE_MIC). Sources live on the capture thread and push raw frames to a sink there.
#pragma once

#include "engine/EngineTypes.h"

#include <QAudioDevice>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class QAudioSource;
class QIODevice;
class QTimer;

namespace quorvel::engine {

struct RawAudioFormat {
    int sampleRate = 0;
    int channels = 0;
    int avSampleFormat = 0; // packed AVSampleFormat
};

class CaptureSource : public QObject {
    Q_OBJECT
public:
    // Interleaved frames in the format start() returned.
    using Sink = std::function<void(const uint8_t* data, int frames)>;

    // Called on the capture thread. Returns the format the frames will arrive in.
    virtual Expected<RawAudioFormat> start(Sink sink) = 0;
    virtual void stop() = 0;
};

// Identifier of the device the fake microphone shows up as.
inline const QString kFakeMicrophoneId = QStringLiteral("quorvel-fake-microphone");

// Path of the fake microphone's file (QUORVEL_FAKE_MIC), empty when not set.
QString fakeMicrophonePath();
// QUORVEL_FAKE_MIC_SPEED, default 1 (real time).
double fakeMicrophoneSpeed();

class DeviceCaptureSource : public CaptureSource {
    Q_OBJECT
public:
    explicit DeviceCaptureSource(QAudioDevice device);
    ~DeviceCaptureSource() override;
    Expected<RawAudioFormat> start(Sink sink) override;
    void stop() override;

private:
    void readAvailable();

    QAudioDevice m_device;
    QAudioSource* m_audio = nullptr;
    QIODevice* m_io = nullptr;
    Sink m_sink;
    int m_bytesPerFrame = 0;
    QByteArray m_leftover;
};

// Plays an audio file as live input: the file, then silence, at `speed` times real time.
class FileCaptureSource : public CaptureSource {
    Q_OBJECT
public:
    FileCaptureSource(QString path, double speed);
    ~FileCaptureSource() override;
    Expected<RawAudioFormat> start(Sink sink) override;
    void stop() override;

private:
    void tick();

    QString m_path;
    double m_speed = 1.0;
    Sink m_sink;
    QTimer* m_timer = nullptr;
    QElapsedTimer m_clock;
    std::vector<float> m_audio;
    int m_rate = 0;
    int m_channels = 0;
    int64_t m_framesPlayed = 0;
    int64_t m_cursor = 0; // frames of the file already played
    std::vector<float> m_silence;
};

} // namespace quorvel::engine

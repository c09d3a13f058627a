/*
 * Two capture sources that push interleaved frames to a sink on the thread that called start. The
 * device source opens a QAudioSource in the device's preferred format, with a 48 kHz mono Int16
 * fallback, maps that format to an FFmpeg sample format and forwards whole frames on each
 * readyRead. The file source decodes its file once, at the file's own rate and channel count, then
 * a precise timer hands out the frames due by elapsed time times speed, with silence after the
 * end. It keeps its file position across stop and start. The fake-microphone settings are read
 * from environment variables.
 */
#include "engine/audio/CaptureSource.h"

#include "engine/audio/AudioFileLoader.h"

#include <QAudioSource>
#include <QIODevice>
#include <QTimer>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace quorvel::engine {

QString fakeMicrophonePath() {
    return qEnvironmentVariable("QUORVEL_FAKE_MIC");
}

double fakeMicrophoneSpeed() {
    bool ok = false;
    const double speed = qEnvironmentVariable("QUORVEL_FAKE_MIC_SPEED").toDouble(&ok);
    // An unparsable, non-positive or non-finite value gives 1; larger values are capped at 1000.
    // For example, "0" becomes 1 and "5000" becomes 1000.
    return ok && speed > 0.0 && std::isfinite(speed) ? std::min(speed, 1000.0) : 1.0;
}

DeviceCaptureSource::DeviceCaptureSource(QAudioDevice device)
    : m_device(std::move(device)) {}

DeviceCaptureSource::~DeviceCaptureSource() {
    stop();
}

Expected<RawAudioFormat> DeviceCaptureSource::start(Sink sink) {
    QAudioFormat format = m_device.preferredFormat();
    if (format.sampleRate() <= 0 || format.channelCount() <= 0 ||
        format.sampleFormat() == QAudioFormat::Unknown) {
        format.setSampleRate(48000);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
    }
    // Only formats with an FFmpeg packed equivalent are accepted; any other format fails before
    // the device is opened.
    int avFormat = AV_SAMPLE_FMT_S16;
    switch (format.sampleFormat()) {
    case QAudioFormat::UInt8:
        avFormat = AV_SAMPLE_FMT_U8;
        break;
    case QAudioFormat::Int16:
        avFormat = AV_SAMPLE_FMT_S16;
        break;
    case QAudioFormat::Int32:
        avFormat = AV_SAMPLE_FMT_S32;
        break;
    case QAudioFormat::Float:
        avFormat = AV_SAMPLE_FMT_FLT;
        break;
    default:
        return makeError(EngineErrorKind::captureFailed,
                         QStringLiteral("The microphone offers no usable sample format"));
    }
    m_audio = new QAudioSource(m_device, format, this);
    // About 0.1 s per read keeps latency low without waking the thread too often.
    m_audio->setBufferSize(format.bytesForDuration(100000) * 2);
    m_io = m_audio->start();
    if (!m_io || m_audio->error() != QAudio::NoError) {
        // Deletes the half-opened QAudioSource so a later start begins from nothing.
        stop();
        return makeError(EngineErrorKind::captureFailed,
                         QStringLiteral("Could not open the microphone \"%1\"").arg(m_device.description()));
    }
    m_sink = std::move(sink);
    m_bytesPerFrame = format.bytesPerFrame();
    connect(m_io, &QIODevice::readyRead, this, &DeviceCaptureSource::readAvailable);
    return RawAudioFormat{format.sampleRate(), format.channelCount(), avFormat};
}

void DeviceCaptureSource::readAvailable() {
    if (!m_io || m_bytesPerFrame <= 0) {
        return;
    }
    m_leftover += m_io->readAll();
    // Only whole frames are passed on and the remainder is kept. For example, with stereo Int16 (4
    // bytes per frame) and 10 bytes read, 2 frames are sent and 2 bytes wait for the next read.
    const int frames = static_cast<int>(m_leftover.size() / m_bytesPerFrame);
    if (frames > 0 && m_sink) {
        m_sink(reinterpret_cast<const uint8_t*>(m_leftover.constData()), frames);
    }
    m_leftover.remove(0, frames * m_bytesPerFrame);
}

void DeviceCaptureSource::stop() {
    if (m_audio) {
        if (m_io) {
            // Disconnects first, then drains what is already buffered so it reaches the sink
            // before the sink is cleared.
            disconnect(m_io, nullptr, this, nullptr);
            readAvailable();
        }
        m_audio->stop();
        delete m_audio;
        m_audio = nullptr;
        m_io = nullptr;
    }
    m_sink = nullptr;
    m_leftover.clear();
}

FileCaptureSource::FileCaptureSource(QString path, double speed)
    : m_path(std::move(path))
    , m_speed(speed > 0.0 ? speed : 1.0) {}

FileCaptureSource::~FileCaptureSource() {
    stop();
}

Expected<RawAudioFormat> FileCaptureSource::start(Sink sink) {
    // The file is decoded only on the first start. DecodeTarget{0, 0} keeps the file's own rate
    // and channel count, with the default length limit.
    if (m_audio.empty() && m_rate == 0) {
        auto decoded = decodeAudioFile(m_path, DecodeTarget{0, 0});
        if (!decoded) {
            return makeError(
                EngineErrorKind::captureFailed,
                QStringLiteral("The test microphone cannot play its file: %1").arg(decoded.error().message));
        }
        m_rate = decoded->sampleRate;
        m_channels = decoded->channels;
        m_audio = std::move(decoded->samples);
    }
    m_sink = std::move(sink);
    // The clock and frame count restart on each start but the cursor does not, so a pause loses no
    // file audio and the paused time is not made up.
    m_framesPlayed = 0;
    m_clock.start();
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setTimerType(Qt::PreciseTimer);
        connect(m_timer, &QTimer::timeout, this, &FileCaptureSource::tick);
    }
    // Ticks every 100 / speed ms, clamped to 1–20 ms. Speed 1 gives 100, clamped to 20; speed 10
    // gives 10; speed 1000 rounds to 0, clamped to 1.
    m_timer->start(std::clamp(static_cast<int>(std::lround(100.0 / m_speed)), 1, 20));
    return RawAudioFormat{m_rate, m_channels, AV_SAMPLE_FMT_FLT};
}

void FileCaptureSource::tick() {
    if (!m_sink) {
        return;
    }
    // Frames due by now at the chosen speed; the file resumes where a pause left it.
    const auto due = static_cast<int64_t>(m_clock.nsecsElapsed() * 1e-9 * m_rate * m_speed);
    int64_t todo = due - m_framesPlayed;
    const int64_t fileFrames = static_cast<int64_t>(m_audio.size()) / std::max(m_channels, 1);
    while (todo > 0) {
        int64_t chunk = 0;
        if (m_cursor < fileFrames) {
            chunk = std::min(todo, fileFrames - m_cursor);
            m_sink(reinterpret_cast<const uint8_t*>(m_audio.data() + m_cursor * m_channels),
                   static_cast<int>(chunk));
            m_cursor += chunk;
        } else {
            // After the file ends, silence is sent in chunks of at most one second of frames.
            chunk = std::min<int64_t>(todo, m_rate);
            m_silence.assign(static_cast<size_t>(chunk) * m_channels, 0.0f);
            m_sink(reinterpret_cast<const uint8_t*>(m_silence.data()), static_cast<int>(chunk));
        }
        todo -= chunk;
        m_framesPlayed += chunk;
    }
}

void FileCaptureSource::stop() {
    if (m_timer) {
        m_timer->stop();
    }
    m_sink = nullptr;
}

} // namespace quorvel::engine

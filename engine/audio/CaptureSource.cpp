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

double usableFakeMicrophoneSpeed(double speed) {
    return speed > 0.0 && std::isfinite(speed) ? std::min(speed, 1000.0) : 1.0;
}

DeviceCaptureSource::DeviceCaptureSource(QAudioDevice device)
    : device_(std::move(device)) {}

DeviceCaptureSource::~DeviceCaptureSource() {
    stop();
}

Expected<RawAudioFormat> DeviceCaptureSource::start(Sink sink) {
    QAudioFormat format = device_.preferredFormat();
    if (format.sampleRate() <= 0 || format.channelCount() <= 0 ||
        format.sampleFormat() == QAudioFormat::Unknown) {
        format.setSampleRate(48000);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
    }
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
    audio_ = new QAudioSource(device_, format, this);
    // About 0.1 s per read keeps latency low without waking the thread too often.
    audio_->setBufferSize(format.bytesForDuration(100000) * 2);
    io_ = audio_->start();
    if (!io_ || audio_->error() != QAudio::NoError) {
        stop();
        return makeError(EngineErrorKind::captureFailed,
                         QStringLiteral("Could not open the microphone \"%1\"").arg(device_.description()));
    }
    sink_ = std::move(sink);
    bytesPerFrame_ = format.bytesPerFrame();
    connect(io_, &QIODevice::readyRead, this, &DeviceCaptureSource::readAvailable);
    return RawAudioFormat{format.sampleRate(), format.channelCount(), avFormat};
}

void DeviceCaptureSource::readAvailable() {
    if (!io_ || bytesPerFrame_ <= 0) {
        return;
    }
    leftover_ += io_->readAll();
    const int frames = static_cast<int>(leftover_.size() / bytesPerFrame_);
    if (frames > 0 && sink_) {
        sink_(reinterpret_cast<const uint8_t*>(leftover_.constData()), frames);
    }
    leftover_.remove(0, frames * bytesPerFrame_);
}

void DeviceCaptureSource::stop() {
    if (audio_) {
        if (io_) {
            disconnect(io_, nullptr, this, nullptr);
            readAvailable();
        }
        audio_->stop();
        delete audio_;
        audio_ = nullptr;
        io_ = nullptr;
    }
    sink_ = nullptr;
    leftover_.clear();
}

FileCaptureSource::FileCaptureSource(QString path, double speed)
    : path_(std::move(path))
    , speed_(speed > 0.0 ? speed : 1.0) {}

FileCaptureSource::~FileCaptureSource() {
    stop();
}

Expected<RawAudioFormat> FileCaptureSource::start(Sink sink) {
    if (audio_.empty() && rate_ == 0) {
        auto decoded = decodeAudioFile(path_, DecodeTarget{0, 0});
        if (!decoded) {
            return makeError(
                EngineErrorKind::captureFailed,
                QStringLiteral("The test microphone cannot play its file: %1").arg(decoded.error().message));
        }
        rate_ = decoded->sampleRate;
        channels_ = decoded->channels;
        audio_ = std::move(decoded->samples);
    }
    sink_ = std::move(sink);
    framesPlayed_ = 0;
    clock_.start();
    if (!timer_) {
        timer_ = new QTimer(this);
        timer_->setTimerType(Qt::PreciseTimer);
        connect(timer_, &QTimer::timeout, this, &FileCaptureSource::tick);
    }
    timer_->start(std::clamp(static_cast<int>(std::lround(100.0 / speed_)), 1, 20));
    return RawAudioFormat{rate_, channels_, AV_SAMPLE_FMT_FLT};
}

void FileCaptureSource::tick() {
    if (!sink_) {
        return;
    }
    // Frames due by now at the chosen speed; the file resumes where a pause left it.
    const auto due = static_cast<int64_t>(clock_.nsecsElapsed() * 1e-9 * rate_ * speed_);
    int64_t todo = due - framesPlayed_;
    const int64_t fileFrames = static_cast<int64_t>(audio_.size()) / std::max(channels_, 1);
    while (todo > 0) {
        int64_t chunk = 0;
        if (cursor_ < fileFrames) {
            chunk = std::min(todo, fileFrames - cursor_);
            sink_(reinterpret_cast<const uint8_t*>(audio_.data() + cursor_ * channels_),
                  static_cast<int>(chunk));
            cursor_ += chunk;
        } else {
            chunk = std::min<int64_t>(todo, rate_);
            silence_.assign(static_cast<size_t>(chunk) * channels_, 0.0f);
            sink_(reinterpret_cast<const uint8_t*>(silence_.data()), static_cast<int>(chunk));
        }
        todo -= chunk;
        framesPlayed_ += chunk;
    }
}

void FileCaptureSource::stop() {
    if (timer_) {
        timer_->stop();
    }
    sink_ = nullptr;
}

} // namespace quorvel::engine

#include "engine/audio/AudioProcessor.h"

#include "engine/audio/CaptureSource.h"
#include "engine/audio/Resampler.h"
#include "engine/audio/VoiceDetection.h"

#include <QFileInfo>
#include <QMediaDevices>
#include <QPromise>
#include <QThread>

#include <algorithm>

namespace quorvel::engine {

namespace {

QFuture<Expected<void>> readyFuture(Expected<void> value) {
    QPromise<Expected<void>> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}

std::optional<QAudioDevice> qtDevice(const QString& id) {
    for (const QAudioDevice& device : QMediaDevices::audioInputs()) {
        if (QString::fromUtf8(device.id()) == id) {
            return device;
        }
    }
    return std::nullopt;
}

} // namespace

AudioProcessor::AudioProcessor(FakeMicrophone fakeMicrophone)
    : fakeMicrophone_{fakeMicrophone.file, usableFakeMicrophoneSpeed(fakeMicrophone.speed)}
    , thread_(new QThread)
    , meter_(std::make_unique<RelativeEnergyMeter>()) {
    thread_->setObjectName(QStringLiteral("quorvel-capture"));
    context_ = new QObject;
    context_->moveToThread(thread_);
    thread_->start();
    factory_ = [fake = fakeMicrophone_](const AudioDevice& device) -> std::unique_ptr<CaptureSource> {
        if (device.id == kFakeMicrophoneId) {
            return std::make_unique<FileCaptureSource>(fake.file, fake.speed);
        }
        if (auto qt = qtDevice(device.id)) {
            return std::make_unique<DeviceCaptureSource>(*qt);
        }
        return nullptr;
    };
}

AudioProcessor::~AudioProcessor() {
    QMetaObject::invokeMethod(
        context_, [this] { closeSource(true); }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete context_;
    delete thread_;
}

QList<AudioDevice> AudioProcessor::audioDevices() const {
    const QString fake = fakeMicrophone_.file;
    if (!fake.isEmpty()) {
        return {AudioDevice{kFakeMicrophoneId,
                            QStringLiteral("Test microphone (%1)").arg(QFileInfo(fake).fileName())}};
    }
    QList<AudioDevice> devices;
    for (const QAudioDevice& device : QMediaDevices::audioInputs()) {
        devices.append(AudioDevice{QString::fromUtf8(device.id()), device.description()});
    }
    return devices;
}

bool AudioProcessor::requestRecordPermission() const {
    const QString fake = fakeMicrophone_.file;
    if (!fake.isEmpty()) {
        return QFileInfo(fake).isReadable();
    }
    // There is no permission prompt on this platform: the question is whether a device can be
    // opened at all.
    return !QMediaDevices::defaultAudioInput().isNull() || !QMediaDevices::audioInputs().isEmpty();
}

std::optional<AudioDevice> AudioProcessor::findDevice(const std::optional<QString>& deviceId) const {
    const QList<AudioDevice> devices = audioDevices();
    if (devices.isEmpty()) {
        return std::nullopt;
    }
    if (deviceId && !deviceId->isEmpty()) {
        for (const AudioDevice& device : devices) {
            if (device.id == *deviceId) {
                return device;
            }
        }
        return std::nullopt;
    }
    if (fakeMicrophone_.file.isEmpty()) {
        const QAudioDevice preferred = QMediaDevices::defaultAudioInput();
        if (!preferred.isNull()) {
            return AudioDevice{QString::fromUtf8(preferred.id()), preferred.description()};
        }
    }
    return devices.first();
}

void AudioProcessor::setSourceFactory(SourceFactory factory) {
    QMetaObject::invokeMethod(
        context_, [this, factory = std::move(factory)]() mutable { factory_ = std::move(factory); },
        Qt::BlockingQueuedConnection);
}

QFuture<Expected<void>> AudioProcessor::startLiveCapture(std::optional<QString> deviceId,
                                                         BufferCallback callback) {
    return openSource(std::move(deviceId), std::move(callback));
}

QFuture<Expected<void>> AudioProcessor::resumeCapture(std::optional<QString> deviceId,
                                                      BufferCallback callback) {
    return openSource(std::move(deviceId), std::move(callback));
}

QFuture<Expected<void>> AudioProcessor::openSource(std::optional<QString> deviceId, BufferCallback callback) {
    const std::optional<AudioDevice> device = findDevice(deviceId);
    if (!device) {
        return readyFuture(makeError(EngineErrorKind::microphoneUnavailable, kMicrophoneUnavailableMessage));
    }
    auto promise = std::make_shared<QPromise<Expected<void>>>();
    QFuture<Expected<void>> future = promise->future();
    promise->start();
    QMetaObject::invokeMethod(
        context_, [this, promise, device = *device, callback = std::move(callback)]() mutable {
            // A paused source of the same device continues where it stopped (a file source keeps its
            // position); anything else starts afresh.
            if (source_ && sourceDeviceId_ != device.id) {
                closeSource(true);
            } else if (source_) {
                closeSource(false);
            }
            if (!source_) {
                source_ = factory_ ? factory_(device) : nullptr;
                sourceDeviceId_ = device.id;
            }
            if (!source_) {
                promise->addResult(
                    makeError(EngineErrorKind::microphoneUnavailable, kMicrophoneUnavailableMessage));
                promise->finish();
                return;
            }
            auto format =
                source_->start([this](const uint8_t* data, int frames) { acceptSourceData(data, frames); });
            if (!format) {
                source_.reset();
                promise->addResult(format.error());
                promise->finish();
                return;
            }
            // A paused stream keeps its converter, so the filter state carries over and resuming adds
            // no seam; a new format needs a new one.
            if (resampler_ &&
                (resampler_->inRate() != format->sampleRate || resampler_->inChannels() != format->channels ||
                 resampler_->inFormat() != format->avSampleFormat)) {
                flushResampler();
            }
            if (!resampler_) {
                auto resampler = Resampler::create(format->sampleRate, format->channels,
                                                   format->avSampleFormat, kEngineSampleRate, 1);
                if (!resampler) {
                    source_->stop();
                    source_.reset();
                    promise->addResult(makeError(EngineErrorKind::captureFailed, resampler.error().message));
                    promise->finish();
                    return;
                }
                resampler_ = std::move(resampler.value());
            }
            callback_ = std::move(callback);
            {
                std::lock_guard lock(mutex_);
                capturing_ = true;
            }
            promise->addResult(Expected<void>());
            promise->finish();
        });
    return future;
}

void AudioProcessor::pauseCapture() {
    QMetaObject::invokeMethod(context_, [this] { closeSource(false); });
}

void AudioProcessor::stopCapture() {
    QMetaObject::invokeMethod(context_, [this] { closeSource(true); });
}

bool AudioProcessor::isCapturing() const {
    std::lock_guard lock(mutex_);
    return capturing_;
}

void AudioProcessor::closeSource(bool destroy) {
    if (source_) {
        source_->stop();
    }
    if (destroy) {
        flushResampler();
        source_.reset();
        sourceDeviceId_.clear();
    }
    flushPending();
    callback_ = nullptr;
    std::lock_guard lock(mutex_);
    capturing_ = false;
}

void AudioProcessor::flushResampler() {
    if (resampler_) {
        std::vector<float> tail;
        resampler_->flush(tail);
        resampler_.reset();
        appendConverted(tail);
    }
}

void AudioProcessor::acceptSourceData(const uint8_t* data, int frames) {
    if (!resampler_ || frames <= 0) {
        return;
    }
    converted_.clear();
    const uint8_t* planes[1] = {data};
    if (resampler_->convert(planes, frames, converted_)) {
        appendConverted(converted_);
    }
}

void AudioProcessor::appendConverted(const std::vector<float>& converted) {
    size_t offset = 0;
    while (offset < converted.size()) {
        const size_t take = std::min(converted.size() - offset, kEnergyBufferSamples - pending_.size());
        pending_.insert(pending_.end(), converted.begin() + static_cast<std::ptrdiff_t>(offset),
                        converted.begin() + static_cast<std::ptrdiff_t>(offset + take));
        offset += take;
        if (pending_.size() == static_cast<size_t>(kEnergyBufferSamples)) {
            flushPending();
        }
    }
}

void AudioProcessor::flushPending() {
    if (pending_.empty()) {
        return;
    }
    const float energy = meter_->push(pending_);
    {
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), pending_.begin(), pending_.end());
        energy_.push_back(energy);
    }
    if (callback_) {
        callback_(pending_);
    }
    pending_.clear();
}

std::vector<float> AudioProcessor::capturedSamples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

std::size_t AudioProcessor::capturedSampleCount() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

std::vector<float> AudioProcessor::relativeEnergy() const {
    std::lock_guard lock(mutex_);
    return energy_;
}

void AudioProcessor::purgeSamples(std::size_t keep) {
    std::lock_guard lock(mutex_);
    if (keep < samples_.size()) {
        samples_.erase(samples_.begin(), samples_.end() - static_cast<std::ptrdiff_t>(keep));
    }
    const size_t keepEnergies = (keep + kEnergyBufferSamples - 1) / kEnergyBufferSamples;
    if (keepEnergies < energy_.size()) {
        energy_.erase(energy_.begin(), energy_.end() - static_cast<std::ptrdiff_t>(keepEnergies));
    }
}

} // namespace quorvel::engine

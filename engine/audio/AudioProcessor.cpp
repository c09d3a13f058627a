/*
 * Captures live audio on a dedicated thread and turns it into one shared 16 kHz mono buffer with
 * one relative-energy value per block. All work on the source, resampler, pending block and
 * callback is posted to m_context, so those members are only touched on the capture thread, and
 * open requests report back through a QPromise. Data flows from the source's sink through
 * acceptSourceData, then the Resampler, then appendConverted, which cuts it into
 * kEnergyBufferSamples blocks, then flushPending, which scores each block, appends it under
 * m_mutex and hands it to the callback. Reader methods on other threads only take m_mutex.
 */
#include "engine/audio/AudioProcessor.h"

#include "engine/audio/CaptureSource.h"
#include "engine/audio/RelativeEnergyMeter.h"
#include "engine/audio/Resampler.h"

#include <QFileInfo>
#include <QMediaDevices>
#include <QPromise>
#include <QThread>

#include <algorithm>

namespace quorvel::engine {

namespace {

// Builds an already-finished future, so errors found on the calling thread need no trip to the
// capture thread.
QFuture<Expected<void>> readyFuture(Expected<void> value) {
    QPromise<Expected<void>> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}

// Linear search over the current inputs; a device that has been unplugged since it was listed
// yields nullopt.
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
    : m_fakeMicrophone{fakeMicrophone.file, usableFakeMicrophoneSpeed(fakeMicrophone.speed)}
    , m_thread(new QThread)
    , m_meter(std::make_unique<RelativeEnergyMeter>()) {
    m_thread->setObjectName(QStringLiteral("quorvel-capture"));
    // Created without a parent so it can be moved to the capture thread; it is deleted only after
    // that thread has stopped.
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
    // The factory holds its own copy of the fake-microphone settings. A nullptr result is reported
    // by openSource as microphoneUnavailable.
    m_factory = [fake = m_fakeMicrophone](const AudioDevice& device) -> std::unique_ptr<CaptureSource> {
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
    // Blocks until the source is closed and the resampler's tail is flushed on the capture thread,
    // before that thread is told to quit.
    QMetaObject::invokeMethod(
        m_context, [this] { closeSource(true); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_context;
    delete m_thread;
}

QList<AudioDevice> AudioProcessor::audioDevices() const {
    const QString fake = m_fakeMicrophone.file;
    // When a fake microphone is configured, it is the only device listed, and real inputs are
    // hidden.
    if (!fake.isEmpty()) {
        return {AudioDevice{kFakeMicrophoneId,
                            QStringLiteral("Test microphone (%1)").arg(QFileInfo(fake).fileName())}};
    }
    QList<AudioDevice> devices;
    // The system's default input first: it is the choice until the user picks one, and stands in
    // for a chosen one that is unplugged.
    const QByteArray defaultId = QMediaDevices::defaultAudioInput().id();
    for (const QAudioDevice& device : QMediaDevices::audioInputs()) {
        const AudioDevice entry{QString::fromUtf8(device.id()), device.description()};
        if (!defaultId.isEmpty() && device.id() == defaultId)
            devices.prepend(entry);
        else
            devices.append(entry);
    }
    return devices;
}

bool AudioProcessor::requestRecordPermission() const {
    const QString fake = m_fakeMicrophone.file;
    if (!fake.isEmpty()) {
        return QFileInfo(fake).isReadable();
    }
    // There is no permission prompt on this platform: the question is whether a device can be
    // opened at all.
    return !QMediaDevices::defaultAudioInput().isNull() || !QMediaDevices::audioInputs().isEmpty();
}

// An explicit id must match a listed device, with no fallback. Without one, the system default is
// used for real devices; otherwise the first listed device is used, which is the fake one when
// configured.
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
    if (m_fakeMicrophone.file.isEmpty()) {
        const QAudioDevice preferred = QMediaDevices::defaultAudioInput();
        if (!preferred.isNull()) {
            return AudioDevice{QString::fromUtf8(preferred.id()), preferred.description()};
        }
    }
    return devices.first();
}

void AudioProcessor::setSourceFactory(SourceFactory factory) {
    // Blocks until the swap is done on the capture thread, so the next open already uses the new
    // factory; calling it from the capture thread itself would deadlock.
    QMetaObject::invokeMethod(
        m_context, [this, factory = std::move(factory)]() mutable { m_factory = std::move(factory); },
        Qt::BlockingQueuedConnection);
}

QFuture<Expected<void>> AudioProcessor::startLiveCapture(std::optional<QString> deviceId,
                                                         BufferCallback callback) {
    // Start and resume share openSource; whether the buffer continues depends only on the device
    // id, not on which call was made.
    return openSource(std::move(deviceId), std::move(callback));
}

QFuture<Expected<void>> AudioProcessor::resumeCapture(std::optional<QString> deviceId,
                                                      BufferCallback callback) {
    return openSource(std::move(deviceId), std::move(callback));
}

QFuture<Expected<void>> AudioProcessor::openSource(std::optional<QString> deviceId, BufferCallback callback) {
    // The device is looked up on the caller's thread, so a missing device fails at once with a
    // finished future.
    const std::optional<AudioDevice> device = findDevice(deviceId);
    if (!device) {
        return readyFuture(makeError(EngineErrorKind::microphoneUnavailable, kMicrophoneUnavailableMessage));
    }
    // The promise is shared between this call, which returns its future in the started state, and
    // the queued lambda, which finishes it.
    auto promise = std::make_shared<QPromise<Expected<void>>>();
    QFuture<Expected<void>> future = promise->future();
    promise->start();
    QMetaObject::invokeMethod(m_context, [this, promise, device = *device,
                                          callback = std::move(callback)]() mutable {
        // A paused source of the same device continues where it stopped (a file source keeps its
        // position); anything else starts afresh.
        if (m_source && m_sourceDeviceId != device.id) {
            // A different device tears down the old source and resampler; the same device only
            // stops them and keeps both for reuse.
            closeSource(true);
        } else if (m_source) {
            closeSource(false);
        }
        if (!m_source) {
            // A missing factory is treated the same as an unknown device.
            m_source = m_factory ? m_factory(device) : nullptr;
            m_sourceDeviceId = device.id;
        }
        if (!m_source) {
            promise->addResult(
                makeError(EngineErrorKind::microphoneUnavailable, kMicrophoneUnavailableMessage));
            promise->finish();
            return;
        }
        auto format =
            m_source->start([this](const uint8_t* data, int frames) { acceptSourceData(data, frames); });
        // If the source fails to start, it is dropped so the next attempt builds a new one; the
        // resampler is left as it was.
        if (!format) {
            m_source.reset();
            promise->addResult(format.error());
            promise->finish();
            return;
        }
        // A paused stream keeps its converter, so the filter state carries over and resuming adds
        // no seam; a new format needs a new one.
        if (m_resampler &&
            (m_resampler->inRate() != format->sampleRate || m_resampler->inChannels() != format->channels ||
             m_resampler->inFormat() != format->avSampleFormat)) {
            // Emits the old converter's tail into the pending block and then resets it, so a new
            // converter is built below for the new format.
            flushResampler();
        }
        if (!m_resampler) {
            auto resampler = Resampler::create(format->sampleRate, format->channels, format->avSampleFormat,
                                               kEngineSampleRate, 1);
            if (!resampler) {
                // The source is stopped before it is destroyed, because no converter exists to
                // take its data.
                m_source->stop();
                m_source.reset();
                promise->addResult(makeError(EngineErrorKind::captureFailed, resampler.error().message));
                promise->finish();
                return;
            }
            m_resampler = std::move(resampler.value());
        }
        // The callback and the capturing flag are set only after every step has succeeded.
        m_callback = std::move(callback);
        {
            std::lock_guard lock(m_mutex);
            m_capturing = true;
        }
        promise->addResult(Expected<void>());
        promise->finish();
    });
    return future;
}

void AudioProcessor::pauseCapture() {
    // Neither pause nor stop waits for the capture thread. Pause keeps the source and resampler so
    // a resume on the same device continues seamlessly.
    QMetaObject::invokeMethod(m_context, [this] { closeSource(false); });
}

void AudioProcessor::stopCapture() {
    QMetaObject::invokeMethod(m_context, [this] { closeSource(true); });
}

bool AudioProcessor::isCapturing() const {
    std::lock_guard lock(m_mutex);
    return m_capturing;
}

void AudioProcessor::closeSource(bool destroy) {
    if (m_source) {
        // The source is stopped first, so no more data arrives while the rest is flushed.
        m_source->stop();
    }
    if (destroy) {
        // On destroy, the resampler's delayed samples go into the pending block before it is
        // flushed, so the end of the stream is kept.
        flushResampler();
        m_source.reset();
        m_sourceDeviceId.clear();
    }
    // A partial block is flushed even if it holds fewer than kEnergyBufferSamples samples. The
    // callback is cleared afterwards, so it still receives that last block.
    flushPending();
    m_callback = nullptr;
    std::lock_guard lock(m_mutex);
    m_capturing = false;
}

void AudioProcessor::flushResampler() {
    if (m_resampler) {
        std::vector<float> tail;
        m_resampler->flush(tail);
        // The converter is reset before its tail is appended; the tail may be empty.
        m_resampler.reset();
        appendConverted(tail);
    }
}

void AudioProcessor::acceptSourceData(const uint8_t* data, int frames) {
    // Data that arrives before a resampler exists, or empty data, is dropped.
    if (!m_resampler || frames <= 0) {
        return;
    }
    m_converted.clear();
    // Sources deliver packed, interleaved frames, so a single plane is passed.
    const uint8_t* planes[1] = {data};
    // m_converted is reused scratch space; a failed conversion silently drops that chunk.
    if (m_resampler->convert(planes, frames, m_converted)) {
        appendConverted(m_converted);
    }
}

void AudioProcessor::appendConverted(const std::vector<float>& converted) {
    size_t offset = 0;
    while (offset < converted.size()) {
        // Fills the pending block up to exactly kEnergyBufferSamples. For example, with 1000
        // samples pending and 2500 converted: 600 are taken and flushed, then 1600 are taken and
        // flushed, and 300 stay pending.
        const size_t take = std::min(converted.size() - offset, kEnergyBufferSamples - m_pending.size());
        m_pending.insert(m_pending.end(), converted.begin() + static_cast<std::ptrdiff_t>(offset),
                         converted.begin() + static_cast<std::ptrdiff_t>(offset + take));
        offset += take;
        if (m_pending.size() == static_cast<size_t>(kEnergyBufferSamples)) {
            flushPending();
        }
    }
}

void AudioProcessor::flushPending() {
    if (m_pending.empty()) {
        return;
    }
    // The meter is used only on the capture thread, so it needs no lock.
    const float energy = m_meter->push(m_pending);
    {
        // Samples and their energy are appended under one lock, so readers never see a block
        // without its energy.
        std::lock_guard lock(m_mutex);
        m_samples.insert(m_samples.end(), m_pending.begin(), m_pending.end());
        m_energy.push_back(energy);
    }
    if (m_callback) {
        // Called outside the lock, so the callback may call the reader methods without deadlocking
        // on the non-recursive mutex.
        m_callback(m_pending);
    }
    m_pending.clear();
}

std::vector<float> AudioProcessor::capturedSamples(std::size_t maxCount) const {
    std::lock_guard lock(m_mutex);
    // Copies under the lock; kAllSamples or any oversized count returns everything.
    const auto end = m_samples.begin() + static_cast<std::ptrdiff_t>(std::min(maxCount, m_samples.size()));
    return std::vector<float>(m_samples.begin(), end);
}

std::size_t AudioProcessor::capturedSampleCount() const {
    std::lock_guard lock(m_mutex);
    return m_samples.size();
}

std::vector<float> AudioProcessor::relativeEnergy() const {
    std::lock_guard lock(m_mutex);
    return m_energy;
}

void AudioProcessor::dropSamples(std::size_t count) {
    std::lock_guard lock(m_mutex);
    count = std::min(count, m_samples.size());
    m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(count));
    // A buffer that still holds a kept sample keeps its energy.
    const size_t keepEnergies = (m_samples.size() + kEnergyBufferSamples - 1) / kEnergyBufferSamples;
    if (keepEnergies < m_energy.size()) {
        m_energy.erase(m_energy.begin(), m_energy.end() - static_cast<std::ptrdiff_t>(keepEnergies));
    }
    if (m_samples.empty()) {
        // Between sentences the whole queue may go; its block map then starts small again.
        std::deque<float>().swap(m_samples);
    }
}

} // namespace quorvel::engine

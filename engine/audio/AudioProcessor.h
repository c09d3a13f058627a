// Live audio capture into one growing 16 kHz mono buffer with a relative-energy history.
//
// Capture runs on a thread of its own; buffer callbacks are called there, one per 0.1 s of
// converted audio. Starting, pausing, resuming and stopping never wait for the device: the
// futures report when the device is open (or why it could not be opened).
//
// With a fake microphone configured, the only input device plays that audio file into the buffer
// instead of a microphone, followed by silence (a quiet room), at real-time speed times its speed,
// so the live loop runs on machines without a microphone.
#pragma once

#include "engine/EngineTypes.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThread;

namespace quorvel::engine {

class CaptureSource;
class RelativeEnergyMeter;
class Resampler;

// Receives each new buffer of 16 kHz mono samples (on the capture thread).
using BufferCallback = std::function<void(const std::vector<float>& buffer)>;

// A sample count that means "every sample there is".
inline constexpr std::size_t kAllSamples = std::numeric_limits<std::size_t>::max();

inline const QString kMicrophoneUnavailableMessage =
    QStringLiteral("No available microphone to record or stream");

class AudioProcessor : public QObject {
    Q_OBJECT
public:
    explicit AudioProcessor(FakeMicrophone fakeMicrophone = {});
    ~AudioProcessor() override;

    // Audio inputs: (device id, description).
    virtual QList<AudioDevice> audioDevices() const;
    // True when an input device exists that can be opened.
    virtual bool requestRecordPermission() const;

    // Starts capture on the device (the default input when none is given). Samples captured before
    // are kept until dropSamples. Fails with microphoneUnavailable when there is no such device.
    virtual QFuture<Expected<void>> startLiveCapture(std::optional<QString> deviceId,
                                                     BufferCallback callback);
    // Stops the device but keeps the buffer; resume continues it (on the given device, or the default).
    virtual void pauseCapture();
    virtual QFuture<Expected<void>> resumeCapture(std::optional<QString> deviceId, BufferCallback callback);
    virtual void stopCapture();
    bool isCapturing() const;

    // The oldest samples in the buffer, at most maxCount of them.
    virtual std::vector<float> capturedSamples(std::size_t maxCount = kAllSamples) const;
    virtual std::size_t capturedSampleCount() const;
    // Relative energy of every 0.1 s buffer in the buffer (oldest first).
    virtual std::vector<float> relativeEnergy() const;
    // Drops the oldest `count` samples (all when there are fewer) and the energies of the buffers
    // that held only those. Counted from the oldest end, so audio that arrives meanwhile is never
    // part of the cut.
    virtual void dropSamples(std::size_t count);

    // Builds the capture source for a device; exposed so tests and tools can feed their own source.
    using SourceFactory = std::function<std::unique_ptr<CaptureSource>(const AudioDevice& device)>;
    void setSourceFactory(SourceFactory factory);

    // Called on the capture thread with raw source data (see CaptureSource).
    void acceptSourceData(const uint8_t* data, int frames);

private:
    QFuture<Expected<void>> openSource(std::optional<QString> deviceId, BufferCallback callback);
    void closeSource(bool destroy);
    void flushResampler();
    void appendConverted(const std::vector<float>& converted);
    void flushPending();
    std::optional<AudioDevice> findDevice(const std::optional<QString>& deviceId) const;

    FakeMicrophone m_fakeMicrophone;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr; // lives on m_thread; runs the capture-thread work

    // Capture-thread state.
    SourceFactory m_factory;
    std::unique_ptr<CaptureSource> m_source;
    QString m_sourceDeviceId;
    std::vector<float> m_converted;
    std::unique_ptr<Resampler> m_resampler;
    std::vector<float> m_pending;
    std::unique_ptr<RelativeEnergyMeter> m_meter;
    BufferCallback m_callback;

    mutable std::mutex m_mutex;
    // A queue, not a vector: dropping the oldest audio gives its memory back, and the buffer never
    // reallocates (and copies) the whole backlog as it grows.
    std::deque<float> m_samples;
    std::vector<float> m_energy;
    bool m_capturing = false;
};

} // namespace quorvel::engine

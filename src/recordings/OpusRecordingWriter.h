// Writes 16 kHz mono audio into an Opus-in-Ogg file while it arrives. Encoding and file I/O run on
// a thread of the writer's own; append() only copies the samples into a queue, so it can be called
// from the capture thread. Ogg pages reach the file about once a second, so a crash of the process
// loses at most the last second or two of audio, and what is on disk always decodes.
#pragma once

#include <QFuture>
#include <QPromise>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace quorvel {

struct OpusRecordingOptions {
    // Speech at 16 kHz: 24 kbit/s keeps it clear at about 10 MB per hour.
    int bitrate = 24000;
    // How much audio an Ogg page holds at most before it is written out; bounds what a crash loses.
    int pageMilliseconds = 1000;
};

class OpusRecordingWriter {
public:
    static constexpr int kSampleRate = 16000;

    // Opens the file on the writer's thread (an existing file is replaced); a failure shows in
    // finish()'s result, and append() then drops the samples.
    explicit OpusRecordingWriter(QString path, OpusRecordingOptions options = {});
    // Finishes the file when finish() was not called; waits for the writer's thread.
    ~OpusRecordingWriter();
    OpusRecordingWriter(const OpusRecordingWriter&) = delete;
    OpusRecordingWriter& operator=(const OpusRecordingWriter&) = delete;

    // Any thread; never waits on the encoder or the disk.
    void append(std::span<const float> samples);
    // Encodes what is queued, closes the file and resolves with an error text (empty on success).
    // Later appends are dropped.
    QFuture<QString> finish();

    QString path() const { return m_path; }
    // Samples handed to append() so far.
    int64_t appendedSamples() const { return m_appended.load(); }
    // Samples whose encoded pages are in the file (what a crash at this moment would keep).
    int64_t durableSamples() const { return m_durable.load(); }

private:
    struct Encoder;
    void run();

    const QString m_path;
    const OpusRecordingOptions m_options;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::vector<float>> m_queue;
    bool m_finishing = false;
    QPromise<QString> m_done;
    QFuture<QString> m_doneFuture;
    std::atomic<int64_t> m_appended{0};
    std::atomic<int64_t> m_durable{0};
    std::thread m_thread;
};

} // namespace quorvel

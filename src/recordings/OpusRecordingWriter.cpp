/*
 * Records mono float audio to an Ogg Opus file with FFmpeg on a worker thread. append copies each
 * block of samples into a queue under a mutex. run takes the whole queue at once, feeds it to the
 * Encoder in whole frames, and after every batch publishes how many appended samples are already
 * flushed to the file. finish stops taking samples and returns a future that gets an empty string
 * on success or the first error; the destructor calls it and joins the thread.
 */
#include "recordings/OpusRecordingWriter.h"

#include <QFile>

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace quorvel {

namespace {

QString avErrorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

} // namespace

// Holds every FFmpeg object of one file; sample counts double as timestamps, since the codec time
// base is one sample.
struct OpusRecordingWriter::Encoder {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool headerWritten = false;
    bool smallLastFrame = false;
    int frameSize = 0;
    std::vector<float> pending; // samples short of a whole frame
    int64_t nextPts = 0;
    int64_t flushedAt = 0;  // samples sent to the encoder at the last page flush
    int64_t encodedEnd = 0; // end of the last packet written, in samples
    int64_t durableEnd = 0; // encodedEnd at the last page flush: audio the file holds
    int64_t pageSamples = kSampleRate;

    // Runs after a complete or a part-way open, so members may still be null; the IO context is
    // closed by hand because freeing the format context leaves it open.
    ~Encoder() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (format) {
            if (format->pb)
                avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    QString open(const QString& path, const OpusRecordingOptions& options) {
        // Samples per page: a pageMilliseconds of 500 gives half of kSampleRate. The floor of 1
        // means zero or negative settings flush on each call that sends a frame.
        pageSamples = std::max<int64_t>(1, int64_t(options.pageMilliseconds) * kSampleRate / 1000);
        const AVCodec* opus = avcodec_find_encoder_by_name("libopus");
        // Each failure returns its message and leaves the half-built state for the destructor; an
        // empty string means the encoder is ready.
        if (!opus)
            return QStringLiteral("FFmpeg has no libopus encoder");
        const QByteArray file = QFile::encodeName(path);
        int rc = avformat_alloc_output_context2(&format, nullptr, "ogg", file.constData());
        if (rc < 0 || !format)
            return QStringLiteral("Cannot make an Ogg file: %1").arg(avErrorText(rc));
        codec = avcodec_alloc_context3(opus);
        if (!codec)
            return QStringLiteral("Out of memory");
        codec->sample_rate = kSampleRate;
        codec->sample_fmt = AV_SAMPLE_FMT_FLT;
        av_channel_layout_default(&codec->ch_layout, 1);
        codec->bit_rate = options.bitrate;
        codec->time_base = AVRational{1, kSampleRate};
        if (format->oformat->flags & AVFMT_GLOBALHEADER)
            codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // libopus is set to its speech-oriented application mode.
        av_opt_set(codec->priv_data, "application", "voip", 0);
        rc = avcodec_open2(codec, opus, nullptr);
        if (rc < 0)
            return QStringLiteral("Cannot start the Opus encoder: %1").arg(avErrorText(rc));
        // A codec without a fixed frame size gets kSampleRate / 50 samples, which is 20
        // milliseconds.
        frameSize = codec->frame_size > 0 ? codec->frame_size : kSampleRate / 50;
        smallLastFrame = (opus->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
        stream = avformat_new_stream(format, nullptr);
        if (!stream)
            return QStringLiteral("Out of memory");
        stream->time_base = codec->time_base;
        rc = avcodec_parameters_from_context(stream->codecpar, codec);
        if (rc < 0)
            return avErrorText(rc);
        rc = avio_open(&format->pb, file.constData(), AVIO_FLAG_WRITE);
        if (rc < 0)
            return QStringLiteral("Cannot write \"%1\": %2").arg(path, avErrorText(rc));
        AVDictionary* muxerOptions = nullptr;
        // The muxer's page_duration is in microseconds, so 1000 ms becomes 1000000.
        av_dict_set_int(&muxerOptions, "page_duration", int64_t(options.pageMilliseconds) * 1000, 0);
        rc = avformat_write_header(format, &muxerOptions);
        av_dict_free(&muxerOptions);
        if (rc < 0)
            return QStringLiteral("Cannot write the Ogg header: %1").arg(avErrorText(rc));
        headerWritten = true;
        // The headers reach the file before any audio does.
        avio_flush(format->pb);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (!frame || !packet)
            return QStringLiteral("Out of memory");
        return {};
    }

    QString sendFrame(const float* samples, int count) {
        // Each frame gets a fresh buffer, since the encoder may still hold the previous one.
        av_frame_unref(frame);
        frame->nb_samples = count;
        frame->format = AV_SAMPLE_FMT_FLT;
        frame->sample_rate = kSampleRate;
        av_channel_layout_default(&frame->ch_layout, 1);
        int rc = av_frame_get_buffer(frame, 0);
        if (rc < 0)
            return avErrorText(rc);
        std::copy_n(samples, count, reinterpret_cast<float*>(frame->data[0]));
        // pts counts samples from the start, matching the one-sample time base.
        frame->pts = nextPts;
        nextPts += count;
        rc = avcodec_send_frame(codec, frame);
        if (rc < 0)
            return QStringLiteral("Opus encoding failed: %1").arg(avErrorText(rc));
        return writePackets();
    }

    QString writePackets() {
        for (;;) {
            const int rc = avcodec_receive_packet(codec, packet);
            // EAGAIN means the encoder wants more input and EOF means it is drained; either ends
            // the loop without error.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return {};
            if (rc < 0)
                return QStringLiteral("Opus encoding failed: %1").arg(avErrorText(rc));
            // The packet's end is taken in samples before the rescale to the stream's time base.
            const int64_t end = packet->pts + packet->duration;
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            const int written = av_write_frame(format, packet);
            av_packet_unref(packet);
            if (written < 0)
                return QStringLiteral("Cannot write the recording: %1").arg(avErrorText(written));
            // encodedEnd only grows, counting the samples that are in written packets.
            encodedEnd = std::max(encodedEnd, end);
        }
    }

    // Closes the Ogg page under way and hands it to the system, so a crash keeps it.
    QString flushPage() {
        int rc = av_write_frame(format, nullptr);
        if (rc < 0)
            return QStringLiteral("Cannot write the recording: %1").arg(avErrorText(rc));
        avio_flush(format->pb);
        if (format->pb->error < 0)
            return QStringLiteral("Cannot write the recording: %1").arg(avErrorText(format->pb->error));
        // flushedAt and durableEnd advance only after the flush succeeds; durableEnd is what run
        // reports as held by the file.
        flushedAt = nextPts;
        durableEnd = encodedEnd;
        return {};
    }

    QString encode(const std::vector<float>& samples) {
        // Example with frameSize 960: 500 pending plus 1000 new makes 1500, so one frame goes out
        // and 540 samples wait for the next call.
        pending.insert(pending.end(), samples.begin(), samples.end());
        size_t used = 0;
        while (pending.size() - used >= size_t(frameSize)) {
            if (QString error = sendFrame(pending.data() + used, frameSize); !error.isEmpty())
                return error;
            used += size_t(frameSize);
        }
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(used));
        // A page is closed once at least pageSamples have gone to the encoder since the last
        // flush.
        if (nextPts - flushedAt >= pageSamples)
            return flushPage();
        return {};
    }

    QString close() {
        if (!pending.empty()) {
            // A short last frame where the encoder takes one, else silence up to a whole frame.
            if (!smallLastFrame)
                pending.resize(size_t(frameSize), 0.0f);
            if (QString error = sendFrame(pending.data(), int(pending.size())); !error.isEmpty())
                return error;
            pending.clear();
        }
        // A null frame drains the encoder; EOF means it was already drained, which is not an
        // error.
        int rc = avcodec_send_frame(codec, nullptr);
        if (rc < 0 && rc != AVERROR_EOF)
            return avErrorText(rc);
        if (QString error = writePackets(); !error.isEmpty())
            return error;
        rc = av_write_trailer(format);
        // The header counts as closed after the trailer attempt, whether it failed or not.
        headerWritten = false;
        if (rc < 0)
            return QStringLiteral("Cannot finish the recording: %1").arg(avErrorText(rc));
        avio_flush(format->pb);
        if (format->pb->error < 0)
            return QStringLiteral("Cannot write the recording: %1").arg(avErrorText(format->pb->error));
        return {};
    }
};

OpusRecordingWriter::OpusRecordingWriter(QString path, OpusRecordingOptions options)
    : m_path(std::move(path))
    , m_options(options) {
    // The future is taken before start, and the thread is launched last, after every member it
    // reads is set.
    m_doneFuture = m_done.future();
    m_done.start();
    m_thread = std::thread([this] { run(); });
}

OpusRecordingWriter::~OpusRecordingWriter() {
    // finish lets run leave its loop, so the join returns once the file is closed.
    finish();
    if (m_thread.joinable())
        m_thread.join();
}

void OpusRecordingWriter::append(std::span<const float> samples) {
    if (samples.empty())
        return;
    // Samples are copied before the lock is taken, which keeps the worker's wait short; after
    // finish they are dropped.
    std::vector<float> copy(samples.begin(), samples.end());
    {
        std::lock_guard lock(m_mutex);
        if (m_finishing)
            return;
        m_queue.push_back(std::move(copy));
    }
    // m_appended counts accepted samples for the durable figure.
    m_appended += int64_t(samples.size());
    m_wake.notify_one();
}

QFuture<QString> OpusRecordingWriter::finish() {
    {
        std::lock_guard lock(m_mutex);
        // Repeated calls, such as the destructor's after the caller's, return the same future.
        m_finishing = true;
    }
    m_wake.notify_one();
    return m_doneFuture;
}

void OpusRecordingWriter::run() {
    auto encoder = std::make_unique<Encoder>();
    // An open failure is kept in error, and the loop still drains the queue until finish so the
    // future completes.
    QString error = encoder->open(m_path, m_options);
    for (;;) {
        std::deque<std::vector<float>> batch;
        bool finishing = false;
        {
            std::unique_lock lock(m_mutex);
            // The worker sleeps until there are samples or finish was called.
            m_wake.wait(lock, [this] { return m_finishing || !m_queue.empty(); });
            // Taking the whole queue lets append go on while the batch is encoded.
            batch.swap(m_queue);
            finishing = m_finishing;
        }
        for (const std::vector<float>& samples : batch) {
            // After the first error, later samples are discarded and that error is kept.
            if (error.isEmpty())
                error = encoder->encode(samples);
        }
        if (error.isEmpty())
            m_durable = std::clamp<int64_t>(encoder->durableEnd, 0, m_appended.load());
        if (finishing)
            break;
    }
    if (error.isEmpty())
        error = encoder->close();
    // After a clean close every appended sample is in the file.
    if (error.isEmpty())
        m_durable = m_appended.load();
    // The file is closed before the result is posted, so anyone waiting on the future sees a
    // finished file.
    encoder.reset();
    m_done.addResult(error);
    m_done.finish();
}

} // namespace quorvel

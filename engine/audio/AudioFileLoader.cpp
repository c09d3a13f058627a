/*
 * Decodes an audio file through FFmpeg into float samples at a requested rate and channel count,
 * or at the stream's own. Decoder::run goes through checkFile, openInput, openAudioStream,
 * reserveOutput, decodePackets and finish; any step's error value ends the run. Each decoded frame
 * passes admit, which enforces the rate and length limits, and then a Resampler that appends to
 * m_out. Cancellation is a CancelCheck, polled between packets and by FFmpeg's interrupt callback
 * during I/O. loadAudioFile runs a decode on a thread pool and ties that cancellation to its
 * QFuture.
 */
#include "engine/audio/AudioFileLoader.h"

#include "engine/EngineLog.h"
#include "engine/audio/Resampler.h"

#include <QFileInfo>
#include <QPromise>
#include <QThreadPool>
#include <QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace quorvel::engine {

namespace {

// FFmpeg reports every damaged packet on stderr; that is noise for an application that reports its
// own errors, so it stays quiet unless debugging. A header can announce a chunk of gigabytes in a
// file of a few bytes (a RIFF INFO list, for one) and the demuxer allocates what it announces; no
// single allocation of audio decoding needs more than a few megabytes, so a cap turns such files
// into a read error instead of a memory spike.
constexpr size_t kMaxFfmpegAllocation = 64u << 20;

// call_once keeps concurrent decodes on pool threads from racing on these settings. Both the log
// level and the allocation cap are process-wide, so they also apply to any other FFmpeg use in the
// process.
void configureFfmpegOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!debugOverride()) {
            av_log_set_level(AV_LOG_QUIET);
        }
        av_max_alloc(kMaxFfmpegAllocation);
    });
}

// The zero-filled buffer of AV_ERROR_MAX_STRING_SIZE bytes keeps the text terminated.
QString avErrorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

// The unique_ptr deleters take the pointer by value because FFmpeg's free functions want a pointer
// to the pointer, which they reset.
struct FormatCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecFreer {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Holds a pointer to a caller-owned std::function rather than a copy, so that function must
// outlive the decode. A null pointer or an empty function never reports cancellation.
struct CancelCheck {
    const std::function<bool()>* isCancelled = nullptr;
    bool operator()() const { return isCancelled && *isCancelled && (*isCancelled)(); }
};

// FFmpeg calls this during blocking I/O in open and read; returning 1 aborts that call. The opaque
// pointer is the Decoder's m_cancel, so the Decoder must stay in place while the format context is
// alive.
int interruptCallback(void* opaque) {
    return (*static_cast<CancelCheck*>(opaque))() ? 1 : 0;
}

// Upper bound for reserving output up front: large enough for long lectures, small enough that a
// header lying about its duration cannot make the reservation fail.
constexpr double kMaxReserveSeconds = 4.0 * 3600.0;

// Every member is filled in by the steps of run, so one instance serves exactly one decode.
class Decoder {
public:
    Decoder(DecodeTarget target, CancelCheck cancel)
        : m_target(target)
        , m_cancel(cancel) {}

    Expected<DecodedAudio> run(const QString& path);

private:
    // The steps of run().
    std::optional<EngineError> checkFile() const;
    Expected<std::unique_ptr<AVFormatContext, FormatCloser>> openInput();
    Expected<int> openAudioStream(AVFormatContext& format);
    void reserveOutput(const AVFormatContext& format, const AVStream& stream);
    std::optional<EngineError> decodePackets(AVFormatContext& format, int streamIndex);
    Expected<DecodedAudio> finish();

    bool ensureResampler(const AVFrame* frame);
    bool drainFrames();
    bool admit(const AVFrame* frame);
    static EngineError cancelled();
    EngineError corrupt(const QString& detail) const {
        return makeError(EngineErrorKind::corruptAudio,
                         QStringLiteral("The audio file could not be decoded (%1): %2").arg(detail, m_path));
    }

    DecodeTarget m_target;
    CancelCheck m_cancel;
    std::unique_ptr<AVCodecContext, CodecFreer> m_codec;
    std::unique_ptr<AVFrame, FrameFreer> m_frame;
    std::unique_ptr<Resampler> m_resampler;
    std::vector<float> m_out;
    int m_outRate = 0;
    int m_outChannels = 0;
    // Counts failed sends, failed receives and failed conversions. These skip the damaged data and
    // only become fatal in finish when nothing at all was decoded.
    int m_decodeErrors = 0;
    bool m_readError = false;
    // Samples per channel that converted successfully; finish uses it to tell a damaged file from
    // an empty one.
    int64_t m_framesDecoded = 0;
    // Sum of admitted frame durations at their source rate, so the length limit holds whatever the
    // output rate is.
    double m_secondsDecoded = 0.0;
    QString m_path;
    std::optional<EngineError> m_refused; // set when the input breaks a limit; decoding stops
};

// For example, 5400 s gives "1.5 h" and 90 s gives "90 s".
QString hoursText(double seconds) {
    return seconds >= 3600.0 ? QStringLiteral("%1 h").arg(seconds / 3600.0, 0, 'g', 4)
                             : QStringLiteral("%1 s").arg(seconds, 0, 'g', 6);
}

QString rateTooLowMessage(int rate, const QString& path) {
    return QStringLiteral("The audio file declares a sample rate of %1 Hz; below %2 Hz it cannot be "
                          "speech: %3")
        .arg(rate)
        .arg(kMinAudioFileSampleRate)
        .arg(path);
}

// Checked before a frame is converted, so a file that breaks a limit never costs the memory its
// conversion would take.
bool Decoder::admit(const AVFrame* frame) {
    // Checked per frame as well as per stream, because a stream can change rate midway or declare
    // none up front.
    if (frame->sample_rate < kMinAudioFileSampleRate) {
        m_refused = makeError(EngineErrorKind::corruptAudio, rateTooLowMessage(frame->sample_rate, m_path));
        return false;
    }
    // For example, 1024 samples at 48000 Hz add about 0.0213 s. With maxSeconds 3600, the frame
    // that would take the total past 3600 s is refused, and none of it is converted.
    const double seconds = static_cast<double>(frame->nb_samples) / frame->sample_rate;
    if (m_secondsDecoded + seconds > m_target.maxSeconds) {
        m_refused = makeError(EngineErrorKind::audioTooLong,
                              QStringLiteral("The audio file is longer than %1, the longest accepted: %2")
                                  .arg(hoursText(m_target.maxSeconds), m_path));
        return false;
    }
    m_secondsDecoded += seconds;
    return true;
}

// Reuses the resampler while the input rate, channel count and sample format all match. Otherwise
// it builds a new one. On failure the resampler is dropped, so the frame counts as a decode error
// and the next frame tries again.
bool Decoder::ensureResampler(const AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    if (m_resampler && m_resampler->inRate() == frame->sample_rate && m_resampler->inChannels() == channels &&
        m_resampler->inFormat() == frame->format) {
        return true;
    }
    if (m_resampler) {
        // The stream changed format midway: finish the old conversion before starting the new one.
        m_resampler->flush(m_out);
    }
    auto created = Resampler::create(frame->sample_rate, channels, frame->format, m_outRate, m_outChannels);
    if (!created) {
        m_resampler.reset();
        return false;
    }
    m_resampler = std::move(created.value());
    return true;
}

// EAGAIN means the decoder needs more input, and EOF means it is fully flushed; both are normal
// ends. A receive error is counted and ends this drain. Returns false only when admit refuses a
// frame, which leaves m_refused set. Frames with no samples, channels or rate are dropped without
// counting.
bool Decoder::drainFrames() {
    for (;;) {
        const int rc = avcodec_receive_frame(m_codec.get(), m_frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return true;
        }
        if (rc < 0) {
            ++m_decodeErrors;
            return true;
        }
        if (m_frame->nb_samples > 0 && m_frame->ch_layout.nb_channels > 0 && m_frame->sample_rate > 0) {
            if (!admit(m_frame.get())) {
                av_frame_unref(m_frame.get());
                return false;
            }
            if (!ensureResampler(m_frame.get())) {
                ++m_decodeErrors;
            } else if (!m_resampler->convert(m_frame->extended_data, m_frame->nb_samples, m_out)) {
                ++m_decodeErrors;
            } else {
                // Counted only after a successful conversion, so finish sees zero when every frame
                // failed.
                m_framesDecoded += m_frame->nb_samples;
            }
        }
        av_frame_unref(m_frame.get());
    }
}

// The order matters. checkFile runs before FFmpeg is touched, so a missing file reports
// audioFileNotFound rather than corruption. The allocation cap is set before the demuxer parses
// any header. reserveOutput needs the output rate and channel count that openAudioStream sets.
Expected<DecodedAudio> Decoder::run(const QString& path) {
    m_path = path;
    if (auto refused = checkFile()) {
        return *refused;
    }
    configureFfmpegOnce();
    auto opened = openInput();
    if (!opened) {
        return opened.error();
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format = std::move(opened.value());
    const auto stream = openAudioStream(*format);
    if (!stream) {
        return stream.error();
    }
    reserveOutput(*format, *format->streams[*stream]);
    if (auto failed = decodePackets(*format, *stream)) {
        return *failed;
    }
    return finish();
}

// The path names a readable, non-empty file.
std::optional<EngineError> Decoder::checkFile() const {
    // An empty path is refused explicitly. A zero-byte file counts as corrupt rather than missing.
    const QFileInfo info(m_path);
    if (m_path.isEmpty() || !info.exists()) {
        return makeError(EngineErrorKind::audioFileNotFound,
                         QStringLiteral("Audio file not found: %1").arg(m_path));
    }
    if (!info.isFile() || !info.isReadable()) {
        return makeError(EngineErrorKind::audioFileNotFound,
                         QStringLiteral("Audio file cannot be read: %1").arg(m_path));
    }
    if (info.size() == 0) {
        return makeError(EngineErrorKind::corruptAudio,
                         QStringLiteral("The audio file is empty: %1").arg(m_path));
    }
    return std::nullopt;
}

EngineError Decoder::cancelled() {
    return makeError(EngineErrorKind::cancelled, QStringLiteral("Loading the audio file was cancelled"));
}

Expected<std::unique_ptr<AVFormatContext, FormatCloser>> Decoder::openInput() {
    // The context is allocated here, not by avformat_open_input, so that the interrupt callback is
    // in place before the open reads anything.
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        return corrupt(QStringLiteral("out of memory"));
    }
    raw->interrupt_callback.callback = &interruptCallback;
    raw->interrupt_callback.opaque = &m_cancel;
    const QByteArray file = QFile::encodeName(m_path);
    const int rc = avformat_open_input(&raw, file.constData(), nullptr, nullptr);
    if (rc < 0) {
        // avformat_open_input frees the context on failure.
        return m_cancel() ? cancelled() : corrupt(avErrorText(rc));
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    const int found = avformat_find_stream_info(format.get(), nullptr);
    if (found < 0) {
        return corrupt(avErrorText(found));
    }
    return format;
}

// Picks the best audio stream, ignores the others and opens its decoder; returns the stream's index.
Expected<int> Decoder::openAudioStream(AVFormatContext& format) {
    // The same call also finds the decoder. AVERROR_STREAM_NOT_FOUND separates "no audio at all"
    // from an audio track that has no decoder.
    const AVCodec* codec = nullptr;
    const int streamIndex = av_find_best_stream(&format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex == AVERROR_STREAM_NOT_FOUND) {
        return makeError(EngineErrorKind::noAudioStream,
                         QStringLiteral("The file has no audio track: %1").arg(m_path));
    }
    if (streamIndex < 0 || !codec) {
        return corrupt(QStringLiteral("no decoder for its audio track"));
    }
    // Discarding the other streams lets the demuxer skip their packets; decodePackets still
    // filters by stream index.
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        if (static_cast<int>(i) != streamIndex) {
            format.streams[i]->discard = AVDISCARD_ALL;
        }
    }
    AVStream* stream = format.streams[streamIndex];
    m_codec.reset(avcodec_alloc_context3(codec));
    if (!m_codec || avcodec_parameters_to_context(m_codec.get(), stream->codecpar) < 0) {
        return corrupt(QStringLiteral("unusable audio track parameters"));
    }
    const int rc = avcodec_open2(m_codec.get(), codec, nullptr);
    if (rc < 0) {
        return corrupt(avErrorText(rc));
    }
    // The codec's rate is preferred, with the stream parameters as fallback. A target of 0 keeps
    // the stream's own value: target rate 16000 with channels 0 on a 44100 Hz stereo track gives
    // 16000 Hz and 2 channels.
    const int streamRate = m_codec->sample_rate > 0 ? m_codec->sample_rate : stream->codecpar->sample_rate;
    const int streamChannels = m_codec->ch_layout.nb_channels;
    m_outRate = m_target.sampleRate > 0 ? m_target.sampleRate : streamRate;
    m_outChannels = m_target.channels > 0 ? m_target.channels : streamChannels;
    if (m_outRate <= 0 || m_outChannels <= 0 || m_outChannels > 64) {
        return corrupt(QStringLiteral("the audio track has no valid sample rate or channel count"));
    }
    // A declared low rate is refused here. A stream that declares no rate is still checked per
    // frame in admit.
    if (streamRate > 0 && streamRate < kMinAudioFileSampleRate) {
        return makeError(EngineErrorKind::corruptAudio, rateTooLowMessage(streamRate, m_path));
    }
    return streamIndex;
}

// Reserved but untouched pages cost no memory; a generous margin avoids a reallocation (and a second copy
// of the whole clip) when the container's estimate of the duration is a little short.
void Decoder::reserveOutput(const AVFormatContext& format, const AVStream& stream) {
    // For example, a 600 s stream reserves min(600·1.05+1, 4 h, maxSeconds+1) = 631 s, which at
    // 16000 Hz mono is 10,096,000 floats. Without any duration, nothing is reserved and the vector
    // grows as needed.
    double seconds = 0.0;
    if (stream.duration > 0 && stream.time_base.den > 0) {
        seconds = stream.duration * av_q2d(stream.time_base);
    } else if (format.duration > 0) {
        seconds = static_cast<double>(format.duration) / AV_TIME_BASE;
    }
    if (seconds > 0.0) {
        seconds = std::min({seconds * 1.05 + 1.0, kMaxReserveSeconds, m_target.maxSeconds + 1.0});
        m_out.reserve(static_cast<size_t>(seconds * m_outRate) * m_outChannels);
    }
}

// Every packet of the stream through the decoder, then the decoder's last frames.
std::optional<EngineError> Decoder::decodePackets(AVFormatContext& format, int streamIndex) {
    // Cancellation is polled before each read. Packets of other streams are only released. A send
    // failure other than EAGAIN is counted, and the drain runs regardless to collect what the
    // decoder has.
    m_frame.reset(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!m_frame || !packet) {
        return corrupt(QStringLiteral("out of memory"));
    }
    for (;;) {
        if (m_cancel()) {
            return cancelled();
        }
        const int rc = av_read_frame(&format, packet.get());
        if (rc < 0) {
            // Anything but a clean end is damage; what was decoded before it is kept.
            m_readError = rc != AVERROR_EOF;
            break;
        }
        if (packet->stream_index == streamIndex) {
            const int sent = avcodec_send_packet(m_codec.get(), packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                ++m_decodeErrors;
            }
            drainFrames();
        }
        av_packet_unref(packet.get());
        // Checked after the unref so the packet's buffer is released before returning the refusal.
        if (m_refused) {
            return m_refused;
        }
    }
    if (m_cancel()) {
        return cancelled();
    }
    // A null packet switches the decoder to draining, so its buffered frames come out and the
    // following drain ends on AVERROR_EOF.
    avcodec_send_packet(m_codec.get(), nullptr);
    drainFrames();
    return m_refused;
}

Expected<DecodedAudio> Decoder::finish() {
    // The flush emits the samples the resampler still buffers at the end of the stream.
    if (m_resampler) {
        m_resampler->flush(m_out);
    }
    // For example, 3 bad packets and no frames fail as corrupt, while 3 bad packets and 1000 good
    // frames keep the samples. A clean file that yields no frames returns an empty result.
    if (m_framesDecoded == 0 && (m_decodeErrors > 0 || m_readError)) {
        return corrupt(QStringLiteral("no decodable audio"));
    }
    // Damaged input can make float decoders emit NaN or infinity, which would poison everything computed
    // from the samples afterwards.
    for (float& sample : m_out) {
        if (!std::isfinite(sample)) {
            sample = 0.0f;
        }
    }
    DecodedAudio result;
    result.samples = std::move(m_out);
    result.sampleRate = m_outRate;
    result.channels = m_outChannels;
    return result;
}

} // namespace

// A null flag never cancels. The relaxed load suffices because the flag carries no other data.
Expected<DecodedAudio> decodeAudioFile(const QString& path, DecodeTarget target,
                                       const std::atomic<bool>* cancel) {
    return decodeAudioFile(path, target,
                           [cancel] { return cancel && cancel->load(std::memory_order_relaxed); });
}

Expected<DecodedAudio> decodeAudioFile(const QString& path, DecodeTarget target,
                                       const std::function<bool()>& isCancelled) {
    // The Decoder is a temporary within this statement, so isCancelled outlives it, as CancelCheck
    // requires.
    return Decoder(target, CancelCheck{&isCancelled}).run(path);
}

// A null pool falls back to the global pool. path and maxSeconds are captured by value because the
// task runs later on another thread. Only the samples are returned; the rate and channel count
// stay at DecodeTarget's defaults.
QFuture<Expected<std::vector<float>>> loadAudioFile(const QString& path, QThreadPool* pool,
                                                    double maxSeconds) {
    if (!pool) {
        pool = QThreadPool::globalInstance();
    }
    return QtConcurrent::run(pool, [path, maxSeconds](QPromise<Expected<std::vector<float>>>& promise) {
        // Lives on the worker's stack for the whole decode. Cancelling the QFuture is therefore
        // seen both between packets and inside FFmpeg's I/O.
        const std::function<bool()> check = [&promise] { return promise.isCanceled(); };
        DecodeTarget target;
        target.maxSeconds = maxSeconds;
        auto decoded = Decoder(target, CancelCheck{&check}).run(path);
        if (!decoded) {
            promise.addResult(Expected<std::vector<float>>(decoded.error()));
            return;
        }
        promise.addResult(Expected<std::vector<float>>(std::move(decoded.value().samples)));
    });
}

} // namespace quorvel::engine

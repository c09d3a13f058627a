/*
 * Reads an audio file's duration from container metadata alone, without decoding samples. FFmpeg
 * opens the file and probes its streams; the best audio stream's duration, scaled by its time
 * base, is preferred over the container's overall duration. The context is closed on every path
 * after a successful open.
 */
#include "engine/audio/AudioFileInfo.h"

#include <QFile>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace quorvel::engine {

std::optional<double> audioFileSeconds(const QString& path) {
    AVFormatContext* format = nullptr;
    const QByteArray file = QFile::encodeName(path);
    if (avformat_open_input(&format, file.constData(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::optional<double> seconds;
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index >= 0) {
            const AVStream* stream = format->streams[index];
            if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
                seconds = double(stream->duration) * av_q2d(stream->time_base);
        }
        // Container fallback is in AV_TIME_BASE units (microseconds): a duration of 90,500,000
        // gives 90.5 s.
        if (!seconds && format->duration != AV_NOPTS_VALUE && format->duration > 0)
            seconds = double(format->duration) / AV_TIME_BASE;
    }
    avformat_close_input(&format);
    return seconds;
}

} // namespace quorvel::engine

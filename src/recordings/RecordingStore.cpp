/*
 * Keeps one Opus file per note and moves audio between the capture thread, writer threads and
 * worker threads. A live recording passes through a shared Sink that the capture callback reads
 * under a mutex. It reaches an OpusRecordingWriter that fills the part file, and endRecording
 * detaches the sink, waits for finish off the main thread and renames the part file over the final
 * one. An import decodes and encodes on m_pool into the same part path. m_writing counts the open
 * writers per note, so probe adopts a leftover part file only when no writer holds it, and each
 * write or removal ends by emitting recordingChanged.
 */
#include "recordings/RecordingStore.h"

#include "base/DebugLog.h"
#include "engine/audio/AudioFileLoader.h"
#include "notes/Session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QSaveFile>
#include <QtConcurrentRun>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quorvel {

namespace {

// Opens the file as FFmpeg would play it and decodes its first packets: an Opus stream that
// decodes is available, anything else unavailable.
RecordingInfo probeFile(const QString& path) {
    // A missing file gives status none; from here on, every early return gives unavailable.
    RecordingInfo info;
    info.path = path;
    if (!QFileInfo::exists(path))
        return info;
    info.status = RecordingInfo::Status::unavailable;
    const QByteArray file = QFile::encodeName(path);
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.constData(), nullptr, nullptr) < 0)
        return info;
    // The scope guards release the FFmpeg objects on each of the early returns below.
    const auto closeFormat = qScopeGuard([&] { avformat_close_input(&format); });
    if (avformat_find_stream_info(format, nullptr) < 0)
        return info;
    // Only the best audio stream is considered; a file whose best audio stream is not Opus is
    // unavailable even if it opens.
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0 || format->streams[index]->codecpar->codec_id != AV_CODEC_ID_OPUS)
        return info;
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    AVCodecContext* codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    const auto freeCodec = qScopeGuard([&] { avcodec_free_context(&codec); });
    if (!codec || avcodec_parameters_to_context(codec, format->streams[index]->codecpar) < 0 ||
        avcodec_open2(codec, decoder, nullptr) < 0)
        return info;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto freeFrames = qScopeGuard([&] {
        av_packet_free(&packet);
        av_frame_free(&frame);
    });
    int decodedFrames = 0;
    // At most 50 packets are read, stopping early once 5 frames decode; packets of other streams
    // use up the count without adding frames. Reaching the end of the file first still counts as
    // success if at least one frame decoded.
    for (int packets = 0; packets < 50 && decodedFrames < 5; ++packets) {
        const int read = av_read_frame(format, packet);
        if (read == AVERROR_EOF)
            break;
        if (read < 0)
            return info;
        if (packet->stream_index == index) {
            if (avcodec_send_packet(codec, packet) < 0) {
                av_packet_unref(packet);
                return info;
            }
            // One packet can give several frames or none; the loop drains the decoder until it
            // asks for more input.
            while (avcodec_receive_frame(codec, frame) == 0)
                ++decodedFrames;
        }
        av_packet_unref(packet);
    }
    if (decodedFrames == 0)
        return info;
    // The container duration is in AV_TIME_BASE units (microseconds): 90,500,000 gives 90.5 s. An
    // unknown duration gives 0, and the player then waits for the backend's own.
    info.seconds = format->duration > 0 ? double(format->duration) / AV_TIME_BASE : 0.0;
    info.status = RecordingInfo::Status::available;
    return info;
}

// 16-bit PCM, one channel.
QString writeWav(const QString& path, const std::vector<float>& samples, int rate) {
    // QSaveFile writes to a temporary file and replaces the destination only on commit, so a
    // failed export leaves an earlier file at the destination untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // Two bytes per sample. The RIFF size field is 32 bits and also covers 36 header bytes, so the
    // limit at 16 kHz is about 37 hours of audio.
    const quint64 dataBytes = quint64(samples.size()) * 2;
    if (dataBytes > 0xFFFFFFFFull - 36)
        return QStringLiteral("The recording is too long for a WAV file");
    QByteArray header;
    const auto put32 = [&](quint32 value) {
        header.append(QByteArray::fromRawData(reinterpret_cast<const char*>(&value), 4));
    };
    const auto put16 = [&](quint16 value) {
        header.append(QByteArray::fromRawData(reinterpret_cast<const char*>(&value), 2));
    };
    header.append("RIFF");
    // 36 is what follows this field apart from the samples: "WAVE" (4), the fmt chunk (8 + 16) and
    // the data chunk header (8).
    put32(quint32(36 + dataBytes));
    header.append("WAVEfmt ");
    put32(16);
    put16(1); // PCM
    put16(1);
    put32(quint32(rate));
    // Byte rate is rate times the block size of 2 bytes: 16000 Hz gives 32000 bytes per second.
    put32(quint32(rate) * 2);
    put16(2);
    put16(16);
    header.append("data");
    put32(quint32(dataBytes));
    file.write(header);
    std::vector<qint16> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        pcm[i] = qint16(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    file.write(reinterpret_cast<const char*>(pcm.data()), qint64(pcm.size() * 2));
    // commit() also fails when an earlier write on the file failed, so that failure is reported
    // here.
    if (!file.commit())
        return file.errorString();
    return {};
}

// A part file with no writer is what a crash left: the recording up to the crash.
void adoptPart(const QString& part, const QString& path) {
    if (!QFileInfo::exists(part))
        return;
    // QFile::rename does not replace an existing file, so the older recording is removed first.
    QFile::remove(path);
    if (QFile::rename(part, path))
        debugLog(QStringLiteral("[Recordings] Kept the recording left by an interrupted session: ") + path);
}

} // namespace

RecordingStore::RecordingStore(QString folder, OpusRecordingOptions options, QObject* parent)
    : QObject(parent)
    , m_folder(std::move(folder))
    , m_options(options)
    , m_pool(new QThreadPool(this))
    , m_sink(std::make_shared<Sink>()) {
    // Two workers at most share probes, imports, removals, exports and size counts.
    m_pool->setMaxThreadCount(2);
}

RecordingStore::~RecordingStore() {
    if (m_writer) {
        // The window goes away while recording: the file is finished here, as no continuation can
        // run after this object.
        {
            // The sink is cleared first, so the capture thread stops reaching the writer before it
            // finishes.
            std::lock_guard lock(m_sink->mutex);
            m_sink->writer.reset();
        }
        // The future is not awaited; the writer's destructor, run by reset() below, finishes the
        // file and waits for its thread.
        m_writer->finish();
        const bool empty = m_writer->appendedSamples() == 0;
        m_writer.reset();
        const QString part = partPathFor(m_recordingNote);
        // A writer that never received samples leaves only its part file, which is dropped so the
        // note keeps its earlier recording.
        if (empty)
            QFile::remove(part);
        else
            adoptPart(part, pathFor(m_recordingNote));
    }
    // An import still writes into this folder.
    m_pool->waitForDone();
}

// QDir::mkpath also returns true for a folder that already exists, so the owner-only permissions
// are set again on each call.
void RecordingStore::makeFolder() const {
    // What was said in a meeting: readable by this user only, like the settings store.
    if (QDir().mkpath(m_folder))
        QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString RecordingStore::pathFor(const QUuid& noteId) const {
    return QDir(m_folder).filePath(Session::canonicalIdString(noteId) + QStringLiteral(".opus"));
}

QString RecordingStore::partPathFor(const QUuid& noteId) const {
    return pathFor(noteId) + QStringLiteral(".part");
}

void RecordingStore::beginRecording(const QUuid& noteId) {
    // The previous recording's future is dropped; its rename still happens when its finish
    // completes.
    if (m_writer)
        endRecording();
    // A null id still ends any running recording, but starts no new one.
    if (noteId.isNull())
        return;
    makeFolder();
    m_recordingNote = noteId;
    m_writer = std::make_shared<OpusRecordingWriter>(partPathFor(noteId), m_options);
    // Counts this writer until the continuation in endRecording decrements it, so a probe in the
    // meantime will not adopt the part file it is writing.
    ++m_writing[noteId];
    // The writer is published to the sink last, once the store's own state is set.
    std::lock_guard lock(m_sink->mutex);
    m_sink->writer = m_writer;
}

std::function<void(const std::vector<float>&)> RecordingStore::captureSink() const {
    // The lambda owns the Sink through a shared_ptr, so it stays valid after the store is
    // destroyed. Copying the writer under the lock keeps it alive through append() even if the
    // main thread resets the sink at that moment.
    return [sink = m_sink](const std::vector<float>& samples) {
        std::shared_ptr<OpusRecordingWriter> writer;
        {
            std::lock_guard lock(sink->mutex);
            writer = sink->writer;
        }
        if (writer)
            writer->append(samples);
    };
}

QFuture<QString> RecordingStore::endRecording() {
    if (!m_writer)
        return QtFuture::makeReadyFuture(QString());
    {
        std::lock_guard lock(m_sink->mutex);
        m_sink->writer.reset();
    }
    // Moving the writer out makes isRecording() false at once, while the file is still being
    // finished.
    std::shared_ptr<OpusRecordingWriter> writer = std::move(m_writer);
    const QUuid noteId = m_recordingNote;
    m_recordingNote = QUuid();
    const QString part = partPathFor(noteId);
    const QString path = pathFor(noteId);
    // The global pool, not m_pool: this continuation may start after the store is gone.
    return writer->finish()
        .then(QtFuture::Launch::Async,
              [writer, part, path](QString error) mutable {
                  const bool empty = writer->appendedSamples() == 0;
                  // If the store has already released its reference, this is the last one, so the
                  // destructor's wait for the writer's thread happens on a pool thread.
                  writer.reset(); // joins the writer's thread, here and not on the main thread
                  if (empty) {
                      // A device that never delivered: the note keeps the audio it had.
                      QFile::remove(part);
                      return error;
                  }
                  // Even after a write error the part holds what reached the disk.
                  QFile::remove(path);
                  // A write error reported by finish() takes precedence; the rename failure is
                  // reported only when there was none.
                  if (!QFile::rename(part, path) && error.isEmpty())
                      error = QStringLiteral("Cannot move the recording to %1").arg(path);
                  return error;
              })
        .then(this, [this, noteId](QString error) {
            // The entry is removed at zero, because probe checks only whether the note is present.
            if (--m_writing[noteId] <= 0)
                m_writing.remove(noteId);
            if (!error.isEmpty())
                debugLog(QStringLiteral("[Recordings] ") + error);
            emit recordingChanged(noteId);
            return error;
        });
}

RecordingStore::ImportKeeping RecordingStore::keepImportedAudio(const QUuid& noteId,
                                                                const QString& sourcePath) {
    auto read = std::make_shared<QPromise<void>>();
    // Started now so that sourceRead stays pending until the worker has decoded the source.
    read->start();
    ImportKeeping keeping;
    keeping.sourceRead = read->future();
    makeFolder();
    // Counted before the worker starts, so a probe running during the import does not adopt the
    // half-written part file.
    ++m_writing[noteId];
    const QString part = partPathFor(noteId);
    const QString path = pathFor(noteId);
    const OpusRecordingOptions options = m_options;
    QFuture<QString> written =
        QtConcurrent::run(m_pool, [read, sourcePath, part, path, options]() -> QString {
            auto decoded = engine::decodeAudioFile(sourcePath, engine::DecodeTarget{});
            // Finished right after decoding, whether it succeeded or not; the source file is not
            // read after this.
            read->finish();
            if (!decoded)
                return decoded.error().message;
            QString error;
            {
                // The scope ends the writer's lifetime, so its thread has stopped and the file is
                // closed before the part file is renamed.
                OpusRecordingWriter writer(part, options);
                writer.append(decoded->samples);
                QFuture<QString> done = writer.finish();
                done.waitForFinished(); // a worker thread
                error = done.result();
            }
            // Unlike a live recording, a failed import discards its part file, so the note keeps
            // its earlier audio.
            if (!error.isEmpty()) {
                QFile::remove(part);
                return error;
            }
            QFile::remove(path);
            if (!QFile::rename(part, path))
                return QStringLiteral("Cannot move the recording to %1").arg(path);
            return {};
        });
    keeping.written = written.then(this, [this, noteId](QString error) {
        if (--m_writing[noteId] <= 0)
            m_writing.remove(noteId);
        if (!error.isEmpty())
            debugLog(QStringLiteral("[Recordings] The imported audio was not kept: ") + error);
        emit recordingChanged(noteId);
        return error;
    });
    return keeping;
}

void RecordingStore::removeRecording(const QUuid& noteId) {
    const QString part = partPathFor(noteId);
    const QString path = pathFor(noteId);
    const auto remove = [part, path] {
        QFile::remove(part);
        QFile::remove(path);
    };
    // When the note is being recorded, the files are removed only after endRecording's rename,
    // since removing them earlier would let that rename bring the recording back.
    if (m_writer && m_recordingNote == noteId) {
        endRecording()
            .then(QtFuture::Launch::Async, [remove](const QString&) { remove(); })
            .then(this, [this, noteId] { emit recordingChanged(noteId); });
        return;
    }
    QtConcurrent::run(m_pool, remove).then(this, [this, noteId] { emit recordingChanged(noteId); });
}

QFuture<RecordingInfo> RecordingStore::probe(const QUuid& noteId) {
    const QString part = partPathFor(noteId);
    const QString path = pathFor(noteId);
    // Read on the calling thread when probe is called, as m_writing is not touched from the
    // workers.
    const bool writing = m_writing.contains(noteId);
    return QtConcurrent::run(m_pool, [part, path, writing] {
        if (!writing)
            adoptPart(part, path);
        return probeFile(path);
    });
}

QFuture<QString> RecordingStore::exportAudio(const QUuid& noteId, const QString& destination,
                                             AudioExportFormat format) {
    const QString path = pathFor(noteId);
    return QtConcurrent::run(m_pool, [path, destination, format]() -> QString {
        if (!QFileInfo::exists(path))
            return QStringLiteral("The note has no recording");
        // QFile::copy does not overwrite, so the destination is removed first.
        if (format == AudioExportFormat::opus) {
            QFile::remove(destination);
            QFile source(path);
            if (!source.copy(destination))
                return source.errorString();
            return {};
        }
        auto decoded = engine::decodeAudioFile(path, engine::DecodeTarget{});
        if (!decoded)
            return decoded.error().message;
        // The WAV keeps the decoder's sample rate, taken from the decoded result.
        return writeWav(destination, decoded->samples, decoded->sampleRate);
    });
}

QFuture<qint64> RecordingStore::bytesUsed(const QList<QUuid>& noteIds) const {
    QStringList paths;
    for (const QUuid& id : noteIds) {
        // Part files are counted too, so a running recording or import, or one left after a crash,
        // counts towards the total.
        paths << pathFor(id) << partPathFor(id);
    }
    return QtConcurrent::run(m_pool, [paths] {
        qint64 total = 0;
        for (const QString& path : paths) {
            const QFileInfo info(path);
            if (info.exists())
                total += info.size();
        }
        return total;
    });
}

} // namespace quorvel

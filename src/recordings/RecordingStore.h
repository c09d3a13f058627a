// The audio kept with notes: one Opus file per note in a folder of the data directory, named after
// the note's canonical id. A recording is written into "<id>.opus.part" while it runs and takes the
// note's name when it ends; a part file left by a crash is the recording up to the crash and is
// adopted the next time the note's audio is asked for. Main thread only, except the capture sink.
#pragma once

#include "recordings/OpusRecordingWriter.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel {

// What probing a note's audio found.
struct RecordingInfo {
    enum class Status { none, available, unavailable };
    Status status = Status::none;
    QString path;
    double seconds = 0.0;
};

class RecordingStore : public QObject {
    Q_OBJECT
public:
    explicit RecordingStore(QString folder, OpusRecordingOptions options = {}, QObject* parent = nullptr);
    ~RecordingStore() override;

    QString folder() const { return m_folder; }
    // Where the note's recording is kept (it need not exist).
    QString pathFor(const QUuid& noteId) const;
    bool isRecording() const { return bool(m_writer); }
    QUuid recordingNoteId() const { return m_recordingNote; }

    // Starts writing the note's recording; the previous one of the note is replaced once this one
    // ends. A recording under way for another note is ended first.
    void beginRecording(const QUuid& noteId);
    // Hands the samples to the running recording, if any. Callable on any thread (the capture
    // thread), also after the store is gone.
    std::function<void(const std::vector<float>&)> captureSink() const;
    // Ends the recording; resolves with an error text (empty on success) once the file is complete.
    QFuture<QString> endRecording();

    // Decodes an audio file on a worker and keeps it as the note's recording. `sourceRead` resolves
    // once the file is no longer needed (it may be removed then); the result once the recording
    // is written (error text, empty on success).
    struct ImportKeeping {
        QFuture<void> sourceRead;
        QFuture<QString> written;
    };
    ImportKeeping keepImportedAudio(const QUuid& noteId, const QString& sourcePath);

    // Removes the note's recording (ending it first when it is being written).
    void removeRecording(const QUuid& noteId);
    // Decodes the header and the end of the note's file on a worker: none, available with its
    // length, or unavailable (damaged, unreadable, not Opus).
    QFuture<RecordingInfo> probe(const QUuid& noteId);
    // Writes the note's recording to `destination` on a worker: the Opus file as it is, or decoded
    // into 16-bit PCM WAV (16 kHz mono). Resolves with an error text, empty on success.
    enum class AudioExportFormat { opus, wav };
    QFuture<QString> exportAudio(const QUuid& noteId, const QString& destination, AudioExportFormat format);
    // Bytes the recordings of these notes take on disk, counted on a worker.
    QFuture<qint64> bytesUsed(const QList<QUuid>& noteIds) const;

signals:
    // The note's recording was written, replaced or removed.
    void recordingChanged(const QUuid& noteId);

private:
    QString partPathFor(const QUuid& noteId) const;
    void makeFolder() const;

    QString m_folder;
    OpusRecordingOptions m_options;
    // Probes, imports and removals; never the main thread.
    QThreadPool* m_pool;
    QUuid m_recordingNote;
    std::shared_ptr<OpusRecordingWriter> m_writer;
    // The capture thread's view of m_writer, shared with the sinks handed out.
    struct Sink {
        std::mutex mutex;
        std::shared_ptr<OpusRecordingWriter> writer;
    };
    std::shared_ptr<Sink> m_sink;
    // Notes whose part file a writer (recording or import) still has open.
    QHash<QUuid, int> m_writing;
};

} // namespace quorvel

#pragma once

#include "transcription/LiveTranscription.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFuture>
#include <QMutex>
#include <QObject>
#include <QSet>

#include <atomic>
#include <memory>
#include <optional>

namespace quorvel {

// Transcribes one imported audio file in a single pass of the engine (decoded, cut at pauses into
// pieces decoded in parallel, merged in order) and writes the text into the note the import began
// in. The file is copied into a private folder of the application first (the picked file may sit
// where it can vanish or change), and the copy is removed in every case.
class FileTranscription : public QObject {
    Q_OBJECT
public:
    // Clears, on a worker, the copies a crashed run left in privateFolder (one process at a time
    // uses it: the instance lock sees to that).
    FileTranscription(LiveTranscription& live, QString privateFolder, QObject* parent = nullptr);
    ~FileTranscription() override;

    // Done once the copies found at start are gone.
    QFuture<void> leftoversCleared() const { return m_leftoversCleared; }

    // The picker's answer: an error text, or the chosen files (only the first is used).
    void handleImportedFile(const QStringList& paths, const QString& pickerError = QString());
    QCoro::Task<> transcribeFile(QString path, QString copyToRemove);
    void showFileResult(const std::optional<TranscriptionResult>& result);
    void cancel();

    bool isRunning() const { return m_running; }
    // 0..1 of the file's audio transcribed; none while the file is still being decoded, whose
    // length is not known before.
    std::optional<double> progress() const { return m_progress; }
    // An import's copy outlives its end while the note's kept recording still decodes it; changed()
    // tells when it is gone.
    bool holdsCopy() const { return m_copiesOnDisk > 0; }

signals:
    void changed();
    // progress() moved; nothing else did.
    void progressChanged();
    void finished();

private:
    void fail(const QString& cause);
    // Removes the copy, once stillRead (when given) has finished.
    void end(const QString& copyToRemove, QFuture<void> stillRead = {});
    void reportProgress(double fraction);

    LiveTranscription& m_live;
    QString m_privateFolder;
    // The folders this run's imports made, which the clearing of leftovers must not touch; shared
    // with that worker.
    struct OwnFolders {
        QMutex mutex;
        QSet<QString> names;
    };
    std::shared_ptr<OwnFolders> m_ownFolders = std::make_shared<OwnFolders>();
    QFuture<void> m_leftoversCleared;
    // The file the person picked (errors name it rather than its copy).
    QString m_pickedPath;
    bool m_running = false;
    int m_copiesOnDisk = 0;
    std::optional<double> m_progress;
    struct Share {
        quint64 generation = 0;
        double fraction = 0;
    };
    std::shared_ptr<LatestValue<Share>> m_shares;
    QElapsedTimer m_clock;
    quint64 m_generation = 0;
    QFuture<engine::Expected<TranscriptionResult>> m_pass;
    // Set by cancel() to stop the speaker labelling of the file.
    std::shared_ptr<std::atomic<bool>> m_speakerCancel;
    // Length of the file being imported, once known.
    std::optional<double> m_audioSeconds;
    // What the last import found, ready to be stored.
    Transcript m_transcript;
};

} // namespace quorvel

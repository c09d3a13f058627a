#pragma once

#include "transcription/LiveTranscription.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>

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
    FileTranscription(LiveTranscription& live, QString privateFolder, QObject* parent = nullptr);
    ~FileTranscription() override;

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
    void finished();

private:
    void fail(const QString& cause);
    // Removes the copy, once stillRead (when given) has finished.
    void end(const QString& copyToRemove, QFuture<void> stillRead = {});
    void reportProgress(double fraction);

    LiveTranscription& m_live;
    QString m_privateFolder;
    // The file the person picked (errors name it rather than its copy).
    QString m_pickedPath;
    bool m_running = false;
    int m_copiesOnDisk = 0;
    std::optional<double> m_progress;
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

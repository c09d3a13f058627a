#pragma once

#include "transcription/LiveTranscription.h"

#include <QCoroTask>
#include <QObject>

namespace quorvel {

// Transcribes one imported audio file in a single pass and writes the text into the note the import
// began in. The file is copied into a private folder of the application first (the picked file may
// sit where it can vanish or change), and the copy is removed in every case.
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
    // 0..1 over the decoding windows of the file.
    double progress() const { return m_progress; }

signals:
    void changed();
    void finished();

private:
    void fail(const QString& cause);
    void end(const QString& copyToRemove);

    LiveTranscription& m_live;
    QString m_privateFolder;
    // The file the person picked (errors name it rather than its copy).
    QString m_pickedPath;
    bool m_running = false;
    double m_progress = 0;
    quint64 m_generation = 0;
    QFuture<engine::Expected<std::vector<float>>> m_loading;
};

} // namespace quorvel

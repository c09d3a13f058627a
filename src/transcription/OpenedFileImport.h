#pragma once

#include <QObject>
#include <QString>

namespace quorvel {

class FileTranscription;
class ModelLifecycle;
class NoteStore;
class NoteWorkspace;
struct TranscriptionState;

// A file handed to the application from outside (the desktop's "Open with", the command line)
// goes into a new note of its own: the Import Files mode is chosen, the speech model is loaded as
// Start would, and the file is imported once the model is ready. A load that fails has shown its
// error already; the file is then dropped.
class OpenedFileImport : public QObject {
    Q_OBJECT
public:
    OpenedFileImport(NoteStore& notes, NoteWorkspace& workspace, ModelLifecycle& models,
                     FileTranscription& files, TranscriptionState& state, QObject* parent = nullptr);

    void importIntoNewNote(const QString& path);
    // A file waits for the model.
    bool isWaiting() const { return !m_pending.isEmpty(); }

private:
    void proceed();

    NoteStore& m_notes;
    NoteWorkspace& m_workspace;
    ModelLifecycle& m_models;
    FileTranscription& m_files;
    TranscriptionState& m_state;
    QString m_pending;
};

} // namespace quorvel

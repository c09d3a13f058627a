/*
 * Holds one opened file until a speech model is ready. importIntoNewNote stores the path, creates
 * a note, selects the import mode and presses Start; proceed then runs at once and on each
 * changed() from ModelLifecycle. With a loaded model and an engine the path goes to
 * FileTranscription; with no load under way and the state unloaded it is dropped.
 */
#include "transcription/OpenedFileImport.h"

#include "base/DebugLog.h"
#include "notes/NoteStore.h"
#include "notes/NoteWorkspace.h"
#include "transcription/FileTranscription.h"
#include "transcription/ModelLifecycle.h"
#include "transcription/TranscriptionState.h"

namespace quorvel {

OpenedFileImport::OpenedFileImport(NoteStore& notes, NoteWorkspace& workspace, ModelLifecycle& models,
                                   FileTranscription& files, TranscriptionState& state, QObject* parent)
    : QObject(parent)
    , m_notes(notes)
    , m_workspace(workspace)
    , m_models(models)
    , m_files(files)
    , m_state(state) {
    // Each change of model state re-checks the waiting file.
    connect(&m_models, &ModelLifecycle::changed, this, &OpenedFileImport::proceed);
}

void OpenedFileImport::importIntoNewNote(const QString& path) {
    if (path.isEmpty())
        return;
    debugLog(QStringLiteral("[OpenedFileImport] Importing an opened file into a new note"));
    // Set before Start, which emits changed() synchronously, so proceed already sees the path
    // then.
    m_pending = path;
    m_notes.createNewSession();
    m_workspace.selectMode(importFilesModeId());
    m_models.startTranscription();
    // Covers a model that was already loaded, where Start emits nothing.
    proceed();
}

void OpenedFileImport::proceed() {
    if (m_pending.isEmpty())
        return;
    if (m_state.modelState == ModelState::loaded && m_state.speechEngine) {
        // Cleared before the import, so a changed() during it cannot import the file twice.
        const QString path = std::exchange(m_pending, QString());
        m_files.handleImportedFile({path});
    } else if (!m_models.isLoading() && m_state.modelState == ModelState::unloaded) {
        // (Start announces a download before the load begins: that is no end yet.)
        debugLog(QStringLiteral("[OpenedFileImport] No model was loaded; the opened file is dropped"));
        m_pending.clear();
    }
}

} // namespace quorvel

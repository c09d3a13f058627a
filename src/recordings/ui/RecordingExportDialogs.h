#pragma once

#include "notes/Session.h"
#include "recordings/RecordingStore.h"

#include <QObject>
#include <QPointer>

class QMenu;
class QWidget;

namespace quorvel {

// The export menu's audio entries, "Audio (Opus)" and "Audio (WAV)": a save panel, then the file
// written off the main thread and the outcome reported like any export.
class RecordingExportDialogs : public QObject {
    Q_OBJECT
public:
    RecordingExportDialogs(RecordingStore& store, QWidget* window);

    // Adds the two entries to the menu; they act on the note `selected` returns and are enabled
    // as the menu opens when that note has a recording.
    void addEntries(QMenu* menu, std::function<SessionPtr()> selected);
    void exportAudio(const SessionPtr& note, RecordingStore::AudioExportFormat format);

signals:
    void finished(bool succeeded);

private:
    RecordingStore& m_store;
    QPointer<QWidget> m_window;
};

} // namespace quorvel

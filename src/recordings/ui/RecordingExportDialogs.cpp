/*
 * Adds audio export entries to a menu and runs each export. An entry calls exportAudio with the
 * currently selected note and its format; that opens a non-native save panel and hands the chosen
 * path to RecordingStore::exportAudio. The returned error string is then reported as a notice or
 * an alert. The finished signal carries the outcome, and it is false when the panel is cancelled.
 */
#include "recordings/ui/RecordingExportDialogs.h"

#include "base/TextHelpers.h"
#include "notes/ui/ExportDialogs.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStandardPaths>

namespace quorvel {

namespace {

// Returns the untranslated label; callers pass it through localizedText, and the same word names
// the save panel's filter.
QString entryName(RecordingStore::AudioExportFormat format) {
    return format == RecordingStore::AudioExportFormat::opus ? QStringLiteral("Audio (Opus)")
                                                             : QStringLiteral("Audio (WAV)");
}

QString extension(RecordingStore::AudioExportFormat format) {
    return format == RecordingStore::AudioExportFormat::opus ? QStringLiteral("opus") : QStringLiteral("wav");
}

} // namespace

RecordingExportDialogs::RecordingExportDialogs(RecordingStore& store, QWidget* window)
    : QObject(window)
    , m_store(store)
    , m_window(window) {}

void RecordingExportDialogs::addEntries(QMenu* menu, std::function<SessionPtr()> selected) {
    menu->addSeparator();
    QList<QAction*> entries;
    for (const auto format :
         {RecordingStore::AudioExportFormat::opus, RecordingStore::AudioExportFormat::wav}) {
        QAction* action = menu->addAction(localizedText(entryName(format)));
        action->setObjectName(QStringLiteral("exportAudio_") + extension(format));
        connect(action, &QAction::triggered, this,
                [this, selected, format] { exportAudio(selected(), format); });
        entries.append(action);
    }
    // Each time the menu opens, the labels are translated again and the entries are enabled only
    // if the note's recording file exists on disk.
    connect(menu, &QMenu::aboutToShow, this, [this, entries, selected] {
        const SessionPtr note = selected();
        const bool recorded = note && QFileInfo::exists(m_store.pathFor(note->id()));
        for (int i = 0; i < entries.size(); ++i) {
            entries[i]->setText(localizedText(entryName(i == 0 ? RecordingStore::AudioExportFormat::opus
                                                               : RecordingStore::AudioExportFormat::wav)));
            entries[i]->setEnabled(recorded);
        }
    });
}

void RecordingExportDialogs::exportAudio(const SessionPtr& note, RecordingStore::AudioExportFormat format) {
    if (!note)
        return;
    const QString word = localizedText(entryName(format));
    auto* panel = new QFileDialog(m_window, localizedText(QStringLiteral("Export as %1")).arg(word));
    panel->setObjectName(QStringLiteral("exportAudioSavePanel"));
    // The panel deletes itself once closed and is shown with open() rather than exec(), so this
    // method returns at once.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setDefaultSuffix(extension(format));
    panel->setNameFilter(QStringLiteral("%1 (*.%2)").arg(word, extension(format)));
    panel->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    QString name = note->title().trimmed();
    // Characters such as slash, colon or quote become dashes, so a title "A/B" suggests
    // "A-B.opus"; a blank title falls back to "Recording".
    name.replace(QRegularExpression(QStringLiteral("[/\\\\:*?\"<>|]")), QStringLiteral("-"));
    panel->selectFile((name.isEmpty() ? QStringLiteral("Recording") : name) + u'.' + extension(format));
    // Only the id is captured, so the pending panel does not hold a pointer to the note.
    const QUuid noteId = note->id();
    connect(panel, &QFileDialog::fileSelected, this, [this, noteId, format](const QString& path) {
        // The export completes later; this guard lets the continuation drop its report if this
        // object was destroyed meanwhile.
        QPointer<RecordingExportDialogs> self(this);
        m_store.exportAudio(noteId, path, format).then(this, [self, path](const QString& error) {
            if (!self)
                return;
            // An empty error string means the export succeeded.
            if (error.isEmpty()) {
                notifyUser(
                    self->m_window, localizedText(QStringLiteral("Export Successful")),
                    localizedText(QStringLiteral("File exported to %1")).arg(QFileInfo(path).fileName()));
            } else {
                auto* alert = new QMessageBox(
                    QMessageBox::Critical, localizedText(QStringLiteral("Export Failed")),
                    localizedText(QStringLiteral("Export Failed")), QMessageBox::NoButton, self->m_window);
                alert->setAttribute(Qt::WA_DeleteOnClose);
                alert->setInformativeText(error);
                alert->addButton(localizedText(QStringLiteral("OK")), QMessageBox::AcceptRole);
                alert->setWindowModality(Qt::WindowModal);
                alert->open();
            }
            emit self->finished(error.isEmpty());
        });
    });
    connect(panel, &QFileDialog::rejected, this, [this] { emit finished(false); });
    panel->open();
}

} // namespace quorvel

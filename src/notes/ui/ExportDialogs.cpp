/*
 * Handles the user-facing side of exporting a note. exportSelectedNote checks the note, then sends
 * it down the subtitle path or the document path; each builds a non-native save dialog through
 * openSavePanel and gives it a write callback. On confirmation the callback starts an
 * ExportService write, and the reportTask coroutine awaits it, shows a success notification or a
 * failure alert, and emits finished. Cancelling the dialog, and the empty-note and
 * missing-timestamp checks, emit finished(false) instead. notifyUser posts a desktop notification
 * over D-Bus and falls back to a short-lived label inside the window.
 */
#include "notes/ui/ExportDialogs.h"

#include "base/TextHelpers.h"
#include "notes/RichTextContext.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QTextDocument>
#include <QTimer>

namespace quorvel {

ExportDialogs::ExportDialogs(QWidget* window, SettingsStore& settings, MarkdownRenderer renderMarkdown)
    : QObject(window)
    , m_window(window)
    , m_settings(settings)
    , m_renderMarkdown(std::move(renderMarkdown)) {}

void ExportDialogs::exportSelectedNote(const SessionPtr& note, QObject* editorContext, ExportFormat format) {
    // A null note returns at once, with no dialog and no finished signal.
    if (!note)
        return;
    const QString title =
        note->title().isEmpty() ? localizedText(QStringLiteral("Untitled Note")) : note->title();
    // Subtitle formats need a timestamped transcription and skip ExportContent and the editor text
    // entirely.
    if (isSubtitleFormat(format)) {
        if (!ExportService::hasSubtitles(*note)) {
            showFailure(localizedText(QStringLiteral("This note has no transcription with timestamps.")),
                        true);
            emit finished(false);
            return;
        }
        exportSubtitles(ExportService::exportTranscript(note->transcript(), note->transcriptionContent()),
                        title, format);
        return;
    }
    // The live editor text is used only when editorContext is a RichTextContext; any other object,
    // or null, leaves editorText empty for ExportContent::of to handle.
    std::optional<RichText> editorText;
    if (auto* context = qobject_cast<RichTextContext*>(editorContext))
        editorText = context->attributedString();
    const ExportContent content = ExportContent::of(*note, editorText);
    if (content.isEmpty()) {
        showFailure(localizedText(QStringLiteral("Cannot export empty note. Please add some content first.")),
                    true);
        emit finished(false);
        return;
    }
    exportNote(content, format);
}

void ExportDialogs::exportNote(const ExportContent& content, ExportFormat format) {
    // Shared ownership: the write callback and every check box and combo box handler in addChoices
    // hold a copy, so the choice outlives this call for as long as the dialog's connections keep
    // it.
    auto choice = std::make_shared<ExportChoice>(m_settings, content, format);
    QFileDialog* panel = openSavePanel(content.title, format, [this, choice](const QString& path) {
        // Called only from the confirmation callback, so a cancelled panel leaves the remembered
        // choice untouched.
        choice->remember();
        writeAndReport(RichText(choice->document(m_renderMarkdown)), choice->format(), path,
                       choice->options());
    });
    addChoices(panel, choice);
    panel->open();
}

void ExportDialogs::addChoices(QFileDialog* panel, const std::shared_ptr<ExportChoice>& choice) {
    // The extra rows go into the widget dialog's grid layout; if the layout is not a QGridLayout,
    // no controls are added and the export uses the choice's starting sections and paper.
    auto* grid = qobject_cast<QGridLayout*>(panel->layout());
    if (!grid)
        return;
    if (choice->offersSections()) {
        auto* row = new QWidget(panel);
        row->setObjectName(QStringLiteral("exportSections"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        for (ExportSection section : kExportSectionOrder) {
            auto* box = new QCheckBox(exportSectionName(section), row);
            box->setObjectName(QStringLiteral("exportSection%1").arg(int(section)));
            // A section that is not available is disabled and shown unchecked, even when the
            // remembered selection includes it.
            box->setEnabled(choice->isAvailable(section));
            box->setChecked(choice->sections().testFlag(section) && choice->isAvailable(section));
            connect(box, &QCheckBox::toggled, box, [choice, box, section](bool on) {
                // setIncluded can refuse a change by returning false; the box is then flipped back
                // with its signals blocked, so the revert does not re-enter this handler.
                if (!choice->setIncluded(section, on)) {
                    const QSignalBlocker blocker(box);
                    box->setChecked(!on);
                }
            });
            layout->addWidget(box);
        }
        layout->addStretch(1);
        addLabelledRow(grid, localizedText(QStringLiteral("Include:")), row);
    }
    if (choice->offersPaperSize()) {
        auto* row = new QWidget(panel);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* paper = new QComboBox(row);
        paper->setObjectName(QStringLiteral("exportPaperSize"));
        paper->addItem(localizedText(QStringLiteral("US Letter")), int(PaperSize::usLetter));
        paper->addItem(localizedText(QStringLiteral("A4")), int(PaperSize::a4));
        // If the remembered size matches neither item, findData gives -1 and the box starts with
        // no current item.
        paper->setCurrentIndex(paper->findData(int(choice->paperSize())));
        connect(paper, &QComboBox::currentIndexChanged, paper,
                [choice, paper] { choice->setPaperSize(PaperSize(paper->currentData().toInt())); });
        layout->addWidget(paper);
        layout->addStretch(1);
        addLabelledRow(grid, localizedText(QStringLiteral("Paper Size:")), row);
    }
}

// A row as the panel's own are laid out: its label in the label column (so "Include:" lines up
// under "File name:" in every language), the choices under the file name field.
void ExportDialogs::addLabelledRow(QGridLayout* grid, const QString& label, QWidget* row) {
    // rowCount() is one past the last used row, so each labelled row is appended below the panel's
    // existing rows and any added before it.
    const int at = grid->rowCount();
    auto* title = new QLabel(label, row->parentWidget());
    grid->addWidget(title, at, 0);
    // The row spans every column but the label's; in a four-column grid it spans three, and max
    // keeps the span at least one for a one-column grid.
    grid->addWidget(row, at, 1, 1, std::max(1, grid->columnCount() - 1));
}

void ExportDialogs::exportSubtitles(const Transcript& transcript, const QString& title, ExportFormat format) {
    // The transcript and format are captured by value, so the callback does not depend on the
    // caller's objects after this returns.
    QFileDialog* panel = openSavePanel(title, format, [this, transcript, format](const QString& path) {
        reportTask(ExportService::shared().writeSubtitles(transcript, format, path));
    });
    panel->open();
}

QFileDialog* ExportDialogs::openSavePanel(const QString& title, ExportFormat format,
                                          std::function<void(const QString&)> write) {
    const QString word = rawValue(format);
    auto* panel = new QFileDialog(m_window, localizedText(QStringLiteral("Export as %1")).arg(word));
    panel->setObjectName(QStringLiteral("exportSavePanel"));
    // The panel deletes itself once closed, whether accepted or cancelled, taking its connections
    // and the captured callback with it.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    // Our own panel, so it can carry the message line.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setDefaultSuffix(fileExtension(format));
    panel->setNameFilter(QStringLiteral("%1 (*.%2)").arg(word, fileExtension(format)));
    panel->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    // The proposed name is the sanitized title plus the format's extension, in the user's
    // documents folder.
    panel->selectFile(sanitizedFileName(title) + u'.' + fileExtension(format));
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout())) {
        auto* message =
            new QLabel(localizedText(QStringLiteral("Choose a location to save your %1 file")).arg(word));
        message->setObjectName(QStringLiteral("exportMessage"));
        // The message takes a new bottom row spanning every column of the grid.
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    // With this as the context object, the write callback is dropped if this ExportDialogs is
    // destroyed before the user confirms.
    connect(panel, &QFileDialog::fileSelected, this, std::move(write));
    // Only cancellation emits here; after a confirmed file the signal comes from reportTask once
    // the write ends.
    connect(panel, &QFileDialog::rejected, this, [this] { emit finished(false); });
    return panel;
}

void ExportDialogs::writeAndReport(const RichText& text, ExportFormat format, const QString& path,
                                   const ExportOptions& options) {
    reportTask(ExportService::shared().writeExport(text, format, path, TaskHandle(), options));
}

void ExportDialogs::writeSubtitlesAndReport(const QString& transcription, ExportFormat format,
                                            const QString& path) {
    // Only the plain transcription text goes to exportTranscript, paired with an empty transcript.
    reportTask(ExportService::shared().writeSubtitles(ExportService::exportTranscript({}, transcription),
                                                      format, path));
}

QCoro::Task<> ExportDialogs::reportTask(QCoro::Task<ExportService::Outcome> writing) {
    // The coroutine resumes after the write finishes; the QPointer tells whether this object was
    // deleted meanwhile, in which case nothing is shown and finished is not emitted.
    QPointer<ExportDialogs> self(this);
    const ExportService::Outcome outcome = co_await writing;
    if (!self)
        co_return;
    if (outcome.succeeded)
        showSuccess(outcome.fileName);
    else
        // Our own descriptions are keys of the string tables; system error texts pass through as they are.
        showFailure(localizedText(QStringLiteral("Failed to export file: %1"))
                        .arg(localizedText(outcome.errorDescription)),
                    false);
    // Emitted right after the alert or notification is started; neither of them waits for the
    // user.
    emit finished(outcome.succeeded);
}

void ExportDialogs::showFailure(const QString& informativeText, bool warning) {
    // Callers pass warning=true for the empty-note and missing-timestamp checks and false for a
    // failed write, which gets the Critical icon.
    auto* alert = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Critical,
                                  localizedText(QStringLiteral("Export Failed")), QString(),
                                  QMessageBox::NoButton, m_window);
    alert->setObjectName(QStringLiteral("exportFailedAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setText(localizedText(QStringLiteral("Export Failed")));
    alert->setInformativeText(informativeText);
    alert->addButton(localizedText(QStringLiteral("OK")), QMessageBox::AcceptRole);
    // Window-modal and opened with open(), so only the parent window is blocked and the call
    // returns at once; the alert deletes itself when dismissed.
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

void ExportDialogs::showSuccess(const QString& fileName) {
    notifyUser(m_window, localizedText(QStringLiteral("Export Successful")),
               localizedText(QStringLiteral("File exported to %1")).arg(fileName));
}

namespace {

void showInWindow(QWidget* window, const QString& title, const QString& body) {
    // Without a window there is nowhere to show the message, and it is dropped.
    if (!window)
        return;
    auto* toast = new QLabel(
        QStringLiteral("<b>%1</b><br>%2").arg(title.toHtmlEscaped(), body.toHtmlEscaped()), window);
    toast->setObjectName(QStringLiteral("inWindowNotification"));
    toast->setAttribute(Qt::WA_DeleteOnClose);
    toast->setStyleSheet(
        QStringLiteral("QLabel { background: palette(tooltip-base); color: palette(tooltip-text);"
                       " border: 1px solid palette(mid); border-radius: 6px; padding: 8px; }"));
    toast->adjustSize();
    // Bottom-right corner with a 16 px margin: in an 800 by 600 window a 200 by 50 toast lands at
    // (584, 534).
    toast->move(window->width() - toast->width() - 16, window->height() - toast->height() - 16);
    toast->show();
    toast->raise();
    // After five seconds the toast closes and, through WA_DeleteOnClose, deletes itself; the toast
    // as timer context drops the timer if it is gone earlier.
    QTimer::singleShot(5000, toast, &QWidget::close);
}

} // namespace

void notifyUser(QWidget* window, const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // With no session bus there is no notification service to reach, so the message goes straight
    // into the window.
    if (!bus.isConnected()) {
        showInWindow(window, title, body);
        return;
    }
    // Notify arguments in the freedesktop order: application name, replaces id 0 for a new
    // notification, icon name, summary, body, no actions, no hints, and expire timeout -1 for the
    // server's default.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The server's default sound goes with it unless a hint suppresses it; none is given.
    call << QApplication::applicationDisplayName() << uint(0) << QStringLiteral("document-export") << title
         << body << QStringList() << QVariantMap() << int(-1);
    // Asynchronous call; the watcher is parented to the window, so it and its fallback handler go
    // away if the window is destroyed first.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), window);
    // A guarded pointer, so the fallback sees null if the window is gone, and showInWindow then
    // does nothing.
    QPointer<QWidget> target(window);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, target, title, body] {
        watcher->deleteLater();
        // The in-window fallback runs only when the D-Bus call fails, for example when no
        // notification service answers.
        if (watcher->isError())
            showInWindow(target, title, body);
    });
}

} // namespace quorvel

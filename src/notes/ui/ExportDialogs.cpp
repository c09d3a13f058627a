#include "notes/ui/ExportDialogs.h"

#include "base/TextHelpers.h"
#include "notes/RichTextContext.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>

namespace quorvel {

ExportDialogs::ExportDialogs(QWidget* window)
    : QObject(window)
    , m_window(window) {}

void ExportDialogs::exportSelectedNote(const SessionPtr& note, QObject* editorContext, ExportFormat format) {
    if (!note)
        return;
    const QString title =
        note->title().isEmpty() ? localizedText(QStringLiteral("Untitled Note")) : note->title();
    if (isSubtitleFormat(format)) {
        if (!ExportService::hasTimestampedTranscription(note->transcriptionContent())) {
            showFailure(localizedText(QStringLiteral("This note has no transcription with timestamps.")),
                        true);
            emit finished(false);
            return;
        }
        exportSubtitles(note->transcriptionContent(), title, format);
        return;
    }
    std::optional<RichText> editorText;
    if (auto* context = qobject_cast<RichTextContext*>(editorContext))
        editorText = context->attributedString();
    const std::optional<RichText> text = ExportService::textForExport(*note, editorText);
    if (!text) {
        showFailure(localizedText(QStringLiteral("Cannot export empty note. Please add some content first.")),
                    true);
        emit finished(false);
        return;
    }
    exportNote(*text, title, format);
}

void ExportDialogs::exportNote(const RichText& text, const QString& title, ExportFormat format) {
    openSavePanel(title, format,
                  [this, text, format](const QString& path) { writeAndReport(text, format, path); });
}

void ExportDialogs::exportSubtitles(const QString& transcription, const QString& title, ExportFormat format) {
    openSavePanel(title, format, [this, transcription, format](const QString& path) {
        writeSubtitlesAndReport(transcription, format, path);
    });
}

void ExportDialogs::openSavePanel(const QString& title, ExportFormat format,
                                  std::function<void(const QString&)> write) {
    const QString word = rawValue(format);
    auto* panel = new QFileDialog(m_window, localizedText(QStringLiteral("Export as %1")).arg(word));
    panel->setObjectName(QStringLiteral("exportSavePanel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    // Our own panel, so it can carry the message line.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setDefaultSuffix(fileExtension(format));
    panel->setNameFilter(QStringLiteral("%1 (*.%2)").arg(word, fileExtension(format)));
    panel->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    panel->selectFile(sanitizedFileName(title) + u'.' + fileExtension(format));
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout())) {
        auto* message =
            new QLabel(localizedText(QStringLiteral("Choose a location to save your %1 file")).arg(word));
        message->setObjectName(QStringLiteral("exportMessage"));
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    connect(panel, &QFileDialog::fileSelected, this, std::move(write));
    connect(panel, &QFileDialog::rejected, this, [this] { emit finished(false); });
    panel->open();
}

void ExportDialogs::writeAndReport(const RichText& text, ExportFormat format, const QString& path) {
    reportTask(ExportService::shared().writeExport(text, format, path));
}

void ExportDialogs::writeSubtitlesAndReport(const QString& transcription, ExportFormat format,
                                            const QString& path) {
    reportTask(ExportService::shared().writeSubtitles(transcription, format, path));
}

QCoro::Task<> ExportDialogs::reportTask(QCoro::Task<ExportService::Outcome> writing) {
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
    emit finished(outcome.succeeded);
}

void ExportDialogs::showFailure(const QString& informativeText, bool warning) {
    auto* alert = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Critical,
                                  localizedText(QStringLiteral("Export Failed")), QString(),
                                  QMessageBox::NoButton, m_window);
    alert->setObjectName(QStringLiteral("exportFailedAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setText(localizedText(QStringLiteral("Export Failed")));
    alert->setInformativeText(informativeText);
    alert->addButton(localizedText(QStringLiteral("OK")), QMessageBox::AcceptRole);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

void ExportDialogs::showSuccess(const QString& fileName) {
    notifyUser(m_window, localizedText(QStringLiteral("Export Successful")),
               localizedText(QStringLiteral("File exported to %1")).arg(fileName));
}

namespace {

void showInWindow(QWidget* window, const QString& title, const QString& body) {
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
    toast->move(window->width() - toast->width() - 16, window->height() - toast->height() - 16);
    toast->show();
    toast->raise();
    QTimer::singleShot(5000, toast, &QWidget::close);
}

} // namespace

void notifyUser(QWidget* window, const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        showInWindow(window, title, body);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The server's default sound goes with it unless a hint suppresses it; none is given.
    call << QApplication::applicationDisplayName() << uint(0) << QStringLiteral("document-export") << title
         << body << QStringList() << QVariantMap() << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), window);
    QPointer<QWidget> target(window);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, target, title, body] {
        watcher->deleteLater();
        if (watcher->isError())
            showInWindow(target, title, body);
    });
}

} // namespace quorvel

#pragma once

#include "notes/ExportChoice.h"
#include "notes/ExportService.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QFileDialog;
class QGridLayout;
class QWidget;

namespace quorvel {

class RichTextContext;
class SettingsStore;

// The export's conversation with the user around ExportService: the empty-note warning, the save
// panel with what to include (an ExportChoice decides), the success notification and the failure
// alert. All non-blocking.
class ExportDialogs : public QObject {
    Q_OBJECT

public:
    // The choice of sections and paper is remembered in settings; the summary is shown through
    // renderMarkdown.
    ExportDialogs(QWidget* window, SettingsStore& settings, MarkdownRenderer renderMarkdown = {});

    // The export menu's action for the selected note.
    void exportSelectedNote(const SessionPtr& note, QObject* editorContext, ExportFormat format);
    // Save panel with the proposed name and what to include; writes on confirmation.
    void exportNote(const ExportContent& content, ExportFormat format);
    // Save panel for subtitles of a timestamped transcription.
    void exportSubtitles(const Transcript& transcript, const QString& title, ExportFormat format);
    // Converts and writes, then reports success or failure.
    void writeAndReport(const RichText& text, ExportFormat format, const QString& path,
                        const ExportOptions& options = {});
    void writeSubtitlesAndReport(const QString& transcription, ExportFormat format, const QString& path);

signals:
    // The export ended (shown to the user one way or the other).
    void finished(bool succeeded);

private:
    // Made and filled, not yet shown.
    QFileDialog* openSavePanel(const QString& title, ExportFormat format,
                               std::function<void(const QString&)> write);
    void addChoices(QFileDialog* panel, const std::shared_ptr<ExportChoice>& choice);
    static void addLabelledRow(QGridLayout* grid, const QString& label, QWidget* row);
    QCoro::Task<> reportTask(QCoro::Task<ExportService::Outcome> writing);
    void showFailure(const QString& informativeText, bool warning);
    void showSuccess(const QString& fileName);

    QPointer<QWidget> m_window;
    SettingsStore& m_settings;
    MarkdownRenderer m_renderMarkdown;
};

// Posts a desktop notification (freedesktop Notifications over D-Bus); where there is no
// notification service, shows the message inside the window for a few seconds instead.
void notifyUser(QWidget* window, const QString& title, const QString& body);

} // namespace quorvel

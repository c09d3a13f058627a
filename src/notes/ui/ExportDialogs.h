#pragma once

#include "notes/ExportService.h"

#include <QObject>
#include <QPointer>

class QWidget;

namespace quorvel {

class RichTextContext;

// The export's conversation with the user around ExportService: the empty-note warning, the save
// panel, the success notification and the failure alert. All non-blocking.
class ExportDialogs : public QObject {
    Q_OBJECT

public:
    explicit ExportDialogs(QWidget* window);

    // The export menu's action for the selected note.
    void exportSelectedNote(const SessionPtr& note, QObject* editorContext, ExportFormat format);
    // Save panel with the proposed name; writes on confirmation.
    void exportNote(const RichText& text, const QString& title, ExportFormat format);
    // Converts and writes, then reports success or failure.
    void writeAndReport(const RichText& text, ExportFormat format, const QString& path);

signals:
    // The export ended (shown to the user one way or the other).
    void finished(bool succeeded);

private:
    QCoro::Task<> writeAndReportTask(RichText text, ExportFormat format, QString path);
    void showFailure(const QString& informativeText, bool warning);
    void showSuccess(const QString& fileName);

    QPointer<QWidget> m_window;
};

// Posts a desktop notification (freedesktop Notifications over D-Bus); where there is no
// notification service, shows the message inside the window for a few seconds instead.
void notifyUser(QWidget* window, const QString& title, const QString& body);

} // namespace quorvel
